// Byte strings shared by every layer: `bytes` owns, `byteView` borrows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using bytes = std::vector<std::uint8_t>;
using byteView = std::span<const std::uint8_t>;

// Reinterprets the same memory without copying, so the view is valid only while the string's
// storage lives.
inline byteView asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view asText(byteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
// Unlike asBytes and asText, these two copy the bytes into new storage.
inline bytes toBytes(std::string_view s) { return bytes(s.begin(), s.end()); }
inline std::string toText(byteView b) { return std::string(asText(b)); }

}  // namespace platform
