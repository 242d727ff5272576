// Shared pieces of the console's background-task tests (edge probes and the
// release recorder): a captured process log and a manual wall clock.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "relay/platform/log.hpp"

namespace management::testing {

// Captures the process log while alive; standard error again afterwards.
class logCapture {
 public:
  logCapture() : sink_(std::make_shared<sink>()) { platform::setLogSink(sink_); }
  ~logCapture() { platform::restoreStandardErrorLog(); }
  logCapture(const logCapture&) = delete;
  logCapture& operator=(const logCapture&) = delete;

  std::string text() const { return sink_->text(); }
  // Lines holding `needle`.
  int count(std::string_view needle) const {
    const std::string all = text();
    int n = 0;
    for (std::size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) ++n;
    return n;
  }

 private:
  struct sink : platform::logSink {
    void write(std::string_view line) override {
      std::lock_guard lock(mu);
      lines += line;
    }
    std::string text() {
      std::lock_guard lock(mu);
      return lines;
    }
    std::mutex mu;
    std::string lines;  // guarded by mu
  };
  std::shared_ptr<sink> sink_;
};

// A wall clock that moves only when told to.
class manualClock {
 public:
  explicit manualClock(std::int64_t unixMilliseconds) : ms_(unixMilliseconds) {}
  std::chrono::system_clock::time_point now() const {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms_.load()));
  }
  void advance(std::chrono::milliseconds by) { ms_ += by.count(); }
  std::int64_t ms() const { return ms_.load(); }

 private:
  std::atomic<std::int64_t> ms_;
};

}  // namespace management::testing
