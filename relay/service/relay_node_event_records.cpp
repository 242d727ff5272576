/*
 * Implements the relay event wire. It gives field tables for the health snapshot and request
 * records, which platform::json uses to encode and decode them, and strict decoders that refuse
 * any body not starting with an object. The envelope check adds protocol rules on top of the
 * request decode. Time helpers convert between system_clock and the wire's Unix milliseconds, and
 * format and parse the 18-character timestamp that the signature covers. relayNodeSignature joins
 * the request parts and a body digest into one text and returns its HMAC.
 */
#include "relay/service/relay_node_event_records.hpp"

#include <tuple>

#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/platform/json.hpp"
#include "relay/platform/stable_identifier.hpp"

namespace service {

const platform::error errInvalidRelayEvent = platform::namedError("invalid relay event");

// The pointer argument only selects this overload for the JSON codec; the tuple order is the key
// order on encode.
constexpr auto jsonFields(const relayNodeHealthSnapshot*) {
  using namespace platform::json;
  using s = relayNodeHealthSnapshot;
  return std::tuple{field("activeSessions", &s::activeSessions),
                    field("maximumSessions", &s::maximumSessions),
                    field("forwardedBytes", &s::forwardedBytes),
                    field("maximumForwardedBytes", &s::maximumForwardedBytes),
                    field("acceptingNewAllocations", &s::acceptingNewAllocations),
                    field("udpAvailable", &s::udpAvailable),
                    field("tcpAvailable", &s::tcpAvailable)};
}

// Fields marked omitEmpty are left out when empty, false or unset, so a plain heartbeat carries
// none of them.
constexpr auto jsonFields(const relayNodeEventRequest*) {
  using namespace platform::json;
  using r = relayNodeEventRequest;
  return std::tuple{field("version", &r::version),
                    field("kind", &r::kind),
                    field("nodeID", &r::nodeID),
                    field("allocationID", &r::allocationID, omitEmpty),
                    field("accountKey", &r::accountKey, omitEmpty),
                    field("observedAtMilliseconds", &r::observedAtMilliseconds),
                    field("usage", &r::usage, omitEmpty),
                    field("health", &r::health, omitEmpty),
                    field("requireUsageReceipt", &r::requireUsageReceipt, omitEmpty)};
}

std::string encodeRelayNodeEventRequest(const relayNodeEventRequest& request) {
  return platform::json::encode(request);
}

std::string encodeRelayNodeEventResponse(const relayNodeEventResponse& response) {
  return platform::json::encodeLine(response);
}

std::string encodeRelayNodeHealthSnapshot(const relayNodeHealthSnapshot& snapshot) {
  return platform::json::encode(snapshot);
}

namespace {

// Anything but an object is refused before the record codec sees it.
bool startsWithObject(std::string_view text) {
  // Skips only space, tab, CR and LF; an empty or all-white-space body gives npos and is refused.
  std::size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '{';
}

}  // namespace

platform::result<relayNodeEventRequest> decodeRelayNodeEventRequest(std::string_view body, bool& trailing) {
  // Cleared first so that an early refusal never leaves a value set by an earlier call.
  trailing = false;
  if (!startsWithObject(body)) return platform::makeError("relay event must be one JSON object");
  // Decodes just the first value and reports through trailing whether more than white space
  // follows, leaving the caller to decide.
  return platform::json::decodeFirst<relayNodeEventRequest>(body, relayNodeMaximumBodyBytes, trailing);
}

platform::result<relayNodeEventResponse> decodeRelayNodeEventResponse(std::string_view body) {
  if (!startsWithObject(body)) return platform::makeError("relay event answer must be one JSON object");
  return platform::json::decode<relayNodeEventResponse>(body, relayNodeMaximumBodyBytes);
}

platform::result<relayNodeEventRequest> decodeRelayNodeEventEnvelope(std::string_view body,
                                                                     std::chrono::system_clock::time_point now) {
  bool trailing = false;
  auto request = decodeRelayNodeEventRequest(body, trailing);
  // A decode error, whatever its text, becomes the single envelope error.
  if (!request || trailing) return errInvalidRelayEvent;
  if (request->version != relayNodeProtocolVersion || !platform::validRelayNodeID(request->nodeID))
    return errInvalidRelayEvent;
  // A receipt may be asked for only by a usageComplete event.
  if (request->requireUsageReceipt && request->kind != relayNodeEventUsageComplete) return errInvalidRelayEvent;
  // 0 is also what relayNodeMilliseconds gives for a time before the epoch, so such a time is
  // refused here.
  if (request->observedAtMilliseconds == 0) return errInvalidRelayEvent;
  // Compared as signed milliseconds: an observation far from `now` in either
  // direction cannot wrap around.
  const auto observed = static_cast<long double>(request->observedAtMilliseconds);
  const auto current = static_cast<long double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  const auto window = static_cast<long double>(std::chrono::milliseconds(relayNodeClockWindow).count());
  // Both differences are taken in long double, so neither can overflow. With now at 1,000,000 ms,
  // 1,120,000 passes and 1,120,001 fails, because the limit is inclusive on both sides.
  if (observed - current > window || current - observed > window) return errInvalidRelayEvent;
  return request;
}

std::uint64_t relayNodeMilliseconds(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Times before the epoch clamp to 0, since the wire field is unsigned.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::chrono::system_clock::time_point relayNodeTime(std::uint64_t ms) {
  // Beyond what the clock can hold, the latest time it can.
  constexpr auto limit = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::duration::max()).count());
  // Above limit the signed cast below would not fit the clock, so the result saturates instead.
  if (ms > limit) return std::chrono::system_clock::time_point::max();
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
}

