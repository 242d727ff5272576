// The relay node client against the control node's real route: the real
// authenticator and a memory-only relay session registry behind an HTTP
// server on loopback, with in-memory stand-ins for the ledger and the health
// registry. The client is the data plane's session coordinator here.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "relay/platform/encoding.hpp"
#include "relay/platform/http/http_test_support.hpp"
#include "relay/relayplane/relay_node_client.hpp"
#include "relay/relayplane/relay_node_events.hpp"
#include "relay/relayplane/relay_session_store.hpp"
#include "relay/relayplane/relay_session_test_support.hpp"
#include "relay/service/control_http.hpp"

namespace relayplane {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

struct memoryLedger : service::usageLedgerService {
  std::mutex mu;
  std::map<std::string, std::string> receipts;  // guarded by mu
  platform::error record(const usage::usageLedgerEvent& e) override {
    std::lock_guard lock(mu);
    receipts.emplace(e.eventID, usage::relayUsageReceipt(e));
    return {};
  }
};

struct memoryHealth : service::relayNodeHealthService {
  std::mutex mu;
  std::map<std::string, service::relayNodeHealthSnapshot> nodes;  // guarded by mu
  platform::error update(std::string_view node, timePoint, const service::relayNodeHealthSnapshot& s) override {
    std::lock_guard lock(mu);
    nodes[std::string(node)] = s;
    return {};
  }
};

TEST(RelayNodeEventsEndToEnd, ClientAgainstTheRoute) {
  // The authenticator and the client share this 32-byte secret; the client receives it as base64
  // text.
  const platform::bytes secret(32, 0x24);
  relayNodeAuthenticator authenticator(secret);
  // Created with an empty path argument; the assert stops the test if creation failed.
  auto registry = newPersistentCommercialSessionRegistry("");
  ASSERT_TRUE(registry);
  memoryLedger ledger;
  memoryHealth health;
  service::controlHTTPServices services;
  services.commercialSessions = registry->get();
  services.relayNodes = &authenticator;
  services.usageLedger = &ledger;
  services.relayHealth = &health;
  http::testing::ioPool pool;
  http::serverOptions o;
  // Port 0 lets the system choose a free port, which server.port() reads back to build the
  // client's URL.
  o.listenAddress = "127.0.0.1:0";
  http::testing::runningServer server(pool, o,
                                      service::controlHTTPRoutes(std::make_shared<service::controlHTTPHandler>(services)));
  auto made = newRelayNodeClient(pool.executor(), "http://localhost:" + std::to_string(server.port()),
                                 platform::encodeBase64(secret), "eu-node-1");
  ASSERT_TRUE(made) << made.error().text();
  relayNodeClient& client = **made;

  // One allocation reserved and bound on the control node, as "allocateRelay" leaves it.
  const auto now = std::chrono::system_clock::now();
  const std::string account = testSupport::key("account-1");
  const std::string id = testSupport::allocationID(7);
  const std::string slot = testSupport::key("reservation-1");
  // Both calls return an error value that is empty on success, so ASSERT_FALSE expects no error.
  ASSERT_FALSE((*registry)->reserve(slot, account, 4, now + 600s, now));
  ASSERT_FALSE((*registry)->bindAllocation(slot, testSupport::key("fingerprint-1"), now,
                                           testSupport::allocation(id, now + 600s)));

  auto admitted = pool.run(client.admitSessionAsync(id, account, now));
  // The outer result means an answer arrived; the inner one is the control node's verdict, and its
  // value is the granted expiry.
  ASSERT_TRUE(admitted && *admitted) << (admitted ? admitted->error().text() : "no answer");
  EXPECT_GT(**admitted, now);
  // The granted expiry must lie after now and at most 91 s ahead of it.
  EXPECT_LE(**admitted, now + 91s);
  auto renewed = pool.run(client.heartbeatSessionAsync(id, account, std::chrono::system_clock::now()));
  ASSERT_TRUE(renewed && *renewed) << (renewed ? renewed->error().text() : "no answer");
  EXPECT_GE(**renewed, **admitted);
  // Another node cannot take the session over.
  auto elsewhere = newRelayNodeClient(pool.executor(), client.baseURL(), platform::encodeBase64(secret), "eu-node-2");
  ASSERT_TRUE(elsewhere);
  // A second node ID with the same secret passes authentication but gets 409 for a session bound
  // to eu-node-1.
  auto refused = pool.run((*elsewhere)->heartbeatSessionAsync(id, account, std::chrono::system_clock::now()));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(refused->error().text(), "relay event service rejected request: 409");

  auto ended = pool.run(client.endSessionAsync(id, account, std::chrono::system_clock::now()));
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended) << ended->text();
  // Ending the session removes the allocation from the account's tracked list, so the next
  // heartbeat gets 404.
  EXPECT_TRUE((*registry)->trackedAllocations(account, std::chrono::system_clock::now()).empty());
  auto gone = pool.run(client.heartbeatSessionAsync(id, account, std::chrono::system_clock::now()));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->error().text(), "relay event service rejected request: 404");

  // Usage with the receipt computed on both sides, delivered twice.
  usage::usageLedgerEvent e;
  e.version = 1;
  e.eventID = std::string(64, 'e');
  e.source = "relayDataPlane";
  e.accountKey = account;
  // The event ended one second before now and carries 1000 ms of relay time.
  e.endedAtMilliseconds = service::relayNodeMilliseconds(now) - 1000;
  e.authoritativeRelayMilliseconds = 1000;
  e.authoritativeOtherRelayBytes = 3;
  // The same event is delivered twice, and both deliveries must succeed, so a repeat is accepted
  // rather than refused.
  for (int i = 0; i < 2; ++i) {
    auto delivered = pool.run(client.submitUsageWithContext(std::chrono::system_clock::now(), e));
    ASSERT_TRUE(delivered);
    EXPECT_FALSE(*delivered) << delivered->text();
  }
  // The receipt stored on the control side equals the one computed locally from the same event.
  EXPECT_EQ(ledger.receipts.at(e.eventID), usage::relayUsageReceipt(e));

  const service::relayNodeHealthSnapshot snapshot{2, 50, 1000, 100000, true, true, true};
  // The eighth signed request: admit, renew, the refused takeover, end, the 404 heartbeat and two
  // usage deliveries come first. Each spends its own nonce, the refused ones included, since they
  // passed authentication.
  auto reported = pool.run(client.reportHealth(snapshot, std::chrono::system_clock::now()));
  ASSERT_TRUE(reported);
  EXPECT_FALSE(*reported) << reported->text();
  EXPECT_EQ(health.nodes.at("eu-node-1"), snapshot);
  // Every request spent one nonce, over connections the client reused.
  EXPECT_EQ(authenticator.nonceCount(), 8u);
}

}  // namespace
}  // namespace relayplane
