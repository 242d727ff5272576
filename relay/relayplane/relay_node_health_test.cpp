/*
 * Exercises the health registry through update, selectEndpoints, operationalSnapshot and
 * nodeCount, along with the weight and usage helpers and the credential issuer's readiness.
 * manualClock moves only the registry's own clock, which update prunes with. Each test also passes
 * observation and selection times of its own, so the cases can tell the two clocks apart. The
 * fixtures build reports with a 100-session, 1000-byte capacity and endpoints named after their
 * node.
 */
#include "relay/relayplane/relay_node_health.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "relay/relayplane/relay_credentials.hpp"
#include "relay/relayplane/relay_usage.hpp"

namespace relayplane {
namespace {

using namespace std::chrono_literals;
using control::relayEndpoint;
using platform::error;
using service::relayNodeHealthSnapshot;
using timePoint = std::chrono::system_clock::time_point;

const timePoint t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

// The registry's own clock, moved by the test.
struct manualClock {
  // The offset sits behind a shared pointer, so a clock function handed to the registry still sees
  // later calls to set.
  std::shared_ptr<std::atomic<std::int64_t>> offsetMs = std::make_shared<std::atomic<std::int64_t>>(0);
  relayNodeHealthRegistry::clockFunction fn() const {
    return [o = offsetMs] { return t0 + std::chrono::milliseconds(o->load()); };
  }
  void set(std::chrono::milliseconds at) { *offsetMs = at.count(); }
};

// By default every session and byte is free and both transports are up, so the report accepts
// allocations at full weight.
relayNodeHealthSnapshot healthy(std::uint32_t active = 0, std::uint32_t maximum = 100) {
  return {.activeSessions = active,
          .maximumSessions = maximum,
          .forwardedBytes = 0,
          .maximumForwardedBytes = 1000,
          .acceptingNewAllocations = true,
          .udpAvailable = true,
          .tcpAvailable = true};
}

// The weight argument fills capacityWeight, which selection overwrites with the node's
// free-capacity weight.
relayEndpoint endpoint(std::string nodeID, std::string transport = "turn-udp", std::uint8_t weight = 100,
                       std::string host = "") {
  if (host.empty()) host = nodeID + ".relay.example";
  return {"eu", std::move(host), 3478, std::move(transport), std::move(nodeID), 0, weight, false};
}

// Renders each chosen endpoint as node/transport, so order and filtering compare as plain strings.
std::vector<std::string> nodesOf(const std::vector<relayEndpoint>& endpoints) {
  std::vector<std::string> out;
  for (const auto& e : endpoints) out.push_back(e.nodeID + "/" + e.transport);
  return out;
}

TEST(RelayNodeHealth, RefusesBadReports) {
  struct badCase {
    const char* name;
    std::string nodeID;
    relayNodeHealthSnapshot snapshot;
  };
  auto zeroSessions = healthy();
  zeroSessions.maximumSessions = 0;
  auto zeroBudget = healthy();
  zeroBudget.maximumForwardedBytes = 0;
  // Node IDs of 2 and 65 bytes are refused, while IDs of 3 and 64 bytes pass below, pinning the
  // accepted length to 3..64; a space is refused too.
  const std::vector<badCase> cases = {
      {"zero maximum sessions", "node-a", zeroSessions},
      {"zero forwarded budget", "node-a", zeroBudget},
      {"2-byte node ID", "ab", healthy()},
      {"65-byte node ID", std::string(65, 'n'), healthy()},
      {"space in node ID", "node a", healthy()},
      {"empty node ID", "", healthy()},
  };
  manualClock clock;
  relayNodeHealthRegistry registry(clock.fn());
  for (const auto& c : cases) {
    error err = registry.update(c.nodeID, t0, c.snapshot);
    EXPECT_TRUE(err.is(service::errInvalidRelayNodeHealth)) << c.name;
    EXPECT_EQ(err.text(), "invalid relay node health") << c.name;
  }
  EXPECT_EQ(registry.nodeCount(), 0u);
  // An accepted update returns an empty error, which tests false.
  EXPECT_FALSE(registry.update("abc", t0, healthy()));
  EXPECT_FALSE(registry.update(std::string(64, 'n'), t0, healthy()));
  EXPECT_EQ(registry.nodeCount(), 2u);
}

TEST(RelayNodeHealth, FullOrSpentOrTransportlessNodesAreStoredNotAccepting) {
  struct fullCase {
    const char* name;
    relayNodeHealthSnapshot snapshot;
  };
  auto atSessionCap = healthy(100, 100);
  auto aboveSessionCap = healthy(101, 100);
  auto budgetSpent = healthy();
  budgetSpent.forwardedBytes = 1000;
  auto noTransport = healthy();
  noTransport.udpAvailable = noTransport.tcpAvailable = false;
  // At 100 of 100 sessions, at a byte count equal to the budget, or with neither transport, the
  // node counts as full.
  const std::vector<fullCase> cases = {{"active equals maximum", atSessionCap},
                                       {"active above maximum", aboveSessionCap},
                                       {"budget spent", budgetSpent},
                                       {"no transport", noTransport}};
  for (const auto& c : cases) {
    // A fresh registry per case keeps each record the only one held.
    manualClock clock;
    relayNodeHealthRegistry registry(clock.fn());
    ASSERT_FALSE(registry.update("node-a", t0, c.snapshot)) << c.name;
    auto held = registry.operationalSnapshot(t0);
    ASSERT_EQ(held.size(), 1u) << c.name;
    auto expected = c.snapshot;
    expected.acceptingNewAllocations = false;  // transport flags stay as reported
    EXPECT_EQ(held["node-a"].snapshot, expected) << c.name;
    EXPECT_EQ(held["node-a"].receivedAt, t0) << c.name;
    // Even with both transports configured, the stored record refuses every endpoint, so selection
    // fails with the capacity error.
    auto chosen = registry.selectEndpoints({endpoint("node-a"), endpoint("node-a", "tcp-tls")}, "alloc", t0);
    ASSERT_FALSE(chosen) << c.name;
    EXPECT_TRUE(chosen.error().is(errRelayNodeCapacityUnavailable)) << c.name;
  }
}

TEST(RelayNodeHealth, TransportFlagsFilterEndpoints) {
  manualClock clock;
  relayNodeHealthRegistry registry(clock.fn());
  auto udpOnly = healthy();
  udpOnly.tcpAvailable = false;
  auto tcpOnly = healthy();
  tcpOnly.udpAvailable = false;
  ASSERT_FALSE(registry.update("node-u", t0, udpOnly));
  ASSERT_FALSE(registry.update("node-t", t0, tcpOnly));
  const std::vector<relayEndpoint> configured = {endpoint("node-u"), endpoint("node-u", "tcp-tls"),
                                                 endpoint("node-t"), endpoint("node-t", "tcp-tls"),
                                                 endpoint("node-x")};
  // node-u keeps only its UDP endpoint, node-t only its TCP one, and node-x is dropped for having
  // no record at all.
  auto chosen = registry.selectEndpoints(configured, "alloc", t0);
  ASSERT_TRUE(chosen) << chosen.error().text();
  // "turn-udp" ranks before "tcp-tls" at equal priority.
  EXPECT_EQ(nodesOf(*chosen), (std::vector<std::string>{"node-u/turn-udp", "node-t/tcp-tls"}));
}

TEST(RelayNodeHealth, WeightsFollowFreeCapacity) {
  struct weightCase {
    const char* name;
    std::uint32_t active, maximum;
    std::uint64_t forwarded, budget;
    std::uint8_t configured;
    std::uint8_t expected;
  };
  // Weight is the smaller free fraction of sessions and bytes, times the weight. The first case
  // gives min(0.75, 0.5) × 100 = 50, and the third gives min(0.1, 0.9) × 100 = 10. The fourth
  // gives 2/3 × 100 = 66.7, rounded up to 67. A byte count past the budget, 5000 of 1000, still
  // comes out as 1.
  const std::vector<weightCase> cases = {
      {"sessions 0.75, bytes 0.5, weight 0 as 100", 25, 100, 500, 1000, 0, 50},
      {"free 0.1 of weight 3 rounds up to 1", 90, 100, 0, 1000, 3, 1},
      {"sessions the smaller", 90, 100, 100, 1000, 100, 10},
      {"rounded up", 1, 3, 0, 1000, 100, 67},
      {"all free at 255", 0, 10, 0, 1000, 255, 255},
      {"a sliver held at 1", 999999, 1000000, 0, 1000, 100, 1},
      {"forwarded past the budget counts as spent", 0, 10, 5000, 1000, 100, 1},
  };
  for (const auto& c : cases) {
    // Positional order: active, maximum, forwarded, budget, accepting, UDP, TCP.
    relayNodeHealthSnapshot s{c.active, c.maximum, c.forwarded, c.budget, true, true, true};
    EXPECT_EQ(relayNodeHealthWeight(s, c.configured), c.expected) << c.name;
  }
  // Selection carries the weight on the chosen endpoint.
  manualClock clock;
  relayNodeHealthRegistry registry(clock.fn());
  relayNodeHealthSnapshot s{25, 100, 500, 1000, true, true, true};
  ASSERT_FALSE(registry.update("node-a", t0, s));
  // Configured weight 0 counts as 100, so the chosen endpoint carries the 50 from the first case.
  auto chosen = registry.selectEndpoints({endpoint("node-a", "turn-udp", 0)}, "alloc", t0);
  ASSERT_TRUE(chosen);
  ASSERT_EQ(chosen->size(), 1u);
  EXPECT_EQ((*chosen)[0].capacityWeight, 50);
  EXPECT_EQ((*chosen)[0].nodeID, "node-a");  // the issuer blanks it
}

TEST(RelayNodeHealth, SelectionRanksOverTheNewWeights) {
  manualClock clock;
  relayNodeHealthRegistry registry(clock.fn());
  std::vector<relayEndpoint> configured;
  // Node i reports i × 10 active of 100 sessions, giving weights from 100 down to 30; odd nodes
  // offer TCP and even ones UDP.
  for (int i = 0; i < 8; ++i) {
    std::string id = fmt::format("node-{}", i);
    ASSERT_FALSE(registry.update(id, t0, healthy(static_cast<std::uint32_t>(i * 10))));
    configured.push_back(endpoint(id, i % 2 ? "tcp-tls" : "turn-udp"));
  }
  for (const char* allocation : {"a1", "b2", "c3", "readiness"}) {
    auto chosen = registry.selectEndpoints(configured, allocation, t0);
    ASSERT_TRUE(chosen);
    std::vector<relayEndpoint> reweighted = configured;
    for (int i = 0; i < 8; ++i)
      reweighted[i].capacityWeight = relayNodeHealthWeight(healthy(static_cast<std::uint32_t>(i * 10)), 100);
    // With every node accepting, selection must equal the plain ranking over the list with each
    // weight replaced, for several allocation IDs.
    EXPECT_EQ(*chosen, rankRelayEndpoints(reweighted, allocation)) << allocation;
  }
}

TEST(RelayNodeHealth, LeaseAndFutureBounds) {
  manualClock clock;
  relayNodeHealthRegistry registry(clock.fn());
  ASSERT_FALSE(registry.update("node-a", t0, healthy()));
  const std::vector<relayEndpoint> configured = {endpoint("node-a")};
  // These selections prune with the caller's now, while the registry clock stays at t0.
  EXPECT_TRUE(registry.selectEndpoints(configured, "alloc", t0 + 90s));  // exactly 90 s old stays
  EXPECT_FALSE(registry.selectEndpoints(configured, "alloc", t0 + 90s + 1ms));
  // The failed selection pruned the record, although selectEndpoints is const.
  EXPECT_EQ(registry.nodeCount(), 0u);

  // A record standing more than 120 s after now is dropped; at 120 s it stays.
  ASSERT_FALSE(registry.update("node-b", t0 + 120s, healthy()));
  ASSERT_FALSE(registry.update("node-c", t0 + 121s, healthy()));
  auto held = registry.operationalSnapshot(t0);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held.begin()->first, "node-b");
  // A replaced report moves its node's lease.
  ASSERT_FALSE(registry.update("node-b", t0 + 150s, healthy(1)));
  // At t0+200s the replaced record is 50 s old, inside the lease, and carries the newer report.
  held = registry.operationalSnapshot(t0 + 200s);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held["node-b"].snapshot.activeSessions, 1u);
  EXPECT_EQ(held["node-b"].receivedAt, t0 + 150s);
}

