/*
 * Tests account deletion in the management store against a real database file. seedTwoAccounts
 * fills the tables with rows of accounts 1 and 2 that also name each other, and rowsNaming counts,
 * per table, the rows that mention one account. The cases cover direct deletion, reconciliation
 * from a set of diagnostic hashes, a checkpoint blocked by another reader, the control workflow
 * path and a deadline already passed. Expected values are the sqlite3 helper's text: one row per
 * line, with columns joined by '|'.
 */
#include <gtest/gtest.h>

#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/control/control_store.hpp"
#include "relay/management/zellquarry_management_test_support.hpp"
#include "relay/service/control_http.hpp"
#include "relay/service/control_http_pipeline_store.hpp"

namespace management {
namespace {

using namespace management::testing;

// Rows of accounts 1 and 2 in every table, each naming the other as well.
void seedTwoAccounts(managementStore& store, const std::string& db) {
  ASSERT_FALSE(registerSample(store, 1, 1));
  ASSERT_FALSE(registerSample(store, 2, 2));
  for (int a : {1, 2}) {
    const std::string t = "t" + std::to_string(a);
    ticketWrite w{accountID(a), deviceID(a), "r" + t, "f", t, "S", "c", "body", true, testNow};
    ASSERT_FALSE(store.writeTicket(shortContext(), w));
    // Each account gets its own ticket ("t1", "t2") with a staff reply, so the later checks find
    // ticket_messages and audit_events rows keyed by these ticket ids.
    ASSERT_FALSE(store.staffReply(shortContext(), t, "s" + t, "reply", "inProgress", testNow));
  }
  const std::string a1 = accountID(1), a2 = accountID(2);
  // g-own and g-ctl each name both accounts, in opposite roles, while g-other names only account
  // 2; deleting account 1 must remove the first two and keep g-other.
  sqlite3(db, "INSERT INTO pairings VALUES ('g-own', '" + a1 + "', '" + a2 + "', 'h', 'd', 1, 0, 'authorized'), "
              "('g-ctl', '" + a2 + "', '" + a1 + "', 'h', 'd', 1, 0, 'authorized'), "
              "('g-other', '" + a2 + "', '" + a2 + "', 'h', 'd', 1, 0, 'authorized')");
  // As with the pairings: e-ctl and e-host name account 1 on one side or the other, and e-other
  // names only account 2, so exactly one connection should survive account 1's deletion.
  sqlite3(db, "INSERT INTO connections VALUES ('e-ctl', 1, 0, '" + a1 + "', 'd', '" + a2 + "', 'h'), "
              "('e-host', 2, 0, '" + a2 + "', 'd', '" + a1 + "', 'h'), ('e-other', 3, 0, '" + a2 + "', 'd', '" + a2 +
              "', 'h')");
}

// Gives one "table|count" line per table in a fixed order; pairings and connections count a row if
// the account is on either side.
std::string rowsNaming(const std::string& db, const std::string& account) {
  return sqlite3(db, "SELECT 'users', count(*) FROM users WHERE account_id = '" + account + "' UNION ALL "
                     "SELECT 'devices', count(*) FROM devices WHERE account_id = '" + account + "' UNION ALL "
                     "SELECT 'tickets', count(*) FROM tickets WHERE account_id = '" + account + "' UNION ALL "
                     "SELECT 'receipts', count(*) FROM request_receipts WHERE account_id = '" + account + "' UNION ALL "
                     "SELECT 'pairings', count(*) FROM pairings WHERE owner_account_id = '" + account +
                     "' OR controller_account_id = '" + account + "' UNION ALL "
                     "SELECT 'connections', count(*) FROM connections WHERE controller_account_id = '" + account +
                     "' OR host_account_id = '" + account + "'");
}

TEST(ManagementDeletion, DeleteAccountLeavesNoRowNamingItAndKeepsOthers) {
  tempDir dir;
  auto store = openFresh(dir);
  const std::string db = dir / "customers.db";
  seedTwoAccounts(*store, db);
  ASSERT_FALSE(store->deleteAccount(shortContext(), accountID(1)));
  EXPECT_EQ(rowsNaming(db, accountID(1)),
            "users|0\ndevices|0\ntickets|0\nreceipts|0\npairings|0\nconnections|0\n");
  // Account 1's ticket messages go with its ticket, and only account 2's ticket keeps an audit
  // event.
  EXPECT_EQ(sqlite3(db, "SELECT count(*) FROM ticket_messages WHERE ticket_id = 't1'"), "0\n");
  EXPECT_EQ(sqlite3(db, "SELECT ticket_id FROM audit_events"), "t2\n");
  // Account 2 keeps exactly one row in each table, so the deletion did not remove shared rows that
  // name only the other account.
  EXPECT_EQ(rowsNaming(db, accountID(2)),
            "users|1\ndevices|1\ntickets|1\nreceipts|1\npairings|1\nconnections|1\n");
  // The checkpoint emptied the write-ahead log.
  EXPECT_EQ(std::filesystem::file_size(db + "-wal"), 0u);
}

// Reconciliation hashes each account id the store lists and deletes those whose hash is in the
// set; a hash that matches nothing is ignored without error.
TEST(ManagementDeletion, ReconcileDeletesTheAccountsOfTheDeletedSetWhereverTheyAreNamed) {
  tempDir dir;
  auto store = openFresh(dir);
  const std::string db = dir / "customers.db";
  seedTwoAccounts(*store, db);
  // An account named only as a connection's host is found too.
  const std::string hostOnly = accountID(3);
  sqlite3(db, "INSERT INTO connections VALUES ('e-3', 4, 0, 'someone', 'd', '" + hostOnly + "', 'h')");
  // Upper-case text hashes as its lower-case form.
  std::string upper = accountID(1);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  const std::set<std::string> deleted{control::fullDiagnosticHash(upper), control::fullDiagnosticHash(hostOnly),
                                      control::fullDiagnosticHash("not-in-the-database")};
  ASSERT_FALSE(store->reconcileDeletedAccounts(shortContext(), deleted));
  EXPECT_EQ(sqlite3(db, "SELECT account_id FROM users"), accountID(2) + "\n");
  // e-ctl and e-host go with account 1, and e-3 goes with account 3, leaving e-other.
  EXPECT_EQ(sqlite3(db, "SELECT exchange_id FROM connections"), "e-other\n");
}

// The delete transaction commits before the checkpoint runs, so the checkpoint's failure is
// returned even though the rows are already gone.
TEST(ManagementDeletion, IncompleteCheckpointIsReportedThoughTheRowsAreGone) {
  tempDir dir;
  auto store = openFresh(dir);
  const std::string db = dir / "customers.db";
  seedTwoAccounts(*store, db);
  // A reader of another connection holds its snapshot open: the TRUNCATE
  // checkpoint cannot finish.
  SQLite::Database reader(sqliteURI(db), SQLite::OPEN_READONLY | SQLite::OPEN_URI);
  reader.exec("PRAGMA busy_timeout = 0");
  reader.exec("BEGIN");
  SQLite::Statement hold(reader, "SELECT count(*) FROM users");
  ASSERT_TRUE(hold.executeStep());
  // Keep the checkpoint's own busy wait short.
  store->connection().acquire(shortContext())->db().exec("PRAGMA busy_timeout = 10");
  auto err = store->deleteAccount(shortContext(), accountID(1));
  EXPECT_EQ(err.text(), "management deletion WAL checkpoint incomplete");
  // The reader's snapshot is released before the final check reads the file.
  hold.tryReset();
  reader.exec("COMMIT");
  EXPECT_EQ(sqlite3(db, "SELECT count(*) FROM users WHERE account_id = '" + accountID(1) + "'"), "0\n");
}

// The control store is given the management store as its deletion target, and the assertions read
// only the management database, so the handler's deletion must have reached that store.
TEST(ManagementDeletion, WorkflowInProcessDeletesTheAccountThroughTheAttachedStore) {
  tempDir dir;
  auto store = openFresh(dir);
  const std::string db = dir / "customers.db";
  seedTwoAccounts(*store, db);
  control::controlStore control;
  control.setManagementDeletion(store);
  control.setManagementObserver(store);
  service::controlStoreRequests requests(control);
  service::controlHTTPServices services;
  services.requests = &requests;
  // The workflow's database deadline is taken from its clock: the real one.
  service::controlHTTPHandler handler(services, [] { return std::chrono::system_clock::now(); });
  auto receipt = handler.deleteAccountData(accountID(1), std::chrono::system_clock::now());
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(rowsNaming(db, accountID(1)),
            "users|0\ndevices|0\ntickets|0\nreceipts|0\npairings|0\nconnections|0\n");
  // Only account 2's user row remains.
  EXPECT_EQ(sqlite3(db, "SELECT count(*) FROM users"), "1\n");
}

TEST(ManagementDeletion, DeadlinePassedInTheWorkflowFailsWithNothingDeleted) {
  tempDir dir;
  auto store = openFresh(dir);
  const std::string db = dir / "customers.db";
  seedTwoAccounts(*store, db);
  // A deadline one second in the past leaves a negative time, so the steady-clock context is
  // already expired; acquiring the connection fails before the transaction starts, and both users
  // remain.
  auto err = store->deleteAccount(accountID(1), control::controlClock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(err);
  EXPECT_EQ(sqlite3(db, "SELECT count(*) FROM users"), "2\n");
}

}  // namespace
}  // namespace management
