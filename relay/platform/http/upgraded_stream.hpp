// Internal to the HTTP server (server.cpp only): the stream a handler gets
// when it takes over its connection after an Upgrade request. It serves the
// bytes the server had read ahead first, then reads the connection itself.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "relay/platform/bytes.hpp"
#include "relay/platform/http/duplex_stream.hpp"
#include "relay/platform/http/message.hpp"
#include "relay/platform/http/stream_io.hpp"

namespace platform::http::detail {

template <class Stream>
class upgradedStream final : public duplexStream {
  static constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

 public:
  upgradedStream(std::shared_ptr<ioState<Stream>> io, asio::any_io_executor strand, bytes pending)
      : io_(std::move(io)), strand_(std::move(strand)), pending_(std::move(pending)) {}
  ~upgradedStream() override { close(); }

  asio::awaitable<result<std::size_t>> readSome(std::span<std::uint8_t> into) override {
    if (into.empty()) co_return std::size_t{0};
    if (offset_ < pending_.size()) {
      std::size_t n = std::min(into.size(), pending_.size() - offset_);
      std::memcpy(into.data(), pending_.data() + offset_, n);
      offset_ += n;
      if (offset_ == pending_.size()) {
        pending_.clear();
        offset_ = 0;
      }
      co_return n;
    }
    if (interrupt_->requested) {
      interrupt_->requested = false;
      co_return errReadTimedOut;
    }
    interrupt_->reading = true;
    auto [ec, n] = co_await io_->stream.async_read_some(
        asio::buffer(into.data(), into.size()), asio::bind_cancellation_slot(interrupt_->signal.slot(), tuple));
    interrupt_->reading = false;
    if (interrupt_->requested) {
      interrupt_->requested = false;
      // Only a cancelled wait is the interruption; bytes that came first are kept.
      if (ec == asio::error::operation_aborted && !io_->closed) co_return errReadTimedOut;
    }
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return errEndOfStream;
    if (ec) co_return fromErrorCode(ec);
    co_return n;
  }

  asio::awaitable<error> write(byteView data) override {
    auto [ec, n] = co_await asio::async_write(io_->stream, asio::buffer(data.data(), data.size()), tuple);
    (void)n;
    if (ec) co_return fromErrorCode(ec);
    co_return error{};
  }

  void close() override {
    asio::post(strand_, [io = io_] { io->close(); });
  }

  void setDeadline(std::chrono::steady_clock::time_point deadline) override { io_->setDeadline(deadline); }

  // A read waits for the socket (plain or TLS alike) before it takes any
  // byte, so cancelling that wait loses nothing.
  void interruptRead() override {
    asio::post(strand_, [interrupt = interrupt_] {
      interrupt->requested = true;
      if (interrupt->reading) interrupt->signal.emit(asio::cancellation_type::terminal);
    });
  }

  asio::any_io_executor executor() const override { return strand_; }

 private:
  std::shared_ptr<ioState<Stream>> io_;
  asio::any_io_executor strand_;
  bytes pending_;
  std::size_t offset_ = 0;
  // Used on the strand only; shared with interruptRead's posted step.
  struct readInterrupt {
    asio::cancellation_signal signal;
    bool reading = false;
    bool requested = false;
  };
  std::shared_ptr<readInterrupt> interrupt_ = std::make_shared<readInterrupt>();
};
}  // namespace platform::http::detail
