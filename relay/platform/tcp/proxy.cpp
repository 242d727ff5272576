#include "relay/platform/tcp/proxy.hpp"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "relay/platform/async/event.hpp"
#include "relay/platform/tcp/splice_pipe.hpp"

namespace platform::tcp {

namespace asio = boost::asio;

namespace {

// Copies source -> destination through a pipe until the end of the stream or
// an error. False when the kernel refused the first splice (the caller then
// copies through user space); true once it ran.
asio::awaitable<bool> spliceStream(std::shared_ptr<connection> source, std::shared_ptr<connection> destination) {
  splicePipe pipe;
  if (pipe.open(*source, *destination)) co_return false;
  for (;;) {
    auto n = co_await pipe.fillWaiting(*source, spliceBufferSize);
    if (!n) co_return !n.error().is(errSpliceUnavailable);
    auto written = co_await pipe.drainAll(*destination);
    if (written.second) co_return true;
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
