/*
 * Tests the ticket calls of managementStore against a new database file per test, with accounts 1
 * and 2 registered first. Results are checked through the store's own reads and also directly with
 * the sqlite3 tool on the same file. The helpers opening and reply build ticketWrite values that
 * create a ticket or continue an existing one. To reach the message, ticket and audit limits
 * quickly, some tests insert rows in bulk with a recursive SQL query.
 */
#include <gtest/gtest.h>

#include "relay/management/zellquarry_management_test_support.hpp"
#include "relay/management/zellquarry_retention.hpp"

namespace management {
namespace {

using namespace management::testing;

// The fields run account, device, request ID, fingerprint, ticket ID, subject, category, body,
// create flag and time. The fingerprint is "fp-" plus the request ID plus the body, so reusing a
// request ID with another body gives another fingerprint.
ticketWrite opening(int a, const std::string& ticketID, const std::string& requestID, std::int64_t now,
                    const std::string& body = "Please help") {
  return {accountID(a), deviceID(a), requestID, "fp-" + requestID + body, ticketID, "Subject", "billing", body, true, now};
}

// Identical to opening except create is false, so writeTicket reopens the ticket instead of
// inserting it.
ticketWrite reply(int a, const std::string& ticketID, const std::string& requestID, std::int64_t now,
                  const std::string& body = "More") {
  auto w = opening(a, ticketID, requestID, now, body);
  w.create = false;
  return w;
}

class ManagementTickets : public ::testing::Test {
 protected:
  void SetUp() override {
    store = openFresh(dir);
    ASSERT_TRUE(store);
    ASSERT_FALSE(registerSample(*store, 1, 1));
    ASSERT_FALSE(registerSample(*store, 2, 2));
  }
  // Returns sqlite3's raw output, trailing newline included, which is why counts compare against
  // strings such as "1\n".
  std::string count(const std::string& table) { return sqlite3(dir / "customers.db", "SELECT count(*) FROM " + table); }

