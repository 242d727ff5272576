// Usage windows and session leases with a recording coordinator, a fake
// ledger and a timer the test fires; heartbeat tasks run on a pool thread.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "relay/relayplane/relay_usage_test_support.hpp"

namespace relayplane {
namespace {

using namespace usageTest;
using peer = relayUsageRegistryTestPeer;
namespace asio = boost::asio;

// The registry runs its background tasks on io on a separate thread and sleeps through a
// manualTimer the test fires; the coordinator and ledger are fakes, and account 1 holds allocation
// 1.
class SessionsTest : public usageFixture {
 public:
  SessionsTest() {
    registry->setExecutor(io.get_executor());
    registry->setSleeper(timer.sleeper());
    registry->setSessionCoordinator(coordinator);
    registry->setUsageLedger(&ledger);
    allocate(1, 1);
  }
  // Stops the tasks and waits for the heartbeat count to reach zero before releasing the work
  // guard and joining, so no task outlives io.
  ~SessionsTest() override {
    registry->stopBackgroundTasks();
    EXPECT_TRUE(eventually([&] { return registry->heartbeatTasks() == 0; }));
    work.reset();
    thread.join();
  }
  // Expects exactly one record and returns an empty one when there is none, so the test can go on.
  relayUsageLogEvent onlyRecord() {
    auto records = ledger.records();
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? relayUsageLogEvent{} : records[0];
  }
  template <class F>
  auto locked(const std::shared_ptr<relayUsageEntry>& e, F read) {
    std::lock_guard lock(e->mu);
    return read(*e);
  }

