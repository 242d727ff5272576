// The records built from a reported session and a relay window, against the
// lines the independent fixture script wrote from the same inputs.
#include <gtest/gtest.h>

#include <map>

#include "relay/usage/usage_ledger.hpp"
#include "relay/usage/usage_record_test_support.hpp"

namespace usage {
namespace {

using namespace usage::testing;
using control::sessionUsageSegment;

// Sets every copied field and gives segments on each named path, a repeated relay path and an
// unknown one. The expected sums are localDirect 1000, internetDirect 2000 and legacyDirect 3000,
// while "somethingElse" with its 99999 ms adds nothing.
service::sessionUsageLogEvent fullSession() {
  service::sessionUsageLogEvent s;
  s.eventID = usageKey("event full");
  s.accountKey = usageKey("account one");
  s.endedAtMilliseconds = 1767225600123;
  s.result = "completed";
  s.experienceMeasured = true;
  s.firstFrameMilliseconds = 850;
  s.recoveryAttemptCount = 3;
  s.recoveryDurationsMilliseconds = {1200, 40};
  s.rolloutCohort = "included";
  // Not stored in the ledger.
  s.controllerHash = "controller";
  s.hostHash = "host";
  s.sessionSeconds = 17;
  s.pathSwitchCount = 4;
  s.endedDayUTC = "2026-01-01";
  auto seg = [](const char* path, std::uint64_t ms, std::uint64_t sent, std::uint64_t received) {
    sessionUsageSegment g;
    g.path = path;
    g.durationMilliseconds = ms;
    g.bytesSent = sent;
    g.bytesReceived = received;
    return g;
  };
  // Both "veltHarrowRelay" segments go to the same relay sum, 4000 + 6 = 4006 ms.
  s.segments = std::vector<sessionUsageSegment>{
      seg("localDirect", 1000, 5, 6),       seg("internetDirect", 2000, 7, 8),  seg("legacyTailscale", 3000, 9, 10),
      seg("veltHarrowRelay", 4000, 100, 200), seg("tcp443Relay", 5000, 300, 400), seg("veltHarrowRelay", 6, 1, 2),
      seg("somethingElse", 99999, 1, 1)};
  return s;
}

// The segment list is left absent, so the builder takes its early return.
service::sessionUsageLogEvent minimalSession() {
  service::sessionUsageLogEvent s;
  s.eventID = usageKey("event minimal");
  s.accountKey = usageKey("account two");
  s.endedAtMilliseconds = 1;
  s.result = "failed";
  return s;  // no segments at all (an absent list)
}

relayplane::relayUsageLogEvent pathsWindow() {
  relayplane::relayUsageLogEvent w;
  w.eventID = usageKey("window paths");
  w.accountKey = usageKey("account one");
  // The largest signed 64-bit value, checking that the end time survives encoding and the receipt
  // at its limit.
  w.endedAtMilliseconds = 9223372036854775807u;
  w.sessionSeconds = 61;
  w.bytesFromPeers = 1;  // the totals are ignored when per-path entries exist
  w.bytesToPeers = 1;
  auto p = [](const char* path, std::uint64_t from, std::uint64_t to) {
    relayplane::relayUsagePathLog l;
    l.path = path;
    l.bytesFromPeers = from;
    l.bytesToPeers = to;
    return l;
  };
  // UDP sums past 2^64 and wraps to 0, so its key is left out.
  w.paths = {p("mystery", 11, 12), p("tcp443Relay", 1000, 2000), p("veltHarrowRelay", 18446744073709551615u, 1)};
  return w;
}

relayplane::relayUsageLogEvent totalsWindow() {
  relayplane::relayUsageLogEvent w;
  w.eventID = usageKey("window totals");
  w.accountKey = usageKey("account three");
  w.endedAtMilliseconds = 1767225600000;
  w.sessionSeconds = -3;  // no authoritativeRelayMilliseconds
  w.bytesFromPeers = 70;
  w.bytesToPeers = 30;
  return w;
}

// Each built record must validate, encode to the fixture's line byte for byte, and give the
// fixture's receipt.
TEST(UsageLedgerRecords, BuiltRecordsMatchTheFixtureLines) {
  std::map<std::string, recordVector> byName;
  // Fixtures are looked up by name, so their order in the file does not matter. The size check
  // below makes sure all four names are there.
  for (auto& v : loadRecordVectors()) byName[v.name] = v;
  ASSERT_EQ(byName.size(), 4u);
  const std::pair<const char*, usageLedgerEvent> built[] = {
      {"client every key", clientUsageRecord(fullSession())},
      {"client optional keys zero", clientUsageRecord(minimalSession())},
      {"relay per-path sums", relayUsageRecord(pathsWindow())},
      {"relay window totals", relayUsageRecord(totalsWindow())},
  };
  for (const auto& [name, record] : built) {
    SCOPED_TRACE(name);
    // An empty error converts to false, so EXPECT_FALSE passes only when validation succeeds.
    EXPECT_FALSE(validateUsageLedgerEvent(record));
    EXPECT_EQ(encodeUsageLedgerLine(record), byName[name].line);
    EXPECT_EQ(relayUsageReceipt(record), byName[name].receipt);
  }
  // A negative session length leaves the authoritative relay time at zero.
  EXPECT_EQ(relayUsageRecord(totalsWindow()).authoritativeRelayMilliseconds, 0u);
}

TEST(UsageLedgerRecords, EmptySegmentListAndAbsentListGiveTheSameRecord) {
  auto withEmpty = minimalSession();
  withEmpty.segments = std::vector<sessionUsageSegment>{};
  // The early return for an absent list and the empty loop must give equal records.
  EXPECT_EQ(clientUsageRecord(withEmpty), clientUsageRecord(minimalSession()));
}

TEST(UsageLedgerRecords, UtcDayOfMilliseconds) {
  // 1767225600000 is the first millisecond of a UTC day, and one millisecond less falls on the
  // previous day.
  EXPECT_EQ(usageDayOfMilliseconds(1767225600000), "2026-01-01");
  EXPECT_EQ(usageDayOfMilliseconds(1767225599999), "2025-12-31");
  EXPECT_EQ(usageDayOfMilliseconds(0), "1970-01-01");
  // Negative times round down to the day before the epoch, not toward zero.
  EXPECT_EQ(usageDayOfMilliseconds(-1), "1969-12-31");
}

}  // namespace
}  // namespace usage
