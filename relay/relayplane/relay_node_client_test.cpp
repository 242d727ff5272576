/*
 * Tests the relay node client against a local HTTP server that checks every request with the real
 * relay node authenticator and answers with whatever status and body the test has scripted. The
 * fixture builds a loopback client in SetUp. Each test sets the next answer with script, drives
 * one awaitable call through run on the shared io pool, and then inspects what the server recorded
 * through requests. Table-driven cases cover the start-up configuration texts, response reading,
 * usage receipts and retention refusals, connection reuse, redirects left unfollowed and the
 * synchronous coordinator forms. A raw TCP peer that answers on a schedule checks the 3 s header
 * limit and the 4 s exchange limit.
 */
#include "relay/relayplane/relay_node_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "relay/platform/encoding.hpp"
#include "relay/platform/http/http_test_support.hpp"
#include "relay/platform/http/router.hpp"
#include "relay/relayplane/relay_node_events.hpp"

namespace relayplane {
namespace {

namespace http = platform::http;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using timePoint = std::chrono::system_clock::time_point;

// Exactly 32 bytes, the least newRelayNodeClient accepts; the fixture's authenticator is keyed
// with these same bytes, so the client's signatures must verify against it.
const platform::bytes secretBytes(32, 0x42);
// Passed base64-encoded because newRelayNodeClient takes the secret as base64 text and decodes it.
const std::string secret = platform::encodeBase64(secretBytes);
// Uppercase on purpose: SignsEachEvent expects the request body to carry this ID lowercased.
const std::string allocationID = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const std::string accountKey = "84e41e34c79b74c0293d7c50a241b4b0106df0cd2c10987dd1f7723fc1ba727d";

// Builds a version 1 usage event ending at endedAt milliseconds; UsageDelivery derives the
// expected receipt and every retention cutoff from this end time.
usage::usageLedgerEvent relayUsage(std::uint64_t endedAt) {
  usage::usageLedgerEvent e;
  e.version = 1;
  e.eventID = std::string(64, 'b');
  e.source = "relayDataPlane";
  e.accountKey = accountKey;
  e.endedAtMilliseconds = endedAt;
  e.authoritativeRelayMilliseconds = 30000;
  e.authoritativeTCPRelayBytes = 77;
  return e;
}

TEST(NewRelayNodeClient, Configuration) {
  const std::string thirtyOne = platform::encodeBase64(platform::bytes(31, 1));
  const std::string together = "relay event URL, internal secret, and node ID are required together";
  const std::string originText = "relay event URL must be an HTTPS origin with an explicit port";
  const std::string schemeText = "relay event URL must use HTTPS except on loopback";
  const std::string secretText = "relay node internal secret must contain at least 32 bytes";
  struct row {
    std::string url, key, node;
    std::string error;  // empty: a client
    // Defaults to empty and is read only on rows that expect a client.
    std::string base = {};
  } rows[] = {
      {"https://control.example:8443", secret, "eu-node-1", "", "https://control.example:8443"},
      {" https://control.example:8443/ ", " " + secret + " ", " eu-node-1 ", "", "https://control.example:8443"},
      {"HTTPS://Control.example:8443", secret, "eu-node-1", "", "https://Control.example:8443"},
      {"http://127.0.0.1:8080", secret, "eu-node-1", "", "http://127.0.0.1:8080"},
      {"http://[::1]:8080", secret, "eu-node-1", "", "http://[::1]:8080"},
      {"http://LOCALHOST:8080", secret, "eu-node-1", "", "http://LOCALHOST:8080"},
      {"https://control.example:8443", "", "eu-node-1", together},
      {"", secret, "eu-node-1", together},
      {"https://control.example:8443", secret, "eu", together},
      {"https://control.example:8443", secret, std::string(65, 'n'), together},
      {"https://control.example:8443", secret, "eu/node", together},
      {"https://control.example:8443", secret, "", together},
      {"https://control.example", secret, "eu-node-1", originText},
      {"https://control.example:", secret, "eu-node-1", originText},
      {"https://control.example:8443/events", secret, "eu-node-1", originText},
      {"https://control.example:8443?a=1", secret, "eu-node-1", originText},
      {"https://control.example:8443/#top", secret, "eu-node-1", originText},
      {"https://node:pw@control.example:8443", secret, "eu-node-1", originText},
      {"control.example:8443", secret, "eu-node-1", originText},
      {"http://10.0.0.5:8080", secret, "eu-node-1", schemeText},
      {"http://control.example:8080", secret, "eu-node-1", schemeText},
      {"ftp://127.0.0.1:21", secret, "eu-node-1", schemeText},
      {"http://10.0.0.5:8080", thirtyOne, "eu-node-1", schemeText},
      {"https://control.example:8443", thirtyOne, "eu-node-1", secretText},
      {"https://control.example:8443", "%%%%", "eu-node-1", secretText},
  };
  asio::io_context io;
  for (const auto& r : rows) {
    auto made = newRelayNodeClient(io.get_executor(), r.url, r.key, r.node);
    const std::string what = r.url + " | " + r.node;
    if (r.error.empty()) {
      ASSERT_TRUE(made) << what << ": " << made.error().text();
      ASSERT_NE(*made, nullptr) << what;
      EXPECT_EQ((*made)->baseURL(), r.base) << what;
      EXPECT_EQ((*made)->nodeID(), "eu-node-1") << what;
    } else {
      ASSERT_FALSE(made) << what;
      EXPECT_EQ(made.error().text(), r.error) << what;
    }
  }
  // All three inputs blank after trimming give success with a null client, so callers must treat
  // null as "not configured".
  auto none = newRelayNodeClient(io.get_executor(), " ", "", "\t");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
}

// A control node stand-in: it verifies every request with the real
// authenticator and answers what the test scripts.
class RelayNodeClient : public ::testing::Test {
 protected:
  // The handler reads at most 1 MiB of body, then records the headers, the body, the
  // authenticator's verdict at the current clock and the peer address, and answers with the
  // scripted status, a JSON body and an optional Location header.
  void SetUp() override {
    http::router r;
    r.handle("POST", "/internal/v1/relay-events", [this](http::request& req) -> asio::awaitable<http::response> {
      auto body = co_await req.readBody(1 << 20);
      // The lock is taken after the awaited body read so that no await holds mu; status and answer
      // are read under the same lock that script writes them under.
      std::lock_guard lock(mu);
      seen.push_back({req.headers(), body ? *body : "",
                      authenticator.authenticate(req.method(), req.path(), req.headers(), body ? *body : "",
                                                 std::chrono::system_clock::now()),
                      req.remote().text()});
      http::response res(status);
      res.headers.set("Content-Type", "application/json");
      res.body = answer;
      // location is read without mu; only NeverFollowsRedirects sets it, and it does so before any
      // request is made.
      if (!location.empty()) res.headers.set("Location", location);
      co_return res;
    });
    http::serverOptions o;
    // Port 0 lets the system choose a free port; the client then targets it over plain http, which
    // start-up allows only for loopback hosts.
    o.listenAddress = "127.0.0.1:0";
    server.emplace(pool, o, r.asHandler());
    auto made = newRelayNodeClient(pool.executor(), "http://127.0.0.1:" + std::to_string(server->port()), secret,
                                   "eu-node-1");
    ASSERT_TRUE(made) << made.error().text();
    client = std::move(*made);
  }

