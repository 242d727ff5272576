// Shared pieces of the TURN plane's tests: a usage registry over a real
// control store with a clock the test moves, an issuer, credentials of the
// relay usage username form, and a TURN client that reads what it needs of
// the answers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "relay/platform/turn/turn_test_support.hpp"
#include "relay/relayplane/relay_credentials.hpp"
#include "relay/relayplane/relay_usage_test_support.hpp"
#include "relay/relayplane/turn_data_plane.hpp"

namespace relayplane::turnTest {

using namespace std::chrono_literals;
using platform::turn::udpEndpoint;
using platform::turn::testing::ioThreads;
using platform::turn::testing::turnClient;
using platform::turn::testing::udpPeer;
using usageTest::allocationID;
using usageTest::accountKeyOf;
using usageTest::eventually;

inline const std::string testRealm = "turn.test";
// 1 MB a second and 1000 packets: nothing of a test's traffic is dropped.
inline const control::relayAllocationLimits wideLimits{8'000'000, 3600, 1000};

inline std::shared_ptr<relayCredentialIssuer> testIssuer() {
  platform::bytes secret(32);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i + 1);
  control::relayEndpoint endpoint{"eu-1", "relay.test", 3478, "turn-udp", "", 0, 0, false};
  auto issuer = newRelayCredentialIssuer(secret, {endpoint}, wideLimits);
  EXPECT_TRUE(issuer) << issuer.error().text();
  return *issuer;
}

inline udpEndpoint loopback(std::uint16_t port = 0) {
  return udpEndpoint(boost::asio::ip::make_address("127.0.0.1"), port);
}

// The relayed address of an Allocate's success.
inline std::optional<udpEndpoint> relayedAddress(const turnClient::response& r) {
  const auto* a = r.msg.find(platform::stun::attr::xorRelayedAddress);
  if (!a) return std::nullopt;
  auto decoded = platform::stun::decodeXorAddress(a->value, r.msg.id);
  if (!decoded) return std::nullopt;
  return platform::turn::fromStunAddress(*decoded);
}

class planeFixture : public usageTest::usageFixture {
 public:
  // A 6-field credential of the allocation, expiring `lead` after now.
  std::string username(int allocation, std::uint64_t account, std::chrono::seconds lead = 600s,
                       const control::relayAllocationLimits& l = wideLimits) {
    const auto expiry = std::chrono::floor<std::chrono::seconds>(now().time_since_epoch()) + lead;
    return fmt::format("{}:{}:{}:{}:{}:{}", expiry.count(), allocationID(allocation), accountKeyOf(account),
                       l.maximumBitrateBitsPerSecond, l.maximumSessionSeconds, l.maximumPacketsPerSecond);
  }
  turnDataPlaneSettings settings() {
    return {.listen = "127.0.0.1:0",
            .publicIP = platform::ipAddress::v4({127, 0, 0, 1}),
            .realm = testRealm,
            .relayPortMinimum = 0,
            .relayPortMaximum = 0,
            .issuer = issuer,
            .store = &store,
            .usage = registry,
            .requireLocalControlAllocation = true,
            .allowPrivatePeers = true};
  }
  std::unique_ptr<turnDataPlane> startPlane(turnDataPlaneSettings s) {
    auto started = startTURNDataPlane(io.io, std::move(s));
    EXPECT_TRUE(started) << started.error().text();
    return started ? std::move(*started) : nullptr;
  }
  std::unique_ptr<turnClient> client(const turnDataPlane& plane, const std::string& user) {
    auto c = std::make_unique<turnClient>(plane.endpoint(), user, testRealm);
    c->password = issuer->turnPassword(user);
    return c;
  }

  usageTest::logCapture logs;  // usage lines of ended windows stay out of the output
  std::shared_ptr<relayCredentialIssuer> issuer = testIssuer();
  ioThreads io{4};
};

}  // namespace relayplane::turnTest
