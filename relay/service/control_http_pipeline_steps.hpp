// The pure steps of POST "/v2/control": the media type rule, the long-poll
// header, the one mapping of store errors to answers, the operation classes
// that decide which steps run, and the "control_request" audit line. Pure and
// thread-safe, except `auditControlRequest`, which writes through the process
// logger.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "relay/control/control_protocol.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/json.hpp"

namespace service {

inline constexpr std::size_t controlMaximumHTTPBodyBytes = 98304;
inline constexpr std::uint64_t controlMailboxLongPollMax = 20000;  // ms
inline constexpr std::string_view controlMailboxWaitHeader = "X-VeltHarrow-Control-Wait-Milliseconds";

// "Content-Type" up to its first ";", trimmed and lower-cased, is
// "application/json".
bool controlMediaTypeIsJSON(std::string_view contentType);

extern const platform::error errMailboxWaitOnlyForFetch;  // "mailbox wait is only valid for mailbox fetch"
extern const platform::error errInvalidMailboxWait;       // "invalid mailbox wait"

// The wait the header asks for: 0 when blank or absent (any operation); for
// "fetchDescriptions" 1..20000 decimal digits only; any other operation with
// a non-blank header is refused.
platform::result<std::chrono::milliseconds> requestedMailboxLongPoll(std::string_view header,
                                                                     std::string_view operation);

// How a store error is answered: status, audit category, client message.
struct controlStoreAnswer {
  int status = 503;
  std::string_view category;
  std::string_view message;

  friend bool operator==(const controlStoreAnswer&, const controlStoreAnswer&) = default;
};
// Matches named errors through any wrapping, in the order of the table in
// the .cpp; anything else is 503 "internal" "temporarily unavailable".
controlStoreAnswer controlStoreError(const platform::error& err);

// Operations whose requests meet the invitation limiters ("fetchInvitation"
// does not).
bool controlInvitationLimited(std::string_view operation);

// The audit line's members, in the line's order.
struct controlAuditRecord {
  std::string event = "control_request";
  std::string operation;
  std::string accountHash;
  std::string deviceHash;
  bool accepted = false;
  std::string result;
  std::int64_t latencyMs = 0;

  friend bool operator==(const controlAuditRecord&, const controlAuditRecord&) = default;
};
constexpr auto jsonFields(const controlAuditRecord*) {
  using namespace platform::json;
  using a = controlAuditRecord;
  return std::tuple{field("event", &a::event),       field("operation", &a::operation),
                    field("accountHash", &a::accountHash), field("deviceHash", &a::deviceHash),
                    field("accepted", &a::accepted), field("result", &a::result),
                    field("latencyMs", &a::latencyMs)};
}

// Truncated whole milliseconds from `startedAt` to `finishedAt`; 0 when negative.
controlAuditRecord controlAuditFor(bool accepted, std::string_view result,
                                   std::chrono::system_clock::time_point startedAt,
                                   std::chrono::system_clock::time_point finishedAt,
                                   const control::controlRequest& request);
std::string encodeControlAudit(const controlAuditRecord& record);
// Writes the audit line as one whole line of the process logger.
void auditControlRequest(bool accepted, std::string_view result, std::chrono::system_clock::time_point startedAt,
                         std::chrono::system_clock::time_point finishedAt, const control::controlRequest& request);

}  // namespace service
