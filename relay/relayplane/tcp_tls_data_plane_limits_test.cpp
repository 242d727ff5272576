// The TCP-TLS plane's fixed limits and its shutdown.
#include "relay/relayplane/tcp_tls_data_plane_test_support.hpp"

namespace relayplane {
namespace {

using namespace tcpPlaneTest;

class TCPTLSLimits : public planeFixture {};

TEST_F(TCPTLSLimits, PastTheHandlerTokensANewConnectionIsClosedAtOnce) {
  start();
  // Connections in their first-byte wait hold one token each.
  std::vector<std::unique_ptr<peer>> holding;
  for (std::size_t i = 0; i < maximumTCPPendingHandshakes; ++i) {
    holding.push_back(std::make_unique<peer>(port, 10000ms));
    ASSERT_TRUE(holding.back()->connected());
  }
  ASSERT_TRUE(eventually([&] { return plane->pendingHandshakes() == maximumTCPPendingHandshakes; }));
  peer refused(port, 10000ms);
  const auto sentAt = std::chrono::steady_clock::now();
  EXPECT_TRUE(refused.closedByRelay());
  EXPECT_LT(std::chrono::steady_clock::now() - sentAt, 5s);  // long before the first-byte limit
  holding.pop_back();
  ASSERT_TRUE(eventually([&] { return plane->pendingHandshakes() < maximumTCPPendingHandshakes; }));
  // A token is free again: a host registers.
  EXPECT_TRUE(waitingHost(tokenFor(1), 10000ms));
}

TEST_F(TCPTLSLimits, AFullSlotTableRefusesOtherAllocationsButNotAReplacementOfAnExpiredSlot) {
  start();
  std::vector<std::unique_ptr<peer>> hosts;
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < maximumTCPHostSlots; ++i) {
    tokens.push_back(tokenFor(static_cast<int>(i) + 1));
    auto host = waitingHost(tokens.back(), 10000ms);
    ASSERT_TRUE(host) << i;
    hosts.push_back(std::move(host));
  }
  EXPECT_EQ(plane->sizes().hostSlots, maximumTCPHostSlots);
  EXPECT_EQ(plane->sizes().maximumHostSlots, maximumTCPHostSlots);
  peer other(port);
  ASSERT_TRUE(other.send(registrationLine(tokenFor(5000))));
  EXPECT_EQ(other.readLine(), "ERR\n");
  // Every slot has expired on the registry's clock; allocation 1's new host
  // takes its own slot's place.
  advance(46s);
  auto replacing = waitingHost(tokenFor(1), 10000ms);
  EXPECT_TRUE(replacing);
  EXPECT_TRUE(hosts.front()->closedByRelay());
  EXPECT_EQ(plane->sizes().hostSlots, maximumTCPHostSlots);
}

TEST_F(TCPTLSLimits, CloseEndsWaitingHostsAndSessionsAndRefusesLaterRegistrations) {
  options.hostLine = 1000ms;
  start();
  const std::string waitingToken = tokenFor(1);
  const std::string pairedToken = tokenFor(2);
  auto waiting = waitingHost(waitingToken);
  auto pairedHost = waitingHost(pairedToken);
  ASSERT_TRUE(waiting && pairedHost);
  peer controller(port);
  ASSERT_TRUE(controller.send(clientHello(routeName(2, pairedToken))));
  ASSERT_EQ(pairedHost->readLine(), "GO\n");
  ASSERT_TRUE(eventually([&] { return plane->sizes().activeConnections == 2; }));
  // A host whose line is still being read when the plane closes.
  peer registering(port);
  ASSERT_TRUE(registering.send("{"));
  ASSERT_TRUE(eventually([&] { return plane->pendingHandshakes() == 2; }));

  stop();
  // Every handler has finished, and every connection is gone.
  EXPECT_EQ(plane->pendingHandshakes(), 0u);
  EXPECT_EQ(plane->sizes().hostSlots, 0u);
  EXPECT_EQ(plane->sizes().activeConnections, 0u);
  EXPECT_TRUE(waiting->closedByRelay());
  EXPECT_TRUE(controller.closedByRelay());
  // The line's own limit ended the late registration, answered "ERR\n".
  EXPECT_EQ(registering.readLine(), "ERR\n");
  ASSERT_EQ(served.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(served.get());
}

}  // namespace
}  // namespace relayplane