  // Sets the answer for every later request until it is called again.
  void script(int s, std::string body) {
    std::lock_guard lock(mu);
    status = s;
    answer = std::move(body);
  }

  // Runs one client call on the pool with a 10 s ceiling, far above the client's 4 s limit, so the
  // exception means the call never completed rather than that an exchange ran slowly.
  template <class T>
  T run(asio::awaitable<T> a) {
    auto got = pool.run(std::move(a), 10s);
    if (!got) throw std::runtime_error("client never returned");
    return std::move(*got);
  }

  struct request {
    http::headerMap headers;
    std::string body;
    bool authenticated = false;
    std::string remote;
  };
  std::vector<request> requests() {
    std::lock_guard lock(mu);
    return seen;
  }

  // Also used directly in SignsEachEvent to show that a replayed request is refused.
  relayNodeAuthenticator authenticator{secretBytes};
  http::testing::ioPool pool;
  std::optional<http::testing::runningServer> server;
  std::unique_ptr<relayNodeClient> client;
  std::mutex mu;
  int status = 200;                  // guarded by mu
  std::string answer = R"({"ok":true})";  // guarded by mu
  std::string location;
  std::vector<request> seen;  // guarded by mu
};

TEST_F(RelayNodeClient, SignsEachEvent) {
  const timePoint now = std::chrono::system_clock::now();
  const auto nowMs = service::relayNodeMilliseconds(now);
  // A lease 90 s ahead, inside the accepted window (now, now + 91 s].
  script(200, R"({"ok":true,"leaseExpiresAtMilliseconds":)" + std::to_string(nowMs + 90000) + "}");
  auto lease = run(client->admitSessionAsync(allocationID, accountKey, now));
  ASSERT_TRUE(lease) << lease.error().text();
  EXPECT_EQ(*lease, service::relayNodeTime(nowMs + 90000));
  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_TRUE(r.authenticated);
  // observedAtMilliseconds is the `now` passed to the call, while the signed timestamp header is
  // taken when the request is sent.
  EXPECT_EQ(r.body, R"({"version":1,"kind":"sessionStart","nodeID":"eu-node-1",)"
                    R"("allocationID":"0f8fad5b-d9cb-469f-a165-70867728950e","accountKey":")" +
                        accountKey + R"(","observedAtMilliseconds":)" + std::to_string(nowMs) + "}");
  EXPECT_EQ(r.headers.value("Content-Type"), "application/json");
  EXPECT_EQ(r.headers.value("Accept"), "application/json");
  EXPECT_FALSE(r.headers.contains("Accept-Encoding"));
  // The time of sending, not the observation time.
  auto signedAt = service::parseRelayNodeTimestamp(r.headers.value("X-VeltHarrow-Timestamp"));
  ASSERT_TRUE(signedAt);
  EXPECT_LT(std::chrono::abs(*signedAt - std::chrono::system_clock::now()), 5s);
  // Each request carries a fresh 32-character nonce.
  EXPECT_EQ(r.headers.value("X-VeltHarrow-Nonce").size(), 32u);

