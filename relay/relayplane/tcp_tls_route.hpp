// The TCP-TLS plane's wire texts: the host's registration line, the route
// tag of an access token and the controller's route server name
// "<allocation UUID>.<route tag>.tcp.veltharrow".
//
// Plain C++ without coroutines: both texts are outside input, and the fuzz
// build (clang) compiles this file. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "relay/platform/error.hpp"
#include "relay/platform/json.hpp"

namespace relayplane {

// The whole line, its newline included.
inline constexpr std::size_t tcpTLSRegistrationMaximumBytes = 16384;
inline constexpr std::uint16_t tcpTLSRegistrationVersion = 1;
// Hex characters of a route tag: the first 16 bytes of a SHA-256.
inline constexpr std::size_t tcpTLSRouteTagLength = 32;

extern const platform::error errInvalidTCPTLSRegistration;  // "invalid TCP TLS host registration"

struct tcpTLSHostRegistration {
  std::uint16_t version = 0;
  std::string role;
  std::string accessToken;
};
constexpr auto jsonFields(const tcpTLSHostRegistration*) {
  using namespace platform::json;
  using r = tcpTLSHostRegistration;
  return std::tuple{field("version", &r::version), field("role", &r::role), field("accessToken", &r::accessToken)};
}

// The line without its newline: exactly one JSON object (white space may
// follow it), keys matched without regard to case, unknown keys ignored;
// then version 1, role exactly "host" and a token that is not empty.
platform::result<tcpTLSHostRegistration> decodeTCPTLSHostRegistration(std::string_view line);

// Lower-case hex of the first 16 bytes of SHA-256 over the token's text.
std::string tcpTLSRouteTag(std::string_view accessToken);

struct tcpTLSRoute {
  std::string allocationID;  // lower-cased
  std::string routeTag;      // lower-cased
  std::string allocationIDAsWritten;  // label 1 before lower-casing, for the log line
  friend bool operator==(const tcpTLSRoute&, const tcpTLSRoute&) = default;
};

// ASCII lower case: the plane's names and IDs compare without regard to it.
inline char tcpTLSLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The route of a server name, compared after trimming surrounding white
// space and lower-casing; none unless it has exactly the four labels.
std::optional<tcpTLSRoute> parseTCPTLSRouteServerName(std::string_view name);

}  // namespace relayplane
