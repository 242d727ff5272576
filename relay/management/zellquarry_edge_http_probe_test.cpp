// The HTTP probe against a local HTTPS server whose certificate the test
// trusts: one case per failure class, and a success.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "relay/management/zellquarry_edge_probes.hpp"
#include "relay/platform/http/client.hpp"
#include "relay/platform/http/http_test_support.hpp"

namespace management {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;
namespace asio = boost::asio;

// The server's possible answers; a test stores one in `mode` and the handler reads it on each
// request.
enum class answer { registration, relay, redirect, unavailable, longBody, html };

// Runs an HTTPS server on a kernel-chosen loopback port, notes each request's Host header and
// path, and answers as `mode` says.
class EdgeHTTPProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cert.ok);
    ASSERT_TRUE(otherCert.ok);
    http::serverOptions o;
    o.listenAddress = "127.0.0.1:0";
    o.tls = http::tlsServerOptions{cert.cert, cert.key, http::tlsVersion::tls12};
    server.emplace(pool, o, [this](http::request& req) -> asio::awaitable<http::response> {
      {
        // The handler runs on the pool while the test body reads these vectors, so both change
        // only under mu.
        std::lock_guard lock(mu);
        hosts.push_back(std::string(req.headers().value("Host")));
        paths.push_back(req.path());
      }
      switch (mode.load()) {
        case answer::registration:
          co_return json(R"({"ok":true,"role":"registration","revision":"x"})");
        case answer::relay:
          co_return json(R"({"ok":true,"role":"relay"})");
        // The body alone would pass the answer check, so only the 301 status can make this case
        // fail as "http".
        case answer::redirect: {
          http::response r = json(R"({"ok":true,"role":"registration"})");
          r.status = 301;
          r.headers.set("Location", "https://elsewhere.example/healthz");
          co_return r;
        }
        case answer::unavailable: {
          http::response r = json(R"({"ok":false,"role":"registration"})");
          r.status = 503;
          co_return r;
        }
        case answer::longBody:  // beyond the client's default body bound, too
          // A complete object comes first, then 2 << 20 spaces and a "]]]" that is not JSON; only
          // the first value of the kept prefix is decoded, so this row passes.
          co_return json(R"({"ok":true,"role":"registration"})" + std::string(2 << 20, ' ') + "]]]");
        case answer::html:
          co_return http::response::text(200, "<html></html>");
      }
      co_return json("{}");
    });
  }
  // Leaves the status at the response's default, which the passing rows need to be 200, since the
  // probe refuses any other status.
  static http::response json(std::string body) {
    http::response r;
    r.headers.set("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
  }
  // Builds a fresh probe for each call and runs it against a target named "hk" at `address`,
  // waiting for its outcome.
  edgeProbeOutcome probe(const std::string& serverName, const std::string& roots, const std::string& address,
                         std::chrono::milliseconds timeout = 5s) {
    auto fn = newEdgeHTTPProbe(pool.executor(), serverName, roots, timeout);
    auto got = pool.run(fn(edgeProbeTarget{"hk", address}));
    // A missing result fails the test but still returns a default outcome, so the remaining
    // expectations run and report.
    if (!got) {
      ADD_FAILURE() << "probe never returned";
      return {};
    }
    return *got;
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(server->port()); }

  http::testing::testCertificate cert, otherCert;
  http::testing::ioPool pool;
  std::optional<http::testing::runningServer> server;
  std::atomic<answer> mode{answer::registration};
  std::mutex mu;
  std::vector<std::string> hosts, paths;  // guarded by mu
};

// Runs every mode in turn against one server, then checks that each request went to /healthz with
// Host "localhost".
TEST_F(EdgeHTTPProbe, EachAnswerHasItsClass) {
  struct row {
    const char* name;
    answer mode;
    std::string failure;
  };
  for (const row& r : {
           row{"the registration service", answer::registration, ""},
           row{"a longer body whose object ends early", answer::longBody, ""},
           row{"a redirect", answer::redirect, "http"},
           row{"another status", answer::unavailable, "http"},
           row{"a relay's health answer", answer::relay, "response"},
           row{"not JSON", answer::html, "response"},
       }) {
    mode = r.mode;
    const edgeProbeOutcome got = probe("localhost", cert.cert, address());
    EXPECT_EQ(got.failure, r.failure) << r.name;
    if (r.failure.empty()) EXPECT_GT(got.elapsed.count(), 0) << r.name;
  }
  std::lock_guard lock(mu);
  // Six requests for six rows means no probe sent a second request to this server.
  ASSERT_EQ(hosts.size(), 6u);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    EXPECT_EQ(hosts[i], "localhost");  // the control host, not the dialled address
    EXPECT_EQ(paths[i], "/healthz");
  }
}

// The third call shows the certificate passes for "localhost" with its own roots, so a different
// name or a different set of roots must fail in the handshake.
TEST_F(EdgeHTTPProbe, ACertificateForAnotherNameOrUntrustedRootsIsTLS) {
  EXPECT_EQ(probe("control.example.com", cert.cert, address()).failure, "tls");
  EXPECT_EQ(probe("localhost", otherCert.cert, address()).failure, "tls");
  EXPECT_EQ(probe("localhost", cert.cert, address()).failure, "");
}

TEST_F(EdgeHTTPProbe, ASilentServerIsATimeoutAndAClosedPortAConnectFailure) {
  // A listening socket that never accepts: the kernel completes the TCP
  // handshake and nothing more ever comes.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  // With sa zeroed the port is 0, so the kernel picks one and getsockname reads it back.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  socklen_t len = sizeof sa;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string silentAddress = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  const auto before = std::chrono::steady_clock::now();
  // The timeout has to fire after the TCP handshake when nothing more arrives; the 5 s bound shows
  // this 300 ms timeout ended the probe.
  EXPECT_EQ(probe("localhost", cert.cert, silentAddress, 300ms).failure, "timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  ::close(silent);

  // A port that was just free.
  const int gone = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in ga{};
  ga.sin_family = AF_INET;
  ga.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is bound but never listens and is then closed, so nothing accepts on that port and
  // the refused connect is classed "connect".
  ASSERT_EQ(::bind(gone, reinterpret_cast<sockaddr*>(&ga), sizeof ga), 0);
  len = sizeof ga;
  ::getsockname(gone, reinterpret_cast<sockaddr*>(&ga), &len);
  ::close(gone);
  EXPECT_EQ(probe("localhost", cert.cert, "127.0.0.1:" + std::to_string(ntohs(ga.sin_port))).failure, "connect");
}

// Only the timeout and TLS errors have their own class; every other error, even a plain one
// wrapping no client error, is "connect".
TEST(EdgeProbeFailure, ClassesOfClientErrors) {
  EXPECT_EQ(edgeProbeFailure(platform::wrap(http::errClientTimeout, "GET https://x/healthz")), "timeout");
  EXPECT_EQ(edgeProbeFailure(platform::wrap(http::errClientTls, "GET https://x/healthz")), "tls");
  EXPECT_EQ(edgeProbeFailure(platform::wrap(http::errClientConnect, "GET https://x/healthz")), "connect");
  EXPECT_EQ(edgeProbeFailure(platform::makeError("read response: connection reset")), "connect");
}

}  // namespace
}  // namespace management
