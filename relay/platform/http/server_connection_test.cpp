// A connection's life under clients that do not play along: the first head's
// one deadline, the end of a request seen after pipelined bytes, the bound on
// what is read ahead, and the listener's caps on connections and handshakes.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <linux/sockios.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "relay/platform/http/request_framing.hpp"
#include "relay/platform/http/server.hpp"
#include "relay/platform/http/server_test_support.hpp"

namespace platform::http {
namespace {

using namespace testing;

class ServerConnection : public ::testing::TestWithParam<bool> {
 protected:
  testCertificate cert;
  serverOptions options() {
    serverOptions o = quickOptions();
    if (GetParam()) o.tls = tlsServerOptions{cert.cert, cert.key, tlsVersion::tls13};
    return o;
  }
};

TEST_P(ServerConnection, FirstHeadTimeRunsFromTheAccept) {
  ASSERT_TRUE(cert.ok);
  ioPool pool;
  serverOptions o = options();
  o.readHeaderTimeout = 600ms;
  runningServer srv(pool, o, [](request&) -> asio::awaitable<response> { co_return response::text(200, "ok"); });
  // Connected (and handshaken) at once, the first byte late but within the
  // head's time, the rest after it: the head's time has passed by then, though
  // less than that time has gone by since the first byte.
  rawClient c(srv.port(), GetParam(), 3s);
  std::this_thread::sleep_for(350ms);
  c.send("GET / HTTP/1.1\r\n");
  std::this_thread::sleep_for(450ms);
  c.send("Host: t\r\n\r\n");
  EXPECT_TRUE(c.readToClose());
  EXPECT_EQ(c.received(), "");

  // A head that comes in time is served.
  rawClient prompt(srv.port(), GetParam());
  ASSERT_TRUE(prompt.send(get("/")));
  EXPECT_EQ(prompt.readUntil("ok").substr(0, 12), "HTTP/1.1 200");
}

TEST(ServerFirstHead, SlowHandshakeComesOutOfTheHeadTime) {
  testCertificate cert;
  ASSERT_TRUE(cert.ok);
  ioPool pool;
  serverOptions o = quickOptions();
  o.tls = tlsServerOptions{cert.cert, cert.key, tlsVersion::tls13};
  o.readHeaderTimeout = 600ms;
  runningServer srv(pool, o, [](request&) -> asio::awaitable<response> { co_return response::text(200, "ok"); });
  // The handshake late but within the head's time, then a whole head after
  // that time, though within it counted from the handshake's end.
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  asio::ssl::stream<asio::ip::tcp::socket> tls(io, ctx);
  tls.set_verify_mode(asio::ssl::verify_none);
  tls.next_layer().connect({asio::ip::make_address("127.0.0.1"), srv.port()});
  std::this_thread::sleep_for(350ms);
  boost::system::error_code ec;
  tls.handshake(asio::ssl::stream_base::client, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::this_thread::sleep_for(450ms);
  const std::string head = get("/");
  asio::write(tls, asio::buffer(head), ec);
  std::array<char, 256> answer{};
  std::size_t n = tls.read_some(asio::buffer(answer), ec);  // the server's close ends it
  EXPECT_TRUE(ec) << "answered: " << std::string(answer.data(), n);
}

TEST_P(ServerConnection, ClientThatClosesAfterPipelinedBytesEndsTheWait) {
  ASSERT_TRUE(cert.ok);
  struct row {
    const char* name;
    const char* withRequest;  // sent together with the waiting request
    const char* duringWait;   // sent once the handler waits
  };
  for (const row& r : {row{"byte during the wait", "", "G"}, row{"byte with the request", "G", ""},
                       row{"a whole request during the wait", "", "GET /next HTTP/1.1\r\nHost: t\r\n\r\n"}}) {
    ioPool pool;
    std::promise<void> entered;
    std::promise<bool> sawEnd;
    serverOptions o = options();
    o.writeTimeout = 30s;  // only the client's end may end the wait soon
    runningServer srv(pool, o, [&](request& req) -> asio::awaitable<response> {
      if (req.path() != "/wait") co_return response::text(200, "other");
      entered.set_value();
      sawEnd.set_value(co_await waitDone(req, 10s));
      co_return response(200);
    });
    rawClient c(srv.port(), GetParam());
    ASSERT_TRUE(c.send(get("/wait") + r.withRequest)) << r.name;
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready) << r.name;
    if (*r.duringWait) {
      ASSERT_TRUE(c.send(r.duringWait)) << r.name;
    }
    std::this_thread::sleep_for(50ms);  // the server has the bytes before the end
    c.close();
    auto end = sawEnd.get_future();
    if (end.wait_for(3s) != std::future_status::ready) {
      ADD_FAILURE() << r.name << ": the wait ran on";
      continue;  // shutdown ends it
    }
    EXPECT_TRUE(end.get()) << r.name;
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ServerConnection, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "plain"; });

// This process's end of the connection whose other end is `c`, found among
// its descriptors: the server's side of a loopback connection.
std::optional<int> serverSideOf(std::uint16_t serverPort, rawClient& c) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (ntohs(local.sin_port) == serverPort && ntohs(peer.sin_port) == c.localPort()) return fd;
  }
  return std::nullopt;
}

