// Code aliases in the store, with the time given by each call: the locator
// rule, the draw, publication, reads and their rationing.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "relay/registration/pairing_code.hpp"
#include "relay/registration/pairing_code_test_support.hpp"
#include "relay/registration/pairing_rendezvous_store.hpp"

namespace registration {
namespace {

using namespace registration::testing;

const bytes hostChallenge(32, 0x5c);
const bytes codeChallenge(32, 0x6d);
const std::string publisherPeer = "192.0.2.10";

// Random bytes from a queue of 32-bit values, then from the system.
struct scriptedRandom {
  // The queue sits behind a shared_ptr so the lambda handed to the store and this struct share it,
  // and a test can refill values after setRandomSource has taken its copy.
  std::shared_ptr<std::deque<std::uint32_t>> values = std::make_shared<std::deque<std::uint32_t>>();
  std::function<bytes(std::size_t)> source() const {
    return [values = values](std::size_t n) -> bytes {
      // Only 4-byte requests use scripted values; any other size, or an empty queue, falls through
      // to the system source, so the other draws the store makes stay unscripted.
      if (values->empty() || n != 4) return platform::randomBytes(n);
      const std::uint32_t v = values->front();
      values->pop_front();
      // The bytes are packed most significant first, e.g. 42 gives {0, 0, 0, 42}; the expected
      // "00000042" in the draw test shows the store reads them back in that order.
      return bytes{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                   static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    };
  }
};

class PairingCodeAlias : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = newPairingRendezvousStore(testServiceID);
    ASSERT_TRUE(s);
    store = std::move(*s);
  }
  // A pending lease n (its own host key and peer) issued at `at` and
  // registered at `at` + 10, the time its alias is published at, with its
  // code published unless `withCode` is false.
  std::shared_ptr<pairingRendezvousLease> lease(unsigned n, bool withCode = true, std::int64_t at = testNow) {
    // Host key n + 1 keeps each lease's signer distinct, and n also picks its binding, request ID
    // and lookup hash, so leases 0, 1, 2 never collide.
    const testHost host(static_cast<std::uint8_t>(n + 1));
    auto reg = signRegistration(testBinding(*store, host, n, at), host, hostChallenge);
    auto made =
        store->registerLease(reg, hostChallenge, "198.51.100." + std::to_string(n + 1), at + 10, std::nullopt);
    EXPECT_TRUE(made);
    if (!made) return nullptr;
    if (withCode) {
      auto p = codePublication(*store, host, testBinding(*store, host, n, at), codeChallenge, testLookupHash(n));
      // publishCode returns an error value, so no error means success, hence EXPECT_FALSE; the
      // alias tests need the code published first.
      EXPECT_FALSE(store->publishCode(codeChallenge, "198.51.100." + std::to_string(n + 1), at + 10, p));
    }
    return *made;
  }
  pairingCodeAliasPublication publication(unsigned n, std::int64_t at = testNow) {
    const testHost host(static_cast<std::uint8_t>(n + 1));
    return aliasPublication(*store, host, testBinding(*store, host, n, at), codeChallenge, testLookupHash(n));
  }
  result<pairingCodeAliasReply> publish(const pairingCodeAliasPublication& p, std::int64_t now = testNow + 10) {
    return store->publishCodeAlias(codeChallenge, publisherPeer, now, p);
  }
  // Publishes lease n's alias and returns it.
  std::string alias(unsigned n, std::int64_t at = testNow) {
    // The alias is published ten after `at`, the same moment the lease was registered and its code
    // published.
    auto reply = publish(publication(n, at), at + 10);
    EXPECT_TRUE(reply);
    // When publication fails, EXPECT_TRUE has already recorded the failure and the empty string
    // makes later comparisons fail too.
    return reply ? reply->code : "";
  }
  result<pairingCodeAliasEnvelope> read(const std::string& code, const std::string& peer,
                                        std::int64_t now = testNow + 20) {
    // By default the read comes ten after the alias was published, inside the lease's life.
    return store->resolveCodeAlias(codeChallenge, peer, now, aliasRequest(*store, codeChallenge, code));
  }
  std::uint64_t readsOf(const std::shared_ptr<pairingRendezvousLease>& l) {
    // aliasReads is read under the store's mutex, as every direct field check in these tests is.
    std::lock_guard lock(store->mu);
    return l->aliasReads;
  }
  std::unique_ptr<pairingRendezvousStore> store;
};

TEST(PairingInvitationLocator, TheFormAndItsNearMisses) {
  struct row {
    std::string text;
    bool valid;
  };
  // A valid locator is 30 bytes: groups of 5, 5, 5, 5 and 6 upper-case symbols split by "-" at
  // fixed places, with I, L, O and U refused and the last symbol restricted.
  const row rows[] = {
      {"7K3QZ-M9XDR-0PW4T-HC2NB-S8VYJW", true},
      {"00000-00000-00000-00000-000000", true},
      {"ZZZZZ-ZZZZZ-ZZZZZ-ZZZZZ-ZZZZZR", true},
      {"7K3QZ-M9XDR-0PW4T-HC2NB-S8VYJ1", false},   // last symbol not a multiple of 4
      {"7K3QZ-M9XDR-0PW4T-HC2NB-S8VYJZ", false},   // 31
      {"7k3QZ-M9XDR-0PW4T-HC2NB-S8VYJW", false},   // lower case
      {"7K3QI-M9XDR-0PW4T-HC2NB-S8VYJW", false},
      {"7K3QL-M9XDR-0PW4T-HC2NB-S8VYJW", false},
      {"7K3QO-M9XDR-0PW4T-HC2NB-S8VYJW", false},
      {"7K3QU-M9XDR-0PW4T-HC2NB-S8VYJW", false},
      {"7K3QZ-M9XDR-0PW4T-HC2NB-S8VYW", false},    // 29 bytes
      {"7K3QZ-M9XDR-0PW4T-HC2NB-S8VYJWW", false},  // 31 bytes
      {"7K3Q-ZM9XDR-0PW4T-HC2NB-S8VYJW", false},   // a "-" one place early
      {"7K3QZM-9XDR-0PW4T-HC2NB-S8VYJW", false},   // one place late
      {"7K3QZ-M9XDR-0PW4T-HC2NBS-8VYJW", false},
      {"7K3QZ-M9XDR-0PW4T-HC2NB-S8VY\xc3\x9c", false},  // a two-byte character
      {"7K3QZ_M9XDR-0PW4T-HC2NB-S8VYJW", false},
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(validPairingInvitationLocator(r.text), r.valid) << r.text;
}

// A value v gives v mod 10^8 padded to eight digits, so 100000000 maps to "00000000"; values from
// 42 * 10^8 up are refused, which leaves each alias exactly 42 source values and keeps the draw
// uniform.
TEST(PairingCodeAliasDraw, UniformByRejectionAndAlwaysEightDigits) {
  EXPECT_EQ(pairingCodeAliasFromRandom(0), "00000000");
  EXPECT_EQ(pairingCodeAliasFromRandom(42), "00000042");
  EXPECT_EQ(pairingCodeAliasFromRandom(9999999), "09999999");
  EXPECT_EQ(pairingCodeAliasFromRandom(100000000), "00000000");
  EXPECT_EQ(pairingCodeAliasFromRandom(4199999999u), "99999999");
  // 4200000000 = 42 * 10^8 is the first value of the biased top.
  EXPECT_FALSE(pairingCodeAliasFromRandom(4200000000u));
  EXPECT_FALSE(pairingCodeAliasFromRandom(4294967295u));
  // A valid alias is exactly eight ASCII digits; a sign, a non-ASCII byte or a letter fails even
  // at the right length.
  for (std::string_view good : {"00000000", "12345678"}) EXPECT_TRUE(validPairingCodeAlias(good));
  for (std::string_view bad : {"1234567", "123456789", "1234567a", "1234567\xd9", "", "+1234567"})
    EXPECT_FALSE(validPairingCodeAlias(bad)) << bad;
}

TEST_F(PairingCodeAlias, PublicationChecks) {
  struct row {
    const char* what;
    std::function<void(pairingCodeAliasPublication&)> change;
    bool resign;
    bool accepted;
  };
  // Rows with `resign` set are signed again after the change, so only the changed field can cause
  // the refusal; the two without it check that the signature covers the signature length and the
  // locator.
  const row rows[] = {
      {"as built", [](auto&) {}, false, true},
      {"version 2", [](auto& p) { p.version = 2; }, true, false},
      {"another service ID", [](auto& p) { p.serviceID[3] = 'c'; }, true, false},
      {"another connection's challenge", [](auto& p) { p.challenge = bytes(32, 7); }, true, false},
      {"another epoch", [](auto& p) { p.serviceEpoch[31] ^= 1; }, true, false},
      {"a locator ending in 1", [](auto& p) { p.invitationCode.back() = '1'; }, true, false},
      {"a lower-case locator", [](auto& p) { p.invitationCode[0] = 'k'; p.invitationCode[1] = 'k'; }, true, false},
      {"another lookup hash", [](auto& p) { p.lookupHash = testLookupHash(40); }, true, false},
      {"a lookup hash of 31 bytes", [](auto& p) { p.lookupHash.pop_back(); }, true, false},
      {"a signature of 65 bytes", [](auto& p) { p.signature.push_back(0); }, false, false},
      {"expiry one later", [](auto& p) { ++p.expiresAtMilliseconds; }, true, false},
      {"an unknown request ID", [](auto& p) { p.requestID = testRequestID(90); }, true, false},
      {"the locator changed after signing", [](auto& p) { p.invitationCode[0] = 'A'; }, false, false},
  };
  unsigned n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row gets its own lease n, because a lease keeps its first alias and a shared one would
    // refuse every row after the first accepted.
    auto held = lease(n);
    ASSERT_TRUE(held);
    auto p = publication(n);
    r.change(p);
    if (r.resign) resign(p, testHost(static_cast<std::uint8_t>(n + 1)));
    auto reply = publish(p);
    EXPECT_EQ(reply.has_value(), r.accepted);
    std::lock_guard lock(store->mu);
    // A refused publication leaves neither the alias code nor its secret on the lease.
    EXPECT_EQ(held->aliasCode.empty(), !r.accepted);
    EXPECT_EQ(held->aliasSecret.empty(), !r.accepted);
    if (reply) {
      EXPECT_EQ(reply->status, "published");
      EXPECT_EQ(reply->requestID, testRequestID(n));
      EXPECT_EQ(reply->code, held->aliasCode);
      EXPECT_TRUE(validPairingCodeAlias(reply->code));
      // The expiry is the lease's, issued at testNow, not one counted from the publication at
      // testNow + 10.
      EXPECT_EQ(reply->expiresAtMilliseconds, static_cast<std::uint64_t>(testNow + 120000));
    }
    ++n;
  }
}

TEST_F(PairingCodeAlias, NeedsThePublishedCodeAndIsSetOnce) {
  ASSERT_TRUE(lease(0, false));
  // Lease 0 was registered without its code, so an alias for it is refused.
  EXPECT_FALSE(publish(publication(0))) << "before the code";
  auto held = lease(1);
  const std::string first = alias(1);
  auto second = publication(1);
  // The second publication differs only in its locator and is signed again, so its refusal comes
  // from the alias already being set, not from a bad signature.
  second.invitationCode = "00000-00000-00000-00000-000000";
  resign(second, testHost(2));
  EXPECT_FALSE(publish(second)) << "a second alias";
  auto envelope = read(first, "203.0.113.1");
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->invitationCode, testLocator) << "the first keeps working";
  EXPECT_EQ(envelope->status, "resolved");
  EXPECT_EQ(envelope->requestID, testRequestID(1));
  EXPECT_EQ(envelope->expiresAtMilliseconds, static_cast<std::uint64_t>(testNow + 120000));
}

