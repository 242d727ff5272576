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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "relay/platform/error.hpp"
#include "relay/platform/async/event.hpp"
#include "relay/platform/http/tls_stream.hpp"

namespace platform::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using steadyClock = std::chrono::steady_clock;
using plainStream = tcp::socket;
using tlsStream = tlsSocketStream;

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

  // One read attempt without waiting (the socket is non-blocking).
  tlsio::stepResult tryReadSome(asio::mutable_buffer into) {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      boost::system::error_code ec;
      std::size_t n = stream.read_some(into, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return {tlsio::want::read, {}, 0};
      return {tlsio::want::done, ec, n};
    } else {
      return stream.tryReadSome(into);
    }
  }

  // Waits until a read can make progress, holding no read buffer meanwhile.
  // A peek rather than async_wait(wait_read), which re-arms the descriptor in
  // epoll on every call.
  template <class Token>
  auto asyncWaitReadable(Token&& token) {
    if constexpr (std::is_same_v<Stream, tcp::socket>)
      return stream.async_receive(asio::buffer(&peekByte_, 1), tcp::socket::message_peek,
                                  std::forward<Token>(token));
    else
      return stream.async_wait_readable(std::forward<Token>(token));
  }

  tcp::socket& socket() {
    if constexpr (std::is_same_v<Stream, tcp::socket>)
      return stream;
    else
      return stream.next_layer();
  }

  void startWatchdog() { armWatchdog(this->shared_from_this()); }

  // Only a sooner deadline resets the timer; a later one is picked up when the
  // timer fires at its earlier time, so moving the deadline on, as every
  // request does several times, costs no cancelled wait.
  void setDeadline(steadyClock::time_point t) {
    if (closed) return;
    deadline_ = t;
    if (t < timer.expiry()) timer.expires_at(t);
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
  unsigned char peekByte_ = 0;  // asyncWaitReadable's target, never read
  steadyClock::time_point deadline_ = steadyClock::time_point::max();  // the timer fires no later

  // A plain handler rather than a coroutine: every connection has one, and a
  // pending timer wait costs less than a coroutine frame and its stack. The
  // wait ends (and is re-armed) whenever the deadline moves.
  static void armWatchdog(std::shared_ptr<ioState> self) {
    asio::steady_timer& t = self->timer;
    t.async_wait([self = std::move(self)](const boost::system::error_code&) mutable {
      if (self->closed) return;
      if (self->deadline_ <= steadyClock::now()) {
        self->expired = true;
        auto signal = self->onExpire;
        self->close();
        if (signal) signal->set();
        return;
      }
      if (self->timer.expiry() != self->deadline_) self->timer.expires_at(self->deadline_);
      armWatchdog(std::move(self));
    });
  }
};

}  // namespace platform::http::detail
