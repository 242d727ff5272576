// Paces the log line written when a listener (the HTTP server's, the legacy
// relay's) refuses connections, so that a flood of them writes at most one line per
// interval, carrying the count of refusals since the previous line. Used by
// one accept loop only; not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace platform::http::detail {

class refusalLog {
 public:
  using clock = std::chrono::steady_clock;

  explicit refusalLog(clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}

  // Notes one refusal at `now`; the count to write when a line is due.
  std::optional<std::uint64_t> refused(clock::time_point now) {
    ++unreported_;
    return due(now);
  }

  // The count to write when refusals wait and the interval since the last
  // line has passed (the accept loop asks on every accept, so a burst's tail
  // is written once traffic goes on).
  std::optional<std::uint64_t> due(clock::time_point now) {
    if (unreported_ == 0) return std::nullopt;
    if (lastLine_ && now - *lastLine_ < interval_) return std::nullopt;
    lastLine_ = now;
    return take();
  }

  // Whatever is still unreported, for a last line when the loop ends.
  std::optional<std::uint64_t> take() {
    if (unreported_ == 0) return std::nullopt;
    const std::uint64_t n = unreported_;
    unreported_ = 0;
    return n;
  }

 private:
  clock::duration interval_;
  std::optional<clock::time_point> lastLine_;
  std::uint64_t unreported_ = 0;
};

}  // namespace platform::http::detail