  // A second event draws a new nonce; the same request again would be refused.
  script(200, R"({"ok":true})");
  ASSERT_FALSE(run(client->endSessionAsync(allocationID, accountKey, now)));
  seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].authenticated);
  EXPECT_NE(seen[0].headers.value("X-VeltHarrow-Nonce"), seen[1].headers.value("X-VeltHarrow-Nonce"));
  // Replaying the second request's exact headers and body fails, because the authenticator has
  // already recorded its nonce.
  EXPECT_FALSE(authenticator.authenticate("POST", "/internal/v1/relay-events", seen[1].headers, seen[1].body,
                                          std::chrono::system_clock::now()));
}

// With ms as now, a lease at ms + 91000 passes while ms + 92000 and ms itself fail. An 11-byte
// {"ok":true} padded with 32757 spaces is exactly 32768 bytes and is accepted; with 32768 spaces
// it is refused. An unparseable or empty body reports an invalid response even under 502 or 204,
// so the body is judged before the status. A 2xx answer with ok false yields the server's error
// text, any other status yields the status text, and a 410 on a session event is no retention
// refusal.
TEST_F(RelayNodeClient, ReadsAnswers) {
  const timePoint now = std::chrono::system_clock::now();
  const auto ms = service::relayNodeMilliseconds(now);
  const auto lease = [&](std::uint64_t at) {
    return R"({"ok":true,"leaseExpiresAtMilliseconds":)" + std::to_string(at) + "}";
  };
  const std::string mismatch = "relay event service rejected request: ";
  enum op { start, heartbeat, end, health };
  struct row {
    const char* name;
    op call;
    int status;
    std::string body;
    std::string error;  // empty: success
  } rows[] = {
      {"start without lease", start, 200, R"({"ok":true})", "invalid relay session lease"},
      {"start lease 91 s", start, 200, lease(ms + 91000), ""},
      {"start lease 92 s", start, 200, lease(ms + 92000), "invalid relay session lease"},
      {"start lease now", start, 200, lease(ms), "invalid relay session lease"},
      {"heartbeat lease", heartbeat, 200, lease(ms + 90000), ""},
      {"heartbeat no lease", heartbeat, 200, R"({"ok":true})", "invalid relay session lease"},
      {"end without lease", end, 200, R"({"ok":true})", ""},
      {"end refused in 2xx", end, 200, R"({"ok":false,"error":"not today"})", "not today"},
      {"start refused in 2xx", start, 202, R"({"ok":false,"error":"busy"})", "busy"},
      {"extra key", start, 200, R"({"ok":true,"leaseExpiresAtMilliseconds":1,"more":1})",
       "invalid relay event response"},
      {"two objects", end, 200, R"({"ok":true}{"ok":true})", "invalid relay event response"},
      {"not JSON", end, 502, "bad gateway", "invalid relay event response"},
      {"empty", end, 204, "", "invalid relay event response"},
      {"too long", end, 200, R"({"ok":true})" + std::string(32768, ' '), "invalid relay event response"},
      {"exactly the bound", end, 200, R"({"ok":true})" + std::string(32768 - 11, ' '), ""},
      {"refused", start, 404, R"({"ok":false,"error":"relay session rejected"})", mismatch + "404"},
      {"session 410", end, 410, R"({"ok":false,"usageRetentionCutoffMilliseconds":1})", mismatch + "410"},
      {"health", health, 200, R"({"ok":true})", ""},
      {"health refused in 2xx", health, 200, R"({"ok":false,"error":"invalid relay health event"})",
       "invalid relay health event"},
      {"health refused", health, 400, R"({"ok":false,"error":"invalid relay health event"})", mismatch + "400"},
  };
  for (const auto& r : rows) {
    script(r.status, r.body);
    platform::error err;
    switch (r.call) {
      case start: {
        auto got = run(client->admitSessionAsync(allocationID, accountKey, now));
        if (!got) err = got.error();
        break;
      }
      case heartbeat: {
        auto got = run(client->heartbeatSessionAsync(allocationID, accountKey, now));
        if (!got) err = got.error();
        break;
      }
      case end:
        err = run(client->endSessionAsync(allocationID, accountKey, now));
        break;
      case health:
        err = run(client->reportHealth({1, 10, 5, 100, true, true, false}, now));
        break;
    }
    // No error compares as empty text, which matches the empty error of the success rows.
    EXPECT_EQ(err ? err.text() : "", r.error) << r.name;
  }
  // Every one of them was signed as the control node checks it.
  for (const auto& seen : requests()) EXPECT_TRUE(seen.authenticated);
}

