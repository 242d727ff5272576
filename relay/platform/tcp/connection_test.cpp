/*
 * Tests the TCP connection, dial and listener against real loopback sockets, running coroutines
 * through ioPool and comparing the exact error texts the package produces. The cases cover
 * deadlines on pending and later reads, readiness waits, close from another thread, half-close,
 * peer text, moving a connection to another executor, failing dials, bind errors, dual-stack
 * listening and closing a listener under a pending accept.
 */
#include "relay/platform/tcp/connection.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "relay/platform/tcp/buffered_reader.hpp"
#include "relay/platform/tcp/listener.hpp"
#include "relay/platform/tcp/tcp_test_support.hpp"

namespace platform::tcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asyncTest::ioPool;
using testing::loopbackPair;

// Reads until readSome fails. The end of the stream ends quietly, and any other error is appended
// as <text>, so a test sees both the data and how the stream ended.
asio::awaitable<std::string> readAll(std::shared_ptr<connection> c) {
  std::string out;
  std::uint8_t buffer[256];
  for (;;) {
    auto n = co_await c->readSome(buffer);
    if (!n) {
      if (!n.error().is(errEndOfStream)) out += "<" + n.error().text() + ">";
      co_return out;
    }
    out.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

TEST(tcpConnection, readDeadlineEndsAPendingReadAndLaterOnes) {
  ioPool pool(1);
  auto outcome = pool.run([]() -> asio::awaitable<std::pair<bool, bool>> {
    auto pair = co_await loopbackPair();
    // The deadline is absolute. The first read waits until it passes and fails with errTimeout;
    // the second starts after it, so transferError refuses it before any I/O.
    pair.accepted->setReadDeadline(steadyClock::now() + 100ms);
    std::uint8_t b[4];
    auto first = co_await pair.accepted->readSome(b);
    auto again = co_await pair.accepted->readSome(b);
    co_return std::pair{!first && first.error().is(errTimeout), !again && again.error().is(errTimeout)};
  }());
  EXPECT_TRUE(outcome.first);
  EXPECT_TRUE(outcome.second);
}

TEST(tcpConnection, readinessWaitsKeepTheDeadlinesAndSeeArrivingBytes) {
  ioPool pool(1);
  auto outcome = pool.run([]() -> asio::awaitable<std::vector<std::string>> {
    auto pair = co_await loopbackPair();
    std::vector<std::string> seen;
    auto text = [](const result<std::size_t>& r) { return r ? std::string("ready") : r.error().text(); };
    // The six entries match the expected list in order: a time-out with nothing sent, ready once
    // "x" arrives, writable, two refusals for a deadline already 1ms past, then errClosed.
    pair.accepted->setReadDeadline(steadyClock::now() + 50ms);
    seen.push_back(text(co_await pair.accepted->waitReadable()));  // nothing arrives in time
    pair.accepted->setReadDeadline(std::nullopt);
    co_await writeAll(*pair.dialled, asBytes("x"));
    seen.push_back(text(co_await pair.accepted->waitReadable()));
    seen.push_back(text(co_await pair.accepted->waitWritable()));
    // A deadline in the past makes transferError and the wait fail at once, without arming a
    // timer.
    pair.accepted->setWriteDeadline(steadyClock::now() - 1ms);
    seen.push_back(pair.accepted->transferError(false).text());
    seen.push_back(text(co_await pair.accepted->waitWritable()));
    pair.accepted->closeNow();
    // closed_ is checked before the deadline, so the closed connection reports errClosed, not a
    // time-out.
    seen.push_back(text(co_await pair.accepted->waitReadable()));
    co_return seen;
  }());
  EXPECT_EQ(outcome, (std::vector<std::string>{"i/o timeout", "ready", "ready", "i/o timeout", "i/o timeout",
                                               "use of closed network connection"}));
}

TEST(tcpConnection, clearedDeadlineLetsTheReadWait) {
  ioPool pool(1);
  auto got = pool.run([]() -> asio::awaitable<std::string> {
    auto pair = co_await loopbackPair();
    pair.accepted->setReadDeadline(steadyClock::now() + 50ms);
    // Clearing the deadline before any read means no timer is armed. The read ends only when the
    // peer closes after 150ms, giving "" rather than "<i/o timeout>".
    pair.accepted->setReadDeadline(std::nullopt);
    asio::steady_timer t(co_await asio::this_coro::executor, 150ms);
    t.async_wait([d = pair.dialled](auto) { d->close(); });
    co_return co_await readAll(pair.accepted);
  }());
  EXPECT_EQ(got, "");  // the end of the stream, not a time-out
}

TEST(tcpConnection, closeFromAnotherThreadEndsAPendingRead) {
  ioPool pool(1);
  std::shared_ptr<connection> accepted;
  std::promise<void> started;
  // Parameters, not captures: the lambda is gone once spawn returns.
  auto f = pool.spawn([](std::shared_ptr<connection>* out, std::promise<void>* started) -> asio::awaitable<std::string> {
    auto pair = co_await loopbackPair();
    *out = pair.accepted;
    started->set_value();
    std::uint8_t b[4];
    auto n = co_await pair.accepted->readSome(b);
    co_return n ? std::string("data") : n.error().text();
  }(&accepted, &started));
  // The pool has one thread and close only posts, so closeNow cannot run before the coroutine has
  // suspended in readSome.
  started.get_future().wait();
  std::thread([&] { accepted->close(); }).join();
  ASSERT_TRUE(asyncTest::ready(f));
  EXPECT_EQ(f.get(), "use of closed network connection");
}

TEST(tcpConnection, closeWriteDeliversTheEndOfStreamAndKeepsReading) {
  ioPool pool(1);
  auto got = pool.run([]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto pair = co_await loopbackPair();
    const std::string ping = "ping";
    co_await pair.dialled->writeSome(asBytes(ping));
    // An empty error means success. The accepted side then sees the end of the stream after "ping"
    // and can still write "pong" back.
    EXPECT_FALSE(pair.dialled->closeWrite());
    auto atServer = co_await readAll(pair.accepted);
    const std::string pong = "pong";
    co_await pair.accepted->writeSome(asBytes(pong));
    pair.accepted->closeNow();
    auto atClient = co_await readAll(pair.dialled);
    co_return std::pair{atServer, atClient};
  }());
  EXPECT_EQ(got.first, "ping");
  EXPECT_EQ(got.second, "pong");
}

TEST(tcpConnection, peerTextBracketsIPv6) {
  EXPECT_EQ(endpointText({asio::ip::make_address("127.0.0.1"), 8081}), "127.0.0.1:8081");
  EXPECT_EQ(endpointText({asio::ip::make_address("::1"), 443}), "[::1]:443");
  // IPv4-mapped addresses print as plain IPv4.
  EXPECT_EQ(endpointText({asio::ip::make_address("::ffff:10.1.2.3"), 5}), "10.1.2.3:5");
  ioPool pool(1);
  auto peers = pool.run([]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto pair = co_await loopbackPair();
    co_return std::pair{pair.accepted->peer(), pair.dialled->peer()};
  }());
  EXPECT_TRUE(peers.first.starts_with("127.0.0.1:")) << peers.first;
  EXPECT_TRUE(peers.second.starts_with("127.0.0.1:")) << peers.second;
  // Both ends see the loopback address, but one sees the listener's port and the other the dialled
  // socket's port.
  EXPECT_NE(peers.first, peers.second);
}