TEST(RelayNodeHealth, NoRecordMeansNoCapacityForIssueAndReadiness) {
  // Default clock: the system clock, matching the system-clock now used below.
  auto registry = std::make_shared<relayNodeHealthRegistry>();
  platform::bytes secret(32, 7);
  auto issuer = newRelayCredentialIssuer(secret, {endpoint("node-a"), endpoint("node-b", "tcp-tls")},
                                         control::relayAllocationLimits{8000000, 3600, 2000});
  ASSERT_TRUE(issuer);
  // Connecting the registry succeeds with no records; only selection and allocationAvailable then
  // report the missing capacity.
  ASSERT_FALSE(requireHealthyNodes(issuer->get(), registry));
  const auto now = std::chrono::system_clock::now();
  auto chosen = registry->selectEndpoints((*issuer)->endpoints(), "readiness", now);
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().text(), "no healthy relay node capacity is available");
  // With no record for either configured node, the issuer reports no allocation available.
  EXPECT_FALSE((*issuer)->allocationAvailable(now));
  ASSERT_FALSE(registry->update("node-b", now, healthy()));
  EXPECT_TRUE((*issuer)->allocationAvailable(now));
  // At 91 s past the report the 90 s lease has lapsed, so availability goes again.
  EXPECT_FALSE((*issuer)->allocationAvailable(now + 91s));
}

