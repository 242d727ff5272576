/*
 * Tests the forwarder against an in-memory outbox and a fake node events client. They cover
 * batching of removals, ending a pass on a failed submission, retention refusals with their
 * reordering and per-account skipping, the order in which a pass's errors are joined, and doing
 * nothing when parts are missing. memoryOutbox sorts its snapshot the way the ledger does and
 * injects removal or expiry failures. The fake client records every submission and answers through
 * answerUsage. Record IDs are 64 hex digits, and ids() compares their last four.
 */
#include "relay/relayplane/relay_usage_forwarder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "relay/platform/async/async_test_support.hpp"
#include "relay/relayplane/relay_node_events_fake_test_support.hpp"
#include "relay/usage/usage_record.hpp"

namespace relayplane {
namespace {

using platform::error;
using platform::asyncTest::ioPool;
using usage::usageLedgerEvent;

const std::string accountA(64, 'a');
const std::string accountB(64, 'b');

usageLedgerEvent relayRecord(int n, std::uint64_t endedAt, const std::string& account = accountA) {
  usageLedgerEvent e;
  e.version = 1;
  // The number is written as a 64-digit hex ID, so n = 5 ends in "0005", the form ids() returns.
  e.eventID = fmt::format("{:064x}", n);
  e.source = std::string(usage::usageSourceRelayDataPlane);
  e.accountKey = account;
  e.endedAtMilliseconds = endedAt;
  return e;
}

// An outbox in memory: the snapshot sorted as the ledger sorts it, each
// removal recorded, failures injected per call.
class memoryOutbox final : public relayUsageLedger {
 public:
  explicit memoryOutbox(std::vector<usageLedgerEvent> records) : records_(std::move(records)) {}

  bool present() const override { return true; }
  error recordRelay(const relayUsageLogEvent&) override { return {}; }
  std::size_t retainedEventCount() override { return held().size(); }
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::milliseconds retention() const override { return std::chrono::hours(24 * 120); }

  // Sorted by end time, then event ID, so the forwarder walks records oldest first whatever order
  // they were seeded in.
  std::vector<usageLedgerEvent> relayEventsSnapshot() override {
    std::vector<usageLedgerEvent> copy = held();
    std::sort(copy.begin(), copy.end(), [](const auto& a, const auto& b) {
      return a.endedAtMilliseconds != b.endedAtMilliseconds ? a.endedAtMilliseconds < b.endedAtMilliseconds
                                                            : a.eventID < b.eventID;
    });
    return copy;
  }
  error removeDeliveredRelayEvents(const std::vector<usageLedgerEvent>& delivered) override {
    std::lock_guard lock(mu_);
    removals_.push_back(delivered.size());
    // The injected failure is still logged in removals_, but the records stay, as if the rewrite
    // never happened.
    if (failRemovalAt_ == removals_.size()) return platform::makeError("rewrite usage ledger: no space left");
    for (const auto& d : delivered)
      std::erase_if(records_, [&](const usageLedgerEvent& r) { return r.eventID == d.eventID; });
    return {};
  }
  error expireRelayOutbox() override {
    std::lock_guard lock(mu_);
    ++expiries_;
    // Counts every call and returns the injected error, which is empty unless failExpiry set one.
    return expireError_;
  }
  void countCollectorRetentionRejected() override {
    std::lock_guard lock(mu_);
    ++rejected_;
  }

  std::vector<usageLedgerEvent> held() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  std::vector<std::size_t> removals() const {
    std::lock_guard lock(mu_);
    return removals_;
  }
  int rejected() const {
    std::lock_guard lock(mu_);
    return rejected_;
  }
  void failRemovalAt(std::size_t call) {
    std::lock_guard lock(mu_);
    failRemovalAt_ = call;
  }
  void failExpiry(error e) {
    std::lock_guard lock(mu_);
    expireError_ = std::move(e);
  }

