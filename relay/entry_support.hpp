// Pieces of the `relay` entry that are not start-up steps themselves: the
// service-error queue, the closing steps and the process-level helpers.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "relay/platform/error.hpp"

namespace entry {

// A bounded queue of task results: an error, or the empty result. Posting
// never blocks: a value that finds the queue full is dropped, because the
// entry takes exactly one value and never waits for a producer.
class serviceErrors {
 public:
  explicit serviceErrors(std::size_t capacity) : capacity_(capacity) {}

  void post(platform::error value) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (values_.size() >= capacity_) return;
      values_.push_back(std::move(value));
    }
    ready_.notify_all();
  }

  // Wakes `waitFirst` without a value (a signal arrived).
  void interrupt() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      interrupted_ = true;
    }
    ready_.notify_all();
  }

  // The first posted value, or nullopt when interrupted first.
  std::optional<platform::error> waitFirst() {
    std::unique_lock<std::mutex> lock(mu_);
    ready_.wait(lock, [&] { return !values_.empty() || interrupted_; });
    if (values_.empty()) return std::nullopt;
    platform::error value = values_.front();
    values_.pop_front();
    return value;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<platform::error> values_;  // guarded by mu_
  bool interrupted_ = false;            // guarded by mu_
  const std::size_t capacity_;
};

// Closing steps run in the reverse order of registration on an orderly exit.
class closingSteps {
 public:
  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void runAll() {
    while (!steps_.empty()) {
      auto step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// Raises the soft open-file limit to the hard limit; a service with many
// connections should not stop at a login shell's default.
void raiseOpenFileLimit();

// One fatal start-up line, then exit status 1 at once: no destructor and no
// closing step runs (threads may still be running).
[[noreturn]] void fatal(const std::string& text);
[[noreturn]] void exitNow(int status);

}  // namespace entry