// The event ends 50 s before now, and the cutoff 40 s before now lies after that end, which is
// what lets a 410 count as a retention refusal. Each broken row falls back to the plain 410 text
// with no cutoff: ok true, an added receipt, an added lease, a cutoff equal to the end time (it
// must be strictly later) and a cutoff 200 s ahead, while 110 s ahead is still accepted. A success
// also needs ok true and the local receipt with no cutoff.
TEST_F(RelayNodeClient, UsageDelivery) {
  const timePoint now = std::chrono::system_clock::now();
  const auto ms = service::relayNodeMilliseconds(now);
  const auto event = relayUsage(ms - 50000);
  const std::string receipt = usage::relayUsageReceipt(event);
  const std::uint64_t cutoff = ms - 40000;  // after the event's end
  const auto retention = [&](std::string extra, std::uint64_t c) {
    return R"({"ok":false)" + extra + R"(,"error":"usage event outside collector retention",)"
           R"("usageRetentionCutoffMilliseconds":)" + std::to_string(c) + "}";
  };
  const std::string ack = "durable relay usage acknowledgement missing or mismatched";
  const std::string rejected410 = "relay event service rejected request: 410";
  struct row {
    const char* name;
    int status;
    std::string body;
    std::string error;
    std::optional<std::uint64_t> cutoff = {};
  } rows[] = {
      {"acknowledged", 200, R"({"ok":true,"usageReceipt":")" + receipt + R"("})", ""},
      {"other receipt", 200, R"({"ok":true,"usageReceipt":")" + std::string(64, 'a') + R"("})", ack},
      {"no receipt", 200, R"({"ok":true})", ack},
      {"receipt and cutoff", 200,
       R"({"ok":true,"usageReceipt":")" + receipt + R"(","usageRetentionCutoffMilliseconds":5})", ack},
      {"not ok", 200, R"({"ok":false,"usageReceipt":")" + receipt + R"("})", ack},
      {"retention", 410, retention("", cutoff), "usage ledger event is older than the collector retention window",
       cutoff},
      {"retention 120 s ahead", 410, retention("", ms + 110000), "usage ledger event is older than the collector retention window", ms + 110000},
      // Each condition of the retention reading broken in turn.
      {"retention answer ok", 410, R"({"ok":true,"usageRetentionCutoffMilliseconds":)" + std::to_string(cutoff) + "}",
       rejected410},
      {"retention with receipt", 410, retention(R"(,"usageReceipt":")" + receipt + R"(")", cutoff), rejected410},
      {"retention with lease", 410, retention(R"(,"leaseExpiresAtMilliseconds":5)", cutoff), rejected410},
      {"cutoff at the end time", 410, retention("", event.endedAtMilliseconds), rejected410},
      {"cutoff too far ahead", 410, retention("", ms + 200000), rejected410},
      {"other status", 503, R"({"ok":false,"error":"usage persistence unavailable"})",
       "relay event service rejected request: 503"},
  };
  for (const auto& r : rows) {
    script(r.status, r.body);
    platform::error err = run(client->submitUsageWithContext(now, event));
    EXPECT_EQ(err ? err.text() : "", r.error) << r.name;
    // usageLedgerRetentionCutoff yields a cutoff only for a retention error; every other row,
    // success included, expects none.
    EXPECT_EQ(usage::usageLedgerRetentionCutoff(err), r.cutoff ? std::optional<std::int64_t>(*r.cutoff) : std::nullopt)
        << r.name;
  }
  auto seen = requests();
  ASSERT_FALSE(seen.empty());
  // The first request embeds the event in its ledger encoding and asks for a receipt through
  // requireUsageReceipt.
  EXPECT_EQ(seen[0].body, R"({"version":1,"kind":"usageComplete","nodeID":"eu-node-1","observedAtMilliseconds":)" +
                              std::to_string(ms) + R"(,"usage":)" + usage::encodeUsageLedgerEvent(event) +
                              R"(,"requireUsageReceipt":true})");

  // A body over the bound is never sent.
  auto huge = event;
  // A 33000-character event ID pushes the encoded body past the client's bound, so the call fails
  // locally, as the unchanged request count shows.
  huge.eventID = std::string(33000, 'c');
  const auto before = requests().size();
  EXPECT_EQ(run(client->submitUsageWithContext(now, huge)).text(), "invalid relay node event");
  EXPECT_EQ(requests().size(), before);
}