 private:
  mutable std::mutex mu_;
  std::vector<usageLedgerEvent> records_;  // guarded by mu_
  std::vector<std::size_t> removals_;      // guarded by mu_
  // Matched against the number of removal calls so far, so failRemovalAt(1) fails the first
  // removal.
  std::size_t failRemovalAt_ = 0;          // guarded by mu_; 1-based, 0: never
  error expireError_;                      // guarded by mu_
  int expiries_ = 0;                       // guarded by mu_
  int rejected_ = 0;                       // guarded by mu_
};

std::vector<std::string> ids(const std::vector<usageLedgerEvent>& records) {
  std::vector<std::string> out;
  // The last four hex digits of the 64-digit IDs made by relayRecord.
  for (const auto& r : records) out.push_back(r.eventID.substr(60));
  return out;
}

std::vector<usageLedgerEvent> numbered(int n) {
  std::vector<usageLedgerEvent> out;
  // Record i ends at 1000 + i, so the snapshot order equals the numbering.
  for (int i = 0; i < n; ++i) out.push_back(relayRecord(i, 1000 + static_cast<std::uint64_t>(i)));
  return out;
}

class RelayUsageForwarder : public ::testing::Test {
 protected:
  ioPool pool{2};
};

TEST_F(RelayUsageForwarder, AcknowledgedRecordsAreRemovedInBatchesOf128) {
  memoryOutbox outbox(numbered(300));
  testing::fakeNodeEvents client;
  relayUsageForwarder forwarder(&outbox, &client);
  EXPECT_FALSE(pool.run(forwarder.forwardOnce()));
  // 300 records give two full batches of 128 and a final 44.
  EXPECT_EQ(outbox.removals(), (std::vector<std::size_t>{128, 128, 44}));
  EXPECT_TRUE(outbox.held().empty());
  EXPECT_EQ(client.submitted(), numbered(300));  // one at a time, in the outbox's order
}

TEST_F(RelayUsageForwarder, AFailedSubmissionEndsThePassAfterRemovingTheAcknowledged) {
  const error dropped = platform::makeError("connection reset by peer");
  memoryOutbox outbox(numbered(10));
  testing::fakeNodeEvents client;
  // Compares whole records: the fifth record, index 4, gets the transport error.
  client.answerUsage = [&](const usageLedgerEvent& e) { return e == numbered(10)[4] ? dropped : error{}; };
  relayUsageForwarder forwarder(&outbox, &client);
  EXPECT_EQ(pool.run(forwarder.forwardOnce()), dropped);
  EXPECT_EQ(client.submitted().size(), 5u);
  // Records 0 to 3 were acknowledged before the failure and leave in one final removal.
  EXPECT_EQ(outbox.removals(), (std::vector<std::size_t>{4}));
  const auto all = numbered(10);
  EXPECT_EQ(ids(outbox.held()), ids(std::vector(all.begin() + 4, all.end())));
}

// A retention refusal for account A: A's older records are counted and not
// sent, the records still inside the control node's window go first, and
// the refused ones stay (and are counted again in the next pass).
TEST_F(RelayUsageForwarder, RetentionRefusalSkipsOlderRecordsOfThatAccount) {
  // Sorted by end time, the order is 1A 1000, 2B 1500, 3A 2000, 4B 2500, 5A 3500, 6B 4000.
  const std::vector<usageLedgerEvent> records = {
      relayRecord(1, 1000, accountA), relayRecord(2, 1500, accountB), relayRecord(3, 2000, accountA),
      relayRecord(4, 2500, accountB), relayRecord(5, 3500, accountA), relayRecord(6, 4000, accountB)};
  memoryOutbox outbox(records);
  testing::fakeNodeEvents client;
  client.answerUsage = [&](const usageLedgerEvent& e) {
    return e.eventID == records[0].eventID ? usage::usageLedgerRetentionError(3000) : error{};
  };
  relayUsageForwarder forwarder(&outbox, &client);
  error err = pool.run(forwarder.forwardOnce());
  EXPECT_TRUE(err.is(usage::errUsageLedgerRetention)) << err.text();
  EXPECT_EQ(usage::usageLedgerRetentionCutoff(err), 3000);
  // After the refusal with cutoff 3000, records 5 and 6 (at or after 3000) move ahead of 2, 3 and
  // 4. Record 3, an A record at 2000, is skipped.
  EXPECT_EQ(ids(client.submitted()), (std::vector<std::string>{"0001", "0005", "0006", "0002", "0004"}));
  EXPECT_EQ(outbox.rejected(), 2);
  EXPECT_EQ(ids(outbox.held()), (std::vector<std::string>{"0001", "0003"}));

  EXPECT_TRUE(pool.run(forwarder.forwardOnce()).is(usage::errUsageLedgerRetention));
  // The second pass refuses record 1 again and skips record 3 again, adding 2 to the count.
  EXPECT_EQ(outbox.rejected(), 4);
  EXPECT_EQ(client.submitted().size(), 6u);  // only the first refused record was asked again
}

TEST_F(RelayUsageForwarder, ALaterRefusalReplacesTheAccountsCutoffWithoutReordering) {
  // Records 1, 3 and 4 are account A's, since that is relayRecord's default.
  const std::vector<usageLedgerEvent> records = {relayRecord(1, 1000), relayRecord(2, 2000, accountB),
                                                 relayRecord(3, 3000), relayRecord(4, 3500),
                                                 relayRecord(5, 4000, accountB)};
  memoryOutbox outbox(records);
  testing::fakeNodeEvents client;
  client.answerUsage = [&](const usageLedgerEvent& e) {
    if (e.eventID == records[0].eventID) return usage::usageLedgerRetentionError(1500);
    if (e.eventID == records[2].eventID) return usage::usageLedgerRetentionError(3800);
    return error{};
  };
  relayUsageForwarder forwarder(&outbox, &client);
  EXPECT_EQ(usage::usageLedgerRetentionCutoff(pool.run(forwarder.forwardOnce())), 3800);
  // Reordered once, at the first refusal: 2 and 5 end at or after 1500 and
  // keep their place; record 4 falls under A's new cutoff.
  EXPECT_EQ(ids(client.submitted()), (std::vector<std::string>{"0001", "0002", "0003", "0005"}));
  // Counted: refusals of records 1 and 3, plus record 4, skipped because 3500 is below A's
  // replaced cutoff of 3800.
  EXPECT_EQ(outbox.rejected(), 3);
  EXPECT_EQ(ids(outbox.held()), (std::vector<std::string>{"0001", "0003", "0004"}));
}

TEST_F(RelayUsageForwarder, ErrorsOfAPassAreJoinedInOrder) {
  // refusal, then a walk error, then a failing removal of what was acknowledged
  const std::vector<usageLedgerEvent> records = {relayRecord(1, 1000), relayRecord(2, 2000, accountB),
                                                 relayRecord(3, 3000, accountB)};
  memoryOutbox outbox(records);
  // The only removal, the one at the end of the pass, fails, so record 2 stays in the outbox
  // despite its acknowledgement.
  outbox.failRemovalAt(1);
  testing::fakeNodeEvents client;
  client.answerUsage = [&](const usageLedgerEvent& e) {
    // Cutoff 500 is below every end time, so the reordering leaves the order as it was.
    if (e.eventID == records[0].eventID) return usage::usageLedgerRetentionError(500);
    if (e.eventID == records[2].eventID) return platform::makeError("durable relay usage acknowledgement missing or mismatched");
    return error{};
  };
  relayUsageForwarder forwarder(&outbox, &client);
  error err = pool.run(forwarder.forwardOnce());
  EXPECT_EQ(err.text(),
            "usage ledger event is older than the collector retention window\n"
            "durable relay usage acknowledgement missing or mismatched\n"
            "rewrite usage ledger: no space left");
  EXPECT_EQ(outbox.removals(), (std::vector<std::size_t>{1}));
  // Record 1 was refused, record 3 failed, and record 2's removal failed, so all three remain.
  EXPECT_EQ(outbox.held().size(), 3u);
}

TEST_F(RelayUsageForwarder, AFailedBatchRemovalEndsThePassWithTheRefusal) {
  std::vector<usageLedgerEvent> records = numbered(200);
  // Only the first record is in account B, so the cutoff of 10 skips nothing else and the walk
  // reaches a full batch.
  records[0].accountKey = accountB;
  memoryOutbox outbox(records);
  outbox.failRemovalAt(1);
  testing::fakeNodeEvents client;
  client.answerUsage = [&](const usageLedgerEvent& e) {
    return e.eventID == records[0].eventID ? usage::usageLedgerRetentionError(10) : error{};
  };
  relayUsageForwarder forwarder(&outbox, &client);
  error err = pool.run(forwarder.forwardOnce());
  EXPECT_EQ(err.text(),
            "usage ledger event is older than the collector retention window\n"
            "rewrite usage ledger: no space left");
  // One refused record plus 128 acknowledged ones. The failed removal of the first batch returns
  // before a 130th submission.
  EXPECT_EQ(client.submitted().size(), 129u);  // the walk stopped at the failed batch
  EXPECT_EQ(outbox.removals(), (std::vector<std::size_t>{128}));
  EXPECT_EQ(outbox.held().size(), 200u);
}

TEST_F(RelayUsageForwarder, ExpiryFailureOrMissingPartsSendNothing) {
  memoryOutbox outbox(numbered(3));
  testing::fakeNodeEvents client;
  outbox.failExpiry(platform::makeError("expire relay outbox: read-only file system"));
  relayUsageForwarder failing(&outbox, &client);
  // The expiry error ends the pass before the snapshot, with nothing sent.
  EXPECT_EQ(pool.run(failing.forwardOnce()).text(), "expire relay outbox: read-only file system");
  outbox.failExpiry({});
  relayUsageForwarder noClient(&outbox, nullptr);
  relayUsageForwarder noLedger(nullptr, &client);
  EXPECT_FALSE(pool.run(noClient.forwardOnce()));
  EXPECT_FALSE(pool.run(noLedger.forwardOnce()));
  // These return at once. With a ledger and client, run would loop forever and this call would not
  // return.
  pool.run(noClient.run());
  pool.run(noLedger.run());
  EXPECT_TRUE(client.submitted().empty());
  EXPECT_EQ(outbox.held().size(), 3u);
  EXPECT_TRUE(outbox.removals().empty());
}

TEST(RelayUsageForwarderJoin, KeepsASingleErrorAsItIs) {
  const error refusal = usage::usageLedgerRetentionError(42);
  // A single present error comes back equal to itself, so a refusal keeps its cutoff.
  EXPECT_EQ(joinErrors({error{}, refusal, error{}}), refusal);
  // No present errors joins to an empty error.
  EXPECT_FALSE(joinErrors({error{}, error{}}));
  EXPECT_EQ(joinErrors({platform::makeError("a"), error{}, platform::makeError("b")}).text(), "a\nb");
}

}  // namespace
}  // namespace relayplane
