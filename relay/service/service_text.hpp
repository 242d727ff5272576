// Text helpers the service's validators share. Pure and thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay/platform/unicode.hpp"

namespace service {

using platform::codePointCount;
using platform::trimSpace;

// Plain decimal digits only (leading zeros allowed), value 0..65535.
std::optional<std::uint16_t> parseDecimalPort(std::string_view text);

// True for an IPv4 or IPv6 address literal (no brackets, no zone).
bool isIPAddressLiteral(std::string_view text);

// True when `host` is an IP literal of a loopback address: 127.0.0.0/8, ::1,
// or an IPv4-mapped 127.0.0.0/8.
bool isLoopbackIPLiteral(std::string_view host);

// Unix milliseconds of a wall-clock reading (0 before the epoch).
std::uint64_t unixMilliseconds(std::chrono::system_clock::time_point t);

}  // namespace service