// Five health reports in sequence arriving from a single remote address show that the pooled
// connection is kept and reused.
TEST_F(RelayNodeClient, ReusesItsConnection) {
  const timePoint now = std::chrono::system_clock::now();
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(run(client->reportHealth({1, 10, 5, 100, true, true, false}, now)));
  std::set<std::string> remotes;
  for (const auto& r : requests()) remotes.insert(r.remote);
  EXPECT_EQ(requests().size(), 5u);
  EXPECT_EQ(remotes.size(), 1u);
}

TEST_F(RelayNodeClient, NeverFollowsRedirects) {
  // A second origin that would receive the event if the redirect were followed.
  std::atomic<int> elsewhere{0};
  http::router other;
  other.handle("POST", "/internal/v1/relay-events", [&](http::request&) -> asio::awaitable<http::response> {
    ++elsewhere;
    co_return http::response::text(200, R"({"ok":true})");
  });
  http::serverOptions o;
  o.listenAddress = "127.0.0.1:0";
  http::testing::runningServer second(pool, o, other.asHandler());
  // The second server's URL goes into the Location header of every scripted answer that follows.
  location = second.url(false, "/internal/v1/relay-events");

  const timePoint now = std::chrono::system_clock::now();
  // A 307 with a parseable body reports its status, and a 308 with an empty body reports an
  // invalid response; the second server's counter stays at zero and only these two requests reach
  // the first.
  script(307, R"({"ok":false,"error":"moved"})");
  EXPECT_EQ(run(client->endSessionAsync(allocationID, accountKey, now)).text(),
            "relay event service rejected request: 307");
  script(308, "");
  EXPECT_EQ(run(client->submitUsageWithContext(now, relayUsage(service::relayNodeMilliseconds(now)))).text(),
            "invalid relay event response");
  EXPECT_EQ(elsewhere.load(), 0);
  EXPECT_EQ(requests().size(), 2u);
}