TEST(RelayNodeHealth, CapacityOf4096Nodes) {
  manualClock clock;
  relayNodeHealthRegistry registry(clock.fn());
  // node-0 reports at 0 s, every other node at 50 s.
  ASSERT_FALSE(registry.update("node-0", t0, healthy()));
  // The registry clock moves to 50 s, so the 4095 updates are judged against it and node-0 is then
  // 50 s old.
  clock.set(50s);
  for (std::size_t i = 1; i < relayNodeHealthMaximumNodes; ++i)
    ASSERT_FALSE(registry.update(fmt::format("node-{}", i), t0 + 50s, healthy())) << i;
  ASSERT_EQ(registry.nodeCount(), 4096u);

  // A node not yet held is refused once 4096 are held.
  error full = registry.update("node-new", t0 + 50s, healthy());
  EXPECT_TRUE(full.is(errRelayNodeHealthCapacity));
  EXPECT_EQ(full.text(), "relay node health registry capacity reached");
  EXPECT_FALSE(registry.update("node-4095", t0 + 50s, healthy(7)));  // known nodes still report
  EXPECT_EQ(registry.operationalSnapshot(t0 + 50s)["node-4095"].snapshot.activeSessions, 7u);

  // At 91 s node-0 has lapsed: pruning comes first and makes room.
  clock.set(91s);
  // By the registry clock node-0 is 91 s old and goes, while the 4095 others at 41 s stay, leaving
  // exactly one slot.
  EXPECT_FALSE(registry.update("node-new", t0 + 91s, healthy()));
  auto held = registry.operationalSnapshot(t0 + 91s);
  EXPECT_EQ(held.size(), 4096u);
  EXPECT_EQ(held.count("node-0"), 0u);
  EXPECT_EQ(held.count("node-new"), 1u);
  // That slot is now used, so the next unknown node is refused again.
  EXPECT_EQ(registry.update("node-other", t0 + 91s, healthy()).text(), "relay node health registry capacity reached");
}

