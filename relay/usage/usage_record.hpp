// One usage ledger record: a controller-reported remote session
// ("clientSessionReport") or a relayed allocation window measured by a node's
// own data plane ("relayDataPlane"). The same record is a line of the ledger
// file and the `usage` member of a node-to-node "usageComplete" event, so its
// encoding must be the same bytes on every node. Plain data; the codec and the
// validation live beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "relay/platform/error.hpp"
#include "relay/platform/json.hpp"

namespace usage {

inline constexpr std::string_view usageSourceClientSessionReport = "clientSessionReport";
inline constexpr std::string_view usageSourceRelayDataPlane = "relayDataPlane";

// Fields in the order of their JSON keys. Keys 6-16 and 18 are filled only in
// client records, 17 and 19-21 only in relay records.
struct usageLedgerEvent {
  std::uint16_t version = 0;                                // 1
  std::string eventID;                                      // 2, usage key
  std::string source;                                       // 3
  std::string accountKey;                                   // 4, usage key
  std::uint64_t endedAtMilliseconds = 0;                    // 5
  std::string result;                                       // 6
  bool experienceMeasured = false;                          // 7
  std::uint64_t firstFrameMilliseconds = 0;                 // 8
  std::uint16_t recoveryAttemptCount = 0;                   // 9
  std::vector<std::uint64_t> recoveryDurationsMilliseconds;  // 10
  std::string rolloutCohort;                                // 11
  std::uint64_t localDirectMilliseconds = 0;                // 12
  std::uint64_t internetDirectMilliseconds = 0;             // 13
  std::uint64_t legacyDirectMilliseconds = 0;               // 14
  std::uint64_t udpRelayMilliseconds = 0;                   // 15
  std::uint64_t tcpRelayMilliseconds = 0;                   // 16
  std::uint64_t authoritativeRelayMilliseconds = 0;         // 17
  std::uint64_t clientReportedRelayBytes = 0;               // 18
  std::uint64_t authoritativeUDPRelayBytes = 0;             // 19
  std::uint64_t authoritativeTCPRelayBytes = 0;             // 20
  std::uint64_t authoritativeOtherRelayBytes = 0;           // 21

