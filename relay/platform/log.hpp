// The process logger. Every line is "YYYY/MM/DD HH:MM:SS " in local time,
// the message, and a newline unless the message already ends with one.
//
// There is one logger per process. All functions are thread-safe: each line
// reaches the sink in a single `write` call made under the logger's mutex, so
// lines never interleave and a sink need not be thread-safe itself. Because
// of that mutex a sink must not log. Once `setLogSink` or
// `restoreStandardErrorLog` returns, no line goes to the previous sink any
// more, so its owner may close it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace platform {

class logSink {
 public:
  virtual ~logSink() = default;
  // One whole line, prefix and final newline included.
  virtual void write(std::string_view line) = 0;
};

// Sends every later line to `sink` (standard error again when null).
void setLogSink(std::shared_ptr<logSink> sink);
// Sends every later line to standard error, the output at start.
void restoreStandardErrorLog();

void logLine(std::string_view message);

template <class... A>
void logf(fmt::format_string<A...> format, A&&... args) {
  logLine(fmt::format(format, std::forward<A>(args)...));
}

// The prefix for `when` in the local time zone, trailing blank included.
std::string logPrefix(std::chrono::system_clock::time_point when);

// Replaces the clock the prefix is taken from; an empty function restores the
// system clock.
void setLogClockForTesting(std::function<std::chrono::system_clock::time_point()> clock);

}  // namespace platform