TEST_F(PairingCodeAlias, DrawsKeepLeadingZerosAvoidClashesAndGiveUpAfter32) {
  scriptedRandom random;
  store->setRandomSource(random.source());
  // A biased value is drawn again; 42 gives "00000042".
  random.values->assign({4294967295u, 42});
  ASSERT_TRUE(lease(0));
  EXPECT_EQ(alias(0), "00000042");
  // The same number again clashes and is drawn again.
  random.values->assign({42, 4199999999u});
  ASSERT_TRUE(lease(1));
  EXPECT_EQ(alias(1), "99999999");
  // 32 clashing draws fail the publication.
  ASSERT_TRUE(lease(2));
  random.values->assign(32, 42);
  random.values->push_back(7);
  EXPECT_FALSE(publish(publication(2)));
  // Thirty-two clashing values were consumed and 7 is left, so the store stops after exactly 32
  // draws.
  EXPECT_EQ(random.values->size(), 1u) << "exactly 32 draws";
  // A failing random source fails it too.
  store->setRandomSource([](std::size_t) { return bytes{}; });
  EXPECT_FALSE(publish(publication(2)));
  store->setRandomSource(random.source());
  // The failed attempts left lease 2 without an alias, so it can still publish, and it takes the
  // leftover 7.
  EXPECT_EQ(alias(2), "00000007");
}

