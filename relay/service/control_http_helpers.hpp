// Pieces every HTTP front of the service shares: the JSON answer writer, the
// control API's refusal, the security-header layer and the peer-address key.
// None keeps state; all are safe from any request's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "relay/platform/http/message.hpp"
#include "relay/platform/json.hpp"

namespace service {

// The control protocol version every control answer carries.
inline constexpr std::uint16_t controlProtocolVersion = 2;

// Writes a complete JSON answer: "Content-Type" becomes "application/json"
// (replacing what an earlier layer set), the status is `status` and the body
// is the value in the service's JSON form followed by one newline.
template <class T>
void writeControlJSON(platform::http::response& w, int status, const T& value) {
  w.headers.set("Content-Type", "application/json");
  w.status = status;
  w.body = platform::json::encodeLine(value);
}

// The control API's refusal body: the four members a control answer carries
// when it refuses, in this order. The full control answer record lives with
// the control store; its refusal form writes exactly these members.
struct controlRefusal {
  std::uint16_t version = controlProtocolVersion;
  bool accepted = false;
  std::uint64_t serverTimeMilliseconds = 0;
  std::string message;
};
constexpr auto jsonFields(const controlRefusal*) {
  using namespace platform::json;
  return std::tuple{field("version", &controlRefusal::version),
                    field("accepted", &controlRefusal::accepted),
                    field("serverTimeMilliseconds", &controlRefusal::serverTimeMilliseconds),
                    field("message", &controlRefusal::message, omitEmpty)};
}

// {"version":2,"accepted":false,"serverTimeMilliseconds":<now>,"message":...}.
void writeControlError(platform::http::response& w, int status, std::chrono::system_clock::time_point now,
                       std::string_view message);

// The four security headers of the control routes, in the order they are set.
void setSecurityHeaders(platform::http::headerMap& headers);

// Wraps `next` so that every answer carries the security headers. They are
// put first; headers of the same names that an inner layer set replace them,
// as an inner layer may set its own.
platform::http::handler securityHeaders(platform::http::handler next);

// The rate-limit key of a peer address: the host of "host:port" (an IPv6 host
// without its brackets), or the whole text when it does not split.
std::string remoteAddressKey(std::string_view address);

// The answer of a request whose client went away: a 503 that closes the
// connection and is never written. Marked, so that a layer which counts
// answers can tell it from a 503 the handler chose (to the client it is an
// answer the handler never wrote).
platform::http::response unansweredResponse();
bool unanswered(const platform::http::response& w);

}  // namespace service
