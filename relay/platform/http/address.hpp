// Address and URL text as the HTTP layer reads it. Plain functions, no I/O,
// safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "relay/platform/error.hpp"

namespace platform::http {

struct hostPort {
  std::string host;  // without brackets; empty means "all interfaces" for a listener
  std::string port;  // the text after the last colon, unchecked
};

// Splits "host:port", "[v6]:port" or ":port". Refuses a missing port, a bare
// IPv6 literal without brackets and unbalanced brackets.
result<hostPort> splitHostPort(std::string_view address);

// The inverse of splitHostPort: brackets a host that contains a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

// Decimal port 0..65535 with no sign, blanks or leading "+".
result<std::uint16_t> parsePort(std::string_view text);

struct httpUrl {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // without brackets
  std::uint16_t port = 0;  // explicit port, or 80/443 by scheme
  bool explicitPort = false;
  std::string target;  // origin-form request target: path (at least "/") and query
  // The Host header value: host (bracketed when IPv6) plus ":port" when the
  // URL named a port.
  std::string authority() const;
};

// Parses an absolute http or https URL. User information and fragments are
// refused; they have no place in the requests this layer sends.
result<httpUrl> parseHttpUrl(std::string_view url);

// Percent-decoding of a path ("+" stays "+") or of a query component ("+" is
// a space). A malformed escape is an error.
result<std::string> percentDecode(std::string_view text, bool plusIsSpace);

}  // namespace platform::http
