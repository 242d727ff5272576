// A TCP connection for coroutines: reads and writes with optional deadlines,
// the half-close of the sending side, and close from any thread.
//
// Threading: a connection belongs to the executor of its socket (one thread's
// io_context, or a strand). Reads, writes, deadlines and closeNow run only in
// coroutines on that executor; close() may be called from any thread and is
// posted there. At most one read and one write are in flight at a time.
//
// Deadlines are absolute times on the steady clock. A read (write) that is in
// flight when its deadline passes fails with errTimeout, and so does every
// later one until the deadline is moved or cleared.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay/platform/bytes.hpp"
#include "relay/platform/error.hpp"

namespace platform::tcp {

using steadyClock = std::chrono::steady_clock;

extern const error errEndOfStream;      // "EOF": the peer ended its stream
extern const error errUnexpectedEnd;    // "unexpected EOF": a write made no progress
extern const error errTimeout;          // "i/o timeout"
extern const error errClosed;           // "use of closed network connection"

// An operating-system or Asio error as an error value (errEndOfStream for the
// end of the stream, errClosed for an operation aborted by close).
error fromErrorCode(const boost::system::error_code& ec);

// "address:port", IPv6 in brackets; IPv4-mapped IPv6 addresses as IPv4.
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

class connection : public std::enable_shared_from_this<connection> {
 public:
  // Takes a connected socket; its executor becomes the connection's.
  static std::shared_ptr<connection> adopt(boost::asio::ip::tcp::socket socket);
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  ~connection();

  boost::asio::any_io_executor executor() const { return executor_; }
  // The peer as "address:port", fixed at adoption ("" when unknown).
  const std::string& peer() const { return peer_; }

  // At most into.size() bytes; errEndOfStream at the end of the stream.
  boost::asio::awaitable<result<std::size_t>> readSome(std::span<std::uint8_t> into);
  // At least one byte unless it fails.
  boost::asio::awaitable<result<std::size_t>> writeSome(byteView from);
  // Wait until the socket can be read (written) without blocking, under the
  // same deadline and close rules as readSome (writeSome); for callers that
  // move the bytes themselves (the zero-copy splice). 0 on success.
  boost::asio::awaitable<result<std::size_t>> waitReadable() { return transfer(kind::waitRead, {}); }
  boost::asio::awaitable<result<std::size_t>> waitWritable() { return transfer(kind::waitWrite, {}); }
  // What a read (write) started now would fail with before it began:
  // errClosed, errTimeout once the deadline has passed, else none.
  error transferError(bool reading) const;

  void setReadDeadline(std::optional<steadyClock::time_point> when) { readDeadline_ = when; }
  void setWriteDeadline(std::optional<steadyClock::time_point> when) { writeDeadline_ = when; }

  // Shuts down the sending side; the peer reads the end of the stream.
  error closeWrite();
  // Closes now; operations in flight end with errClosed. On the executor only.
  void closeNow();
  // Posts closeNow to the connection's executor; safe from any thread.
  void close();
  bool closed() const { return closed_; }

  // Moves the open socket to `target` as a new connection (same peer text);
  // this one is closed without touching the socket. On this connection's
  // executor only, with no operation in flight. Used to bring both ends of a
  // splice onto one thread.
  result<std::shared_ptr<connection>> moveTo(const boost::asio::any_io_executor& target);

  // The socket itself, for the few callers that need the descriptor (the
  // zero-copy splice). On the executor only.
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  explicit connection(boost::asio::ip::tcp::socket socket);

  enum class kind { read, write, waitRead, waitWrite };
  boost::asio::awaitable<result<std::size_t>> transfer(kind op, std::span<std::uint8_t> buffer);

  boost::asio::any_io_executor executor_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer readTimer_;
  boost::asio::steady_timer writeTimer_;
  boost::asio::cancellation_signal readCancel_;
  boost::asio::cancellation_signal writeCancel_;
  std::optional<steadyClock::time_point> readDeadline_;
  std::optional<steadyClock::time_point> writeDeadline_;
  // The deadline timers' handlers may run after their operation ended: each
  // acts only while its operation's number is still the current one, so no
  // per-operation state is allocated.
  std::uint64_t readWatch_ = 0;
  std::uint64_t writeWatch_ = 0;
  bool readTimedOut_ = false;
  bool writeTimedOut_ = false;
  bool closed_ = false;
  std::string peer_;
};

// moveTo run by the connection's own executor (a socket is touched only on
// its own thread), awaited from anywhere: the connection on `target`, or
// null when the move failed.
boost::asio::awaitable<std::shared_ptr<connection>> moveAcross(std::shared_ptr<connection> conn,
                                                               boost::asio::any_io_executor target);

// Resolves and connects to "host:port" within `limit` (resolution included);
// the connection lives on `executor`.
boost::asio::awaitable<result<std::shared_ptr<connection>>> dial(boost::asio::any_io_executor executor,
                                                                 std::string address,
                                                                 steadyClock::duration limit);

}  // namespace platform::tcp
