#include "relay/platform/tcp/proxy.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "relay/platform/async/event.hpp"

namespace platform::tcp {

namespace asio = boost::asio;

namespace {

// A pipe for splice(2): the bytes go from socket to pipe to socket inside
// the kernel, never through a buffer of ours.
struct spliceChannel {
  int read = -1;
  int write = -1;
  std::size_t held = 0;  // bytes in the pipe not yet written out
  ~spliceChannel() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
};

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// Copies source -> destination through a pipe until the end of the stream or
// an error. False when the kernel refused the first splice (the caller then
// copies through user space); true once it ran.
asio::awaitable<bool> spliceStream(std::shared_ptr<connection> source, std::shared_ptr<connection> destination) {
  // splice(2) has no MSG_NOSIGNAL: a peer that went away must give EPIPE,
  // not end the process.
  static std::once_flag ignorePipeSignal;
  std::call_once(ignorePipeSignal, [] { ::signal(SIGPIPE, SIG_IGN); });
  spliceChannel pipe;
  if (!pipe.open()) co_return false;
  boost::system::error_code ec;
  // splice(2) would block on a blocking socket whatever its flags say.
  source->socket().non_blocking(true, ec);
  if (!ec) destination->socket().non_blocking(true, ec);
  if (ec) co_return false;
  const int in = source->socket().native_handle();
  const int out = destination->socket().native_handle();
  constexpr unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  bool started = false;
  for (;;) {
    if (source->closed() || destination->closed()) co_return true;
    const ssize_t n = ::splice(in, nullptr, pipe.write, nullptr, spliceBufferSize, flags);
    if (n == 0) co_return true;  // end of stream
    if (n < 0) {
      if (!wouldBlock(errno)) co_return started || errno != EINVAL;
      auto [waited] = co_await source->socket().async_wait(asio::socket_base::wait_read,
                                                           asio::as_tuple(asio::use_awaitable));
      if (waited) co_return true;
      continue;
    }
    started = true;
    pipe.held = static_cast<std::size_t>(n);
    while (pipe.held > 0) {
      if (destination->closed()) co_return true;
      const ssize_t w = ::splice(pipe.read, nullptr, out, nullptr, pipe.held, flags);
      if (w > 0) {
        pipe.held -= static_cast<std::size_t>(w);
        continue;
      }
      if (w < 0 && !wouldBlock(errno)) co_return true;
      auto [waited] = co_await destination->socket().async_wait(asio::socket_base::wait_write,
                                                                asio::as_tuple(asio::use_awaitable));
      if (waited) co_return true;
    }
  }
}

std::shared_ptr<connection> endOf(const bufferedConnection& c) { return c.conn; }

// The copiers hold their ends by value: they may outlive proxy's frame by
// the moment it takes the closed connections to fail them.
struct plainEnd {
  std::shared_ptr<connection> conn;
  connection& socketOwner() { return *conn; }
  asio::awaitable<result<std::size_t>> readSome(std::span<std::uint8_t> into) { return conn->readSome(into); }
  asio::awaitable<result<std::size_t>> writeSome(byteView from) { return conn->writeSome(from); }
  friend error closeTCPWrite(plainEnd& e) { return e.conn->closeWrite(); }
};
std::shared_ptr<connection> endOf(const plainEnd& e) { return e.conn; }

template <class Source, class Destination>
asio::awaitable<void> copyStream(Source source, Destination destination, bool halfClose,
                                 std::shared_ptr<platform::event> ended) {
  std::vector<std::uint8_t> buffer;
  // Bytes the reader already holds (the peeked ClientHello) go first, as
  // they are; then the kernel moves the rest.
  if constexpr (std::is_same_v<Source, bufferedConnection>) {
    while (!source.reader->buffered().empty()) {
      const byteView held = source.reader->buffered();
      auto written = co_await writeAll(destination, held);
      if (written.second) goto done;
      source.reader->consume(held.size());
    }
  }
  {
    bool spliced = co_await spliceStream(endOf(source), endOf(destination));
    if (spliced) goto done;
  }
  buffer.resize(spliceBufferSize);
  for (;;) {
    auto n = co_await source.readSome(std::span<std::uint8_t>(buffer.data(), buffer.size()));
    if (!n) break;
    auto written = co_await writeAll(destination, byteView(buffer.data(), *n));
    if (written.second) break;
  }
done:
  if (halfClose) (void)closeTCPWrite(destination);
  ended->set();
}


}  // namespace

asio::awaitable<void> proxy(bufferedConnection left, std::shared_ptr<connection> right) {
  auto executor = co_await asio::this_coro::executor;
  auto ended = std::make_shared<platform::event>();
  asio::co_spawn(executor, copyStream(plainEnd{right}, left, false, ended), asio::detached);
  asio::co_spawn(executor, copyStream(left, plainEnd{right}, true, ended), asio::detached);
  co_await ended->wait();
  right->closeNow();
}

}  // namespace platform::tcp
