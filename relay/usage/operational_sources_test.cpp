/*
 * Tests the endpoint/record join from three sides: which endpoints become rows and in what order,
 * how live records fill freshness, age and counters, and that the registry-backed wrapper asks the
 * health service exactly once at the given time.
 */
#include "relay/usage/operational_sources.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace usage {
namespace {

using clockPoint = std::chrono::system_clock::time_point;
using std::chrono::milliseconds;
// One fixed instant shared by every test, so ages come out exact.
const clockPoint now{milliseconds(1767225600000)};

control::relayEndpoint endpoint(std::string region, std::string nodeID) {
  // Only the region and node ID vary between calls; the remaining endpoint fields play no part in
  // the join.
  return {std::move(region), "relay.example.net", 3478, "turn-udp", std::move(nodeID), 0, 0, false};
}

service::relayNodeHealthRecord record(std::uint32_t sessions, clockPoint at) {
  // The expected rows below read these values as maximum 100, forwarded 5, budget 6, accepting
  // true, UDP true and TCP false, with the given session count.
  return {{sessions, 100, 5, 6, true, true, false}, at};
}

std::vector<std::string> ids(const std::vector<relayNodeOperationalSnapshot>& nodes) {
  std::vector<std::string> out;
  // Joining ID and region into one string lets a single comparison check both the row order and
  // which endpoint's region won.
  for (const auto& n : nodes) out.push_back(n.nodeID + "@" + n.region);
  return out;
}

TEST(RelayNodeOperationalSnapshots, ConfiguredNodesOnlySortedByIDBytes) {
  struct testCase {
    const char* name;
    std::vector<control::relayEndpoint> endpoints;
    std::vector<std::string> want;
  };
  // 64 bytes is the longest accepted ID, so the case with one more byte must be rejected.
  const std::string longest(64, 'n');
  const testCase cases[] = {
      {"sorted by bytes, upper case first", {endpoint("r", "node-b"), endpoint("r", "node-a"), endpoint("r", "Node-c")},
       {"Node-c@r", "node-a@r", "node-b@r"}},
      {"last endpoint's region wins", {endpoint("eu", "node-a"), endpoint("us", "node-a")}, {"node-a@us"}},
      {"no node ID, too short, too long, bad byte",
       {endpoint("r", ""), endpoint("r", "ab"), endpoint("r", longest + "x"), endpoint("r", "node a"),
        endpoint("r", "abc"), endpoint("r", longest)},
       {"abc@r", longest + "@r"}},
      {"no endpoints", {}, {}},
  };
  // No live records are passed, so only the endpoint filtering and ordering are exercised here.
  for (const auto& c : cases) EXPECT_EQ(ids(relayNodeOperationalSnapshots(c.endpoints, {}, now)), c.want) << c.name;
}

TEST(RelayNodeOperationalSnapshots, RecordsGiveFreshnessAgeAndFields) {
  const std::map<std::string, service::relayNodeHealthRecord> records{
      {"node-a", record(7, now - milliseconds(1250))},
      {"node-b", record(8, now + milliseconds(300))},  // a clock step: age never below 0
      {"node-x", record(9, now)},                      // reports, but no endpoint names it
  };
  const auto nodes = relayNodeOperationalSnapshots(
      {endpoint("eu", "node-a"), endpoint("eu", "node-b"), endpoint("us", "node-c")}, records, now);
  ASSERT_EQ(nodes.size(), 3u);
  // A record 1250 ms before now gives an age of exactly 1.25 seconds.
  EXPECT_EQ(nodes[0], (relayNodeOperationalSnapshot{"node-a", "eu", true, 1.25, 7, 100, 5, 6, true, true, false}));
  EXPECT_EQ(nodes[1], (relayNodeOperationalSnapshot{"node-b", "eu", true, 0, 8, 100, 5, 6, true, true, false}));
  // node-c has no record, so only its ID and region are set and every other field keeps its
  // default. node-x is absent because the size is 3.
  EXPECT_EQ(nodes[2], (relayNodeOperationalSnapshot{"node-c", "us"}));
}

// Stub health service that counts how often it is asked and remembers the time it was given. It
// returns one node-a record stamped at that time.
struct countingHealth final : service::relayNodeHealthService {
  mutable int calls = 0;
  mutable clockPoint askedAt{};
  std::map<std::string, service::relayNodeHealthRecord> operationalSnapshot(timePoint at) const override {
    ++calls;
    askedAt = at;
    return {{"node-a", record(1, at)}};
  }
};

TEST(RelayNodeOperationalSnapshots, RegistryCopyTakenOnceAtNow) {
  countingHealth health;
  const auto nodes = operationalSnapshot(health, {endpoint("eu", "node-a")}, now);
  // One call shows that the wrapper takes a single copy of the records instead of querying the
  // registry per node.
  EXPECT_EQ(health.calls, 1);
  EXPECT_EQ(health.askedAt, now);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_TRUE(nodes[0].fresh);
}

}  // namespace
}  // namespace usage
