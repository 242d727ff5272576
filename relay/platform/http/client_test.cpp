/*
 * Tests the HTTP client against two loopback servers that share one router: one speaks TLS 1.3
 * with a throw-away self-signed certificate, the other is plain. Each test builds a new client
 * through `fetch`, which creates it on the pool and blocks until `send` finishes. The cases cover
 * custom trust roots and host-name checks, redirects returned as answers, the overall time-out,
 * the body bound and body prefix, connect failures, and refused URLs or CA files.
 */
#include "relay/platform/http/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay/platform/http/http_test_support.hpp"
#include "relay/platform/http/router.hpp"

namespace platform::http {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;

class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cert.ok);
    router r;
    // The body echoes the Host header, so tests can see which name and port the client sent. The
    // two `X-Multi` values check that repeated headers come back in order.
    r.handle("GET", "/hello", [](request& req) -> asio::awaitable<response> {
      response res = response::text(200, "hello " + std::string(req.headers().value("Host")));
      res.headers.add("X-Multi", "a");
      res.headers.add("X-Multi", "b");
      co_return res;
    });
    r.handle("POST", "/echo", [](request& req) -> asio::awaitable<response> {
      auto body = co_await req.readBody(1024);
      co_return response::text(200, body ? *body : "?");
    });
    r.handle("GET", "/redirect", [](request&) -> asio::awaitable<response> {
      response res = response::text(302, "moved");
      res.headers.set("Location", "/hello");
      co_return res;
    });
    r.handle("GET", "/big", [](request&) -> asio::awaitable<response> {
      co_return response::text(200, std::string(5000, 'b'));
    });
    // The handler waits five seconds, well past the 300 ms client time-out in OverallTimeOut. `||`
    // ends the wait earlier if `req.done()` completes first.
    r.handle("GET", "/slow", [](request& req) -> asio::awaitable<response> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(5s);
      boost::system::error_code ec;
      co_await (t.async_wait(asio::redirect_error(asio::use_awaitable, ec)) || req.done().wait());
      co_return response::text(200, "slow");
    });
    serverOptions o;
    o.listenAddress = "127.0.0.1:0";
    // The server accepts only TLS 1.3; the client's default minimum of TLS 1.2 still allows that.
    o.tls = tlsServerOptions{cert.cert, cert.key, tlsVersion::tls13};
    tlsServer.emplace(pool, o, r.asHandler());
    // Clearing `tls` reuses the same options and router for the plain server, which gets its own
    // ephemeral port.
    o.tls.reset();
    plainServer.emplace(pool, o, r.asHandler());
  }
  void TearDown() override {
    // The six-second grace is longer than the five-second wait in `/slow`.
    if (tlsServer) tlsServer->stop(6s);
    if (plainServer) plainServer->stop(6s);
  }

  // `pool.run` gives nullopt only when the client has not answered within its 20 s limit; every
  // client error is passed through unchanged.
  result<clientResponse> fetch(clientOptions o, clientRequest req) {
    auto c = client::create(pool.executor(), std::move(o));
    if (!c) return c.error();
    auto got = pool.run(c->send(std::move(req)));
    if (!got) return makeError("test: client never returned");
    return std::move(*got);
  }
  // The self-signed certificate is the only trust root. A 5 s time-out makes a stuck request fail
  // well before `pool.run` gives up.
  clientOptions trusting() {
    clientOptions o;
    o.caFile = cert.cert;
    o.timeout = 5s;
    return o;
  }
  std::string tlsPort() const { return std::to_string(tlsServer->port()); }

  testCertificate cert;
  ioPool pool;
  std::optional<runningServer> tlsServer;
  std::optional<runningServer> plainServer;
};

TEST_F(Client, HttpsWithCustomRoots) {
  // The Host header carries the port, so the expected body is "hello localhost:<port>".
  auto res = fetch(trusting(), {"GET", "https://localhost:" + tlsPort() + "/hello"});
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello localhost:" + tlsPort());
  EXPECT_EQ(res->headers.values("x-multi"), (std::vector<std::string_view>{"a", "b"}));
}

TEST_F(Client, PlainPostCarriesTheBody) {
  clientRequest req{"POST", plainServer->url(false, "/echo")};
  req.body = "{\"k\":1}";
  req.headers.set("Content-Type", "application/json");
  auto res = fetch(trusting(), req);
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_EQ(res->body, "{\"k\":1}");
}

TEST_F(Client, RedirectIsReturnedAsIs) {
  auto res = fetch(trusting(), {"GET", "https://localhost:" + tlsPort() + "/redirect"});
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->headers.value("Location"), "/hello");
  EXPECT_EQ(res->body, "moved");
}

TEST_F(Client, OverallTimeOut) {
  clientOptions o = trusting();
  o.timeout = 300ms;
  auto res = fetch(o, {"GET", "https://localhost:" + tlsPort() + "/slow"});
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().is(errClientTimeout)) << res.error().text();
}