TEST(tcpConnection, moveToKeepsTheStreamOnAnotherExecutor) {
  ioPool pool(1);
  ioPool other(1);
  auto got = pool.run([&]() -> asio::awaitable<std::string> {
    auto pair = co_await loopbackPair();
    // Called on the accepted connection's own executor with nothing in flight, as moveTo requires;
    // the original is marked closed yet keeps its peer text.
    auto moved = pair.accepted->moveTo(other.executor());
    EXPECT_TRUE(moved);
    EXPECT_TRUE(pair.accepted->closed());
    EXPECT_EQ((*moved)->peer(), pair.accepted->peer());
    // readAll runs on the other pool's thread. The later get() blocks this thread only after the
    // write and close it depends on have completed.
    auto readThere = asio::co_spawn(other.executor(), readAll(*moved), asio::use_future);
    const std::string hello = "hello";
    co_await pair.dialled->writeSome(asBytes(hello));
    pair.dialled->closeNow();
    co_return readThere.get();
  }());
  EXPECT_EQ(got, "hello");
}

TEST(tcpDial, refusedAndUnresolvedAddressesFail) {
  ioPool pool(1);
  auto outcome = pool.run([]() -> asio::awaitable<std::pair<std::string, bool>> {
    auto ex = co_await asio::this_coro::executor;
    std::string port;
    {
      auto l = listener::bind(ex, "127.0.0.1:0");
      port = std::to_string((*l)->port());
    }  // nothing listens there any more
    // A port whose listener is gone gives the system's refusal text; an address without a port
    // fails in splitHostPort before any I/O.
    auto refused = co_await dial(ex, "127.0.0.1:" + port, 2s);
    auto bad = co_await dial(ex, "no-port-here", 2s);
    co_return std::pair{refused ? std::string() : refused.error().text(), !bad};
  }());
  EXPECT_EQ(outcome.first, "Connection refused");
  EXPECT_TRUE(outcome.second);
}

TEST(tcpListener, portInUseGivesTheSystemText) {
  ioPool pool(1);
  auto first = listener::bind(pool.executor(), "127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().text();
  const std::string address = "127.0.0.1:" + std::to_string((*first)->port());
  auto second = listener::bind(pool.executor(), address);
  ASSERT_FALSE(second);
  // The system's text follows the "listen tcp <address>: " prefix.
  EXPECT_EQ(second.error().text(), "listen tcp " + address + ": Address already in use");
  EXPECT_EQ((*first)->address(), address);
}

TEST(tcpListener, emptyHostListensOnIPv4AndIPv6) {
  ioPool pool(1);
  auto l = listener::bind(pool.executor(), ":0");
  ASSERT_TRUE(l) << l.error().text();
  const auto port = std::to_string((*l)->port());
  // An empty host listens on both families, so dials to the IPv4 and IPv6 loopback on one port
  // both succeed.
  for (const char* host : {"127.0.0.1", "[::1]"}) {
    auto err = pool.run([](std::string address) -> asio::awaitable<error> {
      auto d = co_await dial(co_await asio::this_coro::executor, address, 2s);
      co_return d ? error{} : d.error();
    }(std::string(host) + ":" + port));
    EXPECT_FALSE(err) << host << ": " << err.text();
  }
}

TEST(tcpListener, closeEndsAPendingAccept) {
  ioPool pool(1);
  auto l = listener::bind(pool.executor(), "127.0.0.1:0");
  ASSERT_TRUE(l);
  auto f = pool.spawn([](listener* l, asio::any_io_executor ex) -> asio::awaitable<error> {
    auto got = co_await l->accept(ex);
    co_return got ? makeError("accepted") : got.error();
  }(l->get(), pool.executor()));
  // The sleep lets the accept start before close is posted. Either order ends in errClosed,
  // because acceptOnStrand also checks is_open.
  std::this_thread::sleep_for(50ms);
  (*l)->close();
  ASSERT_TRUE(asyncTest::ready(f));
  auto err = f.get();
  EXPECT_TRUE(err.is(errClosed)) << err.text();
}

}  // namespace
}  // namespace platform::tcp
