// The node-to-node relay event wire: the request and answer records, the
// signed timestamp form, the signing text's MAC and the envelope checks the
// control node applies before it looks at the kind. Plain C++ shared by the
// control node's route and the data-plane node's client (and the fuzz build).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "relay/platform/bytes.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/json.hpp"
#include "relay/service/relay_node_health_snapshot.hpp"
#include "relay/usage/usage_record.hpp"

namespace service {

inline constexpr std::uint16_t relayNodeProtocolVersion = 1;
inline constexpr std::size_t relayNodeMaximumBodyBytes = 32768;
inline constexpr std::chrono::seconds relayNodeClockWindow{120};
inline constexpr std::chrono::seconds relayNodeHealthClockWindow{60};
inline constexpr std::size_t relayNodeNonceTableEntries = 100000;
inline constexpr std::chrono::seconds relaySessionLeaseDuration{90};
inline constexpr std::chrono::seconds relaySessionHeartbeatInterval{30};
inline constexpr std::chrono::seconds relayUsageForwarderInterval{30};
inline constexpr std::size_t maximumUsageAcknowledgementBatch = 128;

inline constexpr std::string_view relayNodeEventsPath = "/internal/v1/relay-events";
inline constexpr std::string_view relayNodeTimestampHeader = "X-VeltHarrow-Timestamp";
inline constexpr std::string_view relayNodeNonceHeader = "X-VeltHarrow-Nonce";
inline constexpr std::string_view relayNodeSignatureHeader = "X-VeltHarrow-Signature";

// relayNodeEventKind
inline constexpr std::string_view relayNodeEventSessionStart = "sessionStart";
inline constexpr std::string_view relayNodeEventSessionHeartbeat = "sessionHeartbeat";
inline constexpr std::string_view relayNodeEventSessionEnd = "sessionEnd";
inline constexpr std::string_view relayNodeEventUsageComplete = "usageComplete";
inline constexpr std::string_view relayNodeEventHealthUpdate = "healthUpdate";

struct relayNodeEventRequest {
  std::uint16_t version = 0;
  std::string kind;
  std::string nodeID;
  std::string allocationID;  // omitted when empty
  std::string accountKey;    // omitted when empty
  std::uint64_t observedAtMilliseconds = 0;
  std::optional<usage::usageLedgerEvent> usage;
  std::optional<relayNodeHealthSnapshot> health;
  bool requireUsageReceipt = false;  // omitted when false
};

struct relayNodeEventResponse {
  bool ok = false;
  std::uint64_t leaseExpiresAtMilliseconds = 0;  // omitted when 0
  std::string error;                             // omitted when empty
  std::string usageReceipt;                      // omitted when empty
  std::uint64_t usageRetentionCutoffMilliseconds = 0;  // omitted when 0
};
constexpr auto jsonFields(const relayNodeEventResponse*) {
  using namespace platform::json;
  using r = relayNodeEventResponse;
  return std::tuple{field("ok", &r::ok),
                    field("leaseExpiresAtMilliseconds", &r::leaseExpiresAtMilliseconds, omitEmpty),
                    field("error", &r::error, omitEmpty),
                    field("usageReceipt", &r::usageReceipt, omitEmpty),
                    field("usageRetentionCutoffMilliseconds", &r::usageRetentionCutoffMilliseconds, omitEmpty)};
}

// Compact JSON, keys in record order, optional members left out.
std::string encodeRelayNodeEventRequest(const relayNodeEventRequest& request);
// The answer as the route writes it: compact JSON and one newline.
std::string encodeRelayNodeEventResponse(const relayNodeEventResponse& response);
std::string encodeRelayNodeHealthSnapshot(const relayNodeHealthSnapshot& snapshot);

// Strict: one object of at most relayNodeMaximumBodyBytes, no key outside the
// record (names matched without regard to case), typed values. `trailing`
// tells whether more than white space follows the object; the route refuses
// that as an envelope check, after the decode.
platform::result<relayNodeEventRequest> decodeRelayNodeEventRequest(std::string_view body, bool& trailing);
// Strict, trailing data included.
platform::result<relayNodeEventResponse> decodeRelayNodeEventResponse(std::string_view body);

// The control node's checks before the kind: the decode, nothing after the
// object, version 1, a stable node ID of 3..64 bytes, a receipt asked only
// by "usageComplete", and an observation time (not 0) within 120 s of `now`.
// Any failure is "invalid relay event".
extern const platform::error errInvalidRelayEvent;  // "invalid relay event"
platform::result<relayNodeEventRequest> decodeRelayNodeEventEnvelope(std::string_view body,
                                                                     std::chrono::system_clock::time_point now);

// "YYYYMMDDhhmmss.mmm" in UTC: 18 characters.
std::string formatRelayNodeTimestamp(std::chrono::system_clock::time_point t);
// Only that form: digits where digits go, fields in range, a real calendar
// date (years 0000-9999). Nothing else parses.
std::optional<std::chrono::system_clock::time_point> parseRelayNodeTimestamp(std::string_view text);

// HMAC-SHA256 with `secret` over "method\npath\ntimestamp\nnonce\nhex(sha256(body))".
platform::bytes relayNodeSignature(platform::byteView secret, std::string_view method, std::string_view requestPath,
                                   std::string_view timestamp, std::string_view nonce, std::string_view body);

std::uint64_t relayNodeMilliseconds(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point relayNodeTime(std::uint64_t ms);

}  // namespace service
