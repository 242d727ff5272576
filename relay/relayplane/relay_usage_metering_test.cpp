// Metering of datagrams against an entry's two buckets, the blocked states,
// path labels, and the node budget's lines (also with eight threads adding
// at once).
#include <gtest/gtest.h>

#include <thread>

#include "relay/relayplane/relay_usage_test_support.hpp"

namespace relayplane {
namespace {

using namespace usageTest;
using peer = relayUsageRegistryTestPeer;

class MeteringTest : public usageFixture {};

TEST_F(MeteringTest, ExactlyTheByteTokensPassAndOneByteMoreIsDropped) {
  auto e = entryOf(1, 1);  // 8000 bytes, 10 packets
  // Time never advances in this test, so nothing refills: 7000 leaves 1000 tokens, 1001 is dropped
  // whole and counted, and the last 1000 empties the bucket.
  EXPECT_TRUE(registry->allowAndRecord(e, 7000, true, relayPathUDP, now()));
  EXPECT_FALSE(registry->allowAndRecord(e, 1001, false, relayPathUDP, now())) << "1000 tokens left";
  EXPECT_TRUE(registry->allowAndRecord(e, 1000, false, relayPathUDP, now()));
  std::lock_guard lock(e->mu);
  EXPECT_EQ(e->bytesFromPeers, 7000u);
  EXPECT_EQ(e->packetsFromPeers, 1u);
  EXPECT_EQ(e->bytesToPeers, 1000u);
  EXPECT_EQ(e->packetsToPeers, 1u);
  EXPECT_EQ(e->droppedBytes, 1001u);
  EXPECT_EQ(e->droppedPackets, 1u);
  // Both directions and the drop land on the single UDP label. The node totals are 7000 + 1000
  // forwarded and 1001 dropped.
  const auto paths = e->pathCounters.used();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].second, (relayUsagePathCounters{7000, 1000, 1, 1, 1001, 1}));
  EXPECT_EQ(registry->forwardedBytes(), 8000u);
  EXPECT_EQ(registry->droppedBytesTotal(), 1001u);
}

TEST_F(MeteringTest, ADatagramAboveOneSecondOfBitrateIsAlwaysDropped) {
  auto e = entryOf(1, 1);
  for (int i = 0; i < 5; ++i) {
    // Ten seconds of refill still caps the bucket at 8000, so 8001 bytes never fit however long
    // the wait.
    advance(10s);
    EXPECT_FALSE(registry->allowAndRecord(e, 8001, true, relayPathUDP, now())) << i;
  }
  EXPECT_TRUE(registry->allowAndRecord(e, 8000, true, relayPathUDP, now()));
}

TEST_F(MeteringTest, AFreshEntryPassesItsPacketBurstThenRefillsAtThatRate) {
  auto e = entryOf(1, 1);
  // The packet bucket starts full at ten, so ten one-byte datagrams pass and the eleventh is
  // dropped.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(registry->allowAndRecord(e, 1, true, relayPathUDP, now())) << i;
  EXPECT_FALSE(registry->allowAndRecord(e, 1, true, relayPathUDP, now()));
  advance(100ms);  // one packet a tenth of a second
  // 100 ms at ten packets a second adds exactly one token, so one datagram passes and the next
  // fails.
  EXPECT_TRUE(registry->allowAndRecord(e, 1, true, relayPathUDP, now()));
  EXPECT_FALSE(registry->allowAndRecord(e, 1, true, relayPathUDP, now()));
}

TEST_F(MeteringTest, AClockThatGoesBackChangesNothing) {
  auto e = entryOf(1, 1);
  ASSERT_TRUE(registry->allowAndRecord(e, 4000, true, relayPathUDP, now()));
  std::lock_guard lock(e->mu);
  // After taking 4000 of 8000 bytes and one of ten packets, 4000 byte tokens and 9 packet tokens
  // remain.
  const double bytes = e->byteTokens, packets = e->packetTokens;
  const auto refilled = e->lastRefillAt;
  e->refillLocked(now() - 5s);
  EXPECT_EQ(e->byteTokens, bytes);
  EXPECT_EQ(e->packetTokens, packets);
  EXPECT_EQ(e->lastRefillAt, refilled);
  e->refillLocked(now());  // elapsed 0
  EXPECT_EQ(e->lastRefillAt, refilled);
  // 250 ms adds 2000 bytes, giving 6000, and 2.5 packets to the 9 left, giving 11.5, which is
  // capped at 10.
  e->refillLocked(now() + 250ms);
  EXPECT_EQ(e->byteTokens, 6000);
  EXPECT_EQ(e->packetTokens, 10) << "held at one second";
}

