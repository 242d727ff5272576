// How many guesses the limits leave an attacker: alias reads per peer, per
// alias and for the whole service, and code resolutions per peer and in all,
// each driven to its edge with the time given by each call.
#include <gtest/gtest.h>

#include "relay/registration/pairing_code.hpp"
#include "relay/registration/pairing_code_test_support.hpp"
#include "relay/registration/pairing_rendezvous_store.hpp"

namespace registration {
namespace {

using namespace registration::testing;

const bytes hostChallenge(32, 0x5c);
const bytes codeChallenge(32, 0x6d);

class PairingCodeGuessing : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = newPairingRendezvousStore(testServiceID);
    ASSERT_TRUE(s);
    store = std::move(*s);
  }
  // Lease n with its code and alias, opened at `at`; returns the alias.
  std::string aliasedLease(unsigned n, std::int64_t at) {
    const testHost host(static_cast<std::uint8_t>(n + 1));
    const auto binding = testBinding(*store, host, n, at);
    const std::string peer = "198.51.100." + std::to_string(n + 1);
    auto reg = signRegistration(binding, host, hostChallenge);
    EXPECT_TRUE(store->registerLease(reg, hostChallenge, peer, at, std::nullopt));
    EXPECT_FALSE(store->publishCode(codeChallenge, peer, at,
                                    codePublication(*store, host, binding, codeChallenge, testLookupHash(n))));
    auto reply = store->publishCodeAlias(codeChallenge, peer, at,
                                         aliasPublication(*store, host, binding, codeChallenge, testLookupHash(n)));
    EXPECT_TRUE(reply);
    return reply ? reply->code : "";
  }
  bool readAlias(const std::string& code, const std::string& peer, std::int64_t now) {
    return store->resolveCodeAlias(codeChallenge, peer, now, aliasRequest(*store, codeChallenge, code)).has_value();
  }
  bool resolveCode(unsigned n, const std::string& peer, std::int64_t now) {
    return store->resolveCode(codeChallenge, peer, now, codeRequest(*store, codeChallenge, testLookupHash(n)))
        .has_value();
  }
  std::unique_ptr<pairingRendezvousStore> store;
};

TEST_F(PairingCodeGuessing, AliasReadsAreRationedPerPeerPerAliasAndInAll) {
  const std::int64_t t = testNow;
  const std::string a = aliasedLease(0, t), b = aliasedLease(1, t), c = aliasedLease(2, t);

  // One peer: 8 reads a window, malformed ones included, any alias.
  const std::string peer = "203.0.113.1";
  for (std::string bad : {"1234567", "123456789", "12345678x", "1234567\xd9"}) EXPECT_FALSE(readAlias(bad, peer, t + 1));
  EXPECT_TRUE(readAlias(a, peer, t + 2));
  EXPECT_TRUE(readAlias(a, peer, t + 2));
  EXPECT_TRUE(readAlias(b, peer, t + 3));
  EXPECT_TRUE(readAlias(b, peer, t + 3));
  EXPECT_FALSE(readAlias(c, peer, t + 4)) << "the 9th read of the peer, for a third alias";
  EXPECT_TRUE(readAlias(c, peer, t + 1 + 60000)) << "the peer's window opened at t + 1 has ended";

  // One alias: 8 successful reads for good, then no peer gets it.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(readAlias(a, "203.0.113." + std::to_string(10 + i), t + 60002));
  EXPECT_FALSE(readAlias(a, "203.0.113.30", t + 60003)) << "an alias read 8 times, by a 9th peer";
}