  asio::io_context io;
  // Members are initialized in declaration order: the guard keeps io.run() from returning while
  // idle, and only then does the thread start.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  manualTimer timer;
  std::shared_ptr<fakeCoordinator> coordinator = std::make_shared<fakeCoordinator>();
  fakeLedger ledger;
  const std::string user = username2(1);
};

// Two allocations in one window share one heartbeat task, whose first sleep is
// relaySessionHeartbeatInterval, and activeSessions counts entries.
TEST_F(SessionsTest, TwoAllocationsShareOneHeartbeatAndOneRecord) {
  ASSERT_TRUE(registry->admitCommercialSession(user, now()));
  registry->allocationCreated(user, now());
  registry->allocationCreated(user, now());
  ASSERT_TRUE(eventually([&] { return timer.queued() == 1; }));
  EXPECT_EQ(registry->heartbeatTasks(), 1u);
  EXPECT_EQ(timer.asked()[0], relaySessionHeartbeatInterval) << "first beat 30 s after the start";
  auto e = registry->entry(allocationID(1));
  EXPECT_EQ(registry->aggregate().activeSessions, 1) << "entries, not allocations";
  // One allocation is still active, so there is no record and no end yet.
  registry->allocationDeleted(user, now());
  EXPECT_TRUE(ledger.records().empty());
  EXPECT_EQ(coordinator->count("end"), 0);
  advance(5s);
  registry->allocationDeleted(user, now());
  // advance(5s) between creation and the last deletion gives 5 session seconds.
  EXPECT_EQ(onlyRecord().sessionSeconds, 5);
  EXPECT_EQ(coordinator->count("end"), 1);
  EXPECT_EQ(registry->aggregate().activeSessions, 0);
  EXPECT_TRUE(locked(e, [](auto& x) { return x.completionLogged && !x.leaseMonitorRunning && !x.pendingUsage; }));
  // The task sees the finished window at its next beat and ends.
  timer.fire();
  EXPECT_TRUE(eventually([&] { return registry->heartbeatTasks() == 0; }));
  EXPECT_EQ(coordinator->count("heartbeat"), 0);
}

TEST_F(SessionsTest, APersistedWindowIsFollowedByAFreshOne) {
  ASSERT_TRUE(registry->admitCommercialSession(user, now()));
  registry->allocationCreated(user, now());
  auto e = registry->entry(allocationID(1));
  ASSERT_TRUE(registry->allowAndRecord(e, 8000, true, relayPathUDP, now()));
  registry->allocationDeleted(user, now());
  const auto first = onlyRecord();
  EXPECT_EQ(first.bytesFromPeers, 8000u);

  advance(2s);
  ASSERT_TRUE(registry->admitCommercialSession(user, now()));
  registry->allocationCreated(user, now());
  EXPECT_TRUE(locked(e, [&](auto& x) {
    // The second window resets counters and paths and refills the buckets to one second's worth:
    // 8000 bytes and 10 packets.
    return x.usageWindow == 2 && x.bytesFromPeers == 0 && x.pathCounters.empty() && x.byteTokens == 8000 &&
           x.packetTokens == 10 && x.startedAt == now() && !x.completionLogged;
  }));
  registry->allocationDeleted(user, now());
  const auto records = ledger.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[1].eventID, first.eventID);
  EXPECT_EQ(records[1].bytesFromPeers, 0u);
  // A window with no traffic gets a new event ID and the "relay" path.
  EXPECT_EQ(records[1].path, "relay");
}

// A failed write leaves the record pending, so beginAdmission refuses before the coordinator; the
// single admit is the first one.
TEST_F(SessionsTest, APendingRecordRefusesAdmission) {
  ASSERT_TRUE(registry->admitCommercialSession(user, now()));
  registry->allocationCreated(user, now());
  ledger.failNext(1);
  registry->allocationDeleted(user, now());
  EXPECT_EQ(registry->pendingWrites(), 1);
  EXPECT_FALSE(registry->admitCommercialSession(user, now()));
  EXPECT_EQ(coordinator->count("admit"), 1) << "refused before the coordinator";
  // allocationCreated on the finished window with a pending record opens nothing.
  registry->allocationCreated(user, now());
  auto e = registry->entry(allocationID(1));
  EXPECT_TRUE(locked(e, [](auto& x) { return x.usageWindow == 1 && x.completionLogged; }));
}

// Deleting without creating finishes the window once; the second deletion finds it already
// completed.
TEST_F(SessionsTest, ADeletionWithoutACreationFinishesTheWindowOnce) {
  auto [e, ok] = registry->entryForUsername(user, now());
  ASSERT_TRUE(ok);
  registry->allocationDeleted(user, now());
  registry->allocationDeleted(user, now());
  EXPECT_EQ(ledger.records().size(), 1u);
  EXPECT_EQ(coordinator->count("end"), 1);
  // Usernames without an allocation ID or without an entry change nothing.
  registry->allocationDeleted("1760000000:not-a-uuid", now());
  registry->allocationDeleted(username2(2), now());
  EXPECT_EQ(ledger.records().size(), 1u);
  EXPECT_EQ(coordinator->count("end"), 1);
}

// A lease granted while another entry's write fails is refused in finishAdmission, with no end
// sent to the coordinator.
TEST_F(SessionsTest, ALeaseGrantedWhileAnotherWriteIsPendingIsLeftToLapse) {
  allocate(2, 2);
  auto other = registry->entryForUsername(username2(2), now()).first;
  // The other entry's write fails while this admission is at the coordinator.
  std::promise<void> inCoordinator, failed;
  // Signals entry into admitSession, then blocks until released and grants 90 s.
  struct blockingAdmit final : relayCommercialSessionCoordinator {
    std::promise<void>* entered;
    std::shared_future<void> release;
    int ends = 0;
    platform::result<timePoint> admitSession(std::string_view, std::string_view, timePoint now) override {
      entered->set_value();
      release.wait();
      return now + std::chrono::seconds(90);
    }
    platform::error endSession(std::string_view, std::string_view, timePoint) override {
      ++ends;
      return {};
    }
    platform::result<timePoint> heartbeatSession(std::string_view, std::string_view, timePoint now) override {
      return now;
    }
  };
  auto blocking = std::make_shared<blockingAdmit>();
  blocking->entered = &inCoordinator;
  blocking->release = failed.get_future().share();
  registry->setSessionCoordinator(blocking);
  // Admission runs on another thread; the main thread waits until it is inside the coordinator,
  // fails the other entry's write, and only then releases it.
  auto result = std::async(std::launch::async, [&] { return registry->admitCommercialSession(user, now()); });
  inCoordinator.get_future().wait();
  peer::failedWrite(*registry, *other);
  failed.set_value();
  EXPECT_FALSE(result.get());
  EXPECT_EQ(blocking->ends, 0) << "no end for a lease left to lapse";
  auto e = registry->entry(allocationID(1));
  // The refused lease leaves the entry's lease fields unset.
  EXPECT_FALSE(locked(e, [](auto& x) { return x.commercialLeaseRequired; }));
}

// A refusing coordinator is logged with the allocation's short hash; without a coordinator the
// admission needs no lease.
TEST_F(SessionsTest, ARefusingCoordinatorLogsTheAllocationHash) {
  logCapture capture;
  {
    std::lock_guard lock(coordinator->mu);
    coordinator->admitError = platform::makeError("slot held elsewhere");
  }
  EXPECT_FALSE(registry->admitCommercialSession(user, now()));
  EXPECT_EQ(capture.log->count("commercial relay admission rejected allocation_hash=" +
                               control::shortDiagnosticHash(allocationID(1))),
            1);
  registry->setSessionCoordinator(nullptr);
  EXPECT_TRUE(registry->admitCommercialSession(user, now())) << "without a coordinator no lease is needed";
}

TEST_F(SessionsTest, TheAwaitableFormsMatchTheBlockingOnes) {
  auto admitted = asio::co_spawn(io, registry->admitCommercialSessionAsync(user, now()), asio::use_future);
  EXPECT_TRUE(admitted.get());
  registry->allocationCreated(user, now());
  auto e = registry->entry(allocationID(1));
  // The fake coordinator grants a lease 90 s past now.
  EXPECT_EQ(locked(e, [](auto& x) { return x.commercialLeaseExpiresAt; }), now() + 90s);
  asio::co_spawn(io, registry->allocationDeletedAsync(user, now()), asio::use_future).get();
  EXPECT_EQ(ledger.records().size(), 1u);
  EXPECT_EQ(coordinator->count("end"), 1);
}

TEST_F(SessionsTest, ALateHeartbeatAnswerLeavesTheNextWindowAlone) {
  ASSERT_TRUE(registry->admitCommercialSession(user, now()));
  registry->allocationCreated(user, now());
  ASSERT_TRUE(eventually([&] { return timer.queued() == 1; }));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    std::lock_guard lock(coordinator->mu);
    coordinator->heartbeatLease = std::chrono::seconds(1000);
    // The heartbeat blocks until released and would grant 1000 s.
    coordinator->onHeartbeat = [released] { released.wait(); };
  }
  advance(30s);
  timer.fire();
  ASSERT_TRUE(eventually([&] { return coordinator->count("heartbeat") == 1; }));
  // Window 1 ends and window 2 starts while the answer is on its way.
  registry->allocationDeleted(user, now());
  ASSERT_TRUE(registry->admitCommercialSession(user, now()));
  registry->allocationCreated(user, now());
  auto e = registry->entry(allocationID(1));
  const auto window2Lease = now() + 90s;
  EXPECT_EQ(locked(e, [](auto& x) { return x.usageWindow; }), 2u);
  release.set_value();
  // Window 1's task takes the answer, stores nothing and waits for its next
  // beat (where it sees the newer window and ends); window 2's waits too.
  ASSERT_TRUE(eventually([&] { return timer.queued() == 2; }));
  EXPECT_EQ(registry->heartbeatTasks(), 2u);
  EXPECT_EQ(locked(e, [](auto& x) { return x.commercialLeaseExpiresAt; }), window2Lease);
  EXPECT_TRUE(locked(e, [](auto& x) { return x.leaseMonitorRunning; })) << "window 2's task keeps its flag";
}

