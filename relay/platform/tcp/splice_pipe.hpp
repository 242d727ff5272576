// A pipe through which splice(2) moves a stream's bytes from one socket to
// another inside the kernel, never through a buffer of ours: a read fills
// the pipe from the source, a write drains it into the destination. The
// calls here never block; the caller waits for readiness on the connection
// (waitReadable, waitWritable), so its deadlines and closes apply.
//
// Threading: as the connections' (their executor only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "relay/platform/error.hpp"
#include "relay/platform/tcp/connection.hpp"

namespace platform::tcp {

extern const error errWouldBlock;         // "operation would block": wait for readiness, then retry
extern const error errSpliceUnavailable;  // "splice unavailable": the kernel refuses this pair

class splicePipe {
 public:
  splicePipe() = default;
  splicePipe(const splicePipe&) = delete;
  splicePipe& operator=(const splicePipe&) = delete;
  ~splicePipe();

  // Opens the pipe and puts both sockets in non-blocking mode (splice(2)
  // would block on a blocking socket whatever its flags say). The first
  // call in the process also makes it ignore SIGPIPE: splice(2) cannot be
  // told not to raise it, and a peer that went away must give EPIPE, not
  // end the process. errSpliceUnavailable when no pipe can be had.
  error open(connection& source, connection& destination);

  // One read of at most `maximum` bytes from the source into the empty
  // pipe: the count (above 0), errEndOfStream at the end of the stream,
  // errWouldBlock when nothing has arrived, errSpliceUnavailable when the
  // kernel refuses to splice the source before anything moved, or the
  // source's error (closed, past its read deadline, a socket error).
  result<std::size_t> fill(connection& source, std::size_t maximum);
  // One write of at most `maximum` of what the pipe holds (the oldest bytes)
  // into the destination: the count, errWouldBlock when the destination has
  // no room, or its error.
  result<std::size_t> drain(connection& destination, std::size_t maximum = SIZE_MAX);

  // fill, waiting for bytes on the source as long as none have arrived.
  boost::asio::awaitable<result<std::size_t>> fillWaiting(connection& source, std::size_t maximum);
  // Writes the oldest `count` bytes the pipe holds (all of them by
  // default), waiting for room as needed: the count written and the error
  // that stopped it, as writeAll.
  boost::asio::awaitable<std::pair<std::size_t, error>> drainAll(connection& destination,
                                                                 std::size_t count = SIZE_MAX);

  // Bytes read into the pipe and not yet written out.
  std::size_t held() const { return held_; }
  // The bytes the pipe can hold at most (fewer when the source's bytes
  // come in small pieces, one pipe slot each).
  std::size_t capacity() const { return capacity_; }
  // Asks the kernel for a pipe of at least `bytes` (rounded up to pages,
  // held to the system's maximum); the capacity stays when it refuses.
  void grow(std::size_t bytes);

 private:
  int read_ = -1;
  int write_ = -1;
  std::size_t held_ = 0;
  std::size_t capacity_ = 0;
  bool moved_ = false;  // a splice from the source has succeeded once
};

}  // namespace platform::tcp
