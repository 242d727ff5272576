// The TURN data plane over loopback UDP with the real usage registry and
// control store: relaying and its counters, refusals at start, the
// advertised relay address and port range, the TCP refusal, and close.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "relay/platform/turn/turn_server.hpp"
#include "relay/relayplane/turn_plane_test_support.hpp"

namespace relayplane::turnTest {
namespace {

namespace stun = platform::stun;
using platform::turn::endpointText;

// Returns the payload of one datagram as text, or "<nothing>" when the receive fails; when `from`
// is given it also gets the sender's endpoint.
std::string receiveText(udpPeer& p, udpEndpoint* from = nullptr) {
  auto got = p.receive();
  if (!got) return "<nothing>";
  if (from) *from = got->second;
  return std::string(got->first.begin(), got->first.end());
}

// The payload of the next Data indication to the client; empty when none came.
std::string receiveData(turnClient& c) {
  // Datagrams that do not decode, or decode to a method other than Data (such as a late response),
  // are skipped, so only a failed receive ends the loop with an empty result.
  for (;;) {
    auto got = c.socket.receive();
    if (!got) return "";
    auto m = stun::decode(got->first);
    if (!m || m->method != stun::method::data) continue;
    const auto* data = m->find(stun::attr::data);
    return data ? std::string(data->value.begin(), data->value.end()) : std::string();
  }
}

// A UDP socket on another loopback address than the peers'.
class strangerSocket {
 public:
  strangerSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~strangerSocket() { ::close(fd_); }
  void sendTo(std::string_view text, const udpEndpoint& to) {
    ::sendto(fd_, text.data(), text.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
  }

 private:
  int fd_ = -1;
};

// `relay` stays default-constructed, with port 0, when the allocation fails or its response
// carries no relayed address.
struct allocated {
  std::unique_ptr<turnClient> client;
  udpEndpoint relay;
};

class TURNDataPlane : public planeFixture {
 public:
  // Uses EXPECT rather than ASSERT so it can return a partial result; callers check `relay`
  // themselves.
  allocated allocateFor(turnDataPlane& plane, const std::string& user) {
    allocated a{client(plane, user), {}};
    auto r = a.client->allocate();
    EXPECT_TRUE(r);
    if (!r) return a;
    EXPECT_EQ(r->msg.cls, stun::messageClass::successResponse) << r->errorCode() << " " << r->reason();
    if (auto relayed = relayedAddress(*r)) a.relay = *relayed;
    return a;
  }
};

// "to the peer" is 11 bytes and "to the client" is 13, so the plane counters and the registry
// entry must both show 11 and 13 for one packet each way.
TEST_F(TURNDataPlane, RelaysBothWaysMeteredAndCounted) {
  allocate(1, 7, 0, wideLimits);
  auto plane = startPlane(settings());
  ASSERT_TRUE(plane);
  const std::string user = username(1, 7);
  auto a = allocateFor(*plane, user);
  ASSERT_NE(a.relay.port(), 0);
  EXPECT_EQ(plane->metrics().allocationsCreated.load(), 1u);

  udpPeer peer;
  ASSERT_EQ(a.client->createPermission(peer.endpoint())->msg.cls, stun::messageClass::successResponse);
  a.client->sendIndication(peer.endpoint(), "to the peer");
  udpEndpoint from;
  EXPECT_EQ(receiveText(peer, &from), "to the peer");
  // Only the port is compared: the relay address in the response advertises the public IP, which
  // need not be the address the relay socket is bound on.
  EXPECT_EQ(from.port(), a.relay.port());
  peer.sendTo(platform::asBytes("to the client"), a.relay);
  EXPECT_EQ(receiveData(*a.client), "to the client");

  const auto& m = plane->metrics();
  // The to-peer counters move once the send returned, which may be just
  // after the peer already holds the datagram.
  EXPECT_TRUE(eventually([&] { return m.packetsToPeers.load() == 1u; }));
  EXPECT_EQ(m.bytesToPeers.load(), 11u);
  EXPECT_EQ(m.packetsToPeers.load(), 1u);
  EXPECT_EQ(m.bytesFromPeers.load(), 13u);
  EXPECT_EQ(m.packetsFromPeers.load(), 1u);
  // The usage entry is keyed by the allocation ID and holds its own per-direction totals, read
  // under its mutex; activeAllocations stays 1 while the allocation lives.
  auto e = registry->entry(allocationID(1));
  ASSERT_TRUE(e);
  std::lock_guard lock(e->mu);
  EXPECT_EQ(e->bytesToPeers, 11u);
  EXPECT_EQ(e->bytesFromPeers, 13u);
  EXPECT_EQ(e->activeAllocations, 1);
}

// The permission filter goes down to the wrapped socket, so refused datagrams never reach the
// metering, and no counter moves, not even the dropped ones.
TEST_F(TURNDataPlane, DatagramFromAnUnpermittedPeerChangesNoCounter) {
  allocate(1, 7, 0, wideLimits);
  auto plane = startPlane(settings());
  ASSERT_TRUE(plane);
  auto a = allocateFor(*plane, username(1, 7));
  udpPeer peer;
  ASSERT_EQ(a.client->createPermission(peer.endpoint())->msg.cls, stun::messageClass::successResponse);
  auto e = registry->entry(allocationID(1));
  ASSERT_TRUE(e);

  strangerSocket stranger;
  for (int i = 0; i < 5; ++i) stranger.sendTo("not permitted", a.relay);
  // The permitted peer's datagram comes after the stranger's on the same
  // socket, so once it arrived the stranger's were read and refused.
  peer.sendTo(platform::asBytes("permitted"), a.relay);
  // "permitted" is 9 bytes, the only datagram that passed the filter.
  EXPECT_EQ(receiveData(*a.client), "permitted");
  EXPECT_EQ(plane->metrics().packetsFromPeers.load(), 1u);
  EXPECT_EQ(plane->metrics().bytesFromPeers.load(), 9u);
  std::lock_guard lock(e->mu);
  EXPECT_EQ(e->packetsFromPeers, 1u);
  EXPECT_EQ(e->bytesFromPeers, 9u);
  EXPECT_EQ(e->droppedPackets, 0u);
  EXPECT_EQ(e->droppedBytes, 0u);
}

// A bad password fails the message check and gets 401 without a refusal being counted; only the
// hook's own refusal raises authenticationRejected.
TEST_F(TURNDataPlane, WrongPasswordIsNotCountedAsARefusal) {
  allocate(1, 7, 0, wideLimits);
  auto plane = startPlane(settings());
  ASSERT_TRUE(plane);
  auto c = client(*plane, username(1, 7));
  c->password = "not the password";
  auto r = c->allocate();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->errorCode(), 401);
  EXPECT_EQ(plane->metrics().authenticationRejected.load(), 0u);
  EXPECT_EQ(plane->metrics().allocationsCreated.load(), 0u);

