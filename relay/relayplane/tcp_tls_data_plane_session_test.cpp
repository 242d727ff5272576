// The TCP-TLS plane's paired sessions: bytes both ways and their usage,
// the session deadline, admission after "GO\n", account deletion, and the
// two time faults of a handshake (a stalled ClientHello, "GO\n" racing
// "WAIT\n").
#include "relay/relayplane/tcp_tls_data_plane_test_support.hpp"

namespace relayplane {
namespace {

using namespace tcpPlaneTest;

class TCPTLSSession : public planeFixture {};

TEST_F(TCPTLSSession, BytesCrossBothWaysAndTheUsageRecordCountsThemExactly) {
  start();
  const std::string token = tokenFor(1);
  auto host = waitingHost(token);
  ASSERT_TRUE(host);
  peer controller(port);
  const std::string hello = clientHello(routeName(1, token));
  ASSERT_TRUE(controller.send(hello));
  ASSERT_EQ(host->readLine(), "GO\n");
  ASSERT_EQ(host->readExactly(hello.size()), hello);
  const std::string up(70000, 'u'), down(50000, 'd');
  ASSERT_TRUE(controller.send(up));
  EXPECT_EQ(host->readExactly(up.size()), up);
  ASSERT_TRUE(host->send(down));
  EXPECT_EQ(controller.readExactly(down.size()), down);
  EXPECT_TRUE(eventually([&] { return plane->sizes().activeConnections == 2; }));

  // The controller's half-close ends the host's stream, then both close.
  controller.shutdownWrite();
  EXPECT_TRUE(host->closedByRelay());
  EXPECT_TRUE(controller.closedByRelay());
  ASSERT_TRUE(eventually([&] { return ledger.records().size() == 1; }));
  const auto record = ledger.records().front();
  EXPECT_EQ(record.bytesToPeers, hello.size() + up.size());
  EXPECT_EQ(record.bytesFromPeers, down.size());
  EXPECT_EQ(record.path, "tcp443Relay");
  EXPECT_TRUE(eventually([&] { return plane->sizes().activeConnections == 0; }));
  EXPECT_EQ(coordinator->count("admit"), 1);
  EXPECT_TRUE(eventually([&] { return coordinator->count("end") == 1; }));
}

TEST_F(TCPTLSSession, TheSessionEndsAtItsDeadline) {
  start();
  const std::string token = tokenFor(1, 600s, {8000000, 1, 2000});
  auto host = waitingHost(token);
  ASSERT_TRUE(host);
  peer controller(port, 5000ms);
  ASSERT_TRUE(controller.send(clientHello(routeName(1, token))));
  ASSERT_EQ(host->readLine(), "GO\n");
  const auto pairedAt = std::chrono::steady_clock::now();
  // Nothing more is sent: only the one-second deadline ends the session.
  while (host->readExactly(1).size() == 1) {
  }
  EXPECT_TRUE(controller.closedByRelay());
  EXPECT_GE(std::chrono::steady_clock::now() - pairedAt, 900ms);
}

TEST_F(TCPTLSSession, ARefusedAdmissionAfterGoEndsTheHostsStream) {
  {
    std::lock_guard lock(coordinator->mu);
    coordinator->admitError = platform::makeError("account at its session cap");
  }
  start();
  const std::string token = tokenFor(1);
  auto host = waitingHost(token);
  ASSERT_TRUE(host);
  peer controller(port);
  ASSERT_TRUE(controller.send(clientHello(routeName(1, token))));
  EXPECT_EQ(host->readLine(), "GO\n");
  EXPECT_TRUE(host->closedByRelay());
  EXPECT_TRUE(controller.closedByRelay());
  EXPECT_TRUE(eventually([&] { return plane->sizes().activeConnections == 0; }));
}

TEST_F(TCPTLSSession, AccountDeletionStopsAWaitingHostAndAPairedSession) {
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
  ASSERT_TRUE(registry->entry(allocationID(2)));

  // The deletion stops the account's entries and returns once their
  // resources' waits have: after each slot's clean-up.
  deleteAccount(1);
  EXPECT_EQ(plane->sizes().activeConnections, 0u);
  EXPECT_EQ(plane->sizes().hostSlots, 0u);
  EXPECT_TRUE(waiting->closedByRelay());
  EXPECT_TRUE(controller.closedByRelay());
  EXPECT_FALSE(registry->entry(allocationID(1)));
  EXPECT_FALSE(registry->entry(allocationID(2)));
  // A deleted account leaves no usage record behind.
  EXPECT_TRUE(ledger.records().empty());
}

TEST_F(TCPTLSSession, AControllerThatStopsAfterItsFirstByteIsClosedAtTheHandshakeLimit) {
  options.clientHello = 600ms;
  start();
  peer stalled(port, 5000ms);
  ASSERT_TRUE(stalled.send(std::string(1, '\x16')));
  const auto sentAt = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return plane->pendingHandshakes() == 1; }));
  EXPECT_TRUE(stalled.closedByRelay());
  EXPECT_GE(std::chrono::steady_clock::now() - sentAt, 500ms);
  EXPECT_TRUE(eventually([&] { return plane->pendingHandshakes() == 0; }));
}

// The registration is held after its slot entered the table and before it
// wrote "WAIT\n", while a controller pairs.
TEST_F(TCPTLSSession, GoFollowsWaitAndTheRegistrationDeadlineDoesNotCutTheSessionShort) {
  auto held = std::make_shared<platform::event>();
  auto reached = std::make_shared<std::atomic<bool>>(false);
  options.afterSlotPublished = [held, reached]() -> asio::awaitable<void> {
    reached->store(true);
    co_await held->wait();
  };
  start();
  // The token expires 3 s after registration; the session may last 60 s.
  const std::string token = tokenFor(1, 3s, {8000000, 60, 2000});
  peer host(port, 8000ms);
  ASSERT_TRUE(host.send(registrationLine(token)));
  ASSERT_TRUE(eventually([&] { return reached->load(); }));
  peer controller(port, 8000ms);
  const std::string hello = clientHello(routeName(1, token));
  ASSERT_TRUE(controller.send(hello));
  ASSERT_TRUE(eventually([&] { return plane->sizes().activeConnections == 2; }));
  held->set();
  EXPECT_EQ(host.readExactly(8), "WAIT\nGO\n");
  EXPECT_EQ(host.readExactly(hello.size()), hello);

  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(controller.send("after"));
  EXPECT_EQ(host.readExactly(5), "after");
  ASSERT_TRUE(host.send("back"));
  EXPECT_EQ(controller.readExactly(4), "back");
}

}  // namespace
}  // namespace relayplane
