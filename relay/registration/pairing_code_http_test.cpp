// The four code conversations over real loopback TLS connections.
#include <gtest/gtest.h>

#include "relay/registration/pairing_code_test_support.hpp"
#include "relay/registration/pairing_rendezvous_test_support.hpp"

namespace registration {
namespace {

using namespace registration::testing;

// Encodes a message against a caller-chosen frame bound; publishOver passes
// pairingCodeMessageLimit because a code publication may carry up to 98332 sealed bytes.
std::string frameWithLimit(const auto& message, std::size_t limit) {
  return platform::toText(*encodePairingRendezvousMessage(message, limit));
}

// Builds a four-byte big-endian length prefix by hand so a test can announce any length without
// sending a body; for example 147456 (0x00024000) gives the bytes 00 02 40 00.
std::string prefix(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

// The four keys are built once on first use, so every call with the same n, from 0 to 3, returns
// the same key and seed for signing.
const testHost& hostKey(unsigned n) {
  static const testHost keys[] = {testHost(1), testHost(2), testHost(3), testHost(4)};
  return keys[n];
}

// Publishes lease n's code over a code-publisher connection from `local`.
std::optional<pairingRendezvousReply> publishOver(rendezvousHarness& h, const opened& host, unsigned n,
                                                  const std::string& local, std::size_t sealed = 28) {
  // Each publication opens its own connection, because it must be signed over the challenge of the
  // connection it travels on (publisher.proof.claims.challenge), not the host's.
  auto publisher = openRole(h, "code-publisher", local);
  auto p = codePublication(h.front->store(), hostKey(n), host.binding, publisher.proof.claims.challenge,
                           testLookupHash(n), sealed);
  EXPECT_TRUE(publisher.client->send(frameWithLimit(p, pairingCodeMessageLimit)));
  return publisher.client->readMessage<pairingRendezvousReply>();
}

std::optional<pairingCodeEnvelope> resolveOver(rendezvousHarness& h, unsigned n, const std::string& local) {
  // A reader needs no host key: its request is unsigned and carries only this connection's
  // challenge and lookup hash n.
  auto reader = openRole(h, "code-reader", local);
  EXPECT_TRUE(
      reader.client->send(frameOf(codeRequest(h.front->store(), reader.proof.claims.challenge, testLookupHash(n)))));
  // Read against pairingCodeMessageLimit since a resolved envelope carries the whole sealed
  // invitation, up to 98332 bytes in these tests.
  return reader.client->readMessage<pairingCodeEnvelope>(pairingCodeMessageLimit);
}

std::optional<pairingCodeAliasReply> publishAliasOver(rendezvousHarness& h, const opened& host, unsigned n,
                                                      const std::string& local, std::string locator = testLocator) {
  // Follows publishOver on the code-alias-publisher role; the default locator is testLocator, and
  // passing another lets a test check how the front treats it.
  auto publisher = openRole(h, "code-alias-publisher", local);
  auto p = aliasPublication(h.front->store(), hostKey(n), host.binding, publisher.proof.claims.challenge,
                            testLookupHash(n), std::move(locator));
  EXPECT_TRUE(publisher.client->send(frameOf(p)));
  return publisher.client->readMessage<pairingCodeAliasReply>();
}

std::optional<pairingCodeAliasEnvelope> readAliasOver(rendezvousHarness& h, const std::string& code,
                                                      const std::string& local) {
  // The alias reader sends only the short code text, and no larger bound is passed for the reply.
  auto reader = openRole(h, "code-alias-reader", local);
  EXPECT_TRUE(reader.client->send(frameOf(aliasRequest(h.front->store(), reader.proof.claims.challenge, code))));
  return reader.client->readMessage<pairingCodeAliasEnvelope>();
}

TEST(PairingCodeConversations, PublishThenResolveTwiceIdentically) {
  rendezvousHarness h;
  ASSERT_TRUE(h.front);
  auto host = waitingHost(h, 0, "127.0.40.1");
  // 98332 sealed bytes is the largest size the store accepts (see PublicationChecksEachField), so
  // the whole large-frame path is exercised both ways.
  auto published = publishOver(h, host, 0, "127.0.40.1", 98332);
  ASSERT_TRUE(published);
  EXPECT_EQ(published->status, "published");
  EXPECT_EQ(published->requestID, testRequestID(0));
  EXPECT_EQ(published->deadlineMilliseconds, host.binding.expiresAtMilliseconds);
  EXPECT_EQ(published->maximumBytes, 0u);
  // Two readers on separate connections and addresses must get equal envelopes, so resolving
  // leaves the stored record in place.
  auto one = resolveOver(h, 0, "127.0.40.2");
  auto two = resolveOver(h, 0, "127.0.40.3");
  ASSERT_TRUE(one);
  ASSERT_TRUE(two);
  EXPECT_EQ(*one, *two);
  EXPECT_EQ(one->status, "resolved");
  EXPECT_EQ(one->sealedInvitation, bytes(98332, 0x5e));
  EXPECT_EQ(one->expiresAtMilliseconds, host.binding.expiresAtMilliseconds);
  // The host is still waiting for its controller.
  EXPECT_EQ(h.front->waiterCount(), 1u);
}

TEST(PairingCodeConversations, RefusalsAreTheUnavailableRecords) {
  rendezvousHarness h;
  ASSERT_TRUE(h.front);
  auto host = waitingHost(h, 0, "127.0.41.1");
  // 27 sealed bytes is one below the accepted minimum of 28, so the front answers with the wire
  // unavailable record instead of "published".
  auto refused = publishOver(h, host, 0, "127.0.41.2", 27);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, pairingRendezvousWireUnavailable());
  auto reader = openRole(h, "code-reader", "127.0.41.3");
  // Read as a raw frame rather than a decoded message so the exact unavailable body can be
  // compared byte for byte; nothing was published, so lease 0's hash is unknown.
  ASSERT_TRUE(reader.client->send(
      frameOf(codeRequest(h.front->store(), reader.proof.claims.challenge, testLookupHash(0)))));
  auto body = reader.client->readFrame();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"version":1,"status":"unavailable","requestID":"","lookupHash":"","sealedInvitation":"",)"
                   R"("expiresAtMilliseconds":0})");
  EXPECT_TRUE(reader.client->closedWithin()) << "one answer, then the front closes";
}

