/*
 * Exercises the TURN server end to end over loopback UDP. Each test gets a client, either fresh or
 * already holding an allocation, sends real STUN and TURN datagrams, and checks both the wire
 * answers and the ordered strings the recording hooks log for authentication, quota, peer checks,
 * relay generation, creation and deletion. Relay sockets handed out by the hooks are reached
 * through hooks->sockets, so a test can read their local endpoint, count what they read or write,
 * or close them from outside. Tests that need other lifetimes close and reset the running server,
 * then call start with new settings. The last test checks the port-range relay generator on its
 * own.
 */
#include "relay/platform/turn/turn_server.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "relay/platform/turn/turn_server_fixture.hpp"

namespace platform::turn {
namespace {

using namespace std::chrono_literals;
using testing::turnClient;
using testing::udpPeer;

using testing::TurnServer;
using testing::realm;
using testing::receiveText;
using testing::relayedAddress;

TEST_F(TurnServer, BindingAnswersWithTheSourceAddress) {
  // Runs the same Binding with and without FINGERPRINT to show that the response carries
  // FINGERPRINT only when the request did.
  for (bool fingerprint : {true, false}) {
    auto c = client();
    c->useFingerprint = fingerprint;
    // Binding is sent unauthenticated and must still be answered, without any auth hook call; that
    // is checked after the loop.
    auto r = c->exchange(c->build(stun::method::binding, {}, false, testing::randomId()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->msg.cls, stun::messageClass::successResponse);
    const auto* mapped = r->msg.find(stun::attr::xorMappedAddress);
    ASSERT_NE(mapped, nullptr);
    // XOR-MAPPED-ADDRESS is XORed with the magic cookie and the transaction id, so decoding needs
    // the response id. The result must equal the client's own loopback endpoint.
    EXPECT_EQ(fromStunAddress(*stun::decodeXorAddress(mapped->value, r->msg.id)), c->socket.endpoint());
    EXPECT_EQ(r->msg.has(stun::attr::fingerprint), fingerprint);
    if (fingerprint) {
      EXPECT_TRUE(stun::checkFingerprint(r->msg));
    }
  }
  EXPECT_EQ(hooks->countOf("auth"), 0);
}

TEST_F(TurnServer, AllocateChallengesThenSucceedsWithHooksInOrder) {
  auto c = client();
  // The first unauthenticated Allocate must draw a 401 with REALM and NONCE but no
  // MESSAGE-INTEGRITY, because the client has no key yet, and it must not reach the auth hook.
  auto challenge = c->exchange(c->build(stun::method::allocate, [](stun::builder& b) {
    b.addRequestedTransport(stun::transportUdp);
  }, false, testing::randomId()));
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->errorCode(), 401);
  EXPECT_EQ(toText(challenge->msg.find(stun::attr::realm)->value), realm);
  EXPECT_TRUE(challenge->msg.has(stun::attr::nonce));
  EXPECT_FALSE(challenge->msg.has(stun::attr::messageIntegrity));
  EXPECT_TRUE(stun::checkFingerprint(challenge->msg));
  EXPECT_EQ(hooks->countOf("auth"), 0);

  // allocate learns a nonce from another 401 and retries with credentials. The 777 asked for is
  // expected back unchanged.
  auto r = c->allocate(777);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->msg.cls, stun::messageClass::successResponse) << r->reason();
  EXPECT_TRUE(stun::checkMessageIntegrity(r->msg, c->key()));
  EXPECT_TRUE(stun::checkFingerprint(r->msg));
  EXPECT_EQ(*stun::decodeUint32(r->msg.find(stun::attr::lifetime)->value), 777u);
  const auto mapped = stun::decodeXorAddress(r->msg.find(stun::attr::xorMappedAddress)->value, r->msg.id);
  EXPECT_EQ(fromStunAddress(*mapped), c->socket.endpoint());
  const udpEndpoint relay = relayedAddress(*r);
  const std::string src = endpointText(c->socket.endpoint());
  // The lock is held for the comparison because server threads append hook calls. The 3 in "auth
  // alice 3" is the STUN method number of Allocate.
  std::lock_guard lock(hooks->mu);
  // The created event is recorded before the answer arrived.
  const std::vector<std::string> want = {
      "auth alice 3", "quota alice", "generate alice",
      "created " + src + " alice " + endpointText(relay)};
  EXPECT_EQ(hooks->calls, want);
}

TEST_F(TurnServer, RetransmittedAllocateGetsTheFirstAnswerWithoutHooks) {
  auto c = client();
  auto challenge = c->exchange(c->build(stun::method::allocate, [](stun::builder& b) {
    b.addRequestedTransport(stun::transportUdp);
  }, false, testing::randomId()));
  c->learnNonce(*challenge);
  // The same bytes, with the same transaction id, are reused for every resend so that the server
  // sees a retransmission and not a new request.
  const bytes request = c->build(stun::method::allocate, [](stun::builder& b) {
    b.addRequestedTransport(stun::transportUdp);
  }, true, testing::randomId());
  auto first = c->exchange(request);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->msg.cls, stun::messageClass::successResponse);
  // After other requests too, the Allocate's own answer comes back.
  ASSERT_EQ(c->refresh(600)->msg.cls, stun::messageClass::successResponse);
  // Each resend must return byte-identical wire data, so the stored answer is replayed and not
  // rebuilt. The hook counts below show no second authentication or allocation.
  for (int i = 0; i < 3; ++i) {
    auto again = c->exchange(request);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->wire, first->wire);
  }
  EXPECT_EQ(hooks->countOf("auth alice 3"), 1);
  EXPECT_EQ(hooks->countOf("generate"), 1);
  EXPECT_EQ(hooks->countOf("created"), 1);
  // A new Allocate on the same 5-tuple is a mismatch.
  EXPECT_EQ(c->allocate()->errorCode(), 437);
}

