/*
 * Tests the loopback metrics listener: the bind-address rules case by case, the order of
 * newRelayMetricsServer's checks, the three routes called straight through the handler with a
 * fixed wall clock, and one real TCP round trip to a server built from "LOCALHOST:0".
 */
#include "relay/usage/relay_metrics_http.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <string>
#include <thread>

#include "relay/relayplane/relay_usage.hpp"
#include "relay/service/service_test_support.hpp"
#include "relay/usage/prometheus_test_support.hpp"

namespace usage {
namespace {

namespace http = platform::http;
namespace asio = boost::asio;
using clockPoint = std::chrono::system_clock::time_point;
using std::chrono::milliseconds;
// A fixed wall time for the routes, so no answer depends on the real clock.
const clockPoint now{milliseconds(1709251199999)};  // 2024-02-29T23:59:59.999Z

TEST(RelayMetricsBindAddress, LoopbackOnlyAndNothingResolved) {
  struct testCase {
    const char* address;
    const char* bind;  // empty: refused with `err`
    const char* err;
  };
  const char* loopback = "relay metrics may listen only on loopback";
  const char* invalid = "invalid metrics listen address";
  const testCase cases[] = {
      {"localhost:9100", "127.0.0.1:9100", ""},
      {"LOCALHOST:9100", "127.0.0.1:9100", ""},
      {"LocalHost:0", "127.0.0.1:0", ""},
      {"127.0.0.1:9100", "127.0.0.1:9100", ""},
      {"127.255.0.9:9100", "127.255.0.9:9100", ""},
      {"[::1]:9100", "[::1]:9100", ""},
      {"[::ffff:127.0.0.1]:9100", "[::ffff:127.0.0.1]:9100", ""},
      {"127.0.0.1:notaport", "127.0.0.1:notaport", ""},  // the port is the listener's business
      {"localhost", "", invalid},
      {"127.0.0.1", "", invalid},
      {"::1", "", invalid},
      {"[::1:9100", "", invalid},
      {":9100", "", loopback},
      {"0.0.0.0:9100", "", loopback},
      {"[::]:9100", "", loopback},
      {"10.1.2.3:9100", "", loopback},
      {"192.168.1.1:9100", "", loopback},
      {"example.com:9100", "", loopback},
      {"localhost.:9100", "", loopback},
      {"[fe80::1%lo]:9100", "", loopback},
      {"[::1%lo]:9100", "", loopback},
      {"[::ffff:10.0.0.1]:9100", "", loopback},
      {"127.000.000.001:9100", "", loopback},
  };
  for (const auto& c : cases) {
    auto got = relayMetricsBindAddress(c.address);
    // An empty bind means the case expects a refusal with err.
    if (*c.bind) {
      ASSERT_TRUE(got) << c.address << ": " << got.error().text();
      EXPECT_EQ(*got, c.bind) << c.address;
    } else {
      ASSERT_FALSE(got) << c.address;
      EXPECT_EQ(got.error().text(), c.err) << c.address;
    }
  }
}

TEST(NewRelayMetricsServer, RegistryCheckedFirst) {
  asio::io_context io;
  auto registry = relayplane::newRelayUsageRegistry(nullptr, "", 0, 80);
  struct testCase {
    const relayplane::relayUsageRegistry* usage;
    const char* address;
    const char* err;
  };
  // The first two cases show the registry is checked before the address, even one that cannot be
  // split.
  const testCase cases[] = {
      {nullptr, "example.com:9100", "relay usage registry required"},
      {nullptr, "localhost", "relay usage registry required"},
      {registry.get(), "localhost", "invalid metrics listen address"},
      {registry.get(), "10.1.2.3:9100", "relay metrics may listen only on loopback"},
  };
  for (const auto& c : cases) {
    // A null ledger, default economics inputs and no sources are all accepted here; only the
    // registry and address can fail.
    auto s = newRelayMetricsServer(io.get_executor(), c.address, c.usage, nullptr, {}, std::nullopt);
    ASSERT_FALSE(s) << c.address;
    EXPECT_EQ(s.error().text(), c.err) << c.address;
  }
}

// Expected on every answer, including the router's own 404 and 405.
void expectSecurityHeaders(const http::response& r, const std::string& what) {
  EXPECT_EQ(r.headers.value("Cache-Control"), "no-store") << what;
  EXPECT_EQ(r.headers.value("Content-Security-Policy"), "default-src 'none'; frame-ancestors 'none'") << what;
  EXPECT_EQ(r.headers.value("Referrer-Policy"), "no-referrer") << what;
  EXPECT_EQ(r.headers.value("X-Content-Type-Options"), "nosniff") << what;
}

struct routesFixture {
  asio::io_context io;
  std::shared_ptr<relayplane::relayUsageRegistry> registry;
  std::unique_ptr<relayMetricsServer> server;
  controlHTTPMetrics control;

