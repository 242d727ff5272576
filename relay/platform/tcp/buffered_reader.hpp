// A reader of 16384 bytes over a connection that can peek without
// consuming, the buffered connection built on it, and the stream helpers
// shared by the relay planes: readBoundedLine, writeAll, closeTCPWrite and
// the peeking clientHelloServerName.
//
// The buffer is allocated when a peek or a line needs it and given back as
// soon as it is drained, so a connection that only relays keeps none.
// Threading: as the connection's (its executor only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "relay/platform/bytes.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/tcp/connection.hpp"

namespace platform::tcp {

inline constexpr std::size_t readerBufferSize = 16384;

extern const error errBufferFull;       // "buffer full": a peek larger than the buffer
extern const error errRequestTooLarge;  // "request too large"

class bufferedReader {
 public:
  explicit bufferedReader(std::shared_ptr<connection> conn, std::size_t size = readerBufferSize)
      : conn_(std::move(conn)), size_(size) {}

  // The next n bytes without consuming them; errBufferFull when n exceeds
  // the buffer, the read error when the stream ends or fails first.
  boost::asio::awaitable<result<byteView>> peek(std::size_t n);
  // Buffered bytes first, then straight from the connection.
  boost::asio::awaitable<result<std::size_t>> readSome(std::span<std::uint8_t> into);
  // The bytes already read and not consumed.
  byteView buffered() const { return byteView(buffer_.get() + start_, end_ - start_); }
  void consume(std::size_t n);
  bool holdsBuffer() const { return buffer_ != nullptr; }

  const std::shared_ptr<connection>& conn() const { return conn_; }

 private:
  std::shared_ptr<connection> conn_;
  std::size_t size_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// A connection with the reader that holds the bytes peeked from it: reads
// come from the reader, so those bytes are delivered first; writes, closing,
// deadlines and addresses go to the connection.
struct bufferedConnection {
  std::shared_ptr<connection> conn;
  std::shared_ptr<bufferedReader> reader;

  boost::asio::awaitable<result<std::size_t>> readSome(std::span<std::uint8_t> into) {
    return reader->readSome(into);
  }
  boost::asio::awaitable<result<std::size_t>> writeSome(byteView from) { return conn->writeSome(from); }
  void closeNow() { conn->closeNow(); }
  const std::string& peer() const { return conn->peer(); }
};

// Reads through the first "\n" and returns the line without it (a "\r"
// before it stays). More than `maximum` bytes, the newline included, fail
// with errRequestTooLarge as soon as the bound is passed; the end of the
// stream or a read error before the newline is returned as it is. Bytes
// behind the newline stay in the reader.
boost::asio::awaitable<result<std::string>> readBoundedLine(bufferedReader& reader, std::size_t maximum);

// The host name of the first TLS record's ClientHello, peeked, nothing
// consumed (client_hello.hpp). No time limit of its own: the caller's read
// deadline applies.
boost::asio::awaitable<result<std::string>> clientHelloServerName(bufferedReader& reader);

// Writes the whole buffer: the count so far and the error on a failure, and
// errUnexpectedEnd when a write makes no progress without an error.
template <class Writer>
boost::asio::awaitable<std::pair<std::size_t, error>> writeAll(Writer& w, byteView data) {
  std::size_t written = 0;
  while (written < data.size()) {
    auto n = co_await w.writeSome(data.subspan(written));
    if (!n) co_return std::pair{written, n.error()};
    if (*n == 0) co_return std::pair{written, errUnexpectedEnd};
    written += *n;
  }
  co_return std::pair{written, error{}};
}

// Half-close: the connection's sending side is shut down; a buffered
// connection is unwrapped to its connection first.
inline error closeTCPWrite(connection& c) { return c.closeWrite(); }
inline error closeTCPWrite(bufferedConnection& c) { return c.conn->closeWrite(); }

}  // namespace platform::tcp
