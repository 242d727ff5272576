// Shutdown ends every legacy connection task, whatever its peers do.
#include <gtest/gtest.h>

#include "relay/relayplane/legacy_relay.hpp"
#include "relay/relayplane/legacy_relay_server_test_support.hpp"

namespace relayplane {
namespace {

using namespace legacyTest;

// What a host gets once its hostSlot request is accepted and it is queued.
const std::string waiting = "{\"accepted\":true,\"publicHost\":\"relay.test\",\"message\":\"waiting\"}\n";

// Polls up to 400 times, 10 ms apart: about 4 s.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 400 && !condition(); ++i) std::this_thread::sleep_for(10ms);
  return condition();
}

TEST(legacyRelayShutdown, stalledPeersAreClosedAfterTheGraceAndEveryTaskEnds) {
  backEnd backend;
  auto options = relayHarness::defaults();
  options.httpBackend = backend.address();
  relayHarness relay(options);
  const auto account = newAccount();
  const auto host = newDevice(account, {"controllable"}, "Mac");
  // Parks one more host and waits until the relay's parked count has risen past its earlier value.
  auto park = [&] {
    auto p = std::make_unique<peer>(relay.port());
    const std::size_t before = relay.server().parkedHosts();
    EXPECT_TRUE(p->send(requestLine(signedRequest(host, "hostSlot", host.id(), "control"))));
    EXPECT_EQ(p->readLine(), waiting);
    EXPECT_TRUE(waitParked(relay.server(), before + 1));
    return p;
  };
  // A splice carrying traffic.
  auto splicedHost = park();
  peer controller(relay.port());
  const std::string hello = clientHello("control." + host.id() + ".veltharrow");
  ASSERT_TRUE(controller.send(hello));
  // The host first gets "GO\n", then the controller's bytes unchanged, hence 3 + hello.size().
  ASSERT_EQ(splicedHost->readExactly(3 + hello.size()), "GO\n" + hello);
  // A splice whose host stopped reading while the controller keeps sending.
  auto deafHost = park();
  peer flooder(relay.port());
  ASSERT_TRUE(flooder.send(hello));
  ASSERT_EQ(deafHost->readExactly(3 + hello.size()), "GO\n" + hello);
  // Sends until a send fails: the relay closing the connection, or the 3 s send time-out once
  // buffers fill.
  std::thread flood([&] {
    const std::string chunk(65536, 'x');
    while (flooder.send(chunk)) {
    }
  });
  // A client that sent only the first byte of a TLS record.
  peer stalled(relay.port());
  ASSERT_TRUE(stalled.send("\x16"));
  // An idle splice to the back end.
  peer web(relay.port());
  ASSERT_TRUE(web.send("G"));
  const int backendFd = backend.acceptOne();
  // A parked host.
  auto parked = park();
  ASSERT_TRUE(eventually([&] { return relay.server().runningTasks() == 4; }));

  relay.server().close();
  EXPECT_TRUE(parked->closedByRelay());
  const auto start = std::chrono::steady_clock::now();
  // The test expects the grace to run out, since stalled peers keep tasks alive, and yet every
  // task to have ended by the time the wait returns.
  EXPECT_FALSE(relay.server().waitConnectionTasks(steadyClock::now() + 300ms));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(relay.server().runningTasks(), 0u);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(controller.closedByRelay());
  EXPECT_TRUE(stalled.closedByRelay());
  EXPECT_TRUE(web.closedByRelay());
  // Lets the flood thread's loop end if its sends still succeed.
  flooder.shutdownWrite();
  flood.join();
  ::close(backendFd);
}

TEST(legacyRelayShutdown, tasksThatEndByThemselvesNeedNoClosing) {
  relayHarness relay;
  relay.server().close();
  // With no connections at all, the wait succeeds well before its deadline.
  EXPECT_TRUE(relay.server().waitConnectionTasks(steadyClock::now() + 1s));
}

}  // namespace
}  // namespace relayplane