TEST_F(PairingCodeGuessing, TheGlobalAliasWindowBoundsGuessesOverALeasesLife) {
  // The adversary's best schedule against a lease that lives from s to
  // s + 120000: open a global window with one read just before s (it then
  // ends at s + 1), spend its rest at s, and take the two following windows
  // whole. Every read is a wrong guess from a fresh peer.
  const std::int64_t s = testNow + 60000;
  std::int64_t admittedInLife = 0;
  int peer = 0;
  auto guess = [&](std::int64_t now) {
    std::lock_guard lock(store->mu);
    const std::string key = "peer" + std::to_string(peer / 8);
    if (!store->admitAliasReadLocked(key, now)) return false;
    ++peer;
    if (now >= s && now < s + 120000) ++admittedInLife;
    return true;
  };
  ASSERT_TRUE(guess(s - 59999));
  while (guess(s)) {
  }
  std::int64_t at = s + 1;
  for (int window = 0; window < 2; ++window, at += 60000)
    while (guess(at)) {
    }
  // The next window opens only at s + 120001, after the lease's life.
  EXPECT_FALSE(guess(s + 120000));
  EXPECT_EQ(admittedInLife, 255 + 256 + 256);
  // The bound: 3 global windows of 256 meet a 120 s life, so at most 768
  // guesses at the 10^8 aliases. Against any one alias that is a chance of
  // 768 / 10^8 = 7.7e-6; with the store's 128 pending leases all aliased,
  // 128 * 768 / 10^8 < 0.1 % that some alias is hit.
  static_assert(3 * pairingCodeAliasTotalReads == 768);

  // With 256 reads admitted in the window, a fresh peer's real read is
  // refused until the window ends.
  const std::int64_t u = s + 200000;
  const std::string code = aliasedLease(0, u);
  for (int i = 0; i < 32; ++i)
    for (int j = 0; j < 8; ++j) {
      const std::string wrong = "0000000" + std::to_string(j);
      if (wrong != code) {
        EXPECT_FALSE(readAlias(wrong, "10.0.0." + std::to_string(i), u));
      }
    }
  EXPECT_FALSE(readAlias(code, "10.0.1.1", u + 59999)) << "the 257th read of the window";
  EXPECT_TRUE(readAlias(code, "10.0.1.1", u + 60000));
}

TEST_F(PairingCodeGuessing, CodeResolutionsAre32APeerAnd4096InAllPerWindow) {
  const std::int64_t t = testNow;
  const testHost host(1);
  const auto binding = testBinding(*store, host, 0, t);
  auto reg = signRegistration(binding, host, hostChallenge);
  ASSERT_TRUE(store->registerLease(reg, hostChallenge, "198.51.100.1", t, std::nullopt));
  ASSERT_FALSE(store->publishCode(codeChallenge, "198.51.100.1", t,
                                  codePublication(*store, host, binding, codeChallenge, testLookupHash(0))));
  // Two attempts of the global window are spent; 4094 remain.
  int resolved = 0;
  for (int i = 0; i < 32; ++i) resolved += resolveCode(0, "203.0.113.1", t + 1);
  EXPECT_EQ(resolved, 32);
  EXPECT_FALSE(resolveCode(0, "203.0.113.1", t + 1)) << "the 33rd of one peer";
  // The refused 33rd still counted globally: 2 + 33 spent. Wrong guesses of
  // 126 peers and 28 of one more bring the window to 4095; the real code is
  // then resolved as its 4096th attempt, and the 4097th is refused.
  for (int p = 0; p < 126; ++p)
    for (int i = 0; i < 32; ++i) EXPECT_FALSE(resolveCode(99, "10.1." + std::to_string(p) + ".1", t + 2));
  for (int i = 0; i < 28; ++i) EXPECT_FALSE(resolveCode(99, "10.2.0.1", t + 2));
  EXPECT_TRUE(resolveCode(0, "10.3.0.1", t + 3)) << "the window's 4096th attempt";
  EXPECT_FALSE(resolveCode(0, "10.9.9.9", t + 3)) << "the window's 4097th attempt";
  EXPECT_TRUE(resolveCode(0, "10.9.9.9", t + 60000)) << "a new window";
  // The bound: 4096 code guesses a minute for the whole service (32 per
  // peer key), 3 windows = 12288 over a lease's 120 s.
  static_assert(pairingRendezvousTotalAttempts == 4096 && pairingRendezvousPeerAttempts == 32);
}

}  // namespace
}  // namespace registration