TEST_F(TurnServer, AllocateRefusals) {
  // Each case adds attributes to an otherwise valid authenticated Allocate and names the error
  // code it expects. The reason text is compared only where one is given.
  struct testCase {
    const char* name;
    std::function<void(stun::builder&)> attrs;
    int code;
    std::string reason;  // empty: not checked
  };
  auto udp = [](stun::builder& b) { b.addRequestedTransport(stun::transportUdp); };
  // Codes expected: 400 for a missing transport, for a token together with EVEN-PORT, for
  // ADDITIONAL-ADDRESS-FAMILY asking for IPv4, or for a 2-byte LIFETIME; 442 for an unsupported
  // transport, with the TCP reason coming from the hooks' allocateTcp; 440 for an address family;
  // 508 for an EVEN-PORT reservation or a RESERVATION-TOKEN; 420 for an unknown
  // comprehension-required attribute.
  const testCase cases[] = {
      {"no transport", [](stun::builder&) {}, 400, ""},
      {"tcp", [](stun::builder& b) { b.addRequestedTransport(stun::transportTcp); }, 442, "TCP relays are elsewhere"},
      {"sctp", [](stun::builder& b) { b.addRequestedTransport(132); }, 442, ""},
      {"ipv6 family", [&](stun::builder& b) { udp(b); b.addAddressFamily(stun::attr::requestedAddressFamily, stun::familyIpv6); }, 440, ""},
      {"even port reserve", [&](stun::builder& b) { udp(b); b.addEvenPort(true); }, 508, ""},
      {"reservation token", [&](stun::builder& b) { udp(b); b.add(stun::attr::reservationToken, bytes(8)); }, 508, ""},
      {"token and even port", [&](stun::builder& b) { udp(b); b.addEvenPort(false); b.add(stun::attr::reservationToken, bytes(8)); }, 400, ""},
      {"unknown required", [&](stun::builder& b) { udp(b); b.add(0x7777, bytes(4)); }, 420, ""},
      {"additional ipv4", [&](stun::builder& b) { udp(b); b.addAddressFamily(stun::attr::additionalAddressFamily, stun::familyIpv4); }, 400, ""},
      {"bad lifetime", [&](stun::builder& b) { udp(b); b.add(stun::attr::lifetime, bytes(2)); }, 400, ""},
  };
  for (const auto& tc : cases) {
    auto c = client();
    auto r = c->request(stun::method::allocate, tc.attrs);
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->errorCode(), tc.code) << tc.name;
    if (!tc.reason.empty()) {
      EXPECT_EQ(r->reason(), tc.reason) << tc.name;
    }
    // Even refusals are signed with the client's key, because each request authenticated before it
    // was refused.
    EXPECT_TRUE(stun::checkMessageIntegrity(r->msg, c->key())) << tc.name;
    // For 420 the UNKNOWN-ATTRIBUTES list must name exactly the offending type 0x7777.
    if (tc.code == 420) {
      EXPECT_EQ(*stun::decodeUnknownAttributes(r->msg.find(stun::attr::unknownAttributes)->value),
                std::vector<std::uint16_t>{0x7777});
    }
  }
  // Every refusal happens before the quota and generator hooks, so neither of them is called.
  EXPECT_EQ(hooks->countOf("quota"), 0);
  EXPECT_EQ(hooks->countOf("generate"), 0);
}