// A failing heartbeat logs one line per beat and leaves the lease as it was.
TEST_F(SessionsTest, AFailingHeartbeatLogsOncePerBeatAndASuccessRenews) {
  logCapture capture;
  ASSERT_TRUE(registry->admitCommercialSession(user, now()));
  registry->allocationCreated(user, now());
  auto e = registry->entry(allocationID(1));
  const auto firstLease = now() + 90s;
  {
    std::lock_guard lock(coordinator->mu);
    coordinator->heartbeatError = platform::makeError("control node unreachable");
  }
  const std::string line = "commercial relay heartbeat failed allocation_hash=" +
                           control::shortDiagnosticHash(allocationID(1));
  for (int beat = 1; beat <= 3; ++beat) {
    ASSERT_TRUE(eventually([&] { return timer.queued() == 1; })) << beat;
    advance(30s);
    timer.fire();
    ASSERT_TRUE(eventually([&] { return capture.log->count(line) == beat; })) << beat;
  }
  // Three beats of 30 s reach the first lease's expiry, and traffic is dropped when now reaches
  // it.
  EXPECT_EQ(locked(e, [](auto& x) { return x.commercialLeaseExpiresAt; }), firstLease);
  EXPECT_FALSE(registry->allowAndRecord(e, 10, true, relayPathUDP, now())) << "the lapsed lease drops traffic";
  {
    std::lock_guard lock(coordinator->mu);
    coordinator->heartbeatError = {};
  }
  ASSERT_TRUE(eventually([&] { return timer.queued() == 1; }));
  timer.fire();
  // The fourth heartbeat succeeds and renews the lease to now plus 90 s; the failure line is not
  // logged again.
  ASSERT_TRUE(eventually([&] { return coordinator->count("heartbeat") == 4 && timer.queued() == 1; }));
  EXPECT_EQ(locked(e, [](auto& x) { return x.commercialLeaseExpiresAt; }), now() + 90s);
  EXPECT_TRUE(registry->allowAndRecord(e, 10, true, relayPathUDP, now())) << "current again";
  EXPECT_EQ(capture.log->count(line), 3);
}