TEST(PairingCodeConversations, ThePublicationFrameBound) {
  rendezvousHarness h;
  ASSERT_TRUE(h.front);
  // Lengths 0 and 147457 are refused at once, without waiting for a body.
  for (std::uint32_t n : {0u, 147457u}) {
    // A fresh connection for each length, since the front answers once and then closes.
    auto publisher = openRole(h, "code-publisher", "127.0.42.1");
    const auto started = std::chrono::steady_clock::now();
    // Only the four prefix bytes are sent; a reply well inside 3 s shows the length was judged
    // before any body was awaited.
    ASSERT_TRUE(publisher.client->send(prefix(n)));
    auto reply = publisher.client->readMessage<pairingRendezvousReply>();
    ASSERT_TRUE(reply) << n;
    EXPECT_EQ(*reply, pairingRendezvousWireUnavailable());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "answered before the 5 s deadline";
  }
  // 147456 bytes (a publication padded with trailing blanks) are read and decoded.
  auto host = waitingHost(h, 0, "127.0.42.2");
  auto publisher = openRole(h, "code-publisher", "127.0.42.3");
  auto p = codePublication(h.front->store(), hostKey(0), host.binding, publisher.proof.claims.challenge,
                           testLookupHash(0), 98332);
  // The encoded JSON is shorter than the bound, so padding to pairingCodeMessageLimit gives a
  // frame of exactly 147456 bytes, the largest length the front reads.
  std::string body = encodePairingRendezvousJSON(p);
  ASSERT_LT(body.size(), pairingCodeMessageLimit);
  body.resize(pairingCodeMessageLimit, ' ');
  ASSERT_TRUE(publisher.client->send(prefix(static_cast<std::uint32_t>(body.size())) + body));
  auto reply = publisher.client->readMessage<pairingRendezvousReply>();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, "published");
}

TEST(PairingCodeConversations, WithoutAWaitingHostPublishersCountNothingAndReadersCountOne) {
  rendezvousHarness h;
  ASSERT_TRUE(h.front);
  // A lease registered in the store without a host session behind it.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto binding = testBinding(h.front->store(), hostKey(0), 0, now);
  const bytes challenge(32, 9);
  ASSERT_TRUE(h.front->store().registerLease(signRegistration(binding, hostKey(0), challenge), challenge,
                                             "192.0.2.1", now, std::nullopt));
  const std::size_t windows = h.front->store().peerWindows();
  // Only the binding is filled in: the helpers need just its request ID and expiry to sign
  // publications for lease 0.
  opened fake;
  fake.binding = binding;
  auto published = publishOver(h, fake, 0, "127.0.43.1");
  ASSERT_TRUE(published);
  EXPECT_EQ(*published, pairingRendezvousWireUnavailable());
  auto alias = publishAliasOver(h, fake, 0, "127.0.43.2");
  ASSERT_TRUE(alias);
  EXPECT_EQ(*alias, pairingCodeAliasReplyUnavailable());
  // Both publications were refused before the store's peer windows were touched, so the check for
  // a waiting host comes before any store call.
  EXPECT_EQ(h.front->store().peerWindows(), windows) << "the store was not asked";
  auto envelope = resolveOver(h, 0, "127.0.43.3");
  ASSERT_TRUE(envelope);
  EXPECT_EQ(*envelope, pairingCodeEnvelopeUnavailable());
  EXPECT_EQ(h.front->store().peerWindows(), windows + 1) << "a resolution always counts one attempt";
}