TEST_F(TurnServer, AllocateAcceptsEvenPortWithoutReservationAndRefusesIpv6Extra) {
  auto c = client();
  // EVEN-PORT without a reservation and DONT-FRAGMENT are accepted. An IPv6
  // ADDITIONAL-ADDRESS-FAMILY does not fail the allocation and is reported in ADDRESS-ERROR-CODE
  // instead.
  auto r = c->request(stun::method::allocate, [](stun::builder& b) {
    b.addRequestedTransport(stun::transportUdp).addEvenPort(false).add(stun::attr::dontFragment, {});
    b.addAddressFamily(stun::attr::additionalAddressFamily, stun::familyIpv6);
  });
  ASSERT_TRUE(r);
  ASSERT_EQ(r->msg.cls, stun::messageClass::successResponse) << r->reason();
  const auto* addrErr = r->msg.find(stun::attr::addressErrorCode);
  ASSERT_NE(addrErr, nullptr);
  EXPECT_EQ(addrErr->value[0], stun::familyIpv6);
  // Byte 2 holds the error class and byte 3 the number, so 4 and 40 give 440.
  EXPECT_EQ(addrErr->value[2] * 100 + addrErr->value[3], 440);
  // The " even" suffix in the hook log shows the generator was told the client wants an even port.
  EXPECT_EQ(hooks->countOf("generate alice even"), 1);
}

TEST_F(TurnServer, AuthenticationFailures) {
  // mallory's password is correct, but the hook returns no key, and the server must answer that
  // like a bad password.
  hooks->refusedUser = "mallory";
  {
    auto c = client("mallory");
    auto r = c->allocate();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->errorCode(), 401);
    EXPECT_TRUE(r->msg.has(stun::attr::nonce));
    EXPECT_FALSE(r->msg.has(stun::attr::messageIntegrity));
  }
  {
    auto c = client("bob");
    // This password differs from testPassword("bob"), so MESSAGE-INTEGRITY fails against the
    // hook's key and a 401 follows.
    c->password = "wrong";
    auto r = c->allocate();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->errorCode(), 401);
  }
  {
    auto c = client("carol");
    // A nonce the server never issued gets 438 with a fresh NONCE and REALM before any key lookup,
    // so there is no "auth carol" call.
    c->nonce = std::string(48, 'a');  // not one of ours
    auto r = c->exchange(c->build(stun::method::allocate, [](stun::builder& b) {
      b.addRequestedTransport(stun::transportUdp);
    }, true, testing::randomId()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->errorCode(), 438);
    EXPECT_TRUE(r->msg.has(stun::attr::nonce));
    EXPECT_TRUE(r->msg.has(stun::attr::realm));
  }
  {
    // MESSAGE-INTEGRITY without REALM and NONCE.
    auto c = client("dave");
    // Built by hand so that the request carries USERNAME and MESSAGE-INTEGRITY without REALM and
    // NONCE, which must give 400 and not a challenge.
    stun::builder b(stun::messageType(stun::method::allocate, stun::messageClass::request), testing::randomId());
    b.addRequestedTransport(stun::transportUdp).addText(stun::attr::username, "dave").addMessageIntegrity(c->key());
    auto r = c->exchange(*std::move(b).finish());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->errorCode(), 400);
  }
  // Only mallory and bob reach the auth hook. carol is stopped at the nonce check and dave at the
  // missing attributes.
  EXPECT_EQ(hooks->countOf("auth mallory"), 1);
  EXPECT_EQ(hooks->countOf("auth bob"), 1);
  EXPECT_EQ(hooks->countOf("auth carol"), 0);
  EXPECT_EQ(hooks->countOf("quota"), 0);
}