  tempDir dir;
  std::shared_ptr<managementStore> store;
};

TEST_F(ManagementTickets, RepeatedRequestSucceedsOnceAndReusedIdWithOtherBodyConflicts) {
  ASSERT_FALSE(store->writeTicket(shortContext(), opening(1, "t1", "r1", 1000)));
  // The same request at a later time matches its receipt and succeeds without adding a message.
  EXPECT_FALSE(store->writeTicket(shortContext(), opening(1, "t1", "r1", 2000)));
  EXPECT_EQ(count("ticket_messages"), "1\n");
  // The request ID is reused with the body "Other", so the fingerprint differs and the write is a
  // conflict.
  EXPECT_TRUE(store->writeTicket(shortContext(), opening(1, "t1", "r1", 3000, "Other")).is(errManagementConflict));
  // Another account may use the same request ID; its ticket ID is taken, though.
  EXPECT_TRUE(store->writeTicket(shortContext(), opening(2, "t1", "r1", 3000)).is(errManagementConflict));
  EXPECT_EQ(count("tickets"), "1\n");
  EXPECT_EQ(count("request_receipts"), "1\n");
}

TEST_F(ManagementTickets, TicketOfAnUnregisteredAccountConflictsAndReplyToAnotherAccountIsNotFound) {
  // Account 9 was never registered, so the ticket insert fails a constraint and reports a
  // conflict.
  EXPECT_TRUE(store->writeTicket(shortContext(), opening(9, "t9", "r9", 1000)).is(errManagementConflict));
  ASSERT_FALSE(store->writeTicket(shortContext(), opening(1, "t1", "r1", 1000)));
  // Account 2 cannot reopen account 1's ticket: the reopen changes no row.
  EXPECT_TRUE(store->writeTicket(shortContext(), reply(2, "t1", "r2", 2000)).is(errManagementNotFound));
  EXPECT_TRUE(store->ticket(shortContext(), "t1", accountID(2)).error().is(errManagementNotFound));
  EXPECT_TRUE(store->readTicket(shortContext(), "t1", accountID(2), 5).is(errManagementNotFound));
  EXPECT_EQ(count("ticket_messages"), "1\n");
}

TEST_F(ManagementTickets, ReplyReopensAResolvedTicketAndMovesItToTheTop) {
  ASSERT_FALSE(store->writeTicket(shortContext(), opening(1, "t1", "r1", 1000)));
  ASSERT_FALSE(store->writeTicket(shortContext(), opening(1, "t2", "r2", 2000)));
  ASSERT_FALSE(store->staffReply(shortContext(), "t1", "s1", "", "resolved", 3000));
  ASSERT_FALSE(store->writeTicket(shortContext(), opening(1, "t3", "r3", 4000)));
  // The reply at 5000 reopens t1 and moves its updatedAt past t3's 4000, so t1 heads the
  // newest-first list.
  ASSERT_FALSE(store->writeTicket(shortContext(), reply(1, "t1", "r4", 5000)));
  auto list = store->tickets(shortContext(), accountID(1), "", 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, "t1");
  EXPECT_EQ((*list)[0].status, "open");
  EXPECT_EQ((*list)[0].updatedAt, 5000);
  EXPECT_TRUE((*list)[0].messages.empty());
}

TEST_F(ManagementTickets, FiveHundredMessagesIsTheLimitForCustomerAndStaff) {
  ASSERT_FALSE(store->writeTicket(shortContext(), opening(1, "t1", "r0", 1000)));
  // The 499 inserted rows plus the opening message make 500, the limit for both the customer and
  // staff paths.
  sqlite3(dir / "customers.db",
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 499) "
          "INSERT INTO ticket_messages SELECT 'm' || i, 't1', 'user', 'b', 1000 + i FROM n");
  EXPECT_TRUE(store->writeTicket(shortContext(), reply(1, "t1", "r1", 9000)).is(errManagementLimit));
  EXPECT_TRUE(store->staffReply(shortContext(), "t1", "s1", "Hello", "inProgress", 9000).is(errManagementLimit));
  auto t = store->ticket(shortContext(), "t1", "");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->messages.size(), 500u);
  EXPECT_EQ(t->status, "open");
  // Refused writes leave no receipt, so only the opening request's receipt remains.
  EXPECT_EQ(count("request_receipts"), "1\n");
}

TEST_F(ManagementTickets, TicketCountLimitIsOneHundredPerAccount) {
  for (int i = 0; i < 100; ++i)
    ASSERT_FALSE(store->writeTicket(shortContext(), opening(1, "t" + std::to_string(i), "r" + std::to_string(i), 1000)));
  EXPECT_TRUE(store->writeTicket(shortContext(), opening(1, "t100", "r100", 1000)).is(errManagementLimit));
  // Account 1's t100 was never inserted, so account 2 may still take that ticket ID and request
  // ID.
  EXPECT_FALSE(store->writeTicket(shortContext(), opening(2, "t100", "r100", 1000)));
}

TEST_F(ManagementTickets, StaffRepliesAuditTheirChangesAndRepeatsChangeNothing) {
  ASSERT_FALSE(store->writeTicket(shortContext(), opening(1, "t1", "r1", 1000)));
  // Same status, empty body: nothing at all.
  ASSERT_FALSE(store->staffReply(shortContext(), "t1", "s0", "", "open", 2000));
  EXPECT_EQ(count("audit_events"), "0\n");
  // The status-only call with an unchanged status leaves updatedAt at the opening time.
  EXPECT_EQ(store->ticket(shortContext(), "t1", "")->updatedAt, 1000);

  ASSERT_FALSE(store->staffReply(shortContext(), "t1", "s1", "We are on it", "inProgress", 3000));
  auto t = store->ticket(shortContext(), "t1", accountID(1));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->status, "inProgress");
  EXPECT_TRUE(t->unread);
  ASSERT_EQ(t->messages.size(), 2u);
  EXPECT_EQ(t->messages[1], (managementMessage{"s1", "staff", "We are on it", 3000}));
  EXPECT_EQ(count("audit_events"), "1\n");
  // The same request again: success without applying the status again.
  ASSERT_FALSE(store->staffReply(shortContext(), "t1", "s1", "We are on it", "resolved", 4000));
  EXPECT_EQ(store->ticket(shortContext(), "t1", "")->status, "inProgress");
  EXPECT_EQ(count("audit_events"), "1\n");
  // Request ID s1 with a different body is a conflict, not a repeat.
  EXPECT_TRUE(store->staffReply(shortContext(), "t1", "s1", "Other text", "resolved", 4000).is(errManagementConflict));
  EXPECT_TRUE(store->staffReply(shortContext(), "nope", "s2", "x", "open", 4000).is(errManagementNotFound));
  // Reading clears the unread mark.
  ASSERT_FALSE(store->readTicket(shortContext(), "t1", accountID(1), 5000));
  EXPECT_FALSE(store->ticket(shortContext(), "t1", "")->unread);
}