  // A refusal of the callback itself is counted.
  auto stale = client(*plane, username(1, 7, -1s));
  // The -1s offset yields a credential that has already expired, which the hook refuses, so this
  // 401 is counted.
  auto refused = stale->allocate();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->errorCode(), 401);
  EXPECT_EQ(plane->metrics().authenticationRejected.load(), 1u);
}

TEST_F(TURNDataPlane, TCPAllocationIsRefusedWithTheTLSRelayText) {
  allocate(1, 7, 0, wideLimits);
  auto plane = startPlane(settings());
  ASSERT_TRUE(plane);
  auto c = client(*plane, username(1, 7));
  // Requests TCP as the relay transport; the generator refuses it with 442, before any relay
  // socket is opened.
  auto r = c->request(stun::method::allocate, [](stun::builder& b) { b.addRequestedTransport(stun::transportTcp); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->errorCode(), 442);
  EXPECT_EQ(r->reason(), "TURN TCP allocations are not supported; use the TLS relay");
  EXPECT_EQ(plane->sockets().openCount(), 0u);
}

// Each pass makes a new client, so the same user gets a second allocation from another source
// port; both must show the public IP with a port in 41000–41999.
TEST_F(TURNDataPlane, RelayAddressesAdvertiseThePublicIPWithPortsOfTheRange) {
  allocate(1, 7, 0, wideLimits);
  auto s = settings();
  s.publicIP = platform::ipAddress::v4({192, 0, 2, 10});
  s.relayPortMinimum = 41000;
  s.relayPortMaximum = 41999;
  auto plane = startPlane(s);
  ASSERT_TRUE(plane);
  const std::string user = username(1, 7);
  for (int source = 0; source < 2; ++source) {
    auto a = allocateFor(*plane, user);
    EXPECT_EQ(a.relay.address().to_string(), "192.0.2.10");
    EXPECT_GE(a.relay.port(), 41000);
    EXPECT_LE(a.relay.port(), 41999);
  }
  EXPECT_EQ(plane->metrics().allocationsCreated.load(), 2u);
}

// Each case changes a fresh copy of settings() in one way, and start must fail with exactly that
// error text.
TEST_F(TURNDataPlane, StartRefusesIncompleteOrInvalidSettings) {
  struct testCase {
    const char* name;
    std::function<void(turnDataPlaneSettings&)> change;
    const char* error;
  };
  const testCase cases[] = {
      {"blank listen address", [](auto& s) { s.listen = "  "; }, "incomplete TURN data-plane configuration"},
      {"blank realm", [](auto& s) { s.realm = " \t"; }, "incomplete TURN data-plane configuration"},
      {"no public IP", [](auto& s) { s.publicIP.reset(); }, "incomplete TURN data-plane configuration"},
      {"no issuer", [](auto& s) { s.issuer.reset(); }, "incomplete TURN data-plane configuration"},
      {"no store", [](auto& s) { s.store = nullptr; }, "incomplete TURN data-plane configuration"},
      {"no registry", [](auto& s) { s.usage.reset(); }, "incomplete TURN data-plane configuration"},
      {"IPv6 listen address", [](auto& s) { s.listen = "[::1]:0"; }, "invalid TURN listen address"},
      {"minimum 0, maximum above 0",
       [](auto& s) {
         // The maximum alone is set, so the generator's make refuses the range; 0 for both ports,
         // as the other tests pass, is accepted.
         s.relayPortMinimum = 0;
         s.relayPortMaximum = 5000;
       },
       "invalid TURN relay port range"},
      {"maximum below minimum",
       [](auto& s) {
         // A maximum below the minimum, 50000 < 50010, is refused as well, though both are under
         // 65535.
         s.relayPortMinimum = 50010;
         s.relayPortMaximum = 50000;
       },
       "invalid TURN relay port range"},
  };
  for (const auto& c : cases) {
    auto s = settings();
    c.change(s);
    auto started = startTURNDataPlane(io.io, s);
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().text(), c.error) << c.name;
  }
}

// Three allocations: two for the first user from separate clients, one for a second account, so
// close must delete them across two usage entries.
TEST_F(TURNDataPlane, CloseDeletesEveryAllocationAndReturnsTheSameResultAgain) {
  allocate(1, 7, 0, wideLimits);
  allocate(2, 8, 0, wideLimits);
  auto plane = startPlane(settings());
  ASSERT_TRUE(plane);
  auto a = allocateFor(*plane, username(1, 7));
  auto b = allocateFor(*plane, username(1, 7));
  auto c = allocateFor(*plane, username(2, 8));
  ASSERT_EQ(plane->sockets().openCount(), 3u);
  ASSERT_EQ(plane->sockets().allocationCount(), 3u);

  // close blocks until every deleted event ran, so the counters below are read without waiting.
  const platform::error first = plane->close();
  EXPECT_FALSE(first) << first.text();
  EXPECT_EQ(plane->sockets().openCount(), 0u);
  EXPECT_EQ(plane->sockets().allocationCount(), 0u);
  EXPECT_EQ(plane->sockets().pendingCount(), 0u);
  EXPECT_EQ(plane->metrics().allocationsCreated.load(), 3u);
  EXPECT_EQ(plane->metrics().allocationsDeleted.load(), 3u);
  EXPECT_EQ(plane->hooks().allocations().value(), 0);
  // The usage windows ended with the deleted events.
  for (int id : {1, 2}) {
    auto e = registry->entry(allocationID(id));
    ASSERT_TRUE(e);
    std::lock_guard lock(e->mu);
    EXPECT_EQ(e->activeAllocations, 0) << id;
  }
  // Every relay port is free again (released on the socket's executor).
  for (const auto* x : {&a, &b, &c}) {
    // The ports are released on the socket's executor, after close returned, so the rebinding is
    // retried until it succeeds.
    EXPECT_TRUE(eventually([&] {
      auto rebound = platform::turn::udpRelaySocket::open(io.io, loopback(x->relay.port()));
      if (rebound) (*rebound)->close();
      return rebound.has_value();
    })) << x->relay.port();
  }
  // The second close runs nothing (the once flag), returns the stored result and deletes nothing
  // more.
  EXPECT_EQ(plane->close(), first);
  EXPECT_EQ(plane->metrics().allocationsDeleted.load(), 3u);
}

}  // namespace
}  // namespace relayplane::turnTest
