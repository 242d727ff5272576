// Pending usage persistence: a failed ledger write closes the whole node
// until a retry succeeds (failures injected through the real ledger's file
// system), retry passes of at most 128, records given up for age, deleted
// accounts' records, and the shutdown flush.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "relay/platform/tcp/connection.hpp"
#include "relay/relayplane/relay_usage_test_support.hpp"
#include "relay/usage/usage_ledger.hpp"
#include "relay/usage/usage_ledger_test_support.hpp"

namespace relayplane {
namespace {

using namespace usageTest;
using peer = relayUsageRegistryTestPeer;
using fsOp = usage::testing::faultFileSystem::op;
namespace asio = boost::asio;

// Fixture whose registry persists through a real on-disk usage ledger, wrapped in the relay-plane
// adapter, over a fault-injecting file system, so a test can make fsync fail and later heal it.
class PersistenceTest : public usageFixture {
 public:
  PersistenceTest() {
    // Retention is 30 days (24 * 30 hours). The ledger reads the fixture clock, so advance() ages
    // pending records, and it treats a key as deleted when the store says so.
    auto built = usage::newUsageLedger(
        dir.file("usage.jsonl"), std::chrono::hours(24 * 30), [this] { return now(); },
        [this](const std::string& key) { return store.accountKeyDeleted(key); }, fs);
    EXPECT_TRUE(built.has_value());
    ledger = std::move(*built);
    // The registry is handed only the raw adapter pointer; the fixture's unique_ptr members own
    // both the ledger and the adapter.
    relayLedger = std::make_unique<usage::relayPlaneUsageLedger>(ledger.get());
    registry->setUsageLedger(relayLedger.get());
  }
  // One finished window on allocation n of account n.
  void finishWindow(int n) {
    allocate(n, n);
    const std::string user = username2(n);
    ASSERT_TRUE(registry->admitCommercialSession(user, now()));
    registry->allocationCreated(user, now());
    registry->allocationDeleted(user, now());
  }
  // Runs the registry's TCP capacity wait to completion on a private io_context, so a test can
  // check the returned error synchronously.
  platform::error tcpWait(const std::shared_ptr<relayUsageEntry>& e) {
    asio::io_context io;
    auto done = asio::co_spawn(io, registry->waitForTCPForwardingCapacity(e, 10, {}), asio::use_future);
    io.run();
    return done.get();
  }