TEST_F(TurnServer, QuotaAndGeneratorRefusals) {
  // With quota refused the answer is 486, and the generator is never asked.
  hooks->quotaAnswer = false;
  auto c = client();
  EXPECT_EQ(c->allocate()->errorCode(), 486);
  EXPECT_EQ(hooks->countOf("generate"), 0);
  hooks->quotaAnswer = true;
  {
    std::lock_guard lock(hooks->mu);
    // The generator's error text becomes the reason phrase of the 508, and no creation is
    // announced.
    hooks->generatorError = "relay account is no longer active";
  }
  auto r = c->allocate();
  EXPECT_EQ(r->errorCode(), 508);
  EXPECT_EQ(r->reason(), "relay account is no longer active");
  EXPECT_EQ(hooks->countOf("created"), 0);
}

TEST_F(TurnServer, MethodsWithoutAllocationGet437AndOtherUsers441) {
  auto c = client();
  // Before any allocation exists, Refresh, CreatePermission and ChannelBind on this 5-tuple each
  // get 437.
  EXPECT_EQ(c->refresh(600)->errorCode(), 437);
  udpPeer peer;
  EXPECT_EQ(c->createPermission(peer.endpoint())->errorCode(), 437);
  EXPECT_EQ(c->channelBind(0x4000, peer.endpoint())->errorCode(), 437);
  ASSERT_EQ(c->allocate()->msg.cls, stun::messageClass::successResponse);
  // Same 5-tuple, another (authenticated) user.
  c->setUsername("eve");
  // The allocation belongs to alice, so eve, correctly authenticated on the same 5-tuple, gets
  // 441. The 4 in "auth eve 4" is the method number of Refresh.
  EXPECT_EQ(c->refresh(600)->errorCode(), 441);
  EXPECT_EQ(c->createPermission(peer.endpoint())->errorCode(), 441);
  EXPECT_EQ(hooks->countOf("auth eve 4"), 1);
}

TEST_F(TurnServer, SendAndDataIndicationsNeedAPermission) {
  // allocated() gives a client that already holds one allocation; its relay socket is the first
  // one the hooks generated.
  auto c = allocated();
  udpPeer peer, stranger;
  const udpEndpoint relay = hooks->sockets.at(0)->localEndpoint();

  // Sent before any permission exists, so the relay must drop it; only the second payload reaches
  // the peer.
  c->sendIndication(peer.endpoint(), "before permission");
  ASSERT_EQ(c->createPermission(peer.endpoint())->msg.cls, stun::messageClass::successResponse);
  EXPECT_EQ(hooks->countOf("peer 127.0.0.1"), 1);
  c->sendIndication(peer.endpoint(), "hello peer");
  udpEndpoint seenFrom;
  EXPECT_EQ(receiveText(peer, &seenFrom), "hello peer");  // the first one was dropped
  // The peer must see the relay socket's port as the source, which proves the data left through
  // the relay.
  EXPECT_EQ(seenFrom.port(), relay.port());

  // Permissions are per IP: another port of the permitted IP gets through.
  stranger.sendTo(asBytes("other port"), relay);
  peer.sendTo(asBytes("hello client"), relay);
  std::vector<std::string> payloads;
  // Both datagrams arrive as Data indications with XOR-PEER-ADDRESS and DATA. Their order across
  // two sources is not fixed, so both lists are sorted before comparing.
  for (int i = 0; i < 2; ++i) {
    auto got = c->socket.receive();
    ASSERT_TRUE(got);
    auto m = stun::decode(got->first);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->method, stun::method::data);
    EXPECT_EQ(m->cls, stun::messageClass::indication);
    EXPECT_TRUE(stun::checkFingerprint(*m));
    auto from = stun::decodeXorAddress(m->find(stun::attr::xorPeerAddress)->value, m->id);
    payloads.push_back(endpointText(fromStunAddress(*from)) + " " + toText(m->find(stun::attr::data)->value));
  }
  std::sort(payloads.begin(), payloads.end());
  std::vector<std::string> want = {endpointText(peer.endpoint()) + " hello client",
                                   endpointText(stranger.endpoint()) + " other port"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(payloads, want);
}

