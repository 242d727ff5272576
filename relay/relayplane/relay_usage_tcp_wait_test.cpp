// The TCP chunk wait under the registry's fake clock and a fake timer that
// moves that clock: nothing here takes real time.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "relay/platform/tcp/connection.hpp"
#include "relay/relayplane/relay_usage_test_support.hpp"

namespace relayplane {
namespace {

using namespace usageTest;
using peer = relayUsageRegistryTestPeer;
namespace asio = boost::asio;

class TCPWaitTest : public usageFixture {
 protected:
  TCPWaitTest() {
    // Each sleep moves the clock by what was asked, at once.
    registry->setSleeper([this](std::chrono::nanoseconds d) -> asio::awaitable<void> {
      sleeps.push_back(d);
      advance(d);
      co_return;
    });
  }
  platform::error waitFor(const std::shared_ptr<relayUsageEntry>& e, std::int64_t bytes, timePoint deadline = {}) {
    asio::io_context io;
    auto done = asio::co_spawn(io, registry->waitForTCPForwardingCapacity(e, bytes, deadline), asio::use_future);
    io.run();
    return done.get();
  }
  std::vector<std::chrono::nanoseconds> sleeps;
};

TEST_F(TCPWaitTest, AGrantTakesTokensAndCountsNothing) {
  auto e = entryOf(1, 1);
  EXPECT_FALSE(waitFor(e, 8000));
  EXPECT_TRUE(sleeps.empty());
  std::lock_guard lock(e->mu);
  EXPECT_EQ(e->byteTokens, 0);
  EXPECT_EQ(e->packetTokens, 9);
  EXPECT_TRUE(e->pathCounters.empty());
  EXPECT_EQ(e->bytesFromPeers + e->bytesToPeers, 0u);
  EXPECT_EQ(registry->forwardedBytes(), 0u);
}

TEST_F(TCPWaitTest, AWaitSleepsInStepsOfAtMostOneSecondUntilTheTokensAreThere) {
  allocate(1, 1, 0, {8000, 3600, 10});  // 1000 bytes a second
  auto e = registry->entryForUsername(username2(1), now()).first;
  ASSERT_FALSE(waitFor(e, 1000));
  const auto start = now();
  EXPECT_FALSE(waitFor(e, 1000)) << "a second later the bucket is full again";
  ASSERT_FALSE(sleeps.empty());
  for (auto d : sleeps) {
    EXPECT_GE(d, std::chrono::milliseconds(1));
    EXPECT_LE(d, std::chrono::seconds(1));
  }
  EXPECT_GE(now() - start, std::chrono::seconds(1));
  EXPECT_LT(now() - start, std::chrono::milliseconds(1010));
}

TEST_F(TCPWaitTest, AWaitPastTheDeadlineGivesUpAtOnce) {
  auto e = entryOf(1, 1);
  ASSERT_FALSE(waitFor(e, 8000));
  // 4000 more bytes need half a second; the deadline is 100 ms away.
  EXPECT_EQ(waitFor(e, 4000, now() + std::chrono::milliseconds(100)), platform::tcp::errTimeout);
  EXPECT_TRUE(sleeps.empty()) << "no sleep before giving up";
  EXPECT_FALSE(waitFor(e, 4000, now() + std::chrono::seconds(2)));
}

TEST_F(TCPWaitTest, AChunkLargerThanTheBucketGivesUpAtOnceAndOneThatFitsPasses) {
  // Below 8 bit/s the bucket holds less than a byte: even a 1-byte chunk
  // never passes, whatever the wait. At 8 bit/s one byte a second does.
  allocate(1, 1, 0, {4, 3600, 10});
  auto slow = registry->entryForUsername(username2(1), now()).first;
  // Ends a wait that would sleep on for ever, so the fault shows as a
  // failure rather than a hang.
  registry->setSleeper([this, slow](std::chrono::nanoseconds d) -> asio::awaitable<void> {
    sleeps.push_back(d);
    advance(d);
    if (sleeps.size() >= 10) slow->deleted.set();
    co_return;
  });
  EXPECT_EQ(waitFor(slow, 1), platform::tcp::errTimeout);
  EXPECT_TRUE(sleeps.empty()) << "given up without a sleep";

  allocate(2, 1, 0, {8, 3600, 10});
  auto oneByte = registry->entryForUsername(username2(2), now()).first;
  ASSERT_FALSE(waitFor(oneByte, 1));
  EXPECT_EQ(waitFor(oneByte, 2), platform::tcp::errTimeout) << "two bytes exceed a second of allowance";
  const auto start = now();
  EXPECT_FALSE(waitFor(oneByte, 1));
  EXPECT_GE(now() - start, std::chrono::seconds(1));
  EXPECT_LT(now() - start, std::chrono::milliseconds(1010));
}

TEST_F(TCPWaitTest, BlockedOrRevokedEntriesGiveUp) {
  auto e = entryOf(1, 1);
  {
    std::lock_guard lock(e->mu);
    e->commercialLeaseRequired = true;
    e->commercialLeaseExpiresAt = now();
  }
  EXPECT_EQ(waitFor(e, 10), platform::tcp::errTimeout);
  {
    std::lock_guard lock(e->mu);
    e->commercialLeaseExpiresAt = now() + 1s;
  }
  EXPECT_FALSE(waitFor(e, 10));
  peer::failedWrite(*registry, *entryOf(2, 2));
  EXPECT_EQ(waitFor(e, 10), platform::tcp::errTimeout);
  EXPECT_FALSE(waitFor(nullptr, 10));
  EXPECT_FALSE(waitFor(e, 0));
}

TEST_F(TCPWaitTest, ATryTakesTokensThatAreThereAndOtherwiseNeitherWaitsNorTakes) {
  auto e = entryOf(1, 1);  // 8000 bytes and 10 packets a second
  EXPECT_TRUE(registry->tryTakeTCPForwardingCapacity(e, 5000));
  EXPECT_FALSE(registry->tryTakeTCPForwardingCapacity(e, 5000)) << "3000 bytes left";
  {
    std::lock_guard lock(e->mu);
    EXPECT_EQ(e->byteTokens, 3000);
    EXPECT_EQ(e->packetTokens, 9) << "a refusal takes nothing";
    EXPECT_TRUE(e->pathCounters.empty());
  }
  EXPECT_TRUE(registry->tryTakeTCPForwardingCapacity(e, 3000));
  advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(registry->tryTakeTCPForwardingCapacity(e, 4000)) << "half a second refills half the bucket";
  EXPECT_TRUE(sleeps.empty());
  {
    std::lock_guard lock(e->mu);
    e->revoked = true;
  }
  advance(std::chrono::seconds(2));
  EXPECT_FALSE(registry->tryTakeTCPForwardingCapacity(e, 1)) << "revoked";
  auto blocked = entryOf(2, 2);
  {
    std::lock_guard lock(blocked->mu);
    blocked->commercialLeaseRequired = true;
    blocked->commercialLeaseExpiresAt = now();
  }
  EXPECT_FALSE(registry->tryTakeTCPForwardingCapacity(blocked, 1)) << "blocked";
  EXPECT_TRUE(registry->tryTakeTCPForwardingCapacity(nullptr, 10));
  EXPECT_TRUE(registry->tryTakeTCPForwardingCapacity(blocked, 0));
  EXPECT_EQ(registry->forwardedBytes(), 0u) << "takes count nothing";
}

TEST_F(TCPWaitTest, TheDeletionSignalEndsAWait) {
  auto e = entryOf(1, 1);
  ASSERT_FALSE(waitFor(e, 8000));
  // A timer that never fires on its own: only the deletion signal ends it.
  platform::event never;
  registry->setSleeper([&](std::chrono::nanoseconds) -> asio::awaitable<void> { co_await never.wait(); });
  asio::io_context io;
  auto done = asio::co_spawn(io, registry->waitForTCPForwardingCapacity(e, 8000, {}), asio::use_future);
  io.poll();  // runs until the wait is suspended in the timer
  ASSERT_NE(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  e->deleted.set();
  io.restart();
  io.run();
  EXPECT_EQ(done.get(), platform::tcp::errTimeout);
}

}  // namespace
}  // namespace relayplane
