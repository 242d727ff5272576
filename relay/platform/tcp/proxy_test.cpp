/*
 * Tests proxy over two loopback TCP pairs on one io_context thread: the client pair's accepted
 * end, wrapped with a bufferedReader, is the left side, and the host pair's accepted end is the
 * right. startProxy runs the splice at once and sets an event when it returns, so a test can await
 * its end. readUntilEnd gathers bytes up to the stream's end. The first test checks that a byte
 * already peeked reaches the host ahead of the rest, that the answer flows back, and that the
 * client's half-close ends the splice. The second checks that the host's close ends it while
 * leaving the client side open.
 */
#include "relay/platform/tcp/proxy.hpp"

#include <gtest/gtest.h>

#include "relay/platform/async/event.hpp"
#include "relay/platform/tcp/tcp_test_support.hpp"

namespace platform::tcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asyncTest::ioPool;
using testing::loopbackPair;

// Starts the splice now (a use_awaitable co_spawn would start only when awaited).
std::shared_ptr<platform::event> startProxy(asio::any_io_executor ex, bufferedConnection left,
                                            std::shared_ptr<connection> right) {
  auto ended = std::make_shared<platform::event>();
  // The handler ignores the exception_ptr, so the event is set whether proxy returns or throws,
  // and a test's wait ends either way.
  asio::co_spawn(ex, proxy(std::move(left), std::move(right)), [ended](std::exception_ptr) { ended->set(); });
  return ended;
}

asio::awaitable<std::string> readUntilEnd(std::shared_ptr<connection> c) {
  std::string out;
  std::uint8_t buffer[4096];
  for (;;) {
    auto n = co_await c->readSome(buffer);
    // The end of the stream and a failure both end the loop with what was gathered, so "" means
    // nothing came before the end.
    if (!n) co_return out;
    out.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

// client <-> [left | proxy | right] <-> host
TEST(proxy, peekedBytesFirstBothWaysAndTheClientsEndHalfClosesTheHost) {
  ioPool pool(1);
  pool.run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto client = co_await loopbackPair();
    auto host = co_await loopbackPair();
    const std::string hello = "\x16 client hello and more";
    co_await writeAll(*client.dialled, asBytes(hello));
    auto reader = std::make_shared<bufferedReader>(client.accepted);
    // The peeked byte now sits in the reader's buffer, not the socket, so the host sees the whole
    // hello only if proxy sends the reader's bytes before splicing.
    auto peeked = co_await reader->peek(1);
    EXPECT_TRUE(peeked);

    auto spliced = startProxy(ex, bufferedConnection{client.accepted, reader}, host.accepted);
    // The host reads the peeked byte and the rest, then answers.
    std::uint8_t b[256];
    std::string atHost;
    // One readSome may return fewer bytes than were written, so reads repeat until the whole hello
    // is in.
    while (atHost.size() < hello.size()) {
      auto n = co_await host.dialled->readSome(b);
      if (!n) break;
      atHost.append(reinterpret_cast<const char*>(b), *n);
    }
    EXPECT_EQ(atHost, hello);
    const std::string answer = "server hello";
    co_await writeAll(*host.dialled, asBytes(answer));
    std::string atClient;
    while (atClient.size() < answer.size()) {
      auto n = co_await client.dialled->readSome(b);
      if (!n) break;
      atClient.append(reinterpret_cast<const char*>(b), *n);
    }
    EXPECT_EQ(atClient, answer);

    // The client ends its stream: the host reads the end, and proxy returns
    // having closed the host side.
    (void)client.dialled->closeWrite();
    auto rest = co_await readUntilEnd(host.dialled);
    EXPECT_EQ(rest, "");
    // Wait for proxy's return before checking that it closed the host side.
    co_await spliced->wait();
    EXPECT_TRUE(host.accepted->closed());
    client.accepted->closeNow();  // the caller closes the left side
    EXPECT_EQ(co_await readUntilEnd(client.dialled), "");
  }());
}

TEST(proxy, theHostsEndClosesTheSpliceWithoutHalfClosingTheClient) {
  ioPool pool(1);
  pool.run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto client = co_await loopbackPair();
    auto host = co_await loopbackPair();
    auto reader = std::make_shared<bufferedReader>(client.accepted);
    auto spliced = startProxy(ex, bufferedConnection{client.accepted, reader}, host.accepted);
    const std::string bye = "bye";
    co_await writeAll(*host.dialled, asBytes(bye));
    host.dialled->closeNow();
    co_await spliced->wait();
    EXPECT_TRUE(host.accepted->closed());
    // proxy closes only the right side; the left stays open for the caller.
    EXPECT_FALSE(client.accepted->closed());
    client.accepted->closeNow();
    EXPECT_EQ(co_await readUntilEnd(client.dialled), "bye");
  }());
}

}  // namespace
}  // namespace platform::tcp