TEST_F(TurnServer, UnpermittedPeerDatagramsAreDroppedBeforeMetering) {
  auto c = allocated();
  udpPeer peer;
  const auto socket = hooks->sockets.at(0);
  // Five datagrams from an unpermitted peer must be filtered inside readSome, so the counting
  // wrapper sees none handed on.
  for (int i = 0; i < 5; ++i) peer.sendTo(asBytes("no permission yet"), socket->localEndpoint());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(socket->handedOn, 0);
  // A short time-out keeps the empty receive quick. The usual time-out is restored before the
  // permission request.
  c->socket.setTimeout(200ms);
  EXPECT_FALSE(c->socket.receive());
  c->socket.setTimeout(2000ms);
  ASSERT_EQ(c->createPermission(peer.endpoint())->msg.cls, stun::messageClass::successResponse);
  peer.sendTo(asBytes("now"), socket->localEndpoint());
  auto got = c->socket.receive();
  ASSERT_TRUE(got);
  // Once the peer is permitted, exactly one datagram passes the filter and is counted.
  EXPECT_EQ(socket->handedOn, 1);
}

TEST_F(TurnServer, PeerCallbackRefusalInstallsNothing) {
  hooks->refusedPeer = "127.0.0.1";
  auto c = allocated();
  udpPeer peer;
  EXPECT_EQ(c->createPermission(peer.endpoint())->errorCode(), 403);
  EXPECT_EQ(c->channelBind(0x4001, peer.endpoint())->errorCode(), 403);
  c->sendIndication(peer.endpoint(), "x");
  // Neither the Send indication nor ChannelData on the refused channel may leave the relay, so its
  // write count stays at zero.
  c->sendChannelData(0x4001, "y");
  peer.setTimeout(200ms);
  EXPECT_FALSE(peer.receive());
  EXPECT_EQ(hooks->sockets.at(0)->written, 0);
}

TEST_F(TurnServer, CreatePermissionChecksEveryPeerBeforeInstallingAny) {
  hooks->refusedPeer = "10.0.0.5";
  auto c = allocated();
  udpPeer peer;
  auto r = c->request(stun::method::createPermission, [&](stun::builder& b) {
    b.addXorAddress(stun::attr::xorPeerAddress, toStunAddress(peer.endpoint()));
    b.addXorAddress(stun::attr::xorPeerAddress, toStunAddress(udpEndpoint(asio::ip::make_address("10.0.0.5"), 9)));
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->errorCode(), 403);
  // The allowed peer must not have been installed either, so this indication is dropped.
  c->sendIndication(peer.endpoint(), "not installed");
  peer.setTimeout(200ms);
  EXPECT_FALSE(peer.receive());
  // A CreatePermission with no XOR-PEER-ADDRESS gets 400.
  EXPECT_EQ(c->request(stun::method::createPermission, {})->errorCode(), 400);
  auto v6 = c->request(stun::method::createPermission, [&](stun::builder& b) {
    b.addXorAddress(stun::attr::xorPeerAddress, toStunAddress(udpEndpoint(asio::ip::make_address("2001:db8::1"), 9)));
  });
  // An IPv6 peer on an IPv4 relay gets 443.
  EXPECT_EQ(v6->errorCode(), 443);
}

TEST_F(TurnServer, ChannelBindRulesAndChannelDataBothWays) {
  auto c = allocated();
  udpPeer peer, other;
  struct testCase {
    std::uint16_t channel;
    const udpPeer* peer;
    int code;  // 0: success
  };
  // The cases run in order against one allocation, so later cases depend on the bindings made by
  // earlier ones. Valid channels run from 0x4000 to 0x7FFF, hence 400 for 0x3FFF and 0x8000.
  const testCase cases[] = {
      {0x3FFF, &peer, 400}, {0x8000, &peer, 400},
      {0x71d6, &peer, 0},   {0x71d6, &peer, 0},      // refresh of the same binding
      {0x71d6, &other, 400},                          // channel bound to another peer
      {0x5dd0, &peer, 400},                           // peer bound to another channel
      {0x5dd0, &other, 0},  {0x4000, nullptr, 443},
  };
  for (const auto& tc : cases) {
    // A null peer stands for an IPv6 address, which must get 443.
    const udpEndpoint to = tc.peer ? tc.peer->endpoint() : udpEndpoint(asio::ip::make_address("2001:db8::2"), 7);
    auto r = c->channelBind(tc.channel, to);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->errorCode(), tc.code) << std::hex << tc.channel;
  }
  const udpEndpoint relay = hooks->sockets.at(0)->localEndpoint();
  // "abc" is 3 bytes, padded to a 4-byte boundary. The relay must forward only the 3 bytes the
  // length field gives.
  c->sendChannelData(0x71d6, "abc");           // padded to 4
  c->sendChannelData(0x5dd0, "defgh", false);  // unpadded
  c->sendChannelData(0x4444, "unbound");
  EXPECT_EQ(receiveText(peer), "abc");
  EXPECT_EQ(receiveText(other), "defgh");
  // Datagrams from a peer that has a channel come back as ChannelData, not as a Data indication.
  peer.sendTo(asBytes("back"), relay);
  auto got = c->socket.receive();
  ASSERT_TRUE(got);
  auto cd = stun::decodeChannelData(got->first);
  ASSERT_TRUE(cd);
  EXPECT_EQ(cd->channel, 0x71d6);
  EXPECT_EQ(asText(cd->payload), "back");
}

