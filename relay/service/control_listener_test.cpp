#include "relay/service/control_listener.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "relay/platform/async/async_test_support.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/service/control_http.hpp"
#include "relay/service/service_info.hpp"
#include "relay/service/service_test_support.hpp"

namespace service {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;
using testing::runCommand;

TEST(ValidateControlListenerSecurity, Rules) {
  struct testCase {
    std::string listen, certificate, key;
    std::string want;  // empty: accepted
  };
  const std::string loopbackOnly = "plaintext control API may listen only on loopback behind a TLS reverse proxy";
  const testCase cases[] = {
      {"localhost:8080", "", "", ""},
      {"127.0.0.2:8080", "", "", ""},
      {"127.255.255.254:1", "", "", ""},
      {"[::1]:8080", "", "", ""},
      {"[::ffff:127.0.0.1]:8080", "", "", ""},
      {"LOCALHOST:8080", "", "", loopbackOnly},
      {":8080", "", "", loopbackOnly},
      {"0.0.0.0:8080", "", "", loopbackOnly},
      {"10.0.0.5:8080", "", "", loopbackOnly},
      {"[::]:8080", "", "", loopbackOnly},
      {"[::ffff:10.0.0.1]:8080", "", "", loopbackOnly},
      {"128.0.0.1:8080", "", "", loopbackOnly},
      {"localhost.:8080", "", "", loopbackOnly},
      {"localhost", "", "", "invalid control listen address: missing port in address"},
      {"::1", "", "", "invalid control listen address: too many colons in address"},
      {"0.0.0.0:443", "cert.pem", "key.pem", ""},
      {":443", "cert.pem", "", "both control TLS certificate and key are required"},
      {"localhost:443", "", "key.pem", "both control TLS certificate and key are required"},
      {"localhost:443", " ", "", "both control TLS certificate and key are required"},  // raw presence
  };
  for (const auto& tc : cases) {
    platform::error err = validateControlListenerSecurity(tc.listen, tc.certificate, tc.key);
    // A null error maps to "", so accepted cases compare against an empty want, and the listen
    // address labels each failure.
    EXPECT_EQ(err ? err.text() : "", tc.want) << tc.listen;
  }
}

TEST(NewControlHTTPServer, BlankAddressRefused) {
  boost::asio::io_context io;
  // A string of only a space and a tab is blank after trimming, so no server is built and the
  // handler never runs.
  auto s = newControlHTTPServer(io.get_executor(), " \t", [](http::request&) -> boost::asio::awaitable<http::response> {
    co_return http::response(200);
  }, std::nullopt);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "control listen address required");
}

// The control listener's chain on a real server on loopback, probed with
// curl and openssl.
struct fakeStore : controlStoreStatus {
  // Fixed store status handed to the control handler: role "registration" and a fenced primary.
  std::string_view serviceRole() const override { return "registration"; }
  bool primaryFenced() const override { return true; }
};

class ControlListenerServer : public ::testing::Test {
 protected:
  void start(bool tls) {
    if (tls) {
      auto gen = runCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                            "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 "
                            "-keyout " + dir_.file("key.pem") + " -out " + dir_.file("cert.pem"));
      ASSERT_EQ(gen.status, 0) << gen.output;
    }
    serviceInfoConfig config;
    config.role = "registration";
    config.version = 1;
    config.providerName = "Loopback";
    config.controlURL = "https://localhost/v2/control";
    config.stunServers = {{"stun.example", 3478}};
    // A fresh random 32-byte signing key, Base64-encoded, so each run signs with a new key.
    config.signingPrivateKeyBase64 = platform::encodeBase64(platform::randomBytes(32));
    auto signer = newServiceInfoSigner(config);
    ASSERT_TRUE(signer) << signer.error().text();
    signer_ = std::make_shared<const serviceInfoSigner>(std::move(*signer));

