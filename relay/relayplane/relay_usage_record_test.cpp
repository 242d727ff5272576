// The usage record of a window and the node summary as JSON: key order,
// sorted paths, "relay" / "mixedRelay", the empty path list, the UTC day,
// session seconds and the event ID from its four lines.
#include <gtest/gtest.h>

#include "relay/relayplane/relay_usage_test_support.hpp"

namespace relayplane {
namespace {

using namespace usageTest;

// 2025-12-31T23:59:59.250Z
const timePoint endOfYear = timePoint(std::chrono::milliseconds(1767225599250));

// Entry for allocation 7; the first string is the one read back below as accountKey.
std::shared_ptr<relayUsageEntry> windowEntry(timePoint startedAt) {
  auto e = std::make_shared<relayUsageEntry>(allocationID(7), std::string(64, 'a'), std::string(64, 'b'));
  e->accountHash = "acc111111111";
  e->controllerHash = "ctl222222222";
  e->hostHash = "hst333333333";
  e->region = "eu-1";
  e->startedAt = startedAt;
  return e;
}

TEST(RelayUsageRecord, AWindowWithBothPathsIsMixedAndListsTCPFirst) {
  // The start is 61.999 s before the end, so sessionSeconds truncates to 61.
  const timePoint started = endOfYear - std::chrono::milliseconds(61'999);
  auto e = windowEntry(started);
  std::lock_guard lock(e->mu);
  e->bytesFromPeers = 100;
  e->bytesToPeers = 200;
  e->packetsFromPeers = 3;
  e->packetsToPeers = 4;
  e->droppedBytes = 5;
  e->droppedPackets = 1;
  // The braced values follow the record's field order: bytes from and to peers, packets from and
  // to peers, dropped bytes, dropped packets.
  e->pathCounters[relayPathUDP] = {60, 150, 2, 3, 5, 1};
  e->pathCounters[relayPathTCP] = {40, 50, 1, 1, 0, 0};
  const relayUsageLogEvent record = e->snapshotLocked(endOfYear);

  // Recomputes the event ID independently from its four newline-joined lines.
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count();
  const std::string eventID =
      control::fullDiagnosticHash("relay\n" + allocationID(7) + "\neu-1\n" + std::to_string(nanoseconds));
  // 1767225599250 ms minus 61999 ms is 1767225537251 ms, which is 1767225537251000000 ns.
  EXPECT_EQ(nanoseconds, 1767225537251000000);
  EXPECT_EQ(record.eventID, eventID);
  EXPECT_EQ(record.accountKey, std::string(64, 'a'));
  // The expected JSON fixes the key order, lists the TCP path before the UDP path and contains no
  // account key.
  const std::string want = fmt::format(
      R"({{"event":"relay_session_usage","eventID":"{}","allocationHash":"{}","accountHash":"acc111111111",)"
      R"("controllerHash":"ctl222222222","hostHash":"hst333333333","region":"eu-1","path":"mixedRelay",)"
      R"("endedAtMilliseconds":1767225599250,"endedDayUTC":"2025-12-31","sessionSeconds":61,)"
      R"("bytesFromPeers":100,"bytesToPeers":200,"packetsFromPeers":3,"packetsToPeers":4,"droppedBytes":5,)"
      R"("droppedPackets":1,"paths":[)"
      R"({{"path":"tcp443Relay","bytesFromPeers":40,"bytesToPeers":50,"packetsFromPeers":1,"packetsToPeers":1,)"
      R"("droppedBytes":0,"droppedPackets":0}},)"
      R"({{"path":"veltHarrowRelay","bytesFromPeers":60,"bytesToPeers":150,"packetsFromPeers":2,)"
      R"("packetsToPeers":3,"droppedBytes":5,"droppedPackets":1}}]}})",
      eventID, control::shortDiagnosticHash(allocationID(7)));
  EXPECT_EQ(encodeRelayUsageLogEvent(record), want);
  EXPECT_EQ(encodeRelayUsageLogEvent(record).find(std::string(64, 'a')), std::string::npos)
      << "the account key is never written";
}

TEST(RelayUsageRecord, PathAndSessionSecondsFollowTheWindow) {
  struct testCase {
    std::string name;
    std::vector<std::string> labels;
    timePoint started;
    std::string path;
    std::int64_t seconds;
    std::string pathsJSON;
  };
  // Cases: 999 ms gives 0 seconds, 5 s gives 5, a start equal to the end gives 0, and a start 3 s
  // after the end is clamped to 0. With no path the label is "relay" and the list is encoded as
  // "paths":[].
  const testCase cases[] = {
      {"no path", {}, endOfYear - std::chrono::milliseconds(999), "relay", 0, R"("paths":[])"},
      {"UDP only", {relayPathUDP}, endOfYear - std::chrono::seconds(5), relayPathUDP, 5, R"("path":"veltHarrowRelay",)"},
      {"TCP only", {relayPathTCP}, endOfYear, relayPathTCP, 0, R"("path":"tcp443Relay",)"},
      {"a start after the end", {}, endOfYear + std::chrono::seconds(3), "relay", 0, R"("paths":[])"},
  };
  for (const auto& c : cases) {
    auto e = windowEntry(c.started);
    std::lock_guard lock(e->mu);
    // Touching one counter for each label gives the entry exactly those paths.
    for (auto& l : c.labels) e->pathCounters[l].bytesToPeers = 1;
    const auto record = e->snapshotLocked(endOfYear);
    EXPECT_EQ(record.path, c.path) << c.name;
    EXPECT_EQ(record.sessionSeconds, c.seconds) << c.name;
    EXPECT_EQ(record.paths.size(), c.labels.size()) << c.name;
    EXPECT_NE(encodeRelayUsageLogEvent(record).find(c.pathsJSON), std::string::npos) << c.name;
  }
}

TEST(RelayUsageRecord, TheUTCDayOfTheEnd) {
  auto e = windowEntry(endOfYear);
  std::lock_guard lock(e->mu);
  // The end plus 750 ms lands exactly on the next UTC midnight, which already belongs to the new
  // day.
  EXPECT_EQ(e->snapshotLocked(endOfYear + std::chrono::milliseconds(750)).endedDayUTC, "2026-01-01");
  // A whole-day timestamp checks the civil-date conversion across a leap-year February.
  EXPECT_EQ(e->snapshotLocked(timePoint(std::chrono::milliseconds(951782400000))).endedDayUTC, "2000-02-29");
}

TEST(RelayUsageRecord, TheLogLineIsTheCompactRecord) {
  logCapture capture;
  auto e = windowEntry(endOfYear);
  relayUsageLogEvent record;
  {
    std::lock_guard lock(e->mu);
    record = e->snapshotLocked(endOfYear);
  }
  // The logger may add a prefix, so only the tail of the line is compared: the compact JSON
  // followed by a newline.
  logRelayUsage(record);
  const auto lines = capture.log->lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string json = encodeRelayUsageLogEvent(record);
  EXPECT_EQ(lines[0].substr(lines[0].size() - json.size() - 1), json + "\n");
}

// A zero maximumNodeForwardedBytes is left out of the JSON; a nonzero one is written between
// droppedBytes and acceptingNewAllocations.
TEST(RelayUsageRecord, TheNodeSummaryLeavesOutAZeroBudget) {
  relayUsageAggregate a{.region = "eu-1", .activeSessions = 2, .forwardedBytes = 10, .droppedBytes = 3,
                        .maximumNodeForwardedBytes = 0, .acceptingNewAllocations = true};
  EXPECT_EQ(encodeRelayUsageAggregate(a),
            R"({"region":"eu-1","activeSessions":2,"forwardedBytes":10,"droppedBytes":3,"acceptingNewAllocations":true})");
  a.maximumNodeForwardedBytes = 1000;
  a.acceptingNewAllocations = false;
  EXPECT_EQ(encodeRelayUsageAggregate(a),
            R"({"region":"eu-1","activeSessions":2,"forwardedBytes":10,"droppedBytes":3,)"
            R"("maximumNodeForwardedBytes":1000,"acceptingNewAllocations":false})");
}

}  // namespace
}  // namespace relayplane