TEST(PairingCodeConversations, ACodeWhoseHostLeftOrWasClaimedNoLongerResolves) {
  rendezvousHarness h;
  ASSERT_TRUE(h.front);
  auto leaving = waitingHost(h, 0, "127.0.44.1");
  // Two leases get codes: lease 0's host will leave and lease 1's will be claimed, and lease 0
  // resolves once first to show it worked before.
  ASSERT_EQ(publishOver(h, leaving, 0, "127.0.44.1").value().status, "published");
  auto claimed = waitingHost(h, 1, "127.0.44.2");
  ASSERT_EQ(publishOver(h, claimed, 1, "127.0.44.2").value().status, "published");
  ASSERT_EQ(resolveOver(h, 0, "127.0.44.3").value().status, "resolved");

  leaving.client->close();
  // Closing the host connection retires lease 0; the wait ends once only lease 1's host remains
  // waiting.
  ASSERT_TRUE(eventually([&] { return h.front->waiterCount() == 1; }));
  EXPECT_EQ(h.front->store().records(), 2u) << "the retired record is still held";
  EXPECT_EQ(resolveOver(h, 0, "127.0.44.3").value(), pairingCodeEnvelopeUnavailable());

  auto controller = openRole(h, "controller", "127.0.44.4");
  // The claim names lease 1 by request ID and controller token; the "ready" reply to its waiting
  // host confirms the claim took before the code is tried again.
  pairingRendezvousClaimMessage c{.version = 1, .serviceID = h.front->store().serviceID(),
                                  .serviceEpoch = h.front->store().serviceEpoch(), .requestID = testRequestID(1),
                                  .controllerToken = testToken(1), .challenge = controller.proof.claims.challenge};
  ASSERT_TRUE(controller.client->send(frameOf(c)));
  ASSERT_EQ(claimed.client->readMessage<pairingRendezvousReply>().value().status, "ready");
  EXPECT_EQ(resolveOver(h, 1, "127.0.44.5").value(), pairingCodeEnvelopeUnavailable()) << "after the claim";
}

TEST(PairingCodeConversations, AnAliasResolvesToItsLocatorAndPeersAreRationed) {
  rendezvousHarness h;
  ASSERT_TRUE(h.front);
  auto host = waitingHost(h, 0, "127.0.45.1");
  ASSERT_EQ(publishOver(h, host, 0, "127.0.45.1").value().status, "published");
  // A locator other than testLocator gets the fixed alias unavailable reply, so no alias is issued
  // for it.
  auto bad = publishAliasOver(h, host, 0, "127.0.45.1", "7K3QZ-M9XDR-0PW4T-HC2NB-S8VYJ1");
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, pairingCodeAliasReplyUnavailable());
  auto reply = publishAliasOver(h, host, 0, "127.0.45.1");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, "published");
  EXPECT_TRUE(validPairingCodeAlias(reply->code));
  EXPECT_EQ(reply->expiresAtMilliseconds, host.binding.expiresAtMilliseconds);
  // Eight reads from one address: four with an unknown code, all unavailable, then four with the
  // issued code, all resolved; the unknown ones draw on the same per-address allowance.
  for (int i = 0; i < 8; ++i) {
    auto envelope = readAliasOver(h, i < 4 ? "1234567" : reply->code, "127.0.45.2");
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->status, i < 4 ? "unavailable" : "resolved") << i;
    if (i >= 4) {
      EXPECT_EQ(envelope->invitationCode, testLocator);
    }
  }
  // The ninth read fails even with a valid code, so the allowance is eight reads per address
  // whatever their outcome; a different address still resolves.
  auto ninth = readAliasOver(h, reply->code, "127.0.45.2");
  ASSERT_TRUE(ninth);
  EXPECT_EQ(*ninth, pairingCodeAliasEnvelopeUnavailable()) << "the 9th read of one address";
  auto other = readAliasOver(h, reply->code, "127.0.45.3");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, "resolved") << "another address";
}

}  // namespace
}  // namespace registration