// Bursts are read and sent in batches; each datagram still arrives whole,
// once and in order, framed for its peer.
TEST_F(TurnServer, BurstsRelayWholeAndInOrderBothWays) {
  auto c = allocated();
  // Receive buffers of 4 MiB are requested so the kernel does not drop parts of the 60-datagram
  // bursts.
  c->socket.setReceiveBuffer(4 << 20);
  udpPeer bound, unbound;
  bound.setReceiveBuffer(4 << 20);
  ASSERT_EQ(c->channelBind(0x4001, bound.endpoint())->errorCode(), 0);
  ASSERT_EQ(c->createPermission(unbound.endpoint())->errorCode(), 0);
  const udpEndpoint relay = hooks->sockets.at(0)->localEndpoint();
  // text(5, 100) yields "5:" followed by 98 'f' characters. The size never falls below the length
  // of the prefix.
  auto text = [](int i, std::size_t size) {
    std::string t = std::to_string(i) + ":";
    t.resize(std::max(size, t.size()), 'a' + static_cast<char>(i % 26));
    return t;
  };
  // Equal sizes, a shorter one, a longer one, in both directions.
  std::vector<std::string> sent;
  // i of 19, 39 and 59 gives 7 bytes, every other i below 40 gives 100 bytes, and the rest give
  // 1200.
  for (int i = 0; i < 60; ++i) sent.push_back(text(i, i % 20 == 19 ? 7 : (i < 40 ? 100 : 1200)));

  // Sent unpadded so that each payload size reaches the relay exactly.
  for (const auto& t : sent) c->sendChannelData(0x4001, t, false);
  for (const auto& t : sent) {
    auto got = receiveText(bound);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, t);
  }
  for (const auto& t : sent) bound.sendTo(asBytes(t), relay);
  for (const auto& t : sent) unbound.sendTo(asBytes(t), relay);
  std::vector<std::string> viaChannel, viaData;
  // 120 datagrams are expected: 60 as ChannelData from the bound peer and 60 as Data indications
  // from the peer that has only a permission. Each stream must keep its sending order.
  for (std::size_t k = 0; k < 2 * sent.size(); ++k) {
    auto got = c->socket.receive();
    ASSERT_TRUE(got) << k;
    if (auto cd = stun::decodeChannelData(got->first)) {
      EXPECT_EQ(cd->channel, 0x4001);
      viaChannel.push_back(std::string(asText(cd->payload)));
      continue;
    }
    auto m = stun::decode(got->first);
    ASSERT_TRUE(m);
    EXPECT_TRUE(stun::checkFingerprint(*m));
    const auto peer = stun::decodeXorAddress(m->find(stun::attr::xorPeerAddress)->value, m->id);
    EXPECT_EQ(fromStunAddress(*peer), unbound.endpoint());
    viaData.push_back(std::string(asText(m->find(stun::attr::data)->value)));
  }
  EXPECT_EQ(viaChannel, sent);
  EXPECT_EQ(viaData, sent);
}

TEST_F(TurnServer, RefreshToZeroDeletesOnceAfterClose) {
  auto c = allocated();
  // A Refresh with lifetime 0 is answered with LIFETIME 0 and deletes the allocation.
  auto r = c->refresh(0);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->msg.cls, stun::messageClass::successResponse);
  EXPECT_EQ(*stun::decodeUint32(r->msg.find(stun::attr::lifetime)->value), 0u);
  ASSERT_TRUE(hooks->waitFor([&] { return hooks->deleted == 1; }));
  // The "after-close" suffix shows the relay socket was closed before allocationDeleted ran.
  EXPECT_EQ(hooks->countOf("deleted " + endpointText(c->socket.endpoint()) + " alice after-close"), 1);
  EXPECT_EQ(c->refresh(600)->errorCode(), 437);
  EXPECT_EQ(srv->stats().allocations, 0u);
  // The pause gives any second deletion time to appear; there must be none.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(hooks->countOf("deleted"), 1);
  // The 5-tuple is free again.
  EXPECT_EQ(c->allocate()->msg.cls, stun::messageClass::successResponse);
}