// The limit belongs to the alias: eight different peers each have a fresh allowance, yet the ninth
// is refused.
TEST_F(PairingCodeAlias, EightReadsPerAliasForGoodEvenFromEightPeers) {
  auto held = lease(0);
  const std::string code = alias(0);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(read(code, "203.0.113." + std::to_string(i + 1))) << i;
  EXPECT_FALSE(read(code, "203.0.113.9")) << "a ninth peer";
  EXPECT_EQ(readsOf(held), 8u);
  // At testNow + 70000 any 60 s peer window from testNow + 20 has ended, so the refusal comes from
  // the alias's lifetime count, which stays 8.
  EXPECT_FALSE(read(code, "203.0.113.10", testNow + 70000)) << "in a later window too";
  EXPECT_EQ(readsOf(held), 8u);
}

TEST_F(PairingCodeAlias, MalformedReadsSpendThePeersAllowance) {
  auto held = lease(0);
  const std::string code = alias(0);
  const std::string peer = "203.0.113.50";
  const std::string malformed[] = {"1234567", "123456789", "1234567\xd9", "abcdefgh"};
  for (const auto& m : malformed) EXPECT_FALSE(read(m, peer));
  auto other = aliasRequest(*store, codeChallenge, code);
  other.challenge = bytes(32, 1);
  EXPECT_FALSE(store->resolveCodeAlias(codeChallenge, peer, testNow + 20, other)) << "another challenge";
  other = aliasRequest(*store, codeChallenge, code);
  other.version = 3;
  EXPECT_FALSE(store->resolveCodeAlias(codeChallenge, peer, testNow + 20, other));
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(read(code, peer));
  // Four malformed codes and two bad requests spend six of the peer's eight reads, so two good
  // reads remain.
  EXPECT_FALSE(read(code, peer)) << "the six refused reads counted";
  EXPECT_EQ(readsOf(held), 2u) << "only successful reads count on the lease";
}