    http::handler h = withServiceInfo(newControlHTTPHandlerWithCommercialState({.store = &store_}), signer_,
                                      [] { return std::chrono::system_clock::now(); });
    std::optional<controlTLSFiles> files;
    if (tls) files = controlTLSFiles{dir_.file("cert.pem"), dir_.file("key.pem")};
    // Port 0 lets the system pick a free port, and base_ is built from server_->port() only after
    // listen.
    auto s = newControlHTTPServer(pool_.executor(), "127.0.0.1:0", h, files);
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    // listen returns an error value that is false on success; serve's own result is read back in
    // TearDown.
    ASSERT_FALSE(server_->listen());
    served_ = pool_.spawn(server_->serve());
    base_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server_->port());
  }

  void TearDown() override {
    if (server_) {
      // After one second of grace, served_ must already be ready, so shutdown has to end serve
      // rather than leave it running.
      server_->shutdownBlocking(1s);
      ASSERT_TRUE(platform::asyncTest::ready(served_));
      EXPECT_FALSE(served_.get());
    }
  }

  // curl with a bound on time, headers dumped before the body.
  testing::commandResult curl(const std::string& args) {
    // -k accepts the self-signed certificate, --tlsv1.3 sets curl's minimum version, and -D -
    // writes the response headers to stdout ahead of the body, which is the text the status-line
    // and hasHeader checks scan.
    return runCommand("curl -sS --max-time 10 -k --tlsv1.3 -D - " + args);
  }

  testing::tempDirectory dir_;
  fakeStore store_;
  std::shared_ptr<const serviceInfoSigner> signer_;
  platform::asyncTest::ioPool pool_;
  std::unique_ptr<http::server> server_;
  std::future<platform::error> served_;
  std::string base_;
};

bool hasHeader(const std::string& dump, const std::string& line) {
  // Appending CRLF means the whole header line must match, so a header carrying extra text after
  // the expected value does not count.
  return dump.find(line + "\r\n") != std::string::npos;
}

TEST_F(ControlListenerServer, EveryControlRouteCarriesTheSecurityHeadersOverTLS13) {
  start(true);
  struct testCase {
    std::string args;
    std::string statusLine;
  };
  // Besides the success routes, HEAD, wrong methods and an unknown path are included, so error
  // responses must carry the same headers.
  const testCase cases[] = {
      {base_ + "/healthz", "HTTP/1.1 200 OK"},
      {base_ + "/readyz", "HTTP/1.1 200 OK"},
      {"-I " + base_ + "/healthz", "HTTP/1.1 200 OK"},
      {"-X POST " + base_ + "/v2/control", "HTTP/1.1 503 Service Unavailable"},
      {base_ + "/v2/control", "HTTP/1.1 405 Method Not Allowed"},
      {"-X POST " + base_ + "/healthz", "HTTP/1.1 405 Method Not Allowed"},
      {base_ + "/no/such/path", "HTTP/1.1 404 Not Found"},
      {base_ + "/v2/service-info", "HTTP/1.1 200 OK"},
  };
  for (const auto& tc : cases) {
    auto r = curl(tc.args);
    ASSERT_EQ(r.status, 0) << tc.args << "\n" << r.output;
    EXPECT_TRUE(r.output.starts_with(tc.statusLine + "\r\n")) << tc.args << "\n" << r.output;
    EXPECT_TRUE(hasHeader(r.output, "Cache-Control: no-store")) << tc.args << "\n" << r.output;
    EXPECT_TRUE(hasHeader(r.output, "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'"))
        << tc.args;
    EXPECT_TRUE(hasHeader(r.output, "Referrer-Policy: no-referrer")) << tc.args;
    EXPECT_TRUE(hasHeader(r.output, "X-Content-Type-Options: nosniff")) << tc.args;
  }
  auto allow = curl(base_ + "/v2/control");
  EXPECT_TRUE(hasHeader(allow.output, "Allow: POST")) << allow.output;
  auto health = curl(base_ + "/healthz");
  // Only the tail of the health JSON is pinned; its earlier fields are not checked.
  EXPECT_TRUE(health.output.ends_with(R"(","ok":true,"role":"registration","version":2})"
                                      "\n"))
      << health.output;
}

