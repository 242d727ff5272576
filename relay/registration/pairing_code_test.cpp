// Pairing codes in the store, with the time given by each call, and their
// records against payloads signed by an independent signer.
#include "relay/registration/pairing_code.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "relay/platform/encoding.hpp"
#include "relay/registration/pairing_code_test_support.hpp"
#include "relay/registration/pairing_rendezvous_store.hpp"

namespace registration {
namespace {

using namespace registration::testing;

// Both are 32 bytes, the length the store requires of a connection challenge; hostChallenge signs
// registrations, and codeChallenge is the code connection's challenge that publications are signed
// over and requests carry.
const bytes hostChallenge(32, 0x5c);
const bytes codeChallenge(32, 0x6d);
// peerA is the address of every publish and resolve unless a test passes another, so those calls
// share one allowance.
const std::string peerA = "192.0.2.10";

class PairingCodeStore : public ::testing::Test {
 protected:
  // Each test gets a new store, so its records, windows and the latest time it has seen all start
  // fresh.
  void SetUp() override {
    auto s = newPairingRendezvousStore(testServiceID);
    ASSERT_TRUE(s);
    store = std::move(*s);
  }
  // A pending lease n of `host` issued at testNow, registered from its own
  // peer at testNow + 10 (the store refuses a time earlier than one it saw).
  std::shared_ptr<pairingRendezvousLease> lease(const testHost& host, unsigned n) {
    // n picks the binding's request ID and the peer address, e.g. n=2 registers from 198.51.100.3.
    auto reg = signRegistration(testBinding(*store, host, n), host, hostChallenge);
    auto made =
        store->registerLease(reg, hostChallenge, "198.51.100." + std::to_string(n + 1), testNow + 10, std::nullopt);
    EXPECT_TRUE(made);
    // A refused registration gives nullptr, on which the callers' ASSERT_TRUE stops.
    return made ? *made : nullptr;
  }
  pairingCodePublication publication(const testHost& host, unsigned n, std::size_t sealed = 28) {
    // Signed by host over codeChallenge with lookup hash n and sealed bytes of 0x5e, the value the
    // resolution tests compare against.
    return codePublication(*store, host, testBinding(*store, host, n), codeChallenge, testLookupHash(n), sealed);
  }
  // Returns an error that is empty on acceptance, so tests read !publish(p) as accepted; by
  // default it runs at the registration time testNow + 10 over codeChallenge.
  error publish(const pairingCodePublication& p, std::int64_t now = testNow + 10,
                const bytes& connection = codeChallenge) {
    return store->publishCode(connection, peerA, now, p);
  }
  // Defaults to testNow + 20, later than any default publication, since the store refuses a time
  // earlier than one it saw.
  result<pairingCodeEnvelope> resolve(unsigned n, std::int64_t now = testNow + 20, const std::string& peer = peerA) {
    return store->resolveCode(codeChallenge, peer, now, codeRequest(*store, codeChallenge, testLookupHash(n)));
  }
  std::unique_ptr<pairingRendezvousStore> store;
};

TEST_F(PairingCodeStore, PublicationChecksEachField) {
  // Each row changes one field of a freshly signed publication; resign re-signs afterwards so only
  // the field check can refuse it, while rows without resign show the signature itself is
  // verified.
  struct row {
    const char* what;
    std::function<void(pairingCodePublication&)> change;
    bool resign;
    bool accepted;
  };
  const row rows[] = {
      {"as built", [](auto&) {}, false, true},
      {"sealed 27 bytes", [](auto& p) { p.sealedInvitation.resize(27); }, true, false},
      {"sealed 28 bytes", [](auto& p) { p.sealedInvitation.resize(28); }, true, true},
      {"sealed 98332 bytes", [](auto& p) { p.sealedInvitation.resize(98332); }, true, true},
      {"sealed 98333 bytes", [](auto& p) { p.sealedInvitation.resize(98333); }, true, false},
      {"expiry one later", [](auto& p) { ++p.expiresAtMilliseconds; }, true, false},
      {"expiry one earlier", [](auto& p) { --p.expiresAtMilliseconds; }, true, false},
      {"signed over another connection's challenge", [](auto& p) { p.challenge = bytes(32, 0x11); }, true, false},
      {"request ID in upper case",
       [](auto& p) {
         for (auto& c : p.requestID) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       true, false},
      {"the all-zero request ID", [](auto& p) { p.requestID = "00000000-0000-0000-0000-000000000000"; }, true, false},
      {"an unknown request ID", [](auto& p) { p.requestID = testRequestID(77); }, true, false},
      {"version 2", [](auto& p) { p.version = 2; }, true, false},
      {"another service ID", [](auto& p) { p.serviceID = std::string(64, 'b'); }, true, false},
      {"another epoch", [](auto& p) { p.serviceEpoch[0] ^= 1; }, true, false},
      {"a lookup hash of 31 bytes", [](auto& p) { p.lookupHash.resize(31); }, true, false},
      {"a lookup hash of 33 bytes", [](auto& p) { p.lookupHash.resize(33); }, true, false},
      {"a signature of 63 bytes", [](auto& p) { p.signature.resize(63); }, false, false},
      {"a sealed byte changed after signing", [](auto& p) { p.sealedInvitation[5] ^= 1; }, false, false},
      {"signed by another key", [](auto& p) { resign(p, testHost(200)); }, false, false},
  };
  // Each row uses its own host and lease n, so request IDs and lookup hashes never clash with an
  // earlier row's accepted publication.
  unsigned n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const testHost host(static_cast<std::uint8_t>(n + 1));
    auto held = lease(host, n);
    ASSERT_TRUE(held);
    auto p = publication(host, n);
    r.change(p);
    // The new signature covers the changed field, so e.g. "expiry one later" is refused for not
    // matching the lease's expiry, not for a bad signature.
    if (r.resign) resign(p, host);
    EXPECT_EQ(!publish(p), r.accepted);
    // The lease's fields are guarded by the store's mutex, so it is held while they are read.
    std::lock_guard lock(store->mu);
    EXPECT_EQ(held->codeLookupHash.empty(), !r.accepted) << "a refusal leaves the lease as it was";
    // On acceptance the ciphertext is the sealed bytes as sent, e.g. 98332 bytes for that row; on
    // refusal it stays empty.
    EXPECT_EQ(held->codeCiphertext.size(), r.accepted ? p.sealedInvitation.size() : 0u);
    ++n;
  }
}

TEST_F(PairingCodeStore, PublicationWithTheConnectionChallengeOfAnotherConnectionIsRefused) {
  const testHost host(1);
  ASSERT_TRUE(lease(host, 0));
  // Signed over its own challenge but sent on a connection with another one.
  EXPECT_TRUE(publish(publication(host, 0), testNow + 10, bytes(32, 0x11)));
  EXPECT_TRUE(publish(publication(host, 0), testNow + 10, bytes(31, 0x6d)));
  EXPECT_FALSE(publish(publication(host, 0), testNow + 10, codeChallenge));
}

TEST_F(PairingCodeStore, ASecondPublicationIsRefusedAndTheFirstKeepsWorking) {
  const testHost host(1);
  ASSERT_TRUE(lease(host, 0));
  ASSERT_FALSE(publish(publication(host, 0)));
  // Same lease, different lookup hash and 40 sealed bytes; a lease takes one code only, so the
  // stored record keeps hash 0 and 28 bytes.
  auto second = codePublication(*store, host, testBinding(*store, host, 0), codeChallenge, testLookupHash(5), 40);
  EXPECT_TRUE(publish(second));
  EXPECT_TRUE(publish(publication(host, 0))) << "the same publication again";
  auto resolved = resolve(0);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->sealedInvitation, bytes(28, 0x5e));
  // The refused publication left nothing behind under its hash.
  EXPECT_FALSE(resolve(5)) << "the second lookup hash was never stored";
}

TEST_F(PairingCodeStore, ALookupHashHeldByAnyRetainedRecordIsRefused) {
  const testHost a(1), b(2), c(3);
  auto first = lease(a, 0);
  ASSERT_TRUE(first);
  ASSERT_FALSE(publish(publication(a, 0)));
  ASSERT_TRUE(lease(b, 1));
  // Lease 1 tries lease 0's hash while lease 0 is pending, so uniqueness spans all records, not
  // one lease.
  auto clash = codePublication(*store, b, testBinding(*store, b, 1), codeChallenge, testLookupHash(0));
  EXPECT_TRUE(publish(clash)) << "held by a pending record";
  // A retired record is still held, so its hash stays taken.
  store->retire(first);
  ASSERT_TRUE(lease(c, 2));
  auto again = codePublication(*store, c, testBinding(*store, c, 2), codeChallenge, testLookupHash(0));
  EXPECT_TRUE(publish(again)) << "held by a retired record still retained";
  // Lease c can still publish under its own hash, so only the clash was refused.
  EXPECT_FALSE(publish(codePublication(*store, c, testBinding(*store, c, 2), codeChallenge, testLookupHash(2))));
}

TEST_F(PairingCodeStore, ALeaseAtOrPastItsDeadlineTakesNoCode) {
  const testHost host(1);
  ASSERT_TRUE(lease(host, 0));
  // testNow + 120000 is lease 0's expiry (see the resolution test), so publishing exactly then is
  // refused and the lease is pruned on the way.
  EXPECT_TRUE(publish(publication(host, 0), testNow + 120000));
  EXPECT_EQ(store->records(), 0u) << "pruned at its expiry";
}

TEST_F(PairingCodeStore, ResolutionsAreIdenticalAndEachCountsAnAttempt) {
  const testHost host(1);
  ASSERT_TRUE(lease(host, 0));
  ASSERT_FALSE(publish(publication(host, 0, 98332)));
  // Two resolutions from one peer at different times must match exactly, so the envelope comes
  // from the stored record, not from the time of asking.
  auto one = resolve(0, testNow + 20, "203.0.113.1");
  auto two = resolve(0, testNow + 21, "203.0.113.1");
  ASSERT_TRUE(one);
  ASSERT_TRUE(two);
  EXPECT_EQ(*one, *two);
  EXPECT_EQ(one->status, "resolved");
  EXPECT_EQ(one->requestID, testRequestID(0));
  EXPECT_EQ(one->lookupHash, testLookupHash(0));
  EXPECT_EQ(one->sealedInvitation, bytes(98332, 0x5e));
  EXPECT_EQ(one->expiresAtMilliseconds, static_cast<std::uint64_t>(testNow + 120000));
  // Two attempts spent, whether resolved or not: 30 more fit, the 33rd does not.
  for (int i = 0; i < 29; ++i) EXPECT_TRUE(resolve(0, testNow + 30, "203.0.113.1"));
  EXPECT_FALSE(resolve(99, testNow + 30, "203.0.113.1")) << "an unknown hash is the 32nd attempt";
  EXPECT_FALSE(resolve(0, testNow + 30, "203.0.113.1")) << "the 33rd attempt";
  EXPECT_TRUE(resolve(0, testNow + 30, "203.0.113.2")) << "another peer";
}

TEST_F(PairingCodeStore, ResolutionRequestChecks) {
  const testHost host(1);
  ASSERT_TRUE(lease(host, 0));
  ASSERT_FALSE(publish(publication(host, 0)));
  struct row {
    const char* what;
    std::function<void(pairingCodeResolutionRequest&)> change;
    bytes connection;
    const char* peer;
  };
  const row rows[] = {
      {"version 2", [](auto& r) { r.version = 2; }, codeChallenge, "203.0.113.5"},
      {"another service ID", [](auto& r) { r.serviceID[0] = 'b'; }, codeChallenge, "203.0.113.5"},
      {"another connection's challenge", [](auto& r) { r.challenge = bytes(32, 1); }, codeChallenge, "203.0.113.5"},
      {"a short connection challenge", [](auto&) {}, bytes(31, 0x6d), "203.0.113.5"},
      {"another epoch", [](auto& r) { r.serviceEpoch.pop_back(); }, codeChallenge, "203.0.113.5"},
      {"a lookup hash of 31 bytes", [](auto& r) { r.lookupHash.pop_back(); }, codeChallenge, "203.0.113.5"},
      {"an address without a peer key", [](auto&) {}, codeChallenge, "0.0.0.0"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto request = codeRequest(*store, codeChallenge, testLookupHash(0));
    r.change(request);
    auto resolved = store->resolveCode(r.connection, r.peer, testNow + 20, request);
    EXPECT_FALSE(resolved);
  }
  // After the refused requests the unchanged one from peerA still resolves, so the record survived
  // them.
  EXPECT_TRUE(resolve(0));
}

TEST_F(PairingCodeStore, ACodeDiesWithItsPendingLease) {
  const testHost a(1), b(2), c(3);
  ASSERT_TRUE(lease(a, 0));
  auto retired = lease(b, 1);
  ASSERT_TRUE(lease(c, 2));
  // Lease n was registered by testHost(n + 1), so each publication is signed by its own lease's
  // key.
  for (unsigned n = 0; n < 3; ++n) ASSERT_FALSE(publish(publication(testHost(static_cast<std::uint8_t>(n + 1)), n)));
  for (unsigned n = 0; n < 3; ++n) EXPECT_TRUE(resolve(n, testNow + 29));

  // The claim takes lease 0 by request ID and controller token at testNow + 30, later than any
  // time the store has seen.
  ASSERT_TRUE(store->claim(store->serviceEpoch(), store->serviceID(), testRequestID(0), testToken(0), "203.0.113.9",
                           testNow + 30));
  EXPECT_FALSE(resolve(0, testNow + 31)) << "after a claim";
  store->retire(retired);
  EXPECT_FALSE(resolve(1, testNow + 32)) << "after the host left";
  // The deadline is exclusive: lease 2 resolves one millisecond before testNow + 120000 and not at
  // it.
  EXPECT_TRUE(resolve(2, testNow + 119999));
  EXPECT_FALSE(resolve(2, testNow + 120000)) << "at the deadline";
}

TEST_F(PairingCodeStore, ABackwardClockRefusesUntilItPassesAgain) {
  const testHost host(1);
  ASSERT_TRUE(lease(host, 0));
  // Publishing at testNow + 100 moves the store's clock there, so a resolution stamped testNow +
  // 50 is refused and one at testNow + 100 goes through.
  ASSERT_FALSE(publish(publication(host, 0), testNow + 100));
  EXPECT_FALSE(resolve(0, testNow + 50));
  EXPECT_TRUE(resolve(0, testNow + 100));
}

TEST(PairingCodeRecords, RefusalsAndTheSuccessReplyHaveTheirExactBodies) {
  EXPECT_EQ(encodePairingRendezvousJSON(pairingCodeEnvelopeUnavailable()),
            R"({"version":1,"status":"unavailable","requestID":"","lookupHash":"","sealedInvitation":"",)"
            R"("expiresAtMilliseconds":0})");
  EXPECT_EQ(encodePairingRendezvousJSON(pairingCodeAliasReplyUnavailable()),
            R"({"version":1,"status":"unavailable","requestID":"","code":"","expiresAtMilliseconds":0})");
  EXPECT_EQ(encodePairingRendezvousJSON(pairingCodeAliasEnvelopeUnavailable()),
            R"({"version":1,"status":"unavailable","requestID":"","invitationCode":"","expiresAtMilliseconds":0})");
  // Only the request ID and expiry are set; the published reply takes those two and adds version,
  // status and maximumBytes 0 itself.
  pairingCodePublication p;
  p.requestID = testRequestID(0);
  p.expiresAtMilliseconds = 1767225720000;
  EXPECT_EQ(encodePairingRendezvousJSON(pairingCodePublished(p)),
            R"({"version":1,"status":"published","requestID":"6f1c2d3e-4a5b-4c6d-8e7f-000000000001",)"
            R"("deadlineMilliseconds":1767225720000,"maximumBytes":0})");
}

TEST(PairingCodeRecords, TheLargeFrameBoundsAndTheEnvelopeWriter) {
  // Builds a four-byte big-endian prefix and asks for its length under pairingCodeMessageLimit; 0
  // and 147457 are refused and 147456 is accepted.
  auto length = [](std::uint32_t n) {
    const std::uint8_t p[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    return pairingRendezvousFrameLength(byteView(p, 4), pairingCodeMessageLimit);
  };
  EXPECT_FALSE(length(0));
  EXPECT_FALSE(length(147457));
  ASSERT_TRUE(length(147456));
  EXPECT_EQ(*length(147456), 147456u);
  // The largest envelope (98332 sealed bytes) fits its frame.
  pairingCodeEnvelope e;
  e.status = "resolved";
  e.requestID = testRequestID(0);
  e.lookupHash = bytes(32, 1);
  e.sealedInvitation = bytes(98332, 2);
  e.expiresAtMilliseconds = 1;
  // Encode, unframe and decode in turn; the decoder returns an error that is empty on success, and
  // the round trip must give back an equal envelope.
  auto frame = encodePairingRendezvousMessage(e, pairingCodeMessageLimit);
  ASSERT_TRUE(frame);
  pairingCodeEnvelope back;
  auto parsed = parsePairingRendezvousFrame(*frame, pairingCodeMessageLimit);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(decodeBoundedPairingRendezvousJSON(parsed->body, &back, pairingCodeMessageLimit));
  EXPECT_EQ(back, e);
  // 110600 sealed bytes push the encoded JSON past the 147456-byte bound, so framing refuses
  // rather than producing the frame.
  e.sealedInvitation.resize(110600);
  EXPECT_FALSE(encodePairingRendezvousMessage(e, pairingCodeMessageLimit)) << "over 147456 bytes of JSON";
}

// ---------------------------------------------------------------- independent signer

struct codeFixture {
  // Text from the fixture file: the host key in base64, the publication JSON and the exact
  // payloads the other signer signed.
  std::string hostPublicKey, codePublication, codePayload, aliasPublication, aliasPayload;
};
// Field list for platform::json::decode; each JSON key maps to the codeFixture member of the same
// name.
constexpr auto jsonFields(const codeFixture*) {
  using namespace platform::json;
  using f = codeFixture;
  return std::tuple{field("hostPublicKey", &f::hostPublicKey), field("codePublication", &f::codePublication),
                    field("codePayload", &f::codePayload), field("aliasPublication", &f::aliasPublication),
                    field("aliasPayload", &f::aliasPayload)};
}

codeFixture loadCodeFixture() {
  const char* root = std::getenv("RELAY_SOURCE_DIR");
  // The path is relative to RELAY_SOURCE_DIR, or to the working directory when that variable is
  // unset.
  const std::string path = std::string(root ? root : ".") + "/relay/registration/testdata/pairing_code_payloads.json";
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  // Decoded with a 65536-byte bound (1 << 16); if the file or JSON is bad the EXPECTs name the
  // path and an empty codeFixture is returned.
  auto f = platform::json::decode<codeFixture>(text.str(), 1 << 16);
  EXPECT_TRUE(f) << path;
  return f ? *f : codeFixture{};
}

TEST(PairingCodeFixtures, CodePublicationFromAnIndependentSignerVerifiesOverOurPayload) {
  const auto f = loadCodeFixture();
  auto key = platform::decodeBase64(f.hostPublicKey);
  ASSERT_TRUE(key);
  pairingCodePublication p;
  // The publication must decode, re-encode to the same JSON byte for byte and give the same
  // payload as the other signer, so encoder and payload builder both match it before the signature
  // is checked.
  ASSERT_FALSE(decodeBoundedPairingRendezvousJSON(f.codePublication, &p, pairingCodeMessageLimit));
  EXPECT_EQ(encodePairingRendezvousJSON(p), f.codePublication);
  EXPECT_EQ(pairingCodePublicationPayload(p), f.codePayload);
  EXPECT_TRUE(platform::ed25519Verify(*key, platform::asBytes(pairingCodePublicationPayload(p)), p.signature));
  // The payload carries the digest of the sealed bytes, so any change of them
  // breaks the signature.
  p.sealedInvitation[0] ^= 1;
  EXPECT_FALSE(platform::ed25519Verify(*key, platform::asBytes(pairingCodePublicationPayload(p)), p.signature));
}

TEST(PairingCodeFixtures, AliasPublicationFromAnIndependentSignerVerifiesOverOurPayload) {
  const auto f = loadCodeFixture();
  auto key = platform::decodeBase64(f.hostPublicKey);
  ASSERT_TRUE(key);
  pairingCodeAliasPublication p;
  // An alias publication carries no sealed bytes, so it is decoded under the ordinary rendezvous
  // bound.
  ASSERT_FALSE(decodeBoundedPairingRendezvousJSON(f.aliasPublication, &p, pairingRendezvousMessageLimit));
  EXPECT_EQ(encodePairingRendezvousJSON(p), f.aliasPublication);
  EXPECT_EQ(pairingCodeAliasPayload(p), f.aliasPayload);
  EXPECT_TRUE(validPairingInvitationLocator(p.invitationCode));
  EXPECT_TRUE(platform::ed25519Verify(*key, platform::asBytes(pairingCodeAliasPayload(p)), p.signature));
  // Changing the locator's last character must break the signature, so the locator is part of the
  // signed payload.
  p.invitationCode.back() = '0';
  EXPECT_FALSE(platform::ed25519Verify(*key, platform::asBytes(pairingCodeAliasPayload(p)), p.signature));
}

}  // namespace
}  // namespace registration
