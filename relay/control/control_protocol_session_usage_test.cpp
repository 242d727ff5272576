// The session usage report a "reportSession" request carries: its rules and
// how absent, null and empty optional members decode.
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay/control/control_protocol.hpp"
#include "relay/control/control_protocol_test_support.hpp"

namespace control {
namespace {

using namespace protocolTestSupport;

// Each case changes one thing in a report from validReport; the numbers assume its session lasts
// 599000 ms, its first segment 100000 ms, segment 0 a direct path and segment 1 a relay path.
TEST(SessionUsageReport, Rules) {
  using change = std::function<void(sessionUsageReport&)>;
  struct reportCase {
    const char* name;
    change apply;
    bool valid;
  };
  const std::vector<reportCase> cases = {
      {"valid", [](sessionUsageReport&) {}, true},
      {"version 3", [](sessionUsageReport& r) { r.version = 3; }, false},
      {"version 1 with version 2 members", [](sessionUsageReport& r) { r.version = 1; }, false},
      {"version 1",
       [](sessionUsageReport& r) {
         r.version = 1;
         r.firstFrameMilliseconds.reset();
         r.recoveryAttemptCount.reset();
         r.recoveryDurationsMilliseconds.reset();
       },
       true},
      {"start equals end", [](sessionUsageReport& r) { r.startedAtMilliseconds = r.endedAtMilliseconds; },
       false},
      {"session of exactly 24 h",
       [](sessionUsageReport& r) { r.startedAtMilliseconds = r.endedAtMilliseconds - 86400000; }, true},
      {"session of 24 h and 1 ms",
       [](sessionUsageReport& r) { r.startedAtMilliseconds = r.endedAtMilliseconds - 86400001; }, false},
      {"ended 120000 ms ahead",
       [](sessionUsageReport& r) { r.endedAtMilliseconds = nowMS + 120000; }, true},
      {"ended 120001 ms ahead",
       [](sessionUsageReport& r) { r.endedAtMilliseconds = nowMS + 120001; }, false},
      {"ended 24 h ago",
       [](sessionUsageReport& r) {
         r.endedAtMilliseconds = nowMS - 86400000;
         // The start moves back with the end so the session keeps a positive length of 400000 ms
         // and only the delay bound is tested.
         r.startedAtMilliseconds = r.endedAtMilliseconds - 400000;
       },
       true},
      {"ended more than 24 h ago",
       [](sessionUsageReport& r) {
         r.endedAtMilliseconds = nowMS - 86400001;
         r.startedAtMilliseconds = r.endedAtMilliseconds - 400000;
       },
       false},
      {"result unknown", [](sessionUsageReport& r) { r.result = "aborted"; }, false},
      {"userEnded", [](sessionUsageReport& r) { r.result = "userEnded"; }, true},
      {"path switches equal to segments", [](sessionUsageReport& r) { r.pathSwitchCount = 2; }, false},
      {"33 segments",
       [](sessionUsageReport& r) {
         // Each segment lasts 1 ms so only the count of 33, above controlMaximumReportSegments,
         // can be the cause.
         r.segments.assign(33, {"localDirect", "", 1, 0, 0, 0, 0});
       },
       false},
      {"32 segments",
       [](sessionUsageReport& r) { r.segments.assign(32, {"localDirect", "", 1, 0, 0, 0, 0}); }, true},
      {"no segments, failed v2 without recoveries",
       [](sessionUsageReport& r) {
         r.segments.clear();
         r.pathSwitchCount = 0;
         r.result = "failed";
         r.firstFrameMilliseconds.reset();
         r.recoveryAttemptCount = 0;
         // An empty list is present and differs from absent; a failed version 2 report needs it
         // along with a count of 0.
         r.recoveryDurationsMilliseconds = std::vector<std::uint64_t>{};
       },
       true},
      {"no segments, completed",
       [](sessionUsageReport& r) {
         r.segments.clear();
         r.pathSwitchCount = 0;
       },
       false},
      {"no segments, version 1",
       [](sessionUsageReport& r) {
         r.segments.clear();
         r.pathSwitchCount = 0;
         r.result = "failed";
         r.version = 1;
         r.firstFrameMilliseconds.reset();
         r.recoveryAttemptCount.reset();
         r.recoveryDurationsMilliseconds.reset();
       },
       false},
      {"v2 without recovery durations",
       [](sessionUsageReport& r) { r.recoveryDurationsMilliseconds.reset(); }, false},
      {"v2 without recovery count", [](sessionUsageReport& r) { r.recoveryAttemptCount.reset(); }, false},
      {"33 recovery attempts", [](sessionUsageReport& r) { r.recoveryAttemptCount = 33; }, false},
      {"more durations than attempts",
       [](sessionUsageReport& r) { r.recoveryDurationsMilliseconds = std::vector<std::uint64_t>{1, 1, 1}; },
       false},
      {"no first frame yet not failed", [](sessionUsageReport& r) { r.firstFrameMilliseconds.reset(); }, false},
      {"first frame 0", [](sessionUsageReport& r) { r.firstFrameMilliseconds = 0; }, false},
      {"first frame after the end", [](sessionUsageReport& r) { r.firstFrameMilliseconds = 599000 + 1; },
       false},
      {"recovery of 0 ms",
       [](sessionUsageReport& r) { r.recoveryDurationsMilliseconds = std::vector<std::uint64_t>{0}; }, false},
      {"recoveries longer than the session",
       [](sessionUsageReport& r) {
         // 300000 + 299001 = 599001, one more than the 599000 ms session.
         r.recoveryDurationsMilliseconds = std::vector<std::uint64_t>{300000, 299001};
       },
       false},
      {"recoveries that would overflow",
       [](sessionUsageReport& r) {
         // 2^63 + 2^63 wraps to 0 in 64 bits, so a sum that ignored overflow would pass; the
         // report must still be rejected.
         r.recoveryDurationsMilliseconds =
             std::vector<std::uint64_t>{std::uint64_t(1) << 63, std::uint64_t(1) << 63};
       },
       false},
      {"relay path without region", [](sessionUsageReport& r) { r.segments[1].relayRegion.clear(); }, false},
      {"relay region of 32 bytes",
       [](sessionUsageReport& r) { r.segments[1].relayRegion = std::string(32, 'a'); }, true},
      {"relay region of 33 bytes",
       [](sessionUsageReport& r) { r.segments[1].relayRegion = std::string(33, 'a'); }, false},
      {"relay region with a blank", [](sessionUsageReport& r) { r.segments[1].relayRegion = "eu 1"; }, false},
      {"direct path with a valid region",
       [](sessionUsageReport& r) { r.segments[0].relayRegion = "eu-1"; }, false},
      {"direct path with a malformed region",
       [](sessionUsageReport& r) { r.segments[0].relayRegion = "eu 1"; }, false},
      {"unknown path", [](sessionUsageReport& r) { r.segments[0].path = "carrierPigeon"; }, false},
      {"segment of 0 ms", [](sessionUsageReport& r) { r.segments[0].durationMilliseconds = 0; }, false},
      {"2^40 bytes sent", [](sessionUsageReport& r) { r.segments[0].bytesSent = std::uint64_t(1) << 40; },
       true},
      {"2^40 + 1 bytes received",
       [](sessionUsageReport& r) { r.segments[0].bytesReceived = (std::uint64_t(1) << 40) + 1; }, false},
      {"bitrate of 200000001",
       [](sessionUsageReport& r) { r.segments[0].p95BitrateBitsPerSecond = 200000001; }, false},
      {"segments exactly as long as the session",
       [](sessionUsageReport& r) { r.segments[1].durationMilliseconds = 599000 - 100000; }, true},
      {"segments 1 ms longer than the session",
       [](sessionUsageReport& r) { r.segments[1].durationMilliseconds = 599000 - 100000 + 1; }, false},
  };
  for (const reportCase& c : cases) {
    SCOPED_TRACE(c.name);
    sessionUsageReport report = validReport();
    c.apply(report);
    // Each case starts from a fresh report, so no change leaks into the next.
    auto decoded = decodeSessionUsageReport(reportBytes(report), now);
    EXPECT_EQ(decoded.has_value(), c.valid) << platform::json::encode(report);
    if (decoded) {
      // A report that passes must read back equal to what was written, optional members included.
      EXPECT_TRUE(*decoded == report);
    } else {
      // Every rule ends in the same error, never a specific text.
      EXPECT_TRUE(decoded.error().is(errControlInvalidSessionUsageReport));
    }
  }
}

TEST(SessionUsageReport, AbsentNullAndEmptyOptionalMembers) {
  // A failed session of 5000 ms ending at `now`; "segments":null is accepted and decodes as an
  // empty list.
  const std::string head =
      R"({"version":2,"startedAtMilliseconds":)" + std::to_string(nowMS - 5000) +
      R"(,"endedAtMilliseconds":)" + std::to_string(nowMS) +
      R"(,"result":"failed","pathSwitchCount":0,"segments":null)";
  struct textCase {
    std::string tail;
    bool valid;
  };
  for (const textCase& c : {
           // A missing firstFrameMilliseconds and an explicit null both mean absent, which a
           // failed report allows.
           textCase{R"(,"recoveryAttemptCount":0,"recoveryDurationsMilliseconds":[]})", true},
           textCase{R"(,"firstFrameMilliseconds":null,"recoveryAttemptCount":0,"recoveryDurationsMilliseconds":[]})",
                    true},
           textCase{R"(,"recoveryAttemptCount":0,"recoveryDurationsMilliseconds":null})", false},
           textCase{R"(,"recoveryAttemptCount":0})", false},
           textCase{R"(,"recoveryAttemptCount":null,"recoveryDurationsMilliseconds":[]})", false},
           textCase{R"(,"recoveryAttemptCount":0,"recoveryDurationsMilliseconds":[],"extra":1})", false},
           textCase{R"(,"recoveryAttemptCount":0,"recoveryDurationsMilliseconds":[]} [])", false},
       }) {
    SCOPED_TRACE(c.tail);
    EXPECT_EQ(decodeSessionUsageReport(platform::asBytes(head + c.tail), now).has_value(), c.valid);
  }
}

}  // namespace
}  // namespace control