std::string formatRelayNodeTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor, not a truncating cast, keeps the time of day within 0..24 h for instants before the
  // epoch as well.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss clock{ms - day};
  // 32 bytes leaves room for the 18 characters and the NUL that snprintf writes.
  char out[32];
  std::snprintf(out, sizeof out, "%04d%02u%02u%02d%02d%02d.%03d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
  return out;
}

std::optional<std::chrono::system_clock::time_point> parseRelayNodeTimestamp(std::string_view text) {
  using namespace std::chrono;
  // Position 14 must be the dot and every other position a digit, so signs and spaces cannot reach
  // number().
  if (text.size() != 18 || text[14] != '.') return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 14) continue;
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  // Reads a fixed-width run of digits; at most 4 digits, so an int cannot overflow.
  const auto number = [&](std::size_t at, std::size_t length) {
    int n = 0;
    for (std::size_t i = at; i < at + length; ++i) n = n * 10 + (text[i] - '0');
    return n;
  };
  const year_month_day date{year{number(0, 4)}, month{static_cast<unsigned>(number(4, 2))},
                            day{static_cast<unsigned>(number(6, 2))}};
  const int hour = number(8, 2), minute = number(10, 2), second = number(12, 2);
  // date.ok() refuses a month of 0 or 13 and a day past the end of its month; the millisecond
  // part, with 3 digits, cannot exceed 999.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return time_point_cast<system_clock::duration>(sys_days{date} + hours{hour} + minutes{minute} + seconds{second} +
                                                 milliseconds{number(15, 3)});
}

platform::bytes relayNodeSignature(platform::byteView secret, std::string_view method, std::string_view requestPath,
                                   std::string_view timestamp, std::string_view nonce, std::string_view body) {
  // The HMAC covers the body only through its SHA-256 digest, written as 64 lowercase hex
  // characters.
  const auto bodyDigest = platform::sha256(platform::asBytes(body));
  std::string text;
  // The 64 reserved bytes are for the hex digest and the 4 for the newlines between the five
  // parts.
  text.reserve(method.size() + requestPath.size() + timestamp.size() + nonce.size() + 64 + 4);
  text.append(method).append("\n").append(requestPath).append("\n").append(timestamp).append("\n");
  text.append(nonce).append("\n").append(platform::encodeHex(bodyDigest));
  const auto mac = platform::hmacSha256(secret, platform::asBytes(text));
  return platform::bytes(mac.begin(), mac.end());
}

}  // namespace service
