/*
 * Implements the shared text checks the service's validators use: a strict decimal port parser,
 * IP-literal and loopback tests built on inet_pton, and a conversion of wall-clock time to Unix
 * milliseconds.
 */
#include "relay/service/service_text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace service {

std::optional<std::uint16_t> parseDecimalPort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // The check after each digit keeps the value far below 32-bit overflow on long input: "65536"
    // fails at its last digit, while "00080" gives 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool isIPAddressLiteral(std::string_view text) {
  std::string s(text);
  // inet_pton reads a C string, so an embedded NUL would hide the bytes after it; such text is
  // refused instead.
  if (s.find('\0') != std::string::npos) return false;
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, s.c_str(), &v4) == 1 || inet_pton(AF_INET6, s.c_str(), &v6) == 1;
}

bool isLoopbackIPLiteral(std::string_view host) {
  std::string s(host);
  if (s.find('\0') != std::string::npos) return false;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    // ntohl puts the first octet in the top byte, so any 127.x.y.z matches.
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // Bytes 12 to 15 of ::ffff:a.b.c.d hold the embedded IPv4 address.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::uint64_t unixMilliseconds(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace service