TEST_F(MeteringTest, BlockedEntriesDropAndCountOnEntryPathAndTotal) {
  struct testCase {
    std::string name;
    std::function<void(relayUsageEntry&, MeteringTest&)> block;
  };
  // Each case blocks the entry a different way; blockedLocked then refuses datagrams before any
  // refill or token is taken.
  const testCase cases[] = {
      {"another entry's failed write",
       [](relayUsageEntry&, MeteringTest& t) {
         // The write fails on another entry, yet this one must be blocked, because blockedLocked
         // refuses every entry while any usage write is pending.
         t.allocate(99, 9);
         auto other = t.registry->entryForUsername(username2(99), t.now()).first;
         peer::failedWrite(*t.registry, *other);
       }},
      {"finished window",
       [](relayUsageEntry& e, MeteringTest&) {
         std::lock_guard lock(e.mu);
         e.completionLogged = true;
       }},
      {"lease ends now",
       [](relayUsageEntry& e, MeteringTest& t) {
         std::lock_guard lock(e.mu);
         e.commercialLeaseRequired = true;
         // An expiry equal to now already blocks, since blockedLocked compares with >=.
         e.commercialLeaseExpiresAt = t.now();
       }},
  };
  for (const auto& c : cases) {
    // A fresh registry for each case keeps one case's failed write and totals out of the next. The
    // zero budget means no budget line is ever logged.
    registry = newRelayUsageRegistry(&store, "eu-1", 0, 80);
    registry->setClock([this] { return now(); });
    auto e = entryOf(1, 1);
    c.block(*e, *this);
    EXPECT_FALSE(registry->allowAndRecord(e, 100, true, "someOtherPath", now())) << c.name;
    EXPECT_FALSE(registry->allowAndRecord(e, 50, false, relayPathTCP, now())) << c.name;
    std::lock_guard lock(e->mu);
    EXPECT_EQ(e->droppedBytes, 150u) << c.name;
    EXPECT_EQ(e->droppedPackets, 2u) << c.name;
    const auto paths = e->pathCounters.used();
    ASSERT_EQ(paths.size(), 2u) << c.name;
    // used() lists labels in ascending byte order, so the TCP label comes before the UDP one.
    EXPECT_EQ(paths[0].first, relayPathTCP);
    EXPECT_EQ(paths[0].second, (relayUsagePathCounters{0, 0, 0, 0, 50, 1})) << c.name;
    EXPECT_EQ(paths[1].first, relayPathUDP) << c.name << ": unknown labels count as UDP";
    EXPECT_EQ(paths[1].second, (relayUsagePathCounters{0, 0, 0, 0, 100, 1})) << c.name;
    // Blocked datagrams skip refillLocked, so the bucket stays at its initial full 8000.
    EXPECT_EQ(e->byteTokens, 8000) << c.name << ": no tokens taken";
    EXPECT_EQ(registry->droppedBytesTotal(), 150u) << c.name;
    EXPECT_EQ(registry->forwardedBytes(), 0u) << c.name;
  }
}

TEST_F(MeteringTest, RevokedEntriesAndEmptyDatagramsCountNothing) {
  auto e = entryOf(1, 1);
  // Zero and negative sizes and a null entry all pass without touching any counter.
  EXPECT_TRUE(registry->allowAndRecord(e, 0, true, relayPathUDP, now()));
  EXPECT_TRUE(registry->allowAndRecord(e, -5, true, relayPathUDP, now()));
  EXPECT_TRUE(registry->allowAndRecord(nullptr, 100, true, relayPathUDP, now()));
  {
    std::lock_guard lock(e->mu);
    e->revoked = true;
  }
  // A revoked entry refuses datagrams and ignores TCP writes, counting neither a drop nor a
  // forward.
  EXPECT_FALSE(registry->allowAndRecord(e, 100, true, relayPathUDP, now()));
  registry->recordTCPForwarded(e, 100, true);
  std::lock_guard lock(e->mu);
  EXPECT_TRUE(e->pathCounters.empty());
  EXPECT_EQ(e->droppedPackets + e->packetsFromPeers, 0u);
  EXPECT_EQ(registry->droppedBytesTotal() + registry->forwardedBytes(), 0u);
}

TEST_F(MeteringTest, TCPWritesCountOnTheTCPPathAndAreNeverDropped) {
  auto e = entryOf(1, 1);
  registry->recordTCPForwarded(e, 20000, true);  // more than a bucket: counted as written
  registry->recordTCPForwarded(e, 10, false);
  std::lock_guard lock(e->mu);
  const auto paths = e->pathCounters.used();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].first, relayPathTCP);
  EXPECT_EQ(paths[0].second, (relayUsagePathCounters{20000, 10, 1, 1, 0, 0}));
  EXPECT_EQ(e->droppedBytes, 0u);
  EXPECT_EQ(registry->forwardedBytes(), 20010u);
}

// ---------------------------------------------------------------- budget

const char* const line50 = "percent=50 action=monitor";
const char* const line75 = "percent=75 action=monitor";
const char* const line80 = "percent=80 action=monitor";
const char* const line90 = "percent=90 action=manual-capacity-approval";
const char* const exhausted = "relay cost budget exhausted";