  friend bool operator==(const usageLedgerEvent&, const usageLedgerEvent&) = default;
};

// The field table, in the header so that a record nested in another
// document (the node-to-node "usageComplete" event) is read and written by
// the same codec.
inline constexpr auto jsonFields(const usageLedgerEvent*) {
  using namespace platform::json;
  using e = usageLedgerEvent;
  return std::tuple{field("version", &e::version),
                    field("eventID", &e::eventID),
                    field("source", &e::source),
                    field("accountKey", &e::accountKey),
                    field("endedAtMilliseconds", &e::endedAtMilliseconds),
                    field("result", &e::result, omitEmpty),
                    field("experienceMeasured", &e::experienceMeasured, omitEmpty),
                    field("firstFrameMilliseconds", &e::firstFrameMilliseconds, omitEmpty),
                    field("recoveryAttemptCount", &e::recoveryAttemptCount, omitEmpty),
                    field("recoveryDurationsMilliseconds", &e::recoveryDurationsMilliseconds, omitEmpty),
                    field("rolloutCohort", &e::rolloutCohort, omitEmpty),
                    field("localDirectMilliseconds", &e::localDirectMilliseconds, omitEmpty),
                    field("internetDirectMilliseconds", &e::internetDirectMilliseconds, omitEmpty),
                    field("legacyDirectMilliseconds", &e::legacyDirectMilliseconds, omitEmpty),
                    field("udpRelayMilliseconds", &e::udpRelayMilliseconds, omitEmpty),
                    field("tcpRelayMilliseconds", &e::tcpRelayMilliseconds, omitEmpty),
                    field("authoritativeRelayMilliseconds", &e::authoritativeRelayMilliseconds, omitEmpty),
                    field("clientReportedRelayBytes", &e::clientReportedRelayBytes, omitEmpty),
                    field("authoritativeUDPRelayBytes", &e::authoritativeUDPRelayBytes, omitEmpty),
                    field("authoritativeTCPRelayBytes", &e::authoritativeTCPRelayBytes, omitEmpty),
                    field("authoritativeOtherRelayBytes", &e::authoritativeOtherRelayBytes, omitEmpty)};
}

inline constexpr std::uint16_t usageLedgerVersion = 1;
inline constexpr std::size_t maximumUsageLedgerEvents = 100000;
inline constexpr std::int64_t maximumUsageLedgerBytes = 67108864;
// No valid record comes near this (the longest is about 1.5 KiB); it bounds
// the decoder's work on one line of a file or one event member.
inline constexpr std::size_t maximumUsageRecordBytes = 65536;
inline constexpr std::string_view usageReceiptPrefix = "VeltHarrow durable relay usage/v1:";

// Validation refusals, in the order the rules are checked.
extern const platform::error errInvalidUsageLedgerEvent;        // "invalid usage ledger event"
extern const platform::error errInvalidClientUsageLedgerEvent;  // "invalid client usage ledger event"
extern const platform::error errInvalidClientRolloutCohort;     // "invalid client rollout cohort"
extern const platform::error errInvalidClientExperienceEvent;   // "invalid client experience ledger event"
extern const platform::error errInvalidRelayUsageLedgerEvent;   // "invalid relay usage ledger event"

// The identity of `usageLedgerRetentionError`:
// "usage ledger event is older than the collector retention window".
extern const platform::error errUsageLedgerRetention;

// The retention refusal carrying the oldest end time still accepted (Unix
// milliseconds; negative for a clock near the epoch). It `is`
// errUsageLedgerRetention, also when wrapped.
platform::error usageLedgerRetentionError(std::int64_t cutoffMilliseconds);
// The cutoff of a retention refusal found anywhere in `err`, or nothing.
std::optional<std::int64_t> usageLedgerRetentionCutoff(const platform::error& err);

// 64 characters, lower-case hexadecimal.
bool validUsageKey(std::string_view text);

// The four rules; the first that fails decides.
platform::error validateUsageLedgerEvent(const usageLedgerEvent& event);

// Compact JSON in key order, keys 6-21 left out when zero, false, empty text
// or an empty list; no newline.
std::string encodeUsageLedgerEvent(const usageLedgerEvent& event);
// The file line: the encoding and one "\n".
std::string encodeUsageLedgerLine(const usageLedgerEvent& event);

// Exactly one JSON object of at most maximumUsageRecordBytes, only white
// space after it, no key outside the record. Not validated.
platform::result<usageLedgerEvent> decodeUsageLedgerEvent(std::string_view text);

// Hex SHA-256 of the prefix and the compact encoding.
std::string relayUsageReceipt(const usageLedgerEvent& event);
// The same from an encoding already at hand.
std::string relayUsageReceiptOfEncoding(std::string_view encoding);

// A whole ledger file image read back at load: what stays, and whether the
// file must be rewritten (a line was dropped, or the image does not end with
// a newline, so an append would continue its last line).
struct usageLedgerImage {
  std::vector<usageLedgerEvent> records;  // file order, first occurrence of each event ID
  std::vector<std::string> encodings;     // canonical encoding of each kept record
  bool rewrite = false;
  std::uint64_t duplicates = 0;
};

// Splits at "\n", skips blank pieces, drops a torn last piece of an image
// without a final newline, and stops at any other undecodable or invalid
// line. Drops records that ended before `cutoffMilliseconds` or whose account
// `deleted` reports (may be empty), and repeated event IDs. More than
// maximumUsageLedgerEvents kept records is refused.
platform::result<usageLedgerImage> parseUsageLedgerImage(std::string_view content, std::int64_t cutoffMilliseconds,
                                                         const std::function<bool(const std::string&)>& deleted);

extern const platform::error errUsageLedgerEventCount;  // "usage ledger exceeds the maximum event count"

}  // namespace usage
