// What the legacy relay's shutdown waits for and closes: the count of
// running connection tasks (a wait group that a plain thread can wait on)
// and every connection those tasks hold, so that connections that would
// never end by themselves (a long splice, a peer that stopped reading) can
// be closed after the grace period. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "relay/platform/tcp/connection.hpp"

namespace relayplane {

class legacyTaskCounter {
 public:
  // Counts one more task unless `maximum` already run.
  bool tryAdd(std::size_t maximum) {
    std::lock_guard lock(mu_);
    if (running_ >= maximum) return false;
    ++running_;
    return true;
  }
  void done() {
    std::lock_guard lock(mu_);
    if (--running_ == 0) idle_.notify_all();
  }
  // True when no task runs any more by `deadline`.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return idle_.wait_until(lock, deadline, [&] { return running_ == 0; });
  }
  void wait() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }
  std::size_t running() const {
    std::lock_guard lock(mu_);
    return running_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::size_t running_ = 0;  // guarded by mu_
};

class legacyConnectionTracker {
 public:
  // Untracks its connection when destroyed.
  class handle {
   public:
    handle() = default;
    handle(legacyConnectionTracker* t, std::uint64_t id) : tracker_(t), id_(id) {}
    handle(handle&& o) noexcept : tracker_(std::exchange(o.tracker_, nullptr)), id_(o.id_) {}
    handle& operator=(handle&& o) noexcept {
      reset();
      tracker_ = std::exchange(o.tracker_, nullptr);
      id_ = o.id_;
      return *this;
    }
    ~handle() { reset(); }
    void reset() {
      if (tracker_) tracker_->untrack(id_);
      tracker_ = nullptr;
    }

   private:
    legacyConnectionTracker* tracker_ = nullptr;
    std::uint64_t id_ = 0;
  };

  handle track(const std::shared_ptr<platform::tcp::connection>& c) {
    std::lock_guard lock(mu_);
    const auto id = ++next_;
    live_.emplace(id, c);
    if (closing_) c->close();  // tracked after the sweep: closed as the others were
    return handle(this, id);
  }

  // Closes every tracked connection now and every one tracked later.
  void closeAll() {
    std::vector<std::shared_ptr<platform::tcp::connection>> all;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      for (auto& [id, weak] : live_)
        if (auto c = weak.lock()) all.push_back(std::move(c));
    }
    for (auto& c : all) c->close();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return live_.size();
  }

 private:
  void untrack(std::uint64_t id) {
    std::lock_guard lock(mu_);
    live_.erase(id);
  }

  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, std::weak_ptr<platform::tcp::connection>> live_;  // guarded by mu_
  std::uint64_t next_ = 0;                                                          // guarded by mu_
  bool closing_ = false;                                                            // guarded by mu_
};

}  // namespace relayplane