  // budget 0 means no node forwarding limit. Only the control source is set, the port is 0, the
  // wall clock is fixed and the monotonic clock is left empty, so the steady clock is used.
  explicit routesFixture(std::uint64_t budget = 0) {
    registry = relayplane::newRelayUsageRegistry(nullptr, "eu-west", budget, 80);
    relayOperationalSources sources;
    sources.control = &control;
    auto s = newRelayMetricsServer(io.get_executor(), "127.0.0.1:0", registry.get(), nullptr, {}, sources,
                                   {.wall = [] { return now; }, .monotonic = {}});
    EXPECT_TRUE(s) << s.error().text();
    server = std::move(*s);
  }
  http::response call(const char* method, const char* target) {
    // Calls the handler directly; no socket or listener is involved.
    return service::testing::call(server->handler(), method, target);
  }
};

TEST(RelayMetricsRoutes, SummaryWithAndWithoutBudget) {
  routesFixture none;
  auto w = none.call("GET", "/metrics");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.value("Content-Type"), "application/json");
  // With budget 0, maximumNodeForwardedBytes is left out of the JSON; the budget fixture below
  // shows it appearing.
  EXPECT_EQ(w.body,
            "{\"region\":\"eu-west\",\"activeSessions\":0,\"forwardedBytes\":0,\"droppedBytes\":0,"
            "\"acceptingNewAllocations\":true}\n");
  expectSecurityHeaders(w, "/metrics");
  routesFixture budget(1000000);
  EXPECT_EQ(budget.call("GET", "/metrics").body,
            "{\"region\":\"eu-west\",\"activeSessions\":0,\"forwardedBytes\":0,\"droppedBytes\":0,"
            "\"maximumNodeForwardedBytes\":1000000,\"acceptingNewAllocations\":true}\n");
}

TEST(RelayMetricsRoutes, PrometheusTextWithItsContentType) {
  routesFixture f;
  // One 200 on the health route, so the requests counter shows route health, status class 2xx,
  // value 1.
  f.control.observe("health", 200, milliseconds(3));
  auto w = f.call("GET", "/metrics/prometheus");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  expectSecurityHeaders(w, "/metrics/prometheus");
  // rfind at position 0 checks the text begins with the relay_up header.
  EXPECT_EQ(w.body.rfind("# HELP veltharrow_relay_up ", 0), 0u) << w.body.substr(0, 80);
  EXPECT_NE(w.body.find("veltharrow_control_http_requests_total{route=\"health\",status_class=\"2xx\"} 1\n"),
            std::string::npos);
  // No ledger was given, so the ledger gauge reads 0.
  EXPECT_NE(w.body.find("veltharrow_usage_ledger_enabled 0\n"), std::string::npos);
  // The observation above gives the duration family samples, so promtool must also report the two
  // _sum findings.
  testing::expectPromtoolAccepts(w.body, "listener text");
}

TEST(RelayMetricsRoutes, RouterAnswersCarryTheSecurityHeaders) {
  routesFixture f;
  struct testCase {
    const char* method;
    const char* target;
    int status;
  };
  // HEAD is answered through the GET routes; a trailing slash or the root is 404; a method that is
  // not GET or HEAD on a known path is 405.
  const testCase cases[] = {
      {"HEAD", "/metrics", 200},
      {"HEAD", "/metrics/prometheus", 200},
      {"POST", "/metrics", 405},
      {"DELETE", "/usage/monthly", 405},
      {"GET", "/metrics/", 404},
      {"GET", "/", 404},
      {"GET", "/usage/monthly?month=2024-01", 404},  // no ledger
  };
  for (const auto& c : cases) {
    auto w = f.call(c.method, c.target);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.target;
    expectSecurityHeaders(w, std::string(c.method) + " " + c.target);
  }
  // The 405 answer lists the methods the path accepts.
  EXPECT_EQ(f.call("POST", "/metrics").headers.value("Allow"), "GET, HEAD");
  // Without a ledger the monthly route answers with this body.
  EXPECT_EQ(f.call("GET", "/usage/monthly").body, "{\"message\":\"usage ledger is disabled\",\"ok\":false}\n");
}

// "localhost" is bound as 127.0.0.1 itself: what is bound is what was
// checked, whatever a resolver would make of the name.
TEST(RelayMetricsServer, LocalhostIsBoundAs127001AndAnswersThere) {
  asio::io_context io;
  auto registry = relayplane::newRelayUsageRegistry(nullptr, "eu-west", 0, 80);
  // std::nullopt for sources gives a record with every source absent.
  auto built = newRelayMetricsServer(io.get_executor(), "LOCALHOST:0", registry.get(), nullptr, {}, std::nullopt);
  ASSERT_TRUE(built) << built.error().text();
  relayMetricsServer& s = **built;
  // The stored address is the literal that was checked, not the name given.
  EXPECT_EQ(s.bindAddress(), "127.0.0.1:0");
  // listen returns an error, empty on success; with port 0 a real port is known only after it.
  ASSERT_FALSE(s.listen());
  ASSERT_NE(s.port(), 0);
  // serve runs on io in its own thread while the test acts as the client on a separate io_context.
  asio::co_spawn(io, [&s]() -> asio::awaitable<void> { (void)co_await s.serve(); }, asio::detached);
  std::thread runner([&io] { io.run(); });

  asio::io_context client;
  asio::ip::tcp::socket socket(client);
  socket.connect({asio::ip::make_address("127.0.0.1"), s.port()});
  EXPECT_EQ(socket.local_endpoint().address().to_string(), "127.0.0.1");
  EXPECT_EQ(socket.remote_endpoint().address().to_string(), "127.0.0.1");
  // Connection: close makes the server end the connection after one answer, so the read below runs
  // until the stream ends.
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  // ec absorbs the end-of-stream error that ends the read.
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("\"region\":\"eu-west\""), std::string::npos) << answer;

  // The runner thread only ends once io.run has no work left, so shutdown must come before the
  // join.
  s.shutdownBlocking(std::chrono::seconds(1));
  runner.join();
}

}  // namespace
}  // namespace usage