TEST_F(ManagementTickets, AuditKeepsTheNewest10001Events) {
  ASSERT_FALSE(store->writeTicket(shortContext(), opening(1, "t1", "r1", 1000)));
  // IDs 1 to 10000 are inserted directly. The two status changes add IDs 10001 and 10002; after
  // the second insert the trim drops ID 1, leaving the range 2 to 10002.
  sqlite3(dir / "customers.db",
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
          "INSERT INTO audit_events (action, ticket_id, created_at) SELECT 'ticket-update', 't1', i FROM n");
  // An empty body skips the message insert, so an empty request ID is accepted here.
  ASSERT_FALSE(store->staffReply(shortContext(), "t1", "", "", "inProgress", 20000));
  ASSERT_FALSE(store->staffReply(shortContext(), "t1", "", "", "open", 20001));
  EXPECT_EQ(count("audit_events"), "10001\n");
  EXPECT_EQ(sqlite3(dir / "customers.db", "SELECT min(id), max(id) FROM audit_events"), "2|10002\n");
}

TEST_F(ManagementTickets, ListFiltersAndExpiryOfResolvedTickets) {
  const auto now = testTime();
  // 181 days before testTime, which the test treats as past the retention cutoff.
  const std::int64_t old = unixMilliseconds(now - std::chrono::hours(181 * 24));
  ASSERT_FALSE(store->writeTicket(shortContext(), opening(1, "old-resolved", "r1", old)));
  ASSERT_FALSE(store->staffReply(shortContext(), "old-resolved", "s1", "Done", "resolved", old));
  ASSERT_FALSE(store->writeTicket(shortContext(), opening(1, "old-open", "r2", old)));
  ASSERT_FALSE(store->writeTicket(shortContext(), opening(2, "new-resolved", "r3", testNow)));
  ASSERT_FALSE(store->staffReply(shortContext(), "new-resolved", "s3", "", "resolved", testNow));

  auto resolved = store->tickets(shortContext(), "", "resolved", 0);
  auto mineResolved = store->tickets(shortContext(), accountID(1), "resolved", 0);
  ASSERT_TRUE(resolved && mineResolved);
  // The resolved filter without an account returns both accounts' resolved tickets.
  EXPECT_EQ(resolved->size(), 2u);
  ASSERT_EQ(mineResolved->size(), 1u);
  EXPECT_EQ((*mineResolved)[0].id, "old-resolved");

  ASSERT_FALSE(store->expireResolvedTickets(shortContext(), now));
  const std::string db = dir / "customers.db";
  // old-open survives despite its age because only resolved tickets expire. new-resolved survives
  // because it is inside retention.
  EXPECT_EQ(sqlite3(db, "SELECT id FROM tickets ORDER BY id"), "new-resolved\nold-open\n");
  EXPECT_EQ(sqlite3(db, "SELECT count(*) FROM ticket_messages WHERE ticket_id = 'old-resolved'"), "0\n");
  EXPECT_EQ(sqlite3(db, "SELECT count(*) FROM request_receipts WHERE ticket_id = 'old-resolved'"), "0\n");
  EXPECT_EQ(sqlite3(db, "SELECT ticket_id FROM audit_events"), "new-resolved\n");
}

}  // namespace
}  // namespace management
