// UTC times in the console's file names and release history. Parsing is
// strict: a text is accepted only when formatting the parsed time gives it
// back exactly, so impossible dates (month 13, 30 February), offsets and
// fractions are refused.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace management {

using utcSeconds = std::chrono::sys_seconds;

// "20260101T000000Z"
std::string formatCompactUTC(std::chrono::system_clock::time_point t);
std::optional<utcSeconds> parseCompactUTC(std::string_view text);
// "2026-01-01T00:00:00Z"
std::string formatRFC3339UTC(utcSeconds t);
std::optional<utcSeconds> parseRFC3339UTC(std::string_view text);

inline std::int64_t unixMilliseconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace management
