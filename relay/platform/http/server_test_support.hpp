// Helpers shared by the server's test files: short time-outs, a sleep, a
// bounded wait for a request's end, a request head, and a log sink that
// keeps lines. Only *_test.cpp files include this header.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "relay/platform/http/http_test_support.hpp"
#include "relay/platform/log.hpp"

namespace platform::http::testing {

inline serverOptions quickOptions() {
  serverOptions o;
  o.listenAddress = "127.0.0.1:0";
  o.readHeaderTimeout = 300ms;
  o.readTimeout = 2s;
  o.writeTimeout = 5s;
  o.idleTimeout = 2s;
  return o;
}

inline asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Waits until the request ends or `limit` passes; true when it ended.
inline asio::awaitable<bool> waitDone(request& req, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (req.done().wait() || sleepFor(limit));
  co_return req.done().isSet();
}

inline std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

// Takes the process log for the life of the object.
class capturedLog {
 public:
  capturedLog() { setLogSink(sink_); }
  ~capturedLog() { restoreStandardErrorLog(); }
  std::vector<std::string> lines() const { return sink_->lines(); }

 private:
  struct sink : logSink {
    void write(std::string_view line) override {
      std::lock_guard lock(mu);
      kept.emplace_back(line);
    }
    std::vector<std::string> lines() const {
      std::lock_guard lock(mu);
      return kept;
    }
    mutable std::mutex mu;
    std::vector<std::string> kept;  // guarded by mu
  };
  std::shared_ptr<sink> sink_ = std::make_shared<sink>();
};

}  // namespace platform::http::testing
