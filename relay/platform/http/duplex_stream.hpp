// The byte stream of a connection taken over after an HTTP/1.1 Upgrade (plain
// TCP or TLS). Reads first yield the bytes the server had already read past
// the request head, then come from the connection.
//
// One read and one write may be outstanding at a time (each from one
// coroutine); both run on executor(), the connection's strand. close() may be
// called from any thread: it is posted to the strand. Destroying the stream
// closes the connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "relay/platform/bytes.hpp"
#include "relay/platform/error.hpp"

namespace platform::http {

// The peer closed its side (or TLS ended without close_notify).
extern const error errEndOfStream;
// A read ended by interruptRead: the connection stays open.
extern const error errReadTimedOut;

class duplexStream {
 public:
  virtual ~duplexStream() = default;

  // Reads at least one byte into `into` (which must not be empty) and returns
  // how many; errEndOfStream at the end.
  virtual boost::asio::awaitable<result<std::size_t>> readSome(std::span<std::uint8_t> into) = 0;
  // Writes every byte of `data`.
  virtual boost::asio::awaitable<error> write(byteView data) = 0;
  // Closes the connection: pending and later operations fail. Idempotent.
  virtual void close() = 0;
  // Closes the connection when `deadline` passes (time_point::max() clears it).
  // Must be called on executor().
  virtual void setDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  // Ends the pending read (or, when none is pending, the next one) with
  // errReadTimedOut and no bytes, without closing the connection: a byte that
  // arrives later is read by the next readSome. May be called from any
  // thread: it is posted to executor(), like close().
  virtual void interruptRead() = 0;

  virtual boost::asio::any_io_executor executor() const = 0;
};

}  // namespace platform::http
