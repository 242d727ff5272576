// Eight threads at once on one registry: metering one shared entry and many
// others while allocations start and end, some usage writes fail, resources
// attach and a deletion stops one account's entries. Afterwards the totals
// equal the granted and refused units, the pending count equals the failed
// entries and no stopped entry keeps a resource.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "relay/relayplane/relay_usage_test_support.hpp"

namespace relayplane {
namespace {

using namespace usageTest;
using peer = relayUsageRegistryTestPeer;
namespace asio = boost::asio;

class quietResource final : public relayAccountResource {
 public:
  void stop() override { stopped.set(); }
  asio::awaitable<void> wait() override { co_await stopped.wait(); }
  platform::event stopped;
};

class ConcurrencyTest : public usageFixture {};

TEST_F(ConcurrencyTest, MeteringWindowsAndADeletionAtOnceKeepEveryCount) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < 2; ++i) pool.emplace_back([&] { io.run(); });
  registry->setExecutor(io.get_executor());
  fakeLedger ledger;
  registry->setUsageLedger(&ledger);

  constexpr int perAccount = 8;
  const control::relayAllocationLimits wide{80'000'000, 3600, 100'000};
  std::vector<std::shared_ptr<relayUsageEntry>> entries;
  for (int i = 0; i < 2 * perAccount; ++i) {
    allocate(i + 1, i < perAccount ? 1 : 2, 0, wide);
    auto [e, ok] = registry->entryForUsername(username2(i + 1), now());
    ASSERT_TRUE(ok);
    registry->allocationCreated(username2(i + 1), now());
    entries.push_back(e);
  }
  std::vector<quietResource> resources(perAccount);
  std::atomic<std::uint64_t> granted{0}, refused{0};
  std::atomic<bool> running{true};
  std::vector<std::thread> threads;
  // Four meters on account 2's entries (the shared one and random others),
  // whose refusals are all counted drops; one on account 1's, which the
  // deletion revokes (a revoked entry refuses without counting).
  std::atomic<std::uint64_t> refusedOrRevoked{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      while (running) {
        const auto& e = entries[perAccount + (random() % 2 == 0 ? 0 : random() % perAccount)];
        const std::int64_t bytes = 1 + static_cast<std::int64_t>(random() % 1200);
        (registry->allowAndRecord(e, bytes, random() % 2 == 0, relayPathUDP, now()) ? granted : refused) += bytes;
        if (random() % 8 == 0) {
          registry->recordTCPForwarded(e, bytes, true);
          granted += bytes;
        }
      }
    });
  threads.emplace_back([&] {
    std::mt19937 random(99);
    while (running) {
      const auto& e = entries[random() % perAccount];
      const std::int64_t bytes = 1 + static_cast<std::int64_t>(random() % 1200);
      (registry->allowAndRecord(e, bytes, true, relayPathUDP, now()) ? granted : refusedOrRevoked) += bytes;
    }
  });
  for (int t = 0; t < 2; ++t)  // windows of account 2 end and start, some writes fail
    threads.emplace_back([&, t] {
      std::mt19937 random(100 + t);
      for (int round = 0; round < 200; ++round) {
        const std::string user = username2(perAccount + 1 + static_cast<int>(random() % perAccount));
        if (random() % 16 == 0) ledger.failNext(1);
        registry->allocationDeleted(user, now());
        registry->allocationCreated(user, now());
        registry->retryPendingUsage({});
      }
    });
  threads.emplace_back([&] {  // resources join account 1's entries
    for (int i = 0; i < perAccount; ++i) registry->attachResource(entries[i], &resources[i]);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  deleteAccount(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  running = false;
  for (auto& t : threads) t.join();

  EXPECT_EQ(registry->forwardedBytes(), granted.load());
  EXPECT_GE(registry->droppedBytesTotal(), refused.load());
  EXPECT_LE(registry->droppedBytesTotal(), refused.load() + refusedOrRevoked.load());
  std::int64_t failedEntries = 0;
  for (auto& e : peer::allEntries(*registry)) {
    std::lock_guard lock(e->mu);
    failedEntries += e->usagePersistenceFailed;
  }
  EXPECT_EQ(registry->pendingWrites(), failedEntries);
  EXPECT_EQ(static_cast<std::int64_t>(peer::failedIndexSize(*registry)), failedEntries);
  for (int i = 0; i < perAccount; ++i) {
    std::lock_guard lock(entries[i]->mu);
    EXPECT_TRUE(entries[i]->revoked) << i;
    EXPECT_TRUE(entries[i]->resources.empty()) << i;
    EXPECT_EQ(entries[i]->activeAllocations, 0) << i;
  }
  EXPECT_EQ(registry->entryCount(), static_cast<std::size_t>(perAccount));
  std::int64_t active = 0;
  for (auto& e : peer::allEntries(*registry)) {
    std::lock_guard lock(e->mu);
    active += e->activeAllocations > 0;
  }
  EXPECT_EQ(registry->aggregate().activeSessions, active) << "the index matches a walk";
  work.reset();
  for (auto& t : pool) t.join();
}

}  // namespace
}  // namespace relayplane
