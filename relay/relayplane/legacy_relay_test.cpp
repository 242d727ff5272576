// The legacy relay over real loopback sockets: dispatch, TLS routing, the
// slot queue and the back end.
#include "relay/relayplane/legacy_relay.hpp"

#include <gtest/gtest.h>

#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/relayplane/legacy_relay_server_test_support.hpp"

namespace relayplane {
namespace {

using namespace legacyTest;
using control::shortDiagnosticHash;

// The exact line the relay sends a parked host; the tests compare whole lines, so a change to
// field order or the trailing newline breaks every parkHost call.
const std::string waiting = "{\"accepted\":true,\"publicHost\":\"relay.test\",\"message\":\"waiting\"}\n";

// Registers a host connection on (device, channel) and checks the "waiting" line.
std::unique_ptr<peer> parkHost(relayHarness& relay, const testDevice& host, const std::string& channel) {
  auto p = std::make_unique<peer>(relay.port());
  // Taken before the request so the wait below expects exactly one more parked host, which also
  // holds when other hosts are already parked, as in the loop of three.
  const std::size_t before = relay.server().parkedHosts();
  EXPECT_TRUE(p->send(requestLine(signedRequest(host, "hostSlot", host.id(), channel))));
  EXPECT_EQ(p->readLine(), waiting);
  // Polled rather than checked once, so the check does not depend on the count changing before the
  // reply is read.
  EXPECT_TRUE(waitParked(relay.server(), before + 1));
  return p;
}

// Polls every 10 ms for up to 400 tries (about 4 s), then checks once more, so a condition that
// turns true at the very end still passes.
bool waitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 400; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// Three hosts park on one channel. The fourth registration still gets "waiting", but the relay
// closes the oldest, hosts[0], and three stay parked. A controller's ClientHello then goes to
// hosts[1], the oldest one left.
TEST(legacyRelay, aFourthRegistrationClosesTheOldestAndTheNextControllerGetsTheSecond) {
  relayHarness relay;
  const auto account = newAccount();
  const auto host = newDevice(account, {"controllable"}, "Studio Mac");
  std::vector<std::unique_ptr<peer>> hosts;
  for (int i = 0; i < 3; ++i) hosts.push_back(parkHost(relay, host, "control"));
  hosts.push_back(std::make_unique<peer>(relay.port()));
  ASSERT_TRUE(hosts[3]->send(requestLine(signedRequest(host, "hostSlot", host.id(), "control"))));
  EXPECT_EQ(hosts[3]->readLine(), waiting);
  EXPECT_TRUE(hosts[0]->closedByRelay());
  EXPECT_TRUE(waitFor([&] { return relay.server().parkedHosts() == 3; }));
  // Four registrations on the same host and channel produce the allocation line only once.
  EXPECT_EQ(relay.log().count("route allocated host_hash=" + shortDiagnosticHash(host.id()) + " channel=control"), 1);

  peer controller(relay.port());
  const std::string hello = clientHello("control." + host.id() + ".veltharrow");
  ASSERT_TRUE(controller.send(hello));
  // The host reads "GO\n" (3 bytes) and then the controller's ClientHello byte for byte, hence 3 +
  // hello.size().
  EXPECT_EQ(hosts[1]->readExactly(3 + hello.size()), "GO\n" + hello);
  ASSERT_TRUE(hosts[1]->send("server flight"));
  // 13 is the length of "server flight": bytes from the host reach the controller unchanged.
  EXPECT_EQ(controller.readExactly(13), "server flight");
  EXPECT_TRUE(relay.log().has("TLS route connected host_hash=" + shortDiagnosticHash(host.id()) + " channel=control"));
  // The controller's end half-closes the host's side, then both close.
  controller.shutdownWrite();
  // An empty line means the host saw end of stream after the controller's half-close.
  EXPECT_EQ(hosts[1]->readLine(), "");
  EXPECT_TRUE(controller.closedByRelay());
  // Two remain: hosts[0] was closed by the fourth registration and hosts[1] was taken by the
  // controller.
  EXPECT_EQ(relay.server().parkedHosts(), 2u);
}

// The route comes from the TLS server name. Matching ignores case, so the all-upper name still
// reaches the parked screenSharing host. A trailing dot, an extra label or an unknown service
// prefix closes the connection without a route log line.
TEST(legacyRelay, serverNameCaseAndFormDecideTheRoute) {
  relayHarness relay;
  const auto account = newAccount();
  const auto host = newDevice(account, {"controllable"}, "Mac");
  auto parked = parkHost(relay, host, "screenSharing");

  std::string upper = "SCREENSHARE." + host.id() + ".VELTHARROW";
  // The host id is upper-cased too, so the device id is also matched without regard to case; the
  // unsigned char cast keeps std::toupper defined for bytes above 127.
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  peer controller(relay.port());
  const std::string hello = clientHello(upper);
  ASSERT_TRUE(controller.send(hello));
  EXPECT_EQ(parked->readExactly(3 + hello.size()), "GO\n" + hello);

  // Names not of the form close without a line.
  for (const std::string name : {"control." + host.id() + ".veltharrow.", "control.a." + host.id() + ".veltharrow",
                                 "vnc." + host.id() + ".veltharrow"}) {
    peer p(relay.port());
    ASSERT_TRUE(p.send(clientHello(name)));
    EXPECT_TRUE(p.closedByRelay()) << name;
  }
  // Malformed names are dropped before any route lookup and are not treated as an unreadable
  // hello, so neither line is logged.
  EXPECT_FALSE(relay.log().has("TLS route missing"));
  EXPECT_FALSE(relay.log().has("TLS routing rejected"));
}

TEST(legacyRelay, missingRouteEmptyRouteAndUnreadableHelloEachCloseWithTheirLine) {
  relayHarness relay;
  const auto account = newAccount();
  const auto host = newDevice(account, {"controllable"}, "Mac");
  {
    peer p(relay.port());
    // Per the expected log line, the "rdp" prefix maps to channel windowsRemoteDesktop, and the
    // unknown id "nobody" is hashed like any device id.
    ASSERT_TRUE(p.send(clientHello("rdp.nobody.veltharrow")));
    EXPECT_TRUE(p.closedByRelay());
    // Polled, since the client seeing the close does not order it after the relay's log write.
    EXPECT_TRUE(waitFor([&] {
      return relay.log().has("TLS route missing host_hash=" + shortDiagnosticHash("nobody") +
                             " channel=windowsRemoteDesktop");
    }));
  }
  {
    auto parked = parkHost(relay, host, "control");
    peer first(relay.port());
    const std::string hello = clientHello("control." + host.id() + ".veltharrow");
    ASSERT_TRUE(first.send(hello));
    EXPECT_EQ(parked->readExactly(3 + hello.size()), "GO\n" + hello);
    // The queue is empty now: the next controller is closed at once.
    peer second(relay.port());
    ASSERT_TRUE(second.send(hello));
    // The one parked slot was used by the first controller, so this identical hello finds no Host
    // slot and is closed without waiting for one.
    EXPECT_TRUE(second.closedByRelay());
    EXPECT_TRUE(waitFor([&] {
      return relay.log().has("TLS route has no Host slot host_hash=" + shortDiagnosticHash(host.id()) +
                             " channel=control");
    }));
  }
  {
    peer p(relay.port());
    // A record of content type 22 whose handshake is not a ClientHello.
    ASSERT_TRUE(p.send(std::string("\x16\x03\x01\x00\x04\x02\x00\x00\x00", 9)));
    EXPECT_TRUE(p.closedByRelay());
    EXPECT_TRUE(waitFor([&] { return relay.log().has("TLS routing rejected remote_hash="); }));
    // The log line also carries a result field that names why the hello was rejected.
    EXPECT_TRUE(relay.log().has("result=invalid-client-hello"));
  }
}

// A first byte that does not start a TLS handshake sends the connection to the HTTP back end. The
// byte the relay read to decide is forwarded too: all 18 request bytes must arrive unchanged, and
// the back end's reply must reach the client before the relay closes it.
TEST(legacyRelay, otherBytesReachTheBackEndWithTheirFirstByte) {
  backEnd backend;
  auto options = relayHarness::defaults();
  options.httpBackend = backend.address();
  relayHarness relay(options);
  peer client(relay.port());
  ASSERT_TRUE(client.send("GET / HTTP/1.0\r\n\r\n"));
  const int fd = backend.acceptOne();
  ASSERT_GE(fd, 0);
  // 18 is the length of the request sent above; recv loops because TCP may deliver it in pieces,
  // and stops on close or error.
  std::string got(18, '\0');
  std::size_t have = 0;
  while (have < got.size()) {
    const ssize_t n = ::recv(fd, got.data() + have, got.size() - have, 0);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(got, "GET / HTTP/1.0\r\n\r\n");
  const std::string answer = "HTTP/1.0 200 OK\r\n\r\nhi";
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process.
  ASSERT_EQ(::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL), ssize_t(answer.size()));
  ::close(fd);
  EXPECT_EQ(client.readExactly(answer.size()), answer);
  // Once the back end closes its socket, the relay closes the client's connection as well.
  EXPECT_TRUE(client.closedByRelay());
}

TEST(legacyRelay, backEndDownOrAbsent) {
  std::string downAddress;
  {
    // The back end is destroyed at the end of this scope, leaving an address with nothing
    // listening on it.
    backEnd gone;
    downAddress = gone.address();
  }
  auto options = relayHarness::defaults();
  options.httpBackend = downAddress;
  relayHarness relay(options);
  peer client(relay.port());
  ASSERT_TRUE(client.send("G"));
  EXPECT_TRUE(client.closedByRelay());
  EXPECT_TRUE(waitFor([&] { return relay.log().has("HTTP backend unavailable"); }));

  // With no back end configured, non-TLS input is closed quietly, without the "unavailable" line.
  relayHarness none;
  peer other(none.port());
  ASSERT_TRUE(other.send("GET /"));
  EXPECT_TRUE(other.closedByRelay());
  EXPECT_FALSE(none.log().has("HTTP backend unavailable"));
}

TEST(legacyRelay, aSilentConnectionIsClosedAfterTheFirstByteLimit) {
  auto options = relayHarness::defaults();
  // A 200 ms limit; the 150 ms lower bound below leaves slack for timer granularity.
  options.timings.firstByte = 200ms;
  relayHarness relay(options);
  peer silent(relay.port());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.closedByRelay());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  // Zero running tasks shows the connection's task ended after the close instead of lingering.
  EXPECT_TRUE(waitFor([&] { return relay.server().runningTasks() == 0; }));
}

}  // namespace
}  // namespace relayplane
