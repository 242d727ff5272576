// The few threads on which the console's blocking store calls run, so that a
// wait for the database (the daily `VACUUM INTO`, say) never stalls the
// connections of an I/O thread. At most `consoleMaximumWork` pieces of work
// run or wait; more are refused. Destroying the worker waits for the work
// that runs. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "relay/platform/error.hpp"

namespace management {

inline constexpr std::size_t consoleWorkerThreads = 3;
inline constexpr std::size_t consoleMaximumWork = 256;
// run refused work because too much was queued.
extern const platform::error errConsoleWorkerBusy;  // "management console worker busy"

class consoleWorker {
 public:
  consoleWorker() = default;
  consoleWorker(const consoleWorker&) = delete;
  consoleWorker& operator=(const consoleWorker&) = delete;

  // Runs `work` on the worker and resumes the caller on its own executor
  // once it has returned; errConsoleWorkerBusy when the queue is full.
  boost::asio::awaitable<platform::error> run(std::function<void()> work);
  // Work refused since the start because the queue was full.
  std::uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> queued_{0};  // running or waiting on pool_
  std::atomic<std::uint64_t> refused_{0};
  boost::asio::thread_pool pool_{consoleWorkerThreads};  // last: joined before the counter goes
};

}  // namespace management