// Bytes the server has taken from the connection, at most: what the client
// sent, less what it has not sent yet and what waits in the server's receive
// queue. Bytes on their way between the two count as taken, so a look while
// they move may see more than was taken, never less.
std::optional<std::int64_t> consumedByServer(int serverFd, rawClient& c, std::size_t sent) {
  int clientUnsent = 0, serverQueued = 0;
  if (::ioctl(c.nativeHandle(), SIOCOUTQNSD, &clientUnsent) != 0) return std::nullopt;
  if (::ioctl(serverFd, SIOCINQ, &serverQueued) != 0) return std::nullopt;
  return static_cast<std::int64_t>(sent) - clientUnsent - serverQueued;
}

TEST(ServerConnectionBound, PipelinedBytesAreReadOnlyUpToTheBufferBound) {
  ioPool pool;
  std::atomic<bool> release{false};
  std::promise<void> entered;
  serverOptions o = quickOptions();
  o.maxHeaderBytes = 16384;
  o.writeTimeout = 20s;
  runningServer srv(pool, o, [&](request& req) -> asio::awaitable<response> {
    if (req.path() != "/hold") co_return response::text(200, "other");
    req.done();  // watch for the end, as a long poll does
    entered.set_value();
    for (int i = 0; i < 1000 && !release && !req.ended(); ++i) co_await sleepFor(10ms);
    co_return response::text(200, "held;");
  });
  rawClient c(srv.port(), false);
  ASSERT_TRUE(c.send(get("/hold")));
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);

  // A pipelined head far larger than the bound, sent without waiting for the
  // server to read it.
  const std::string big = "GET /big HTTP/1.1\r\nHost: t\r\nX-Filler: " + std::string(4 << 20, 'f');
  std::size_t sent = 0;
  while (sent < big.size()) {
    ssize_t n = ::send(c.nativeHandle(), big.data() + sent, big.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  const std::size_t bound = detail::readBufferLimit(o.maxHeaderBytes);
  ASSERT_GT(sent, 4 * bound) << "the socket buffers took too little for the check to mean anything";
  const std::optional<int> serverFd = serverSideOf(srv.port(), c);
  ASSERT_TRUE(serverFd.has_value()) << "the server's side of the connection was not found";
  // The server reads what it will, then the bytes stop moving; the fewest
  // seen is the closest look.
  std::int64_t fewest = std::numeric_limits<std::int64_t>::max();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(20ms);
    const auto consumed = consumedByServer(*serverFd, c, sent);
    ASSERT_TRUE(consumed.has_value());
    if (i >= 5) fewest = std::min(fewest, *consumed);
  }
  EXPECT_LE(fewest, static_cast<std::int64_t>(bound));
  EXPECT_GT(fewest, 4096) << "the watch went on reading after the first bytes";

  // Once the answer is out the pipelined head is read on, and refused for its size.
  release = true;
  EXPECT_NE(c.readUntil("held;").find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(c.readUntil("HTTP/1.1 431").find("HTTP/1.1 431"), std::string::npos);
}

std::size_t refusalLines(const capturedLog& log, std::string_view detail) {
  std::size_t n = 0;
  for (const auto& line : log.lines())
    if (line.find("http connections refused address=127.0.0.1:0 refused=") != std::string::npos &&
        line.find(detail) != std::string::npos)
      ++n;
  return n;
}

TEST(ServerListenerCaps, ConnectionsBeyondTheCapAreClosedAtOnce) {
  capturedLog log;
  ioPool pool;
  serverOptions o = quickOptions();
  o.readHeaderTimeout = 10s;  // only a refusal ends a silent connection soon
  o.idleTimeout = 10s;
  o.maxConnections = 2;
  runningServer srv(pool, o, [](request&) -> asio::awaitable<response> { co_return response::text(200, "ok;"); });
  auto a = std::make_unique<rawClient>(srv.port(), false);
  rawClient b(srv.port(), false);
  for (rawClient* c : {a.get(), &b}) {
    ASSERT_TRUE(c->send(get("/")));
    ASSERT_NE(c->readUntil("ok;").find("HTTP/1.1 200"), std::string::npos);
  }
  for (int i = 0; i < 3; ++i) {
    rawClient refused(srv.port(), false, 3s, "127.0.0.1", true);
    refused.send(get("/"));
    EXPECT_TRUE(refused.readToClose()) << "connection " << i << " beyond the cap was kept";
    EXPECT_EQ(refused.received(), "");
  }
  EXPECT_GE(refusalLines(log, " open=2 max_open=2 pending_handshakes=0 max_pending_handshakes=1024"), 1u);
  EXPECT_LE(refusalLines(log, ""), 2u) << "more than one line a second";

  // A connection that ends frees its place.
  a.reset();
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    rawClient c(srv.port(), false, 3s, "127.0.0.1", true);
    served = c.send(get("/")) && c.readUntil("ok;").find("HTTP/1.1 200") != std::string::npos;
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
}

TEST(ServerListenerCaps, HandshakesBeyondTheCapAreClosedAtOnce) {
  testCertificate cert;
  ASSERT_TRUE(cert.ok);
  capturedLog log;
  ioPool pool;
  serverOptions o = quickOptions();
  o.tls = tlsServerOptions{cert.cert, cert.key, tlsVersion::tls13};
  o.readHeaderTimeout = 10s;
  o.maxPendingHandshakes = 1;
  runningServer srv(pool, o, [](request&) -> asio::awaitable<response> { co_return response::text(200, "ok;"); });
  // A client that connects and never starts its handshake holds the one place.
  auto silent = std::make_unique<rawClient>(srv.port(), false);
  rawClient refused(srv.port(), false, 3s);
  EXPECT_TRUE(refused.readToClose()) << "a second pending handshake was kept";
  EXPECT_GE(refusalLines(log, " pending_handshakes=1 max_pending_handshakes=1"), 1u);

  // Handshakes that have ended do not count: once the silent one is gone a
  // client gets its handshake and an answer, and another after it too.
  silent.reset();
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    rawClient c(srv.port(), true, 3s, "127.0.0.1", true);
    served = c.connected() && c.send(get("/")) && c.readUntil("ok;").find("HTTP/1.1 200") != std::string::npos;
    if (!served) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(served);
  rawClient next(srv.port(), true);
  ASSERT_TRUE(next.send(get("/")));
  EXPECT_NE(next.readUntil("ok;").find("HTTP/1.1 200"), std::string::npos);
}

}  // namespace
}  // namespace platform::http
