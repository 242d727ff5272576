#include "relay/platform/tcp/proxy.hpp"

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "relay/platform/async/event.hpp"

namespace platform::tcp {

namespace asio = boost::asio;

namespace {

template <class Source, class Destination>
asio::awaitable<void> copyStream(Source source, Destination destination, bool halfClose,
                                 std::shared_ptr<platform::event> ended) {
  std::vector<std::uint8_t> buffer(spliceBufferSize);
  for (;;) {
    auto n = co_await source.readSome(std::span<std::uint8_t>(buffer.data(), buffer.size()));
    if (!n) break;
    auto written = co_await writeAll(destination, byteView(buffer.data(), *n));
    if (written.second) break;
  }
  if (halfClose) (void)closeTCPWrite(destination);
  ended->set();
}

// The copiers hold their ends by value: they may outlive proxy's frame by
// the moment it takes the closed connections to fail them.
struct plainEnd {
  std::shared_ptr<connection> conn;
  asio::awaitable<result<std::size_t>> readSome(std::span<std::uint8_t> into) { return conn->readSome(into); }
  asio::awaitable<result<std::size_t>> writeSome(byteView from) { return conn->writeSome(from); }
  friend error closeTCPWrite(plainEnd& e) { return e.conn->closeWrite(); }
};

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
