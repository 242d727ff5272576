/*
 * Builds the "session_usage" record from a validated "reportSession" request and writes it as one
 * JSON log line. `sessionUsageLogEventForRequest` first decodes the report with
 * `control::decodeSessionUsageReport`. It then decodes the same payload again into
 * `segmentPresence`, only to learn whether a segment list was sent. It hashes the account, device,
 * host and exchange identifiers and copies the report's figures. `encodeSessionUsageLogEvent`
 * serialises the record with the header's field table, and `logSessionUsage` hands that text to
 * the process logger.
 */
#include "relay/service/control_http_pipeline_usage.hpp"

#include <fmt/format.h>

#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/platform/log.hpp"

namespace service {
namespace {

// The report read once more only to tell an absent segment list from an
// empty one, which the report record itself does not keep apart.
struct segmentPresence {
  std::uint16_t version = 0;
  std::uint64_t startedAtMilliseconds = 0;
  std::uint64_t endedAtMilliseconds = 0;
  std::string result;
  std::uint16_t pathSwitchCount = 0;
  // Stays empty when the payload carries no list; after the second decode, this is the only member
  // that is read.
  std::optional<std::vector<control::sessionUsageSegment>> segments;
  std::optional<std::uint64_t> firstFrameMilliseconds;
  std::optional<std::uint16_t> recoveryAttemptCount;
  std::optional<std::vector<std::uint64_t>> recoveryDurationsMilliseconds;
};
constexpr auto jsonFields(const segmentPresence*) {
  using namespace platform::json;
  using s = segmentPresence;
  return std::tuple{field("version", &s::version),
                    field("startedAtMilliseconds", &s::startedAtMilliseconds),
                    field("endedAtMilliseconds", &s::endedAtMilliseconds),
                    field("result", &s::result),
                    field("pathSwitchCount", &s::pathSwitchCount),
                    field("segments", &s::segments),
                    field("firstFrameMilliseconds", &s::firstFrameMilliseconds),
                    field("recoveryAttemptCount", &s::recoveryAttemptCount),
                    field("recoveryDurationsMilliseconds", &s::recoveryDurationsMilliseconds)};
}

}  // namespace

// Floors to the whole UTC day, then splits it into a civil date: 0 gives "1970-01-01" and 86400000
// gives "1970-01-02".
std::string utcDayOfMilliseconds(std::uint64_t unixMs) {
  using namespace std::chrono;
  const auto day = floor<days>(sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(unixMs)));
  const year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

platform::result<sessionUsageLogEvent> sessionUsageLogEventForRequest(std::chrono::system_clock::time_point now,
                                                                      const control::clientRolloutPolicy* policy,
                                                                      const control::controlRequest& request) {
  // Any decoding or validation error of the report is returned unchanged.
  auto report = control::decodeSessionUsageReport(request.payload, now);
  if (!report) return report.error();
  const std::string_view payload(reinterpret_cast<const char*>(request.payload.data()), request.payload.size());
  auto presence = platform::json::decode<segmentPresence>(payload, control::controlSessionUsageMaxBytes);
  // Once the first decode has succeeded, a failure here still yields the generic invalid-report
  // error.
  if (!presence) return control::errControlInvalidSessionUsageReport;

  const std::string& accountID = request.account.accountID;
  const std::string& deviceID = request.deviceCertificate.claims.deviceID;
  sessionUsageLogEvent e;
  // The four identifiers are joined with newlines before hashing, so the same account, device,
  // host and exchange give the same event ID.
  e.eventID = control::fullDiagnosticHash(
      fmt::format("{}\n{}\n{}\n{}", accountID, deviceID, request.hostDeviceID, request.exchangeID));
  e.accountKey = control::fullDiagnosticHash(accountID);
  e.controllerHash = control::shortDiagnosticHash(deviceID);
  e.hostHash = control::shortDiagnosticHash(request.hostDeviceID);
  e.endedAtMilliseconds = report->endedAtMilliseconds;
  e.endedDayUTC = utcDayOfMilliseconds(report->endedAtMilliseconds);
  e.result = report->result;
  // Integer division truncates: a session from 1000 ms to 3999 ms counts as 2 s.
  e.sessionSeconds = (report->endedAtMilliseconds - report->startedAtMilliseconds) / 1000;
  e.pathSwitchCount = report->pathSwitchCount;
  // An absent list leaves `segments` unset, so the line shows null; a present empty list is copied
  // as an empty vector.
  if (presence->segments) e.segments = report->segments;
  // Only version 2 reports set the experience fields. Absent optionals become 0, which the
  // encoder's omitEmpty then leaves out of the line.
  if (report->version == 2) {
    e.experienceMeasured = true;
    e.firstFrameMilliseconds = report->firstFrameMilliseconds.value_or(0);
    e.recoveryAttemptCount = report->recoveryAttemptCount.value_or(0);
    if (report->recoveryDurationsMilliseconds) e.recoveryDurationsMilliseconds = *report->recoveryDurationsMilliseconds;
  }
  // Without a policy the cohort stays empty and is omitted from the line.
  if (policy) e.rolloutCohort = policy->cohortIncluded ? "included" : "excluded";
  return e;
}

std::string encodeSessionUsageLogEvent(const sessionUsageLogEvent& event) { return platform::json::encode(event); }

void logSessionUsage(const sessionUsageLogEvent& event) { platform::logLine(encodeSessionUsageLogEvent(event)); }

}  // namespace service
