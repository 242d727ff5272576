// The relay account lifecycle against a real control store: resources
// attached to usage entries, refused for deleted accounts, replaced entries
// and full sets, and stopped (once, in parallel, with no lock held) when the
// store deletes the controller's or the host's account.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/control/control_store.hpp"
#include "relay/control/control_store_test_support.hpp"
#include "relay/relayplane/relay_usage.hpp"
#include "relay/relayplane/relay_usage_test_support.hpp"
#include "relay/service/control_http.hpp"
#include "relay/service/control_http_pipeline_store.hpp"

namespace relayplane {


namespace {

using peer = relayUsageRegistryTestPeer;
using storePeer = control::controlStoreTestPeer;
using namespace std::chrono_literals;
using control::testSupport::baseTime;
using control::testSupport::testAccountID;

// Records its calls; `onStop` runs inside stop() (with whatever the caller
// holds). Its wait ends only after stop, as a data plane's traffic does.
class recordingResource final : public relayAccountResource {
 public:
  // Counts the call, runs onStop while still inside stop, then sets the event that releases wait,
  // so wait can never finish before stop returns.
  void stop() override {
    ++stops;
    if (onStop) onStop();
    stopped.set();
  }
  // waits counts completed waits; a value of 1 shows the deletion awaited the resource after
  // stopping it.
  boost::asio::awaitable<void> wait() override {
    co_await stopped.wait();
    ++waits;
  }
  std::atomic<int> stops{0};
  std::atomic<int> waits{0};
  std::function<void()> onStop;
  platform::event stopped;
};

// Account n's key as the tests pass it to place: the full diagnostic hash of test account id n.
std::string key(std::uint64_t n) { return control::fullDiagnosticHash(testAccountID(n)); }
std::string allocation(int n) {
  char buf[40];
  // A UUID-shaped id with n zero-padded into the last 12 digits, so allocation(7) ends in
  // 000000000007.
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

class LifecycleTest : public ::testing::Test {
 protected:
  // Starts the account's deletion in the store at baseTime; the tests rely on this call stopping
  // the account's relay entries before it returns.
  void deleteAccount(std::uint64_t n) {
    auto record = store.beginAccountDeletion(testAccountID(n), baseTime);
    ASSERT_TRUE(record) << record.error().text();
  }
  control::controlStore store;
  // Joins the store when created; the arguments are region "eu-1", forwarded budget 0 and warning
  // percent 80.
  std::shared_ptr<relayUsageRegistry> registry = newRelayUsageRegistry(&store, "eu-1", 0, 80);
};

TEST_F(LifecycleTest, TheRegistryJoinsTheStoreWithItsSettings) {
  ASSERT_EQ(store.relayRegistries().size(), 1u);
  EXPECT_EQ(store.relayRegistries()[0].get(), registry.get());
  EXPECT_EQ(registry->relayRegion(), "eu-1");
  struct testCase {
    std::uint64_t given, want;
  };
  // A warning percent outside 1..100 falls back to 80: 0, 101 and 255 give 80, while 1 and 100 are
  // kept.
  for (auto c : {testCase{0, 80}, testCase{1, 1}, testCase{100, 100}, testCase{101, 80}, testCase{255, 80}}) {
    auto r = newRelayUsageRegistry(nullptr, "", 5, c.given);
    EXPECT_EQ(r->budgetWarningPercent(), c.want) << c.given;
    EXPECT_EQ(r->nodeForwardedBudget(), 5u);
  }
  EXPECT_EQ(store.relayRegistries().size(), 1u) << "registries without a store join none";
}

TEST_F(LifecycleTest, AttachIsRefusedForADeletedOwnerAccount) {
  // The last two arguments are the controller's and the host's keys; entryDeleted asks the store
  // about both, so deleting either account refuses new resources.
  auto hosted = peer::place(*registry, allocation(1), key(1), key(2));  // controller 1 relays to host 2
  recordingResource r;
  deleteAccount(2);
  EXPECT_FALSE(registry->attachResource(hosted, &r));
  // entryDeleted reads the store on each call, so it stays true however the entry itself was
  // stopped.
  EXPECT_TRUE(registry->entryDeleted(*hosted));
  // The controller's own deletion counts the same way.
  auto own = peer::place(*registry, allocation(2), key(3), key(3));
  EXPECT_TRUE(registry->attachResource(own, &r));
  deleteAccount(3);
  recordingResource late;
  EXPECT_FALSE(registry->attachResource(own, &late));
}

TEST_F(LifecycleTest, ANinthResourceIsRefusedUntilOneIsDetached) {
  auto e = peer::place(*registry, allocation(1), key(1), key(1));
  // Ten resources against a cap of eight per entry: indices 0..7 fill it, 8 is refused.
  std::vector<recordingResource> resources(10);
  EXPECT_TRUE(registry->attachResource(e, &resources[0]));
  // Resources are kept in a set, so attaching the same pointer again succeeds without taking a
  // second place.
  EXPECT_TRUE(registry->attachResource(e, &resources[0])) << "the same resource again keeps one";
  for (int i = 1; i < 8; ++i) EXPECT_TRUE(registry->attachResource(e, &resources[i])) << i;
  EXPECT_FALSE(registry->attachResource(e, &resources[8]));
  e->detachResource(&resources[3]);
  // Erasing an unknown pointer removes nothing and returns at once.
  e->detachResource(&resources[9]);  // never attached: nothing happens
  EXPECT_TRUE(registry->attachResource(e, &resources[8]));
  // Index 8 took 3's place, so the entry is full again.
  EXPECT_FALSE(registry->attachResource(e, &resources[9]));
}

TEST_F(LifecycleTest, AReplacedOrRemovedEntryAcceptsNoResource) {
  auto first = peer::place(*registry, allocation(1), key(1), key(1));
  // Placing the same allocation id again replaces the entry; attachResource compares the stored
  // pointer, so the stale first entry is refused.
  auto second = peer::place(*registry, allocation(1), key(1), key(1));
  recordingResource r;
  EXPECT_FALSE(registry->attachResource(first, &r));
  EXPECT_TRUE(registry->attachResource(second, &r));
  peer::remove(*registry, allocation(1));
  recordingResource other;
  // After removal the id is no longer found, so even the formerly current entry refuses resources.
  EXPECT_FALSE(registry->attachResource(second, &other));
  EXPECT_EQ(registry->entryCount(), 0u);
}

TEST_F(LifecycleTest, NothingHappensForALiveAccount) {
  auto e = peer::place(*registry, allocation(1), key(1), key(1));
  recordingResource r;
  ASSERT_TRUE(registry->attachResource(e, &r));
  // The account is not deleted, so stopping its relay changes nothing: no stop, the same entry,
  // not revoked.
  store.stopAccountRelay(testAccountID(1));
  EXPECT_EQ(r.stops.load(), 0);
  EXPECT_EQ(registry->entry(allocation(1)), e);
  // revoked is read under the entry's mutex, where stopDeletedEntry writes it.
  std::lock_guard lock(e->mu);
  EXPECT_FALSE(e->revoked);
}

TEST_F(LifecycleTest, DeletingAHostStopsOtherAccountsControllersToIt) {
  auto toHost = peer::place(*registry, allocation(1), key(1), key(9));     // controller 1 -> host 9
  auto alsoToHost = peer::place(*registry, allocation(2), key(2), key(9)); // controller 2 -> host 9
  auto unrelated = peer::place(*registry, allocation(3), key(1), key(1));  // controller 1's own host
  recordingResource a, b, c;
  ASSERT_TRUE(registry->attachResource(toHost, &a));
  ASSERT_TRUE(registry->attachResource(alsoToHost, &b));
  ASSERT_TRUE(registry->attachResource(unrelated, &c));

  // stopAccountEntries waits on its latch until every stop and wait has finished, so the counts
  // can be read right after this call.
  deleteAccount(9);  // the store stops the account's relay traffic itself
  EXPECT_EQ(a.stops.load(), 1);
  EXPECT_EQ(a.waits.load(), 1);
  EXPECT_EQ(b.stops.load(), 1);
  EXPECT_EQ(c.stops.load(), 0);
  // Stopped entries leave the registry; allocation 3 stays because only host 9's account was
  // deleted.
  EXPECT_EQ(registry->entry(allocation(1)), nullptr);
  EXPECT_EQ(registry->entry(allocation(2)), nullptr);
  EXPECT_EQ(registry->entry(allocation(3)), unrelated);
  // The state stopDeletedEntry leaves on each stopped entry.
  for (auto* e : {toHost.get(), alsoToHost.get()}) {
    EXPECT_TRUE(e->deleted.isSet());
    std::lock_guard lock(e->mu);
    EXPECT_TRUE(e->revoked);
    EXPECT_TRUE(e->completionLogged);
    EXPECT_FALSE(e->leaseMonitorRunning);
    EXPECT_EQ(e->activeAllocations, 0);
    EXPECT_TRUE(e->pathCounters.empty());
    EXPECT_TRUE(e->resources.empty());
  }
  EXPECT_FALSE(unrelated->deleted.isSet());
}

TEST_F(LifecycleTest, AFailedUsageWriteIsDiscardedAndNoLongerPending) {
  auto failed = peer::place(*registry, allocation(1), key(1), key(1));
  auto other = peer::place(*registry, allocation(2), key(2), key(2));
  peer::failedWrite(*registry, *failed);
  peer::failedWrite(*registry, *other);
  ASSERT_EQ(registry->pendingWrites(), 2);
  deleteAccount(1);
  // Only the deleted account's pending write is dropped, and its failure flag is cleared, so the
  // registry's count falls from 2 to 1.
  EXPECT_EQ(registry->pendingWrites(), 1) << "one lower";
  {
    std::lock_guard lock(failed->mu);
    EXPECT_FALSE(failed->pendingUsage);
    EXPECT_FALSE(failed->usagePersistenceFailed);
  }
  std::lock_guard lock(other->mu);
  EXPECT_TRUE(other->pendingUsage);
}

TEST_F(LifecycleTest, ConcurrentDeletionsStopTheResourcesOnceWithNoLockHeld) {
  // Controller 1 and host 2 both own this entry, so both deletions reach it.
  auto e = peer::place(*registry, allocation(1), key(1), key(2));
  recordingResource r;
  std::atomic<bool> locksFree{true};
  // A stop that detaches itself, as a data plane's does: it would deadlock
  // on the entry's mutex if the stop sequence held it.
  r.onStop = [&] {
    // Records whether the registry mutex is held while stop runs.
    if (!peer::registryMutexFree(*registry)) locksFree = false;
    // detachResource takes the entry's mutex, so it would block for good if the stop sequence held
    // it.
    e->detachResource(&r);
    // Keeps the first stop running while the second deletion finds deletionOnce already set and
    // awaits deletionFinished instead of stopping again.
    std::this_thread::sleep_for(50ms);  // the second deletion arrives meanwhile
  };
  ASSERT_TRUE(registry->attachResource(e, &r));
  auto controller = std::async(std::launch::async, [&] { deleteAccount(1); });
  auto host = std::async(std::launch::async, [&] { deleteAccount(2); });
  ASSERT_EQ(controller.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(host.wait_for(10s), std::future_status::ready);
  // Two deletions, yet one stop and one wait.
  EXPECT_EQ(r.stops.load(), 1);
  EXPECT_EQ(r.waits.load(), 1);
  EXPECT_TRUE(locksFree);
  EXPECT_EQ(registry->entryCount(), 0u);
}

TEST_F(LifecycleTest, AnAccountsEntriesStopInParallelOnTheExecutorsPool) {
  boost::asio::io_context io;
  // The work guard keeps both pool threads running until it is reset.
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < 2; ++i) pool.emplace_back([&] { io.run(); });
  std::mutex threadsMu;
  std::set<std::thread::id> poolThreads, stopThreads;
  for (auto& t : pool) poolThreads.insert(t.get_id());
  // With an executor set, stopAccountEntries spawns the stops on this pool instead of on an
  // io_context of its own.
  registry->setExecutor(io.get_executor());
  // Each stop waits until both have started: one after the other would never end.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  // Blocks for up to 5 s until both stops have started and returns whether they met; stops run one
  // after the other would time out and leave met below 2.
  auto meet = [&] {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    return cv.wait_for(lock, 5s, [&] { return started == 2; });
  };
  std::atomic<int> met{0};
  recordingResource a, b;
  auto onPool = [&] {
    std::lock_guard lock(threadsMu);
    stopThreads.insert(std::this_thread::get_id());
  };
  a.onStop = [&] {
    onPool();
    met += meet();
  };
  b.onStop = [&] {
    onPool();
    met += meet();
  };
  ASSERT_TRUE(registry->attachResource(peer::place(*registry, allocation(1), key(1), key(1)), &a));
  // Controller 5 to host 1, so deleting account 1 reaches both entries.
  ASSERT_TRUE(registry->attachResource(peer::place(*registry, allocation(2), key(5), key(1)), &b));
  deleteAccount(1);
  EXPECT_EQ(met.load(), 2) << "both stops ran at once";
  EXPECT_EQ(a.waits.load(), 1) << "returned only after every stop finished";
  EXPECT_EQ(b.waits.load(), 1);
  // Two distinct threads ran the stops, and each must belong to the pool.
  EXPECT_EQ(stopThreads.size(), 2u);
  for (auto id : stopThreads) EXPECT_TRUE(poolThreads.contains(id)) << "a stop ran off the pool";
  // Releasing the guard lets io.run return, so the threads can be joined.
  work.reset();
  for (auto& t : pool) t.join();
}

TEST_F(LifecycleTest, StatelessAllocationsRefuseTheDeletionBeforeAnythingChanges) {
  auto e = peer::place(*registry, allocation(1), key(1), key(1));
  recordingResource r;
  ASSERT_TRUE(registry->attachResource(e, &r));
  EXPECT_FALSE(store.relayDeletionReady());
  // Limits in the order bitrate, session seconds, packet rate: 1 000 000 bits/s, 3600 s and 1000
  // packets/s.
  registry->enableStatelessAllocations({1'000'000, 3600, 1000});
  EXPECT_TRUE(registry->allowsStatelessAllocations());

  service::controlStoreRequests requests(store);
  service::controlHTTPServices services;
  services.requests = &requests;
  service::controlHTTPHandler workflow(services);
  // The deletion goes through the HTTP workflow, which refuses it while stateless allocations are
  // allowed.
  auto refused = workflow.deleteAccountData(testAccountID(1), baseTime);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), control::errRelayDeletionUnattributed);
  EXPECT_EQ(refused.error().text(), "account deletion requires locally attributed relay allocations");
  // Refused before any change: the account is not deleted, the resource was not stopped and the
  // entry is still registered.
  EXPECT_FALSE(store.accountDeleted(testAccountID(1)));
  EXPECT_EQ(r.stops.load(), 0);
  EXPECT_EQ(registry->entry(allocation(1)), e);
}

}  // namespace
}  // namespace relayplane