// Deleting the account wakes the task through the entry's deletion wait, so it ends without a beat
// being fired.
TEST_F(SessionsTest, ADeletionEndsTheHeartbeatTaskAtOnce) {
  ASSERT_TRUE(registry->admitCommercialSession(user, now()));
  registry->allocationCreated(user, now());
  ASSERT_TRUE(eventually([&] { return registry->heartbeatTasks() == 1 && timer.queued() == 1; }));
  deleteAccount(1);
  EXPECT_TRUE(eventually([&] { return registry->heartbeatTasks() == 0; })) << "no beat was fired";
  EXPECT_EQ(coordinator->count("heartbeat"), 0);
  EXPECT_EQ(registry->entry(allocationID(1)), nullptr);
}

// Without a coordinator no heartbeat task starts, and the window's end releases the store's
// allocation record instead.
TEST_F(SessionsTest, WithoutACoordinatorTheEndReleasesTheStoresRecord) {
  registry->setSessionCoordinator(nullptr);
  ASSERT_TRUE(registry->admitCommercialSession(user, now()));
  registry->allocationCreated(user, now());
  EXPECT_EQ(registry->heartbeatTasks(), 0u) << "no coordinator, no heartbeat";
  ASSERT_TRUE(control::controlStoreTestPeer::hasAllocation(store, allocationID(1)));
  registry->allocationDeleted(user, now());
  EXPECT_FALSE(control::controlStoreTestPeer::hasAllocation(store, allocationID(1)));
  EXPECT_EQ(coordinator->count("end"), 0);
}

}  // namespace
}  // namespace relayplane