TEST_F(Client, BodyBound) {
  clientOptions o = trusting();
  // `/big` sends exactly 5000 bytes, so 4999 fails and 5000 fits: a body equal to the bound is
  // accepted.
  o.maxBodyBytes = 4999;
  auto over = fetch(o, {"GET", plainServer->url(false, "/big")});
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().is(errResponseTooLarge)) << over.error().text();
  o.maxBodyBytes = 5000;
  auto fits = fetch(o, {"GET", plainServer->url(false, "/big")});
  ASSERT_TRUE(fits.has_value()) << fits.error().text();
  EXPECT_EQ(fits->body.size(), 5000u);
}

TEST_F(Client, KeepsOnlyABodyPrefix) {
  struct row {
    const char* name;
    std::size_t keep;
    std::size_t maxBody;
    std::size_t expected;
  };
  // In row two, `keep` 100 with `maxBody` 10 still returns 100 bytes, because the bound is ignored
  // when a prefix is kept. In row four, `keep` 6000 returns all 5000 bytes.
  for (const row& r : {
           row{"prefix of a longer body", 4096, 1 << 20, 4096},
           row{"longer than the body bound", 100, 10, 100},
           row{"one byte", 1, 1 << 20, 1},
           row{"whole body when it is shorter", 6000, 1 << 20, 5000},
           row{"exactly the body", 5000, 1 << 20, 5000},
       }) {
    for (bool tls : {false, true}) {
      clientOptions o = trusting();
      o.keepBodyBytes = r.keep;
      o.maxBodyBytes = r.maxBody;
      const std::string url = tls ? "https://localhost:" + tlsPort() + "/big" : plainServer->url(false, "/big");
      auto res = fetch(o, {"GET", url});
      ASSERT_TRUE(res.has_value()) << r.name << ": " << res.error().text();
      EXPECT_EQ(res->status, 200) << r.name;
      EXPECT_EQ(res->body, std::string(r.expected, 'b')) << r.name << (tls ? " (tls)" : "");
      // Content-Length still reports the full 5000 even when only a prefix was read.
      EXPECT_EQ(res->headers.value("Content-Length"), "5000") << r.name;
    }
  }
  // A redirect's own small body comes back whole, headers included.
  clientOptions o = trusting();
  o.keepBodyBytes = 4096;
  auto res = fetch(o, {"GET", "https://localhost:" + tlsPort() + "/redirect"});
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->body, "moved");
  EXPECT_EQ(res->headers.value("Location"), "/hello");
}

TEST_F(Client, VerifiesTheHostName) {
  struct row {
    const char* name;
    std::string url;
    std::string dial;  // "" dials what the URL names
    bool customRoots;
    bool ok;
  };
  // The certificate names DNS:localhost and IP:127.0.0.1. Each fixed-address row dials the TLS
  // server directly and only the URL's name changes.
  const std::string dialLoopback = "127.0.0.1:" + tlsPort();
  for (const row& r : {
           row{"name in certificate", "https://localhost:" + tlsPort() + "/hello", "", true, true},
           row{"ip in certificate", "https://127.0.0.1:" + tlsPort() + "/hello", "", true, true},
           row{"fixed address for the name", "https://localhost/hello", dialLoopback, true, true},
           row{"name not in certificate", "https://edge.invalid/hello", dialLoopback, true, false},
           row{"ip not in certificate", "https://127.0.0.2/hello", dialLoopback, true, false},
           row{"untrusted issuer", "https://localhost:" + tlsPort() + "/hello", "", false, false},
       }) {
    clientOptions o = trusting();
    if (!r.customRoots) o.caFile.clear();
    o.dialAddress = r.dial;
    auto res = fetch(o, {"GET", r.url});
    if (r.ok) {
      ASSERT_TRUE(res.has_value()) << r.name << ": " << res.error().text();
      EXPECT_EQ(res->status, 200) << r.name;
    } else {
      ASSERT_FALSE(res.has_value()) << r.name;
      EXPECT_TRUE(res.error().is(errClientTls)) << r.name << ": " << res.error().text();
    }
  }
  // The fixed address keeps the URL's name in the Host header.
  clientOptions o = trusting();
  o.dialAddress = dialLoopback;
  // The URL has no port, so the Host header is just "localhost" even though the connection goes to
  // the dialled port.
  auto res = fetch(o, {"GET", "https://localhost/hello"});
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_EQ(res->body, "hello localhost");
}

TEST_F(Client, ConnectFailure) {
  // A port that was just free: bind, note it, close.
  std::uint16_t port;
  {
    // The acceptor is closed when this scope ends, so a connect to that port is normally refused.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  auto res = fetch(trusting(), {"GET", "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().is(errClientConnect)) << res.error().text();
}

TEST_F(Client, RefusesBadUrlsAndRoots) {
  // Only http and https URLs are accepted.
  EXPECT_FALSE(fetch(trusting(), {"GET", "ftp://localhost/"}).has_value());
  clientOptions o;
  o.caFile = "/nonexistent/ca.pem";
  EXPECT_FALSE(client::create(pool.executor(), o).has_value());
}

}  // namespace
}  // namespace platform::http
