// Test harness for the TCP layer: one io_context thread, so every
// connection's executor is that thread, and loopback pairs of connections.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "relay/platform/async/async_test_support.hpp"
#include "relay/platform/tcp/connection.hpp"
#include "relay/platform/tcp/listener.hpp"

namespace platform::tcp::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct connectedPair {
  std::shared_ptr<connection> accepted;  // the listener's side
  std::shared_ptr<connection> dialled;   // the client's side
};

// Two ends of one loopback TCP connection, both on the calling coroutine's executor.
inline asio::awaitable<connectedPair> loopbackPair() {
  auto ex = co_await asio::this_coro::executor;
  auto l = listener::bind(ex, "127.0.0.1:0");
  if (!l) throw std::runtime_error(l.error().text());
  // The kernel completes the handshake from the backlog, so the dial ends
  // before the accept is asked for.
  auto dialling = dial(ex, "127.0.0.1:" + std::to_string((*l)->port()), 2s);
  auto dialled = co_await std::move(dialling);
  auto accepting = (*l)->accept(ex);
  auto socket = co_await std::move(accepting);
  if (!socket || !dialled) throw std::runtime_error("loopback pair failed");
  co_return connectedPair{connection::adopt(std::move(*socket)), *dialled};
}

}  // namespace platform::tcp::testing
