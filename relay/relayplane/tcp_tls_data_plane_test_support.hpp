// A TCP-TLS data plane on a loopback port for tests: the real usage
// registry over a real control store with a clock the test moves, a fake
// session coordinator and ledger, a real credential issuer that signs the
// hosts' tokens, and blocking peers driven from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "relay/platform/async/context_threads.hpp"
#include "relay/relayplane/legacy_relay_server_test_support.hpp"
#include "relay/relayplane/relay_credentials.hpp"
#include "relay/relayplane/relay_usage_test_support.hpp"
#include "relay/relayplane/tcp_tls_data_plane.hpp"

namespace relayplane {

// Reaches the plane's slots where a test must see what the wire cannot.
class tcpTLSDataPlaneTestPeer {
 public:
  static std::optional<relayUsageTime> slotExpiry(tcpTLSDataPlane& plane, const std::string& key) {
    std::lock_guard lock(plane.mu);
    auto it = plane.slots_.find(key);
    if (it == plane.slots_.end()) return std::nullopt;
    return it->second->expiresAt;
  }
};

namespace tcpPlaneTest {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using legacyTest::clientHello;
using legacyTest::peer;
using usageTest::allocationID;
using usageTest::eventually;

inline const control::relayAllocationLimits planeLimits{8000000, 3600, 2000};

inline platform::bytes issuerSecret() {
  platform::bytes s(32);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i + 1);
  return s;
}

inline std::string registrationLine(const std::string& token) {
  return R"({"version":1,"role":"host","accessToken":")" + token + "\"}\n";
}

// The shared pool's context outlives the registry, whose heartbeat tasks
// belong to it.
struct sharedContext {
  asio::io_context io_;
};

class planeFixture : public sharedContext, public usageTest::usageFixture {
 public:
  planeFixture() : work_(asio::make_work_guard(io_)), threads_(2) {
    auto built = newRelayCredentialIssuer(
        issuerSecret(), {{"eu", "relay.test", 443, "tcp-tls", "", 0, 0, false}}, planeLimits);
    if (!built) throw std::runtime_error(built.error().text());
    issuer = *built;
    registry->setExecutor(io_.get_executor());
    registry->setSessionCoordinator(coordinator);
    registry->setUsageLedger(&ledger);
    for (int i = 0; i < 2; ++i) pool_.emplace_back([this] { io_.run(); });
  }
  ~planeFixture() override {
    stop();
    // Cancelled slot timers still hold the plane until their handlers ran;
    // its listener's strand belongs to io_, so it goes first.
    if (plane) EXPECT_TRUE(eventually([&] { return plane.use_count() == 1; }));
    plane.reset();
    registry->stopBackgroundTasks();
    // A lease task holds the registry: stopping the context before it saw
    // the cancellation would leave the two holding each other.
    EXPECT_TRUE(eventually([&] { return registry->heartbeatTasks() == 0; }));
    work_.reset();
    threads_.stop();
    io_.stop();
    for (auto& t : pool_) t.join();
  }

  // Starts the plane; tests change `options` first.
  void start(bool requireLocal = true) {
    if (!options.executors.size()) options.executors = threads_.executors();
    auto started = startTCPTLSDataPlane(io_.get_executor(), "127.0.0.1:0", issuer.get(), &store, registry,
                                        requireLocal, options);
    ASSERT_TRUE(started) << started.error().text();
    plane = *started;
    port = static_cast<unsigned short>(std::stoi(plane->address().substr(plane->address().rfind(':') + 1)));
    served = asio::co_spawn(io_, plane->serve(), asio::use_future);
  }
  // close() on a thread of the test's own, as the entry point calls it.
  void stop() {
    if (!plane || stopped) return;
    stopped = true;
    (void)plane->close();
    served.wait_for(5s);
  }

  // Claims of allocation n of controller account 1, with a live local
  // record unless `local` is false; expiry relative to the fake clock.
  relayCredentialClaims claimsFor(int n, std::chrono::milliseconds expiresIn = 600s,
                                  control::relayAllocationLimits limits = planeLimits, bool local = true) {
    if (local) allocate(n, 1, 0, limits);
    relayCredentialClaims c;
    c.version = 1;
    c.allocationID = allocationID(n);
    c.accountID = usageTest::testAccountID(1);
    c.controllerDeviceID = "00000000-0000-4000-8000-00000000c001";
    c.hostDeviceID = "00000000-0000-4000-8000-00000000d001";
    c.exchangeID = "00000000-0000-4000-8000-0000000000ee";
    c.expiresAtMilliseconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>((now() + expiresIn).time_since_epoch()).count());
    c.maximumBitrateBitsPerSecond = limits.maximumBitrateBitsPerSecond;
    c.maximumSessionSeconds = limits.maximumSessionSeconds;
    c.maximumPacketsPerSecond = limits.maximumPacketsPerSecond;
    return c;
  }
  std::string tokenOf(const relayCredentialClaims& c) {
    auto token = issuer->sign(c);
    EXPECT_TRUE(token);
    return token ? *token : std::string();
  }
  std::string tokenFor(int n, std::chrono::milliseconds expiresIn = 600s,
                       control::relayAllocationLimits limits = planeLimits) {
    return tokenOf(claimsFor(n, expiresIn, limits));
  }
  static std::string routeName(int n, const std::string& token) {
    return allocationID(n) + "." + tcpTLSRouteTag(token) + ".tcp.veltharrow";
  }

  // A host that registered and read "WAIT\n"; null when it got anything else.
  std::unique_ptr<peer> waitingHost(const std::string& token, std::chrono::milliseconds timeout = 5000ms) {
    auto host = std::make_unique<peer>(port, timeout);
    if (!host->send(registrationLine(token))) return nullptr;
    if (host->readLine() != "WAIT\n") return nullptr;
    return host;
  }
  bool slotsAre(std::size_t n) {
    return eventually([&] { return plane->sizes().hostSlots == n; });
  }

  std::shared_ptr<relayCredentialIssuer> issuer;
  std::shared_ptr<usageTest::fakeCoordinator> coordinator = std::make_shared<usageTest::fakeCoordinator>();
  usageTest::fakeLedger ledger;
  tcpTLSDataPlaneOptions options;
  std::shared_ptr<tcpTLSDataPlane> plane;
  unsigned short port = 0;
  std::future<platform::error> served;
  bool stopped = false;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  platform::contextThreads threads_;
  std::vector<std::thread> pool_;
};

}  // namespace tcpPlaneTest
}  // namespace relayplane
