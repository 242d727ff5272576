/*
 * Tests the trusted-proxy front in two ways: whether a comma-separated list of CIDR prefixes is
 * accepted as configuration, and what the built front does with requests that carry the client-IP
 * header. `recorder` builds an inner handler that writes into a `seen` whatever reached it. `run`
 * pushes one request through a handler on a private io_context and waits for the response. Passing
 * cases check the rewritten remote address and that the header no longer reaches the inner
 * handler. Refusing cases check the exact 400 reply and that the inner handler never ran.
 */
#include "relay/control/control_trusted_proxy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace control {
namespace {

namespace http = platform::http;

// What the inner handler observed; `called` stays false when the front answered the request
// itself.
struct seen {
  bool called = false;
  std::string remote;
  bool headerVisible = false;
};

// The lambda holds `s` by reference, so each `seen` must outlive every request sent through the
// handler; the reply is always 200 "ok".
http::handler recorder(seen& s) {
  return [&s](http::request& req) -> boost::asio::awaitable<http::response> {
    s.called = true;
    s.remote = req.remote().text();
    s.headerVisible = req.headers().contains(controlClientIPHeader);
    co_return http::response::text(200, "ok");
  };
}

struct call {
  std::string peer = "10.0.0.9";
  http::tlsVersion tls = http::tlsVersion::tls13;
  std::vector<std::string> header;  // values of X-VeltHarrow-Client-IP
};

// Each entry of `c.header` is added as its own header line, so two entries send the header twice.
// `io.run()` returns once the coroutine finishes, and `fut.get()` yields the response or rethrows
// what it threw. The peer port is fixed at 4433, which is why an untouched remote reads
// "...:4433".
http::response run(const http::handler& h, const call& c) {
  boost::asio::io_context io;
  http::request req("POST", "/v2/control");
  req.setRemote({c.peer, 4433});
  req.setTls(c.tls);
  for (const auto& v : c.header) req.headers().add("x-veltharrow-client-ip", v);
  auto fut = boost::asio::co_spawn(io, h(req), boost::asio::use_future);
  io.run();
  return fut.get();
}

TEST(TrustedProxyConfig, AcceptsAndRefusesPrefixes) {
  struct row {
    std::string config;
    const char* error;  // nullptr: accepted
  };
  const char* broad = "control proxy prefix is too broad";
  const char* invalid = "control trusted proxies require at most eight private or loopback CIDRs";
  const row rows[] = {
      {"", nullptr},
      {"10.0.0.0/16", nullptr},
      {"fd00::/64,::1/128,127.0.0.1/32", nullptr},
      {"10.0.0.0/8", broad},
      {"fd00::/48", broad},
      {"::1/127", broad},
      {"203.0.113.0/24", invalid},
      {"10.0.0.0/16, 10.1.0.0/16", invalid},  // no white space is removed
      {"10.0.0.0/16,", invalid},
      {"10.0.0.0/0", invalid},
      {"10.0.0.1", invalid},
      {"10.0.0.0/16,10.1.0.0/16,10.2.0.0/16,10.3.0.0/16,10.4.0.0/16,10.5.0.0/16,10.6.0.0/16,10.7.0.0/16",
       nullptr},
      {"10.0.0.0/16,10.1.0.0/16,10.2.0.0/16,10.3.0.0/16,10.4.0.0/16,10.5.0.0/16,10.6.0.0/16,10.7.0.0/16,"
       "10.8.0.0/16",
       invalid},
  };
  // One `seen` serves every row because these handlers are built but never called.
  seen s;
  for (const auto& r : rows) {
    auto h = controlTrustedProxyHandler(recorder(s), r.config);
    if (!r.error) {
      EXPECT_TRUE(h) << r.config << ": " << h.error().text();
    } else {
      // ASSERT ends the test here, so `h.error()` is read only on a refused configuration.
      ASSERT_FALSE(h) << r.config;
      EXPECT_EQ(h.error().text(), r.error) << r.config;
    }
  }
}

// An empty list still builds a front; a request without the header reaches the inner handler with
// its real peer and port, even from a public address.
TEST(TrustedProxy, RequestsWithoutTheHeaderPassUntouched) {
  seen s;
  auto h = controlTrustedProxyHandler(recorder(s), "");
  ASSERT_TRUE(h);
  auto r = run(*h, {.peer = "198.51.100.1"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(s.remote, "198.51.100.1:4433");
}

TEST(TrustedProxy, RewritesThePeerForATrustedProxy) {
  struct row {
    std::string peer;
    std::string client;
    std::string want;
  };
  const row rows[] = {
      {"10.0.7.7", "::ffff:192.0.2.10", "192.0.2.10:0"},
      {"10.0.7.7", "2001:db8::5", "[2001:db8::5]:0"},
      {"::ffff:10.0.7.7", "192.0.2.1", "192.0.2.1:0"},  // mapped peer matches IPv4 prefixes
  };
  for (const auto& r : rows) {
    seen s;
    auto h = controlTrustedProxyHandler(recorder(s), "10.0.0.0/16");
    ASSERT_TRUE(h);
    auto resp = run(*h, {.peer = r.peer, .header = {r.client}});
    EXPECT_EQ(resp.status, 200) << r.client;
    EXPECT_EQ(s.remote, r.want);
    // The header is removed before the inner handler runs.
    EXPECT_FALSE(s.headerVisible);
  }
}

// Each call breaks one rule on its own: a peer outside the list, TLS below 1.3 or none, the header
// twice, and header values that are empty, unspecified, multicast, link-local with a zone, or a
// host name.
TEST(TrustedProxy, RefusesEveryUntrustedUse) {
  const call calls[] = {
      {.peer = "10.9.0.1", .header = {"192.0.2.1"}},                                 // not listed
      {.tls = http::tlsVersion::tls12, .header = {"192.0.2.1"}},                     // TLS 1.2
      {.tls = http::tlsVersion::none, .header = {"192.0.2.1"}},                      // plaintext
      {.header = {"192.0.2.1", "192.0.2.2"}},                                        // twice
      {.header = {""}}, {.header = {"0.0.0.0"}}, {.header = {"::"}},
      {.header = {"224.0.0.1"}}, {.header = {"fe80::1%eth0"}}, {.header = {"host.example"}},
  };
  for (const auto& c : calls) {
    seen s;
    auto h = controlTrustedProxyHandler(recorder(s), "10.0.0.0/16");
    ASSERT_TRUE(h);
    auto resp = run(*h, c);
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.body, "invalid proxy source\n");
    EXPECT_EQ(resp.headers.value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(resp.headers.value("X-Content-Type-Options"), "nosniff");
    // The 400 comes from the front itself; the inner handler never sees these requests.
    EXPECT_FALSE(s.called);
  }
  seen s;
  // With an empty list no peer is trusted, so any use of the header is refused.
  auto empty = controlTrustedProxyHandler(recorder(s), "");
  EXPECT_EQ(run(*empty, {.header = {"192.0.2.1"}}).status, 400);
}

}  // namespace
}  // namespace control
