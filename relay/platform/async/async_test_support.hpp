// Test harness for the async primitives: an io_context run by four threads,
// coroutines spawned on strands of their own, and bounded waits so a broken
// primitive fails a test instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace platform::asyncTest {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Generous: only a hang ever gets near it.
inline constexpr std::chrono::milliseconds hangLimit = 20s;

class ioPool {
 public:
  explicit ioPool(int threads = 4) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ioPool() { stop(); }
  ioPool(const ioPool&) = delete;
  ioPool& operator=(const ioPool&) = delete;

  void stop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  asio::io_context& context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::strand<asio::any_io_executor> newStrand() { return asio::make_strand(executor()); }

  // Starts `a` on a strand of its own; the future carries its result or exception.
  template <class T>
  std::future<T> spawn(asio::awaitable<T> a) {
    return asio::co_spawn(newStrand(), std::move(a), asio::use_future);
  }
  template <class T>
  std::future<T> spawnOn(const asio::strand<asio::any_io_executor>& strand, asio::awaitable<T> a) {
    return asio::co_spawn(strand, std::move(a), asio::use_future);
  }
  // A cancellation signal that lives as long as the pool: an emit is
  // delivered through a function posted to the coroutine's strand, which may
  // run after the coroutine has ended.
  asio::cancellation_signal& newSignal() { return signals_.emplace_back(); }

  // As spawn(), cancellable through `signal` (from newSignal()).
  template <class T>
  std::future<T> spawnCancellable(asio::cancellation_signal& signal, asio::awaitable<T> a) {
    return asio::co_spawn(newStrand(), std::move(a),
                          asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  }

  // Runs `a` to its end and returns its result; a hang fails the test.
  template <class T>
  T run(asio::awaitable<T> a) {
    auto f = spawn(std::move(a));
    if (f.wait_for(hangLimit) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish";
      stop();
      throw std::runtime_error("coroutine did not finish");
    }
    return f.get();
  }

 private:
  asio::io_context io_;
  // Destroyed once the threads have stopped, before the context their
  // handlers' executors refer to.
  std::deque<asio::cancellation_signal> signals_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Polls `condition` until it holds; false after hangLimit.
inline bool waitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + hangLimit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

template <class T>
bool ready(std::future<T>& f) {
  return f.wait_for(hangLimit) == std::future_status::ready;
}

// True when `f` ended with system_error(operation_aborted).
template <class T>
bool abortedWith(std::future<T>& f) {
  if (!ready(f)) return false;
  try {
    f.get();
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  }
  return false;
}

}  // namespace platform::asyncTest
