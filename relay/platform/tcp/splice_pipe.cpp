/*
 * Implements splicePipe over one non-blocking pipe: fill splices from the source socket into the
 * pipe's write end, drain splices from its read end into the destination, and held_ counts the
 * bytes between, so a drain never asks for more than fills put in. The single calls return
 * errWouldBlock rather than wait; fillWaiting and drainAll repeat them, awaiting the connection's
 * readiness between tries. open must come first, since fill, drain and grow use the descriptors it
 * sets.
 */
#include "relay/platform/tcp/splice_pipe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace platform::tcp {

const error errWouldBlock = namedError("operation would block");
const error errSpliceUnavailable = namedError("splice unavailable");

namespace {

// SPLICE_F_NONBLOCK keeps the pipe end from blocking; open makes the socket ends non-blocking.
constexpr unsigned spliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

}  // namespace

splicePipe::~splicePipe() {
  if (read_ >= 0) ::close(read_);
  if (write_ >= 0) ::close(write_);
}

error splicePipe::open(connection& source, connection& destination) {
  static std::once_flag ignorePipeSignal;
  // The SIGPIPE disposition is process-wide, so call_once sets it once however many pipes open,
  // from any thread.
  std::call_once(ignorePipeSignal, [] { ::signal(SIGPIPE, SIG_IGN); });
  // A second open keeps the existing pipe and only sets the sockets non-blocking again.
  if (read_ < 0) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return errSpliceUnavailable;
    read_ = fds[0];
    write_ = fds[1];
    const int size = ::fcntl(read_, F_GETPIPE_SZ);
    // A failed F_GETPIPE_SZ leaves capacity 0, so a later grow with any positive size will try.
    capacity_ = size > 0 ? static_cast<std::size_t>(size) : 0;
  }
  boost::system::error_code ec;
  source.socket().non_blocking(true, ec);
  if (!ec) destination.socket().non_blocking(true, ec);
  return ec ? errSpliceUnavailable : error{};
}

result<std::size_t> splicePipe::fill(connection& source, std::size_t maximum) {
  if (auto refused = source.transferError(true)) return refused;
  const ssize_t n = ::splice(source.socket().native_handle(), nullptr, write_, nullptr, maximum, spliceFlags);
  if (n > 0) {
    moved_ = true;
    held_ += static_cast<std::size_t>(n);
    return static_cast<std::size_t>(n);
  }
  // A zero from a socket source means the peer ended its sending side.
  if (n == 0) return errEndOfStream;
  const int e = errno;
  if (wouldBlock(e)) return errWouldBlock;
  // EINVAL counts as unavailable only before any byte moved; after that it is returned as the
  // socket's error.
  if (e == EINVAL && !moved_) return errSpliceUnavailable;
  return error::fromErrno(e);
}

void splicePipe::grow(std::size_t bytes) {
  // The INT32_MAX bound keeps the cast to int in range; a request at or below the capacity does
  // nothing, so the pipe never shrinks.
  if (read_ < 0 || bytes <= capacity_ || bytes > static_cast<std::size_t>(INT32_MAX)) return;
  const int size = ::fcntl(read_, F_SETPIPE_SZ, static_cast<int>(bytes));
  // The kernel returns the size it set, possibly above the request after rounding up to pages.
  if (size > 0) capacity_ = static_cast<std::size_t>(size);
}

result<std::size_t> splicePipe::drain(connection& destination, std::size_t maximum) {
  const std::size_t size = std::min(held_, maximum);
  // An empty pipe gives 0 without a syscall or a check of the destination.
  if (size == 0) return std::size_t{0};
  if (auto refused = destination.transferError(false)) return refused;
  const ssize_t n = ::splice(read_, nullptr, destination.socket().native_handle(), nullptr, size, spliceFlags);
  if (n > 0) {
    held_ -= static_cast<std::size_t>(n);
    return static_cast<std::size_t>(n);
  }
  if (n == 0) return errUnexpectedEnd;
  const int e = errno;
  if (wouldBlock(e)) return errWouldBlock;
  return error::fromErrno(e);
}

boost::asio::awaitable<result<std::size_t>> splicePipe::fillWaiting(connection& source, std::size_t maximum) {
  for (;;) {
    auto n = fill(source, maximum);
    if (n || !n.error().is(errWouldBlock)) co_return n;
    auto ready = co_await source.waitReadable();
    if (!ready) co_return ready.error();
  }
}

boost::asio::awaitable<std::pair<std::size_t, error>> splicePipe::drainAll(connection& destination,
                                                                           std::size_t count) {
  // The count is held to what the pipe holds: 100 asked with 6 held writes 6, and the loop ends.
  count = std::min(count, held_);
  std::size_t written = 0;
  while (written < count) {
    auto n = drain(destination, count - written);
    if (n) {
      written += *n;
      continue;
    }
    // Any error but errWouldBlock ends the write, reporting the bytes already written with it.
    if (!n.error().is(errWouldBlock)) co_return std::pair{written, n.error()};
    auto ready = co_await destination.waitWritable();
    if (!ready) co_return std::pair{written, ready.error()};
  }
  co_return std::pair{written, error{}};
}

}  // namespace platform::tcp
