// The session usage record of "reportSession": what the usage ledger keeps of
// a reported session and what the "session_usage" log line shows. Device and
// host appear only as short diagnostic hashes; the account only as its full
// hashed key, which is never written into the line. Pure and thread-safe,
// except `logSessionUsage`, which writes through the process logger.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "relay/control/control_protocol.hpp"
#include "relay/control/control_response.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/json.hpp"

namespace service {

struct sessionUsageLogEvent {
  std::string event = "session_usage";
  std::string eventID;     // hex SHA-256 of account, device, host and exchange IDs
  std::string accountKey;  // full diagnostic hash of the account ID; never written
  std::string controllerHash;
  std::string hostHash;
  std::uint64_t endedAtMilliseconds = 0;
  std::string endedDayUTC;  // "YYYY-MM-DD"
  std::string result;
  std::uint64_t sessionSeconds = 0;
  std::uint16_t pathSwitchCount = 0;
  // Absent (null in the line) when the report's list was absent or null.
  std::optional<std::vector<control::sessionUsageSegment>> segments;
  bool experienceMeasured = false;
  std::uint64_t firstFrameMilliseconds = 0;
  std::uint16_t recoveryAttemptCount = 0;
  std::vector<std::uint64_t> recoveryDurationsMilliseconds;
  std::string rolloutCohort;  // "included", "excluded" or empty without a policy

  friend bool operator==(const sessionUsageLogEvent&, const sessionUsageLogEvent&) = default;
};
constexpr auto jsonFields(const sessionUsageLogEvent*) {
  using namespace platform::json;
  using e = sessionUsageLogEvent;
  return std::tuple{field("event", &e::event),
                    field("eventID", &e::eventID),
                    field("controllerHash", &e::controllerHash),
                    field("hostHash", &e::hostHash),
                    field("endedAtMilliseconds", &e::endedAtMilliseconds),
                    field("endedDayUTC", &e::endedDayUTC),
                    field("result", &e::result),
                    field("sessionSeconds", &e::sessionSeconds),
                    field("pathSwitchCount", &e::pathSwitchCount),
                    field("segments", &e::segments),
                    field("experienceMeasured", &e::experienceMeasured),
                    field("firstFrameMilliseconds", &e::firstFrameMilliseconds, omitEmpty),
                    field("recoveryAttemptCount", &e::recoveryAttemptCount, omitEmpty),
                    field("recoveryDurationsMilliseconds", &e::recoveryDurationsMilliseconds, omitEmpty),
                    field("rolloutCohort", &e::rolloutCohort, omitEmpty)};
}

// "YYYY-MM-DD" of Unix milliseconds in UTC.
std::string utcDayOfMilliseconds(std::uint64_t milliseconds);

// The record of a validated "reportSession" request; the report is decoded
// again with the same `now`, so only a request that failed validation gets
// the report's decoding error.
platform::result<sessionUsageLogEvent> sessionUsageLogEventForRequest(
    std::chrono::system_clock::time_point now, const control::clientRolloutPolicy* policy,
    const control::controlRequest& request);

// The line's JSON object, without a trailing newline.
std::string encodeSessionUsageLogEvent(const sessionUsageLogEvent& event);
// Writes the record as one whole line of the process logger.
void logSessionUsage(const sessionUsageLogEvent& event);

}  // namespace service