// Keeps only the budget lines, in the order they were logged.
std::vector<std::string> budgetLines(const capturedLog& log) {
  std::vector<std::string> out;
  for (auto& l : log.lines())
    if (l.find("relay cost budget") != std::string::npos) out.push_back(l);
  return out;
}

TEST_F(MeteringTest, BudgetLinesComeOnceEachInOrder) {
  logCapture capture;
  registry = newRelayUsageRegistry(&store, "eu-1", 1000, 80);
  // Budget 1000 with a warning at 80: 120 datagrams of 10 bytes reach 1200, crossing 500, 750,
  // 800, 900 and 1000. Each line appears once, and exhaustion appears at exactly 1000.
  allocate(1, 1, 0, {8'000'000, 3600, 100000});
  auto e = registry->entryForUsername(username2(1), now()).first;
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(registry->allowAndRecord(e, 10, true, relayPathUDP, now()));
  const auto lines = budgetLines(*capture.log);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find(std::string("relay cost budget threshold region=eu-1 ") + line50 +
                          " forwarded_bytes=500 budget_bytes=1000"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(line75), std::string::npos);
  EXPECT_NE(lines[2].find(line80), std::string::npos);
  EXPECT_NE(lines[3].find(line90), std::string::npos);
  EXPECT_NE(lines[4].find("relay cost budget exhausted region=eu-1 new_allocations=false forwarded_bytes=1000 "
                          "budget_bytes=1000"),
            std::string::npos)
      << lines[4];
  // The exhausted budget turns away new allocations, while existing entries keep forwarding.
  EXPECT_FALSE(registry->acceptsNewAllocations());
  EXPECT_TRUE(registry->allowAndRecord(e, 10, true, relayPathUDP, now())) << "traffic goes on";
}

TEST_F(MeteringTest, OneAdditionAcrossTwoThresholdsWritesNinetyBeforeEighty) {
  logCapture capture;
  registry = newRelayUsageRegistry(&store, "eu-1", 1000, 80);
  allocate(1, 1, 0, {8'000'000, 3600, 100000});
  auto e = registry->entryForUsername(username2(1), now()).first;
  // 790 bytes cross 500 and 750. The next 120 make 910 and cross 800 and 900 in one call, and
  // recordForwarded checks 90 before the configured 80.
  ASSERT_TRUE(registry->allowAndRecord(e, 790, true, relayPathUDP, now()));
  ASSERT_TRUE(registry->allowAndRecord(e, 120, true, relayPathUDP, now()));
  const auto lines = budgetLines(*capture.log);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[2].find(line90), std::string::npos);
  EXPECT_NE(lines[3].find(line80), std::string::npos);
}

TEST_F(MeteringTest, AWarningPercentOfAFixedLineAddsNoLine) {
  // 75 is already a fixed line and 100 is the exhaustion line, so either setting gives just 50,
  // 75, 90 and exhausted over 1000 bytes.
  for (std::uint64_t percent : {75u, 100u}) {
    logCapture capture;
    registry = newRelayUsageRegistry(&store, "eu-1", 1000, percent);
    allocate(1, 1, 0, {8'000'000, 3600, 100000});
    auto e = registry->entryForUsername(username2(1), now()).first;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(registry->allowAndRecord(e, 100, true, relayPathUDP, now()));
    EXPECT_EQ(budgetLines(*capture.log).size(), 4u) << percent;
  }
}

TEST_F(MeteringTest, AHugeBudgetComputesThresholdsWithoutWrapping) {
  logCapture capture;
  // budget × 50 wraps 64 bits to 16384 (a threshold of 163 bytes); the
  // thresholds must stay at half the budget and above.
  const std::uint64_t budget = 368'934'881'474'191'360ull;
  registry = newRelayUsageRegistry(&store, "eu-1", budget, 80);
  allocate(1, 1, 0, {8'000'000, 3600, 100000});
  auto e = registry->entryForUsername(username2(1), now()).first;
  ASSERT_TRUE(registry->allowAndRecord(e, 1000, true, relayPathUDP, now()));
  EXPECT_TRUE(budgetLines(*capture.log).empty());
}

TEST_F(MeteringTest, EightThreadsAddingAtOnceWriteEachLineOnce) {
  logCapture capture;
  // Eight entries each forward 1500 × 10 bytes, 120000 in all against an 80000 budget, so every
  // line is crossed while the threads race. The compare-exchanges must let exactly one thread
  // write each line.
  registry = newRelayUsageRegistry(&store, "eu-1", 80000, 80);
  std::vector<std::shared_ptr<relayUsageEntry>> es;
  for (int i = 0; i < 8; ++i) {
    allocate(i + 1, 1, 0, {800'000'000, 3600, 1'000'000});
    es.push_back(registry->entryForUsername(username2(i + 1), now()).first);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1500; ++i) registry->allowAndRecord(es[t], 10, true, relayPathUDP, now());
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(registry->forwardedBytes(), 120000u);
  for (const char* text : {line50, line75, line80, line90, exhausted})
    EXPECT_EQ(capture.log->count(text), 1) << text;
}

}  // namespace
}  // namespace relayplane
