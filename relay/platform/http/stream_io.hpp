// Internal to the HTTP layer's Beast sources (server.cpp, client.cpp): the
// shared socket state with its deadline watchdog, and error conversion.
// Nothing outside relay/platform/http includes this file.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "relay/platform/error.hpp"
#include "relay/platform/async/event.hpp"

namespace platform::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using steadyClock = std::chrono::steady_clock;
using plainStream = tcp::socket;
using tlsStream = asio::ssl::stream<tcp::socket>;

inline error fromErrorCode(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return error::fromErrno(ec.value());
  return makeError(ec.message());
}

// A stream, its deadline and the "closed" state, shared by whoever reads and
// writes it (connection, handed-over stream). Used on one strand only.
template <class Stream>
struct ioState : std::enable_shared_from_this<ioState<Stream>> {
  Stream stream;
  asio::steady_timer timer;
  bool closed = false;
  bool expired = false;
  // Set when the deadline passes (the current request's done event).
  std::shared_ptr<platform::event> onExpire;

  template <class... Args>
  explicit ioState(asio::any_io_executor ex, Args&&... args)
      : stream(std::forward<Args>(args)...), timer(ex) {
    timer.expires_at(steadyClock::time_point::max());
  }

  tcp::socket& socket() {
    if constexpr (std::is_same_v<Stream, tcp::socket>)
      return stream;
    else
      return stream.next_layer();
  }

  void startWatchdog() { asio::co_spawn(timer.get_executor(), watchdog(this->shared_from_this()), asio::detached); }

  void setDeadline(steadyClock::time_point t) {
    if (!closed) timer.expires_at(t);
  }
  void clearDeadline() { setDeadline(steadyClock::time_point::max()); }

  void close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ec;
    stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
    stream.lowest_layer().close(ec);
    timer.cancel();
  }

 private:
  static asio::awaitable<void> watchdog(std::shared_ptr<ioState> self) {
    while (!self->closed) {
      boost::system::error_code ec;
      co_await self->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (self->closed) break;
      if (self->timer.expiry() <= steadyClock::now()) {
        self->expired = true;
        auto signal = self->onExpire;
        self->close();
        if (signal) signal->set();
      }
    }
  }
};

}  // namespace platform::http::detail
