// What the control protocol's tests share: the instant they judge at and a
// valid session usage report.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "relay/control/control_protocol.hpp"
#include "relay/platform/bytes.hpp"
#include "relay/platform/json.hpp"

namespace control::protocolTestSupport {

// A fixed instant in milliseconds since the clock's epoch that the protocol tests judge at; the
// report below places its times relative to it.
inline constexpr std::uint64_t nowMS = 1767225600000;
// The same instant as a controlClock time point, for code that takes a time point rather than a
// millisecond count.
inline const controlClock::time_point now{std::chrono::milliseconds(nowMS)};

inline sessionUsageReport validReport() {
  sessionUsageReport r;
  r.version = 2;
  // Started 600000 ms (ten minutes) and ended 1000 ms before now, so the session lies wholly in
  // the past and its end follows its start.
  r.startedAtMilliseconds = nowMS - 600000;
  r.endedAtMilliseconds = nowMS - 1000;
  r.result = "completed";
  r.pathSwitchCount = 1;
  // Two segments: one with an empty second entry and one naming "eu-1"; all their other numbers
  // are the same except the third.
  r.segments = {{"internetDirect", "", 100000, 10, 20, 1000, 2000},
                {"tcp443Relay", "eu-1", 200000, 10, 20, 1000, 2000}};
  r.firstFrameMilliseconds = 700;
  r.recoveryAttemptCount = 2;
  r.recoveryDurationsMilliseconds = std::vector<std::uint64_t>{1000};
  return r;
}

// Writes the report with the house JSON encoder and returns that text as bytes.
inline platform::bytes reportBytes(const sessionUsageReport& r) {
  return platform::toBytes(platform::json::encode(r));
}

}  // namespace control::protocolTestSupport