// A reporter whose clock runs ahead must not expire the other nodes' records:
// pruning on update uses the registry's clock.
TEST(RelayNodeHealth, SkewedReportDoesNotPruneOtherNodes) {
  manualClock clock;
  relayNodeHealthRegistry registry(clock.fn());
  const std::vector<relayEndpoint> configured = {endpoint("node-a"), endpoint("node-b")};
  ASSERT_FALSE(registry.update("node-a", t0, healthy()));
  clock.set(40s);
  // Had update pruned with this observation time, node-a would look 99 s old and be dropped; with
  // the registry clock at 40 s it is only 40 s old.
  ASSERT_FALSE(registry.update("node-b", t0 + 99s, healthy()));  // observed 59 s ahead
  EXPECT_EQ(registry.operationalSnapshot(t0 + 40s).count("node-a"), 1u);

  clock.set(41s);
  // Selection prunes with the caller's 41 s: node-b stands 58 s ahead, inside the 120 s limit, and
  // node-a is 41 s old.
  auto chosen = registry.selectEndpoints(configured, "alloc", t0 + 41s);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->size(), 2u);
  auto held = registry.operationalSnapshot(t0 + 41s);
  EXPECT_EQ(held["node-a"].receivedAt, t0);
  EXPECT_EQ(held["node-b"].receivedAt, t0 + 99s);  // the observation time, as reported

  // A's lease ends 90 s after its own report.
  EXPECT_EQ(registry.operationalSnapshot(t0 + 90s).count("node-a"), 1u);
  // At 90 s plus 1 ms node-a lapses, while node-b, still observed ahead of now, stays.
  held = registry.operationalSnapshot(t0 + 90s + 1ms);
  EXPECT_EQ(held.count("node-a"), 0u);
  EXPECT_EQ(held.count("node-b"), 1u);
}

TEST(RelayNodeHealth, SnapshotFromUsage) {
  auto usage = newRelayUsageRegistry(nullptr, "eu", 5000, 80);
  // A fresh usage registry reports zero sessions and zero bytes, with the 5000 budget as the byte
  // maximum.
  auto s = relayNodeHealthFromUsage(*usage, 40, true, false);
  EXPECT_EQ(s, (relayNodeHealthSnapshot{.activeSessions = 0,
                                        .maximumSessions = 40,
                                        .forwardedBytes = 0,
                                        .maximumForwardedBytes = 5000,
                                        .acceptingNewAllocations = true,
                                        .udpAvailable = true,
                                        .tcpAvailable = false}));
  // No session fits below a maximum of 0.
  EXPECT_FALSE(relayNodeHealthFromUsage(*usage, 0, true, true).acceptingNewAllocations);
}

}  // namespace
}  // namespace relayplane