TEST_F(TurnServer, RefreshGrantsBoundedLifetimes) {
  // Lifetime settings are fixed at start, so the running server is closed and replaced.
  srv->close();
  srv.reset();
  start([](serverSettings& s) { s.maximumLifetime = 1000s; });
  auto c = allocated();
  struct testCase {
    std::uint32_t requested;
    std::uint32_t granted;
  };
  // Requested lifetimes are bounded: 1 comes back as 600, 777 is unchanged, and 5000 is capped at
  // the 1000 s maximum.
  for (const auto& tc : {testCase{1, 600}, testCase{777, 777}, testCase{5000, 1000}}) {
    auto r = c->refresh(tc.requested);
    ASSERT_TRUE(r);
    EXPECT_EQ(*stun::decodeUint32(r->msg.find(stun::attr::lifetime)->value), tc.granted) << tc.requested;
  }
}

TEST_F(TurnServer, ExpiryAndPermissionLifetimes) {
  srv->close();
  srv.reset();
  start([](serverSettings& s) {
    s.defaultLifetime = 1s;
    s.maximumLifetime = 2s;
    s.permissionLifetime = 1s;
  });
  auto c = allocated();
  udpPeer peer;
  ASSERT_EQ(c->createPermission(peer.endpoint())->msg.cls, stun::messageClass::successResponse);
  c->sendIndication(peer.endpoint(), "in time");
  EXPECT_EQ(receiveText(peer), "in time");
  // Refresh extends the allocation to 2 s while the permission stays at 1 s, so after 1.2 s only
  // the permission has lapsed.
  ASSERT_EQ(c->refresh(2)->msg.cls, stun::messageClass::successResponse);
  std::this_thread::sleep_for(1200ms);
  // The permission has lapsed while the allocation lives on.
  EXPECT_EQ(srv->stats().allocations, 1u);
  c->sendIndication(peer.endpoint(), "too late");
  peer.setTimeout(200ms);
  EXPECT_FALSE(peer.receive());
  // The allocation then expires on its own within the 3 s wait.
  ASSERT_TRUE(hooks->waitFor([&] { return hooks->deleted == 1; }, 3s));
  EXPECT_EQ(srv->stats().allocations, 0u);
}

TEST_F(TurnServer, RelaySocketReadErrorDeletesTheAllocation) {
  auto c = allocated();
  // What an account deletion does: close the relay socket from elsewhere.
  EXPECT_FALSE(hooks->sockets.at(0)->close());
  ASSERT_TRUE(hooks->waitFor([&] { return hooks->deleted == 1; }));
  EXPECT_EQ(srv->stats().allocations, 0u);
  EXPECT_EQ(c->refresh(600)->errorCode(), 437);
}

TEST_F(TurnServer, CloseDeletesEveryAllocationAndAnnouncesNoneAfterReadStopped) {
  auto a = allocated("alice");
  auto b = allocated("bob");
  // A third Allocate waits in the quota hook while the server closes.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> inQuota{false};
  // quotaGate holds carol's admission inside the quota hook until release is set.
  hooks->quotaGate = [&] {
    inQuota = true;
    released.wait();
  };
  auto c = client("carol");
  auto pending = std::async(std::launch::async, [&] { return c->allocate(); });
  while (!inQuota) std::this_thread::sleep_for(5ms);
  // close runs on its own thread because it has to wait for the blocked admission.
  auto closing = std::async(std::launch::async, [&] { return srv->close(); });
  std::this_thread::sleep_for(100ms);
  // After 100 ms the server is still reading, because an admission has not finished.
  EXPECT_FALSE(srv->readStopped());  // an admission is still in flight
  release.set_value();
  EXPECT_FALSE(closing.get());
  EXPECT_TRUE(srv->readStopped());
  std::lock_guard lock(hooks->mu);
  // Whether or not carol's allocation got created, each created allocation was deleted and every
  // relay socket was closed.
  EXPECT_EQ(hooks->created, hooks->deleted);
  EXPECT_LE(hooks->created, 3);
  for (auto& s : hooks->sockets) EXPECT_TRUE(s->closed);
  pending.wait();
  EXPECT_EQ(srv->stats().allocations, 0u);
}