  usage::testing::tempDirectory dir;
  // Tests switch failures on and off through this member between registry calls.
  usage::testing::faultFileSystem fs;
  std::unique_ptr<usage::usageLedger> ledger;
  std::unique_ptr<usage::relayPlaneUsageLedger> relayLedger;
};

// Entry 2 is open and forwarding before any failure, which shows that one failed write closes
// entries that have nothing pending themselves.
TEST_F(PersistenceTest, OneFailedWriteClosesTheNodeUntilARetryReopensIt) {
  logCapture capture;
  allocate(2, 2);
  auto open = registry->entryForUsername(username2(2), now()).first;
  ASSERT_TRUE(registry->allowAndRecord(open, 10, true, relayPathUDP, now()));
  // Every fsync fails from here on, so finishing window 1 leaves its record pending on the entry
  // instead of in the ledger.
  fs.failAlways(fsOp::fsync);
  finishWindow(1);
  EXPECT_EQ(registry->pendingWrites(), 1);
  EXPECT_EQ(capture.log->count("relay usage persistence failed; admission and forwarding paused"), 1);
  // The failed write left nothing retained in the ledger.
  EXPECT_EQ(ledger->retainedEventCount(), 0u);
  // Fail closed everywhere: traffic of other entries, TCP waits, sessions.
  EXPECT_FALSE(registry->allowAndRecord(open, 10, true, relayPathUDP, now()));
  EXPECT_EQ(tcpWait(open), platform::tcp::errTimeout);
  EXPECT_FALSE(registry->admitCommercialSession(username2(2), now()));
  EXPECT_FALSE(registry->acceptsNewAllocations());
  EXPECT_FALSE(registry->aggregate().acceptingNewAllocations);
  // While closed, no new entry is created for a new allocation.
  allocate(3, 3);
  EXPECT_FALSE(registry->entryForUsername(username2(3), now()).second);

  // A retry while the disk still fails keeps it closed and logs again.
  auto failed = registry->retryPendingUsage({});
  EXPECT_EQ(failed.attempts, 1u);
  EXPECT_TRUE(failed.err);
  EXPECT_EQ(registry->pendingWrites(), 1);
  EXPECT_EQ(capture.log->count("relay usage persistence failed"), 2);

  // Once healed, a single pass writes the record, empties the failed index and reopens admission
  // and forwarding with no other call.
  fs.heal();
  auto pass = registry->retryPendingUsage({});
  EXPECT_EQ(pass.attempts, 1u);
  EXPECT_FALSE(pass.err);
  EXPECT_EQ(registry->pendingWrites(), 0);
  EXPECT_EQ(peer::failedIndexSize(*registry), 0u);
  EXPECT_EQ(ledger->retainedEventCount(), 1u);
  EXPECT_TRUE(registry->allowAndRecord(open, 10, true, relayPathUDP, now())) << "reopened by itself";
  EXPECT_FALSE(tcpWait(open));
  EXPECT_TRUE(registry->admitCommercialSession(username2(2), now()));
  EXPECT_EQ(registry->retryPendingUsage({}).attempts, 0u) << "nothing left to retry";
}

// Advancing one second past the 30-day retention makes the pending record too old for the ledger,
// so the retry drops it unwritten and counts it as expired.
TEST_F(PersistenceTest, ARecordPastTheLedgersRetentionIsGivenUpUnwritten) {
  logCapture capture;
  fs.failAlways(fsOp::fsync);
  finishWindow(1);
  ASSERT_EQ(registry->pendingWrites(), 1);
  fs.heal();
  advance(std::chrono::hours(24 * 30) + 1s);  // the ledger's clock is the fixture's
  auto pass = registry->retryPendingUsage({});
  EXPECT_EQ(pass.attempts, 1u);
  EXPECT_FALSE(pass.err);
  EXPECT_EQ(registry->pendingWrites(), 0);
  EXPECT_EQ(registry->expiredPendingUsageCount(), 1u);
  EXPECT_EQ(ledger->retainedEventCount(), 0u);
  EXPECT_EQ(capture.log->count("relay usage persistence failed; admission and forwarding paused"), 1);
  EXPECT_EQ(capture.log->count("unpersisted relay usage reached retention limit"), 1);
  // Both flags are cleared under the entry's mutex, which is what lets the node reopen.
  auto e = registry->entry(allocationID(1));
  std::lock_guard lock(e->mu);
  EXPECT_FALSE(e->pendingUsage);
  EXPECT_FALSE(e->usagePersistenceFailed);
}

// Deleting the account drops its pending record and its failed-index slot without writing, so
// neither a retry pass nor the shutdown flush finds work.
TEST_F(PersistenceTest, DeletingAFailedEntrysAccountReopensTheNodeUnwritten) {
  fs.failAlways(fsOp::fsync);
  finishWindow(1);
  ASSERT_EQ(registry->pendingWrites(), 1);
  fs.heal();
  deleteAccount(1);
  EXPECT_EQ(registry->pendingWrites(), 0);
  EXPECT_EQ(peer::failedIndexSize(*registry), 0u);
  EXPECT_EQ(ledger->retainedEventCount(), 0u);
  EXPECT_EQ(registry->retryPendingUsage({}).attempts, 0u);
  EXPECT_FALSE(registry->flushPendingUsageAtShutdown());
}

// The shutdown flush returns an error value: truthy while the record cannot be written, falsy once
// it is.
TEST_F(PersistenceTest, TheShutdownFlushWritesOrSaysWhyNot) {
  fs.failAlways(fsOp::fsync);
  finishWindow(1);
  EXPECT_TRUE(registry->flushPendingUsageAtShutdown()) << "the disk still fails";
  fs.heal();
  EXPECT_FALSE(registry->flushPendingUsageAtShutdown());
  EXPECT_EQ(ledger->retainedEventCount(), 1u);

  // A pass that attempts nothing (the only record is busy elsewhere).
  finishWindow(2);
  // failedWrite marks entry 2 as failed; with usagePersistenceBusy set, the flush skips it,
  // attempts nothing and reports the record as unpersisted.
  auto e = registry->entry(allocationID(2));
  peer::failedWrite(*registry, *e);
  {
    std::lock_guard lock(e->mu);
    e->usagePersistenceBusy = true;
  }
  EXPECT_EQ(registry->flushPendingUsageAtShutdown(), errUnpersistedUsageAtShutdown);
  EXPECT_EQ(errUnpersistedUsageAtShutdown.text(), "unpersisted relay usage remains at shutdown");
  // Without any ledger the flush gives the no-ledger error instead.
  registry->setUsageLedger(nullptr);
  EXPECT_EQ(registry->flushPendingUsageAtShutdown(), errPendingUsageNoLedger);
  EXPECT_EQ(errPendingUsageNoLedger.text(), "pending usage has no durable ledger");
}

class PassesTest : public usageFixture {};

// 300 failed records are retried in passes of at most 128: 128 + 128 + 44 = 300, and then an empty
// pass attempts none.
TEST_F(PassesTest, ThreeHundredFailedEntriesGoAs128And128And44ThenAPause) {
  fakeLedger fake;
  registry->setUsageLedger(&fake);
  // The fake fails its next 300 writes, one for each window that ends below; all 300 allocations
  // belong to account 1.
  fake.failNext(300);
  // Entries are made before the first failure closes entry creation.
  for (int i = 1; i <= 300; ++i) {
    allocate(i, 1);
    registry->allocationCreated(username2(i), now());
  }
  for (int i = 1; i <= 300; ++i) registry->allocationDeleted(username2(i), now());
  ASSERT_EQ(registry->pendingWrites(), 300);
  EXPECT_EQ(peer::failedIndexSize(*registry), 300u);
  for (std::size_t want : {128u, 128u, 44u, 0u}) {
    auto pass = registry->retryPendingUsage({});
    EXPECT_EQ(pass.attempts, want);
    EXPECT_FALSE(pass.err);
  }
  // All 300 records reach the fake ledger after the three passes.
  EXPECT_EQ(fake.records().size(), 300u);

  // The task runs full passes back to back and pauses 5 s after a short one.
  fake.failNext(300);
  for (int i = 1; i <= 300; ++i) registry->allocationCreated(username2(i), now());
  for (int i = 1; i <= 300; ++i) registry->allocationDeleted(username2(i), now());
  ASSERT_EQ(registry->pendingWrites(), 300);
  const int callsBefore = fake.callCount();
  std::vector<std::pair<std::chrono::nanoseconds, int>> pauses;
  std::stop_source stop;
  // The stub sleeper records the pause and how many ledger calls preceded it, then requests a
  // stop, so the task ends after its first pause.
  registry->setSleeper([&](std::chrono::nanoseconds d) -> asio::awaitable<void> {
    pauses.emplace_back(d, fake.callCount() - callsBefore);
    stop.request_stop();
    co_return;
  });
  asio::io_context io;
  auto done = asio::co_spawn(io, registry->runUsagePersistence(stop.get_token()), asio::use_future);
  io.run();
  done.get();
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_EQ(pauses[0].first, relayUsagePersistenceRetryInterval);
  // All 300 retries (128 + 128 + 44) come before the single pause: full passes run back to back,
  // and only the short pass is followed by a pause.
  EXPECT_EQ(pauses[0].second, 300) << "no pause before the short pass";
  EXPECT_EQ(registry->pendingWrites(), 0);
}

// Three records are pending; the next write fails, so the pass stops after one attempt and all
// three stay pending.
TEST_F(PassesTest, APassStopsAtItsFirstError) {
  fakeLedger fake;
  registry->setUsageLedger(&fake);
  fake.failNext(3);
  for (int i = 1; i <= 3; ++i) {
    allocate(i, 1);
    registry->allocationCreated(username2(i), now());
  }
  for (int i = 1; i <= 3; ++i) registry->allocationDeleted(username2(i), now());
  fake.failNext(1);
  auto pass = registry->retryPendingUsage({});
  EXPECT_EQ(pass.attempts, 1u);
  EXPECT_TRUE(pass.err);
  EXPECT_EQ(registry->pendingWrites(), 3);
  // A token that is already stopped makes the pass return the cancellation error.
  std::stop_source cancelled;
  cancelled.request_stop();
  EXPECT_EQ(registry->retryPendingUsage(cancelled.get_token()).err, errUsagePassCancelled);
}

}  // namespace
}  // namespace relayplane