// The test thread is not one of the pool's threads, so blocking it while a synchronous form runs
// its exchange does not stall the server.
TEST_F(RelayNodeClient, SynchronousCoordinatorCalls) {
  const timePoint now = std::chrono::system_clock::now();
  script(200, R"({"ok":true,"leaseExpiresAtMilliseconds":)" +
                  std::to_string(service::relayNodeMilliseconds(now) + 90000) + "}");
  relayCommercialSessionCoordinator& coordinator = *client;
  auto lease = coordinator.admitSession(allocationID, accountKey, now);
  ASSERT_TRUE(lease) << lease.error().text();
  // The heartbeat receives the same scripted lease answer as the admission before it.
  auto renewed = coordinator.heartbeatSession(allocationID, accountKey, now);
  ASSERT_TRUE(renewed) << renewed.error().text();
  script(200, R"({"ok":false,"error":"relay session rejected"})");
  // A 200 answer with ok false returns the server's error text through the synchronous form as
  // well.
  EXPECT_EQ(coordinator.endSession(allocationID, accountKey, now).text(), "relay session rejected");
  EXPECT_EQ(requests().size(), 3u);
}

// A TCP peer that reads one request and then answers on a schedule.
class scriptedPeer {
 public:
  // Sends `headers` after `headerDelay`, then `body` after `bodyDelay` more.
  scriptedPeer(std::chrono::milliseconds headerDelay, std::string headers, std::chrono::milliseconds bodyDelay,
               std::string body)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    // The thread serves a single connection: it reads up to the blank line ending the request
    // headers, without reading the body, then writes the headers and the body after their delays.
    // Write errors are ignored so the thread always reaches its last read.
    thread_ = std::thread([=, this] {
      boost::system::error_code ec;
      asio::ip::tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      std::string in;
      asio::read_until(s, asio::dynamic_buffer(in), "\r\n\r\n", ec);
      std::this_thread::sleep_for(headerDelay);
      asio::write(s, asio::buffer(headers), ec);
      std::this_thread::sleep_for(bodyDelay);
      asio::write(s, asio::buffer(body), ec);
      // Hold the connection until the client gives up or reads to the end.
      char byte;
      // Blocks until the client closes the connection or sends more, so a client that gives up
      // early ends this read rather than the peer ending the exchange.
      s.read_some(asio::buffer(&byte, 1), ec);
    });
  }
  // join waits for the peer thread, which returns once its last read ends.
  ~scriptedPeer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(RelayNodeClientLimits, AnswerHeadersWithin3sAndTheWholeExchangeWithin4s) {
  // Content-Length 11 matches the 11-byte {"ok":true} body the peer writes.
  const std::string headers = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n";
  struct row {
    const char* name;
    std::chrono::milliseconds headerDelay, bodyDelay;
    bool succeeds;
    std::chrono::milliseconds atLeast, atMost;
  } rows[] = {
      {"headers late", 3500ms, 0ms, false, 2900ms, 3400ms},
      {"body late", 100ms, 4500ms, false, 3900ms, 4400ms},
      {"headers at 2.5 s, body at 3.5 s", 2500ms, 1000ms, true, 3400ms, 3900ms},
  };
  http::testing::ioPool pool(2);
  for (const auto& r : rows) {
    scriptedPeer peer(r.headerDelay, headers, r.bodyDelay, R"({"ok":true})");
    auto made = newRelayNodeClient(pool.executor(), "http://127.0.0.1:" + std::to_string(peer.port()), secret,
                                   "eu-node-1");
    ASSERT_TRUE(made);
    const auto started = std::chrono::steady_clock::now();
    auto got = pool.run((*made)->reportHealth({1, 10, 5, 100, true, true, false}, std::chrono::system_clock::now()),
                        10s);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(got) << r.name;
    // *got is the call's error, so a false value means success.
    EXPECT_EQ(!*got, r.succeeds) << r.name << ": " << got->text();
    if (!r.succeeds) {
      // A failure must be the HTTP client's timeout error rather than a parse or status error.
      EXPECT_TRUE(got->is(http::errClientTimeout)) << r.name << ": " << got->text();
    }
    EXPECT_GE(took, r.atLeast) << r.name;
    EXPECT_LE(took, r.atMost) << r.name;
  }
}

}  // namespace
}  // namespace relayplane