TEST_F(TurnServer, BlockedAdmissionDoesNotStallRelaying) {
  auto a = allocated("alice");
  udpPeer peer;
  ASSERT_EQ(a->channelBind(0x4000, peer.endpoint())->msg.cls, stun::messageClass::successResponse);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> inQuota{false};
  // bob's Allocate is held in the quota hook while alice's channel data must keep flowing to her
  // peer.
  hooks->quotaGate = [&] {
    inQuota = true;
    released.wait();
  };
  auto b = client("bob");
  auto pending = std::async(std::launch::async, [&] { return b->allocate(); });
  while (!inQuota) std::this_thread::sleep_for(5ms);
  for (int i = 0; i < 20; ++i) {
    a->sendChannelData(0x4000, "while blocked " + std::to_string(i));
    EXPECT_EQ(receiveText(peer), "while blocked " + std::to_string(i));
  }
  release.set_value();
  auto r = pending.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->msg.cls, stun::messageClass::successResponse);
  // The gate is cleared before the locals it captures go out of scope.
  hooks->quotaGate = nullptr;
}

TEST_F(TurnServer, MalformedAndUnknownInputIsDroppedOrRefused) {
  auto c = client();
  c->socket.setTimeout(200ms);
  // Bad FINGERPRINT, trailing bytes, non-STUN first byte, a response class: all dropped.
  bytes binding = c->build(stun::method::binding, {}, false, testing::randomId());
  bytes badFp = binding;
  // Flipping the last bit corrupts the FINGERPRINT CRC.
  badFp.back() ^= 1;
  bytes trailing = binding;
  trailing.push_back(0);
  // Each datagram must be dropped silently, with no answer within 200 ms. A first byte of 0x80 has
  // its top two bits set and is below no valid channel range, and a single byte is shorter than
  // any header.
  for (const bytes& d : {badFp, trailing, bytes{0x80, 0, 0, 0, 1, 2, 3, 4}, bytes{0x01}}) {
    c->socket.sendTo(d, srv->localEndpoint());
    EXPECT_FALSE(c->socket.receive());
  }
  // An unknown method request gets 400.
  c->socket.setTimeout(2000ms);
  // 0x0FF is not a method the server knows. As a request it gets 400 instead of being dropped.
  auto r = c->exchange(c->build(0x0FF, {}, false, testing::randomId()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->errorCode(), 400);
}

TEST(TurnRelayGenerator, PortRange) {
  testing::ioThreads threads{1};
  const auto lo = asio::ip::make_address("127.0.0.1");
  const auto pub = asio::ip::make_address("203.0.113.7");
  // A low port of 0, and a low port above the high port, are both refused as invalid ranges.
  EXPECT_TRUE(portRangeRelayGenerator::make(threads.io, lo, pub, 0, 10).error().is(errInvalidRelayPortRange));
  EXPECT_TRUE(portRangeRelayGenerator::make(threads.io, lo, pub, 20, 10).error().is(errInvalidRelayPortRange));
  auto g = portRangeRelayGenerator::make(threads.io, lo, pub, 50100, 50199);
  ASSERT_TRUE(g);
  std::vector<std::shared_ptr<relaySocket>> keep;
  // Three allocations come from a 100-port range, one for any port and two asking for an even
  // port. Each must report the public address together with the local socket's port.
  for (bool even : {false, true, true}) {
    relayRequest req{"u", "r", udpEndpoint(), even};
    auto a = (*g)->allocateUdp(req);
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->relayAddress.address(), pub);
    EXPECT_GE(a->relayAddress.port(), 50100);
    EXPECT_LE(a->relayAddress.port(), 50199);
    EXPECT_EQ(a->relayAddress.port(), a->socket->localEndpoint().port());
    if (even) {
      EXPECT_EQ(a->relayAddress.port() % 2, 0);
    }
    // The sockets are kept open so that later allocations cannot reuse a port still in use; all of
    // them are closed at the end.
    keep.push_back(a->socket);
  }
  for (auto& s : keep) EXPECT_FALSE(s->close());
}

}  // namespace
}  // namespace platform::turn