TEST_F(ControlListenerServer, OnlyTLS13IsAccepted) {
  start(true);
  const std::string hostPort = "127.0.0.1:" + std::to_string(server_->port());
  // timeout bounds s_client, and stdin from /dev/null makes it exit after the handshake.
  auto tls13 = runCommand("timeout 10 openssl s_client -brief -tls1_3 -connect " + hostPort + " </dev/null");
  EXPECT_EQ(tls13.status, 0) << tls13.output;
  EXPECT_NE(tls13.output.find("TLSv1.3"), std::string::npos) << tls13.output;

  auto tls12 = runCommand("timeout 10 openssl s_client -brief -tls1_2 -connect " + hostPort + " </dev/null");
  // A TLS 1.2-only handshake must fail and must not report TLS 1.2 as negotiated.
  EXPECT_NE(tls12.status, 0) << tls12.output;
  EXPECT_EQ(tls12.output.find("Protocol version: TLSv1.2"), std::string::npos) << tls12.output;

  // curl capped at TLS 1.2 must likewise fail to get a response.
  auto curl12 = runCommand("curl -sS --max-time 10 -k --tls-max 1.2 " + base_ + "/healthz");
  EXPECT_NE(curl12.status, 0) << curl12.output;
}

TEST_F(ControlListenerServer, OversizedHeadersAreRefused) {
  start(true);
  // 15000 bytes plus curl's other headers stays under the 16384-byte bound, while 17000 exceeds it
  // and must draw status 431.
  const std::string fits(15000, 'a');
  auto ok = runCommand("curl -sS --max-time 10 -k -o /dev/null -w '%{http_code}' -H 'X-Pad: " + fits + "' " + base_ +
                       "/healthz");
  EXPECT_EQ(ok.output, "200");
  const std::string big(17000, 'a');
  auto refused = runCommand("curl -sS --max-time 10 -k -o /dev/null -w '%{http_code}' -H 'X-Pad: " + big + "' " +
                            base_ + "/healthz");
  EXPECT_EQ(refused.output, "431") << refused.output;
}

TEST_F(ControlListenerServer, ManifestOverTheWireVerifiesIndependently) {
  if (!testing::pythonWithCryptography()) GTEST_SKIP() << "no /usr/bin/python3 with cryptography";
  start(true);
  std::ofstream(dir_.file("verify.py")) << testing::pythonManifestVerifier;
  // No -D here, so manifest.json holds only the body for the verifier to read.
  auto fetched = runCommand("curl -sS --max-time 10 -k --tlsv1.3 -o " + dir_.file("manifest.json") + " " + base_ +
                            "/v2/service-info?cache=bust");
  ASSERT_EQ(fetched.status, 0) << fetched.output;
  // The signature is checked by a separate Python process with its own crypto library, not by this
  // program's code.
  auto verified = runCommand("/usr/bin/python3 " + dir_.file("verify.py") + " " + dir_.file("manifest.json"));
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_EQ(verified.output, "verified\n");
}

// Connects to 127.0.0.1:port; -1 on failure.
int connectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits for the peer to close (read gives 0 or an error); false on time-out.
bool closedWithin(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[512];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The poll waits for whatever time is left, but at least 1 ms, so a sub-millisecond remainder
    // is not a zero-time poll; a poll that times out loops back to the deadline check.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
    // recv gives 0 on an orderly close and a negative value on an error such as a reset; any data
    // read is discarded and the wait goes on.
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

TEST_F(ControlListenerServer, SlowHeadersAreCutOffAtTheHeaderTimeOut) {
  start(false);  // plaintext on loopback, so a raw socket can dribble its headers
  int fd = connectLoopback(server_->port());
  ASSERT_GE(fd, 0);
  const std::string partial = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // The headers end without the blank line, so the request stays incomplete; MSG_NOSIGNAL keeps a
  // closed peer from raising SIGPIPE.
  ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
  // Still open well before the 5 s header time-out (one more header line
  // arrives meanwhile), then closed by it.
  std::this_thread::sleep_for(2s);
  const std::string more = "X-Slow: 1\r\n";
  EXPECT_EQ(::send(fd, more.data(), more.size(), MSG_NOSIGNAL), static_cast<ssize_t>(more.size()));
  EXPECT_FALSE(closedWithin(fd, 1s));
  // The 1 s and 8 s windows bracket the 5 s header time-out counted from connect: not closed by
  // about 3 s, closed by about 11 s.
  EXPECT_TRUE(closedWithin(fd, 8s));
  ::close(fd);

  // A prompt client on the same server is served.
  auto r = runCommand("curl -sS --max-time 10 -o /dev/null -w '%{http_code}' " + base_ + "/healthz");
  EXPECT_EQ(r.output, "200");
}

}  // namespace
}  // namespace service