TEST_F(PairingCodeAlias, AClaimedLeaseStopsResolvingAndKeepsItsDigits) {
  scriptedRandom random;
  store->setRandomSource(random.source());
  random.values->assign({1234});
  ASSERT_TRUE(lease(0));
  EXPECT_EQ(alias(0), "00001234");
  // The claim comes at +30, after the alias was published at +10.
  ASSERT_TRUE(store->claim(store->serviceEpoch(), store->serviceID(), testRequestID(0), testToken(0), "203.0.113.7",
                           testNow + 30));
  EXPECT_FALSE(read("00001234", "203.0.113.8", testNow + 31));
  // While the record is retained no lease gets the same digits.
  ASSERT_TRUE(lease(1, true, testNow + 40));
  random.values->assign(32, 1234);
  // Every one of the 32 draws returns 1234, which the claimed lease still holds, so publication
  // fails.
  EXPECT_FALSE(publish(publication(1, testNow + 40), testNow + 50));
  // Claimed at +30, kept until +120000; a lease opened after that may have them.
  ASSERT_TRUE(lease(2, true, testNow + 120001));
  random.values->assign({1234});
  EXPECT_EQ(alias(2, testNow + 120001), "00001234");
}

TEST_F(PairingCodeAlias, AdmissionRefusalsChangeNoCountAndOpenNoWindow) {
  const std::int64_t t = testNow + 1000;
  std::lock_guard lock(store->mu);
  // The first admission at t opens the peer's window until t + 60000, and the global window opens
  // then as well.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(store->admitAliasReadLocked("p", t + i));
  EXPECT_FALSE(store->admitAliasReadLocked("p", t + 59999)) << "the ninth in the peer's window";
  EXPECT_EQ(store->aliasAttempts.at("p").count, 8u);
  EXPECT_EQ(store->aliasAttempts.at("p").expires, t + 60000) << "the window never moves";
  // The refused ninth read added nothing to the global count either.
  EXPECT_EQ(store->aliasGlobal.count, 8u);
  // At t + 60000 the old window has ended, so this admission opens a new one ending at t + 120000.
  EXPECT_TRUE(store->admitAliasReadLocked("p", t + 60000)) << "a fresh window at its end";
  EXPECT_EQ(store->aliasAttempts.at("p").expires, t + 120000);
  // Fill the global window (opened at t, so it ends at t + 60000; reopened then).
  const std::int64_t u = t + 60000;
  // The admission at u already counts 1 in the new global window; peers q0 to q30 take 8 each and
  // q31 takes 7, bringing the count to 256.
  for (int peer = 0; store->aliasGlobal.count < 256; ++peer)
    for (int i = 0; i < 8 && store->aliasGlobal.count < 256; ++i)
      ASSERT_TRUE(store->admitAliasReadLocked("q" + std::to_string(peer), u));
  const std::size_t windows = store->aliasAttempts.size();
  EXPECT_FALSE(store->admitAliasReadLocked("fresh", u + 1));
  EXPECT_EQ(store->aliasAttempts.size(), windows) << "a refused read opens no window";
  EXPECT_EQ(store->aliasGlobal.count, 256u);
  // u + 60000 is where the global window opened at u ends, so the same peer is now admitted.
  EXPECT_TRUE(store->admitAliasReadLocked("fresh", u + 60000));
}

TEST_F(PairingCodeAlias, PeerWindowsAreBoundedAt2048) {
  const std::int64_t t = testNow + 1000;
  std::lock_guard lock(store->mu);
  // The global window would refuse first at 256 a window, so move time on
  // one global window per 256 peers while the peer windows (60 s) last.
  for (int i = 0; i < 2048; ++i) {
    // Zeroing the global count keeps the 256 limit out of the way, so only the cap on peer windows
    // is tested.
    store->aliasGlobal.count = 0;
    ASSERT_TRUE(store->admitAliasReadLocked("peer" + std::to_string(i), t));
  }
  // With 2048 peer windows still live at t + 1, a peer without one is refused.
  EXPECT_FALSE(store->admitAliasReadLocked("one more", t + 1));
  EXPECT_TRUE(store->admitAliasReadLocked("peer7", t + 1)) << "a peer with a window still reads";
  // The refusal neither adds a window nor evicts one.
  EXPECT_EQ(store->aliasAttempts.size(), 2048u);
}

}  // namespace
}  // namespace registration
