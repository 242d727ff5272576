/*
 * Exercises pairingRendezvousStore: the identifier and peer-key rules, which bindings a
 * registration may carry, the signature over each connection's challenge, the bounds on open and
 * claimed leases, request-ID retention, claiming and its deadline, pruning, attempt windows, a
 * clock that goes back, retiring, bridging and wiping. Each fixture test gets a fresh store from
 * SetUp. The add and claim helpers build signed registrations and tokens through the support
 * header, keyed by a small number n that picks both the request ID and the token. Checks that read
 * lease fields or call the *Locked members hold store->mu for the whole call.
 */
#include "relay/registration/pairing_rendezvous_store.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "relay/registration/pairing_rendezvous_store_test_support.hpp"

namespace registration {
namespace {

using namespace registration::testing;
using phase = pairingRendezvousPhase;

// One fixed 32-byte challenge stands for the connection's; registrations are signed over it, and
// tests pass a different one only to see the signature refused.
const bytes challenge(32, 0x5c);

class RendezvousStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed store creation ends the test here, so every test body may dereference store.
    auto s = newPairingRendezvousStore(testServiceID);
    ASSERT_TRUE(s);
    store = std::move(*s);
  }
  // Registers request n for host from peer at now and returns the lease or the store's refusal.
  // The defaults give a binding issued at testNow that lives 120000 ms, the largest lifetime
  // accepted, and no connection opening time is passed.
  result<std::shared_ptr<pairingRendezvousLease>> add(const testHost& host, unsigned n, std::string_view peer,
                                                      std::int64_t now = testNow, std::int64_t issued = testNow,
                                                      std::int64_t lifetime = 120000) {
    auto reg = signRegistration(testBinding(*store, host, n, issued, lifetime), host, challenge);
    return store->registerLease(reg, challenge, peer, now, std::nullopt);
  }
  // An empty token means the right one for n, whose SHA-256 the binding carries as
  // controllerTokenHash. The store's own epoch and service ID are passed, so only the request,
  // token, peer and time vary.
  result<pairingRendezvousAdmission> claim(unsigned n, std::string_view peer, std::int64_t now,
                                           bytes token = {}) {
    if (token.empty()) token = testToken(n);
    return store->claim(store->serviceEpoch(), store->serviceID(), testRequestID(n), token, peer, now);
  }
  // Reads the phase under store->mu, as the other direct field reads in these tests do.
  phase phaseOf(const std::shared_ptr<pairingRendezvousLease>& lease) {
    std::lock_guard lock(store->mu);
    return lease->phase;
  }
  std::unique_ptr<pairingRendezvousStore> store;
};

// Service IDs must be exactly 64 lower-case hex characters, and UUIDs must be lower-case,
// hyphenated and not all zeros; the store itself refuses an upper-case service ID.
TEST(RendezvousIdentifiers, ServiceIDAndUUIDRules) {
  EXPECT_TRUE(pairingRendezvousServiceID(std::string(64, 'f')));
  EXPECT_FALSE(pairingRendezvousServiceID(std::string(64, 'F')));
  EXPECT_FALSE(pairingRendezvousServiceID(std::string(63, 'f')));
  EXPECT_FALSE(pairingRendezvousServiceID(std::string(64, 'g')));
  EXPECT_TRUE(pairingRendezvousUUID("6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e"));
  EXPECT_FALSE(pairingRendezvousUUID("6F1C2D3E-4A5B-4C6D-8E7F-901A2B3C4D5E"));
  EXPECT_FALSE(pairingRendezvousUUID("00000000-0000-0000-0000-000000000000"));
  EXPECT_FALSE(pairingRendezvousUUID("6f1c2d3e4a5b4c6d8e7f901a2b3c4d5e"));
  EXPECT_FALSE(newPairingRendezvousStore(std::string(64, 'A')));
}

TEST(RendezvousPeer, KeysAreOnePerIPv4AddressAndPerIPv6Network) {
  struct row {
    const char* address;
    std::optional<std::string> key;
  };
  // An IPv4 address is its own key, and an IPv4-mapped IPv6 address collapses to the IPv4 one. Any
  // other IPv6 address maps to its lower-cased /64, while zone-scoped, unspecified, multicast,
  // malformed, port-suffixed or empty input gets none. For example,
  // 2001:db8:1:2:ffff:ffff:ffff:ffff and 2001:DB8:1:2::9 share 2001:db8:1:2::/64.
  const row rows[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::9", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"fe80::1%eth0", std::nullopt},
      {"0.0.0.0", std::nullopt},
      {"::", std::nullopt},
      {"::ffff:0.0.0.0", std::nullopt},
      {"224.0.0.1", std::nullopt},
      {"239.255.255.255", std::nullopt},
      {"ff02::1", std::nullopt},
      {"::ffff:224.0.0.1", std::nullopt},
      {"not-an-address", std::nullopt},
      {"192.0.2.7:443", std::nullopt},
      {"", std::nullopt},
  };
  // Streaming the address into the expectation names the failing row.
  for (const auto& r : rows) EXPECT_EQ(pairingRendezvousPeer(r.address), r.key) << r.address;
}

TEST_F(RendezvousStore, BindingBoundaries) {
  const testHost host(1);
  struct row {
    const char* name;
    std::function<void(pairingRendezvousBinding&)> change;
    bool ok;
  };
  // The rows pin each edge: a lifetime of 120000 ms passes and 120001 fails, and the issue time
  // may lead now by 5000 ms but not 5001. The expiry must lie after now and after the issue time,
  // and issue time 0 or an expiry past 2^63-1 fails. Version, service, epoch, request-ID case,
  // device ID and the 32-byte digest and token hash must all be right.
  const row rows[] = {
      {"as built", [](auto&) {}, true},
      {"lifetime 120000", [](auto& b) { b.expiresAtMilliseconds = b.issuedAtMilliseconds + 120000; }, true},
      {"lifetime 120001", [](auto& b) { b.expiresAtMilliseconds = b.issuedAtMilliseconds + 120001; }, false},
      {"issued 5000 ahead", [](auto& b) { b.issuedAtMilliseconds = testNow + 5000; b.expiresAtMilliseconds = testNow + 6000; }, true},
      {"issued 5001 ahead", [](auto& b) { b.issuedAtMilliseconds = testNow + 5001; b.expiresAtMilliseconds = testNow + 6000; }, false},
      {"expires now", [](auto& b) { b.issuedAtMilliseconds = testNow - 100; b.expiresAtMilliseconds = testNow; }, false},
      {"issued 0", [](auto& b) { b.issuedAtMilliseconds = 0; b.expiresAtMilliseconds = testNow + 10; }, false},
      {"issued = expires", [](auto& b) { b.expiresAtMilliseconds = b.issuedAtMilliseconds; }, false},
      {"expires beyond 2^63-1", [](auto& b) { b.issuedAtMilliseconds = 9223372036854775800u; b.expiresAtMilliseconds = 9223372036854775808u; }, false},
      {"version 2", [](auto& b) { b.version = 2; }, false},
      {"other service", [](auto& b) { b.serviceID = std::string(64, 'b'); }, false},
      {"other epoch", [](auto& b) { b.serviceEpoch = bytes(32, 0); }, false},
      {"upper-case request ID", [](auto& b) { b.requestID = "6F1C2D3E-4A5B-4C6D-8E7F-000000000001"; }, false},
      {"nil device ID", [](auto& b) { b.hostDeviceID = "00000000-0000-0000-0000-000000000000"; }, false},
      {"short digest", [](auto& b) { b.descriptorDigest.pop_back(); }, false},
      {"short token hash", [](auto& b) { b.controllerTokenHash.pop_back(); }, false},
  };
  // n picks the request ID before the increment and the peer after it, so row k registers request
  // k from 198.51.100.(k+1). Distinct request IDs keep a retired row's still-reserved ID from
  // refusing the next row.
  unsigned n = 0;
  for (const auto& r : rows) {
    auto b = testBinding(*store, host, n);
    r.change(b);
    // Each row from its own address, so the per-peer bounds stay out of it.
    const std::string peer = "198.51.100." + std::to_string(++n);
    auto lease = store->registerLease(signRegistration(b, host, challenge), challenge, peer, testNow, std::nullopt);
    EXPECT_EQ(lease.has_value(), r.ok) << r.name;
    if (lease) store->retire(*lease);  // the key bound (2) stays out of it too
  }
}

// A signature made over one challenge must not register under another: a different challenge, one
// flipped signature bit and a 31-byte challenge are each refused. Since the final call with the
// same request ID succeeds, none of the refusals took the ID.
TEST_F(RendezvousStore, SignatureMustCoverThisConnectionsChallenge) {
  const testHost host(1);
  auto reg = signRegistration(testBinding(*store, host, 0), host, challenge);
  EXPECT_FALSE(store->registerLease(reg, bytes(32, 0x11), "192.0.2.1", testNow, std::nullopt));
  auto forged = reg;
  forged.signature[0] ^= 1;
  EXPECT_FALSE(store->registerLease(forged, challenge, "192.0.2.1", testNow, std::nullopt));
  EXPECT_FALSE(store->registerLease(reg, bytes(31, 0x5c), "192.0.2.1", testNow, std::nullopt));
  EXPECT_TRUE(store->registerLease(reg, challenge, "192.0.2.1", testNow, std::nullopt));
}

// Allows up to four unretired leases per peer and two per host signing key. Refused registrations
// leave their request IDs free, which is why requests 4 and 14 are tried again after a refusal.
TEST_F(RendezvousStore, PerPeerAndPerKeyBoundsCountOnlyLeasesNotRetired) {
  std::vector<std::shared_ptr<pairingRendezvousLease>> leases;
  for (unsigned i = 0; i < 4; ++i) {
    auto lease = add(testHost(static_cast<std::uint8_t>(10 + i)), i, "192.0.2.1");
    ASSERT_TRUE(lease) << i;
    leases.push_back(*lease);
  }
  EXPECT_FALSE(add(testHost(20), 4, "192.0.2.1")) << "a fifth from one address";
  EXPECT_FALSE(add(testHost(20), 4, "::ffff:192.0.2.1")) << "the same address mapped";
  store->retire(leases[0]);
  EXPECT_TRUE(add(testHost(20), 4, "192.0.2.1")) << "a retired lease no longer counts";

  // One IPv6 /64 is one peer.
  for (unsigned i = 0; i < 4; ++i)
    ASSERT_TRUE(add(testHost(static_cast<std::uint8_t>(30 + i)), 10 + i, "2001:db8::" + std::to_string(i + 1)));
  // 2001:db8::ffff:1 lies in the same 2001:db8::/64 as ::1 to ::4, so it would be that peer's
  // fifth lease; 2001:db8:0:1::1 is in the next /64 and starts a count of its own.
  EXPECT_FALSE(add(testHost(40), 14, "2001:db8::ffff:1"));
  EXPECT_TRUE(add(testHost(40), 14, "2001:db8:0:1::1"));

  // One testHost label gives one key, so the leases below share a host key while each comes from
  // its own address.
  const testHost shared(50);
  auto first = add(shared, 20, "203.0.113.1");
  ASSERT_TRUE(first);
  ASSERT_TRUE(add(shared, 21, "203.0.113.2"));
  EXPECT_FALSE(add(shared, 22, "203.0.113.3")) << "a third lease of one host key";
  store->retire(*first);
  EXPECT_TRUE(add(shared, 22, "203.0.113.3"));
}

// Retiring marks the lease retired at once, but its request ID stays reserved until retainTo, here
// the binding's expiry at testNow + 120000.
TEST_F(RendezvousStore, RequestIDStaysTakenUntilItsRetentionEnds) {
  auto lease = add(testHost(1), 0, "192.0.2.1");
  ASSERT_TRUE(lease);
  store->retire(*lease);
  EXPECT_EQ(phaseOf(*lease), phase::pairingRendezvousRetired);
  EXPECT_FALSE(add(testHost(2), 0, "192.0.2.2", testNow + 1000)) << "retired but retained";
  const std::int64_t later = testNow + 120000;
  // Issued at the later time as well, since a binding issued at testNow would expire exactly at
  // later and be refused.
  EXPECT_TRUE(add(testHost(2), 0, "192.0.2.2", later, later)) << "after its retention";
}

// A claim needs a token that hashes to controllerTokenHash, the store's current epoch and a peer
// that has a key; a refused claim leaves the lease pending. A successful claim admits the
// controller for 60000 ms with a 262144-byte budget and moves the lease to claimed.
TEST_F(RendezvousStore, ClaimRules) {
  auto lease = add(testHost(1), 0, "192.0.2.1");
  ASSERT_TRUE(lease);
  EXPECT_FALSE(claim(0, "192.0.2.9", testNow + 10, testToken(7))) << "wrong token";
  EXPECT_EQ(phaseOf(*lease), phase::pairingRendezvousPending) << "a wrong token leaves it claimable";
  EXPECT_FALSE(store->claim(bytes(32, 0), store->serviceID(), testRequestID(0), testToken(0), "192.0.2.9",
                            testNow + 10))
      << "an earlier epoch";
  EXPECT_FALSE(claim(0, "0.0.0.0", testNow + 10)) << "no peer key";
  auto admission = claim(0, "192.0.2.9", testNow + 10);
  ASSERT_TRUE(admission);
  EXPECT_EQ(admission->deadline, testNow + 10 + 60000);
  EXPECT_EQ(admission->maximumBytes, 262144u);
  EXPECT_EQ(admission->binding, (*lease)->binding);
  // Comparing buffer addresses shows the admission holds its own epoch bytes rather than sharing
  // the lease's.
  EXPECT_NE(admission->binding.serviceEpoch.data(), (*lease)->binding.serviceEpoch.data()) << "a deep copy";
  {
    std::lock_guard lock(store->mu);
    EXPECT_EQ((*lease)->controllerPeer, "192.0.2.9");
    EXPECT_EQ((*lease)->phase, phase::pairingRendezvousClaimed);
  }
  EXPECT_FALSE(claim(0, "192.0.2.9", testNow + 20)) << "a second claim";

  ASSERT_TRUE(add(testHost(2), 1, "192.0.2.2", testNow + 20));
  // Request 1 was issued at testNow, so it expires at testNow + 120000 and a claim at that instant
  // is refused.
  EXPECT_FALSE(claim(1, "192.0.2.9", testNow + 120000)) << "at the binding's expiry";
}

// Worked schedule: early is claimed at +10000 and late at +100000, and both expire at +120000.
// early retires at +70000 (claim + 60000), but its record stays until +120000. late's claim +
// 60000 is +160000, later than its expiry, so it stays claimed through +159999 and is removed at
// +160000.
TEST_F(RendezvousStore, ClaimKeepsTheLeaseUntilTheLaterOfClaimPlus60sAndExpiry) {
  auto late = add(testHost(1), 0, "192.0.2.1");
  auto early = add(testHost(2), 1, "192.0.2.2");
  ASSERT_TRUE(late);
  ASSERT_TRUE(early);
  ASSERT_TRUE(claim(1, "192.0.2.9", testNow + 10000));
  // pruneLocked runs under store->mu; its result is falsy when the time is earlier than the
  // store's last one, as the clock test shows.
  auto pruneAt = [&](std::int64_t t) {
    std::lock_guard lock(store->mu);
    return store->pruneLocked(t);
  };
  ASSERT_TRUE(pruneAt(testNow + 70000));
  EXPECT_EQ(phaseOf(*early), phase::pairingRendezvousRetired) << "retired at claim + 60 s";
  EXPECT_EQ(store->records(), 2u) << "kept until the binding's expiry";
  // Claiming at +100000 works because every earlier call used an earlier or equal time.
  ASSERT_TRUE(claim(0, "192.0.2.9", testNow + 100000));
  ASSERT_TRUE(pruneAt(testNow + 120000));
  EXPECT_EQ(store->records(), 1u) << "the early claim goes at the binding's expiry";
  EXPECT_EQ(phaseOf(*late), phase::pairingRendezvousClaimed);
  ASSERT_TRUE(pruneAt(testNow + 159999));
  EXPECT_EQ(store->records(), 1u);
  ASSERT_TRUE(pruneAt(testNow + 160000));
  EXPECT_EQ(store->records(), 0u) << "the late claim goes at claim + 60 s";
}

// A controller peer may hold four claims at once, and the whole store 32.
TEST_F(RendezvousStore, ClaimedLeasesAreBoundedInAllAndPerControllerPeer) {
  for (unsigned i = 0; i < 5; ++i)
    ASSERT_TRUE(add(testHost(static_cast<std::uint8_t>(i + 1)), i, "10.0.0." + std::to_string(i)));
  for (unsigned i = 0; i < 4; ++i) ASSERT_TRUE(claim(i, "192.0.2.9", testNow));
  EXPECT_FALSE(claim(4, "192.0.2.9", testNow)) << "a fifth claim of one controller peer";
  EXPECT_TRUE(claim(4, "192.0.2.10", testNow));

  auto full = newPairingRendezvousStore(testServiceID);
  ASSERT_TRUE(full);
  store = std::move(*full);
  // Every host key and registering peer differ, and the controller peer 10.2.(i/4).1 changes every
  // four claims, so only the total bound can refuse; i = 32 is the 33rd claim.
  for (unsigned i = 0; i < 33; ++i) {
    ASSERT_TRUE(add(testHost(static_cast<std::uint8_t>(i + 1)), i, "10.1." + std::to_string(i) + ".1"));
    auto admitted = claim(i, "10.2." + std::to_string(i / 4) + ".1", testNow);
    EXPECT_EQ(admitted.has_value(), i < 32) << i;
  }
}

// Per peer, 32 attempts fit in a fixed 60000 ms window opened by the first attempt, and an attempt
// at exactly window start + 60000 opens a new one. Across all peers the window holds 4096
// attempts, refused ones included.
TEST_F(RendezvousStore, AttemptWindowsAreFixedAndCountRefusalsGlobally) {
  std::lock_guard lock(store->mu);
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(store->admitAttemptLocked("192.0.2.1", testNow + i));
  EXPECT_FALSE(store->admitAttemptLocked("192.0.2.1", testNow + 59999)) << "the 33rd in the window";
  EXPECT_TRUE(store->admitAttemptLocked("192.0.2.1", testNow + 60000)) << "a new window";

  // Another store: 4064 more attempts fill the global window together with
  // the refused ones of a single peer.
  auto other = newPairingRendezvousStore(testServiceID);
  ASSERT_TRUE(other);
  auto& s = **other;
  std::lock_guard otherLock(s.mu);
  for (int i = 0; i < 40; ++i) s.admitAttemptLocked("192.0.2.1", testNow);  // 32 admitted, 8 refused
  for (int i = 0; i < 4096 - 40; ++i)
    ASSERT_TRUE(s.admitAttemptLocked("10." + std::to_string(i / 32) + ".0.1", testNow)) << i;
  EXPECT_FALSE(s.admitAttemptLocked("192.0.2.200", testNow)) << "the global window is full";
  EXPECT_TRUE(s.admitAttemptLocked("192.0.2.200", testNow + 60000)) << "the global window restarts on use";
}

// Once pairingRendezvousMaximumPeers peers have windows, a new peer's attempt is refused, while a
// peer already tracked is still admitted; any string serves as the peer key here.
TEST_F(RendezvousStore, PeerWindowsAreBounded) {
  std::lock_guard lock(store->mu);
  for (std::size_t i = 0; i < pairingRendezvousMaximumPeers; ++i)
    ASSERT_TRUE(store->admitAttemptLocked("p" + std::to_string(i), testNow));
  EXPECT_FALSE(store->admitAttemptLocked("another", testNow));
  EXPECT_TRUE(store->admitAttemptLocked("p0", testNow));
}

// The store remembers the latest time it was given. After a registration at +5000, every call with
// an earlier time fails, whether registration, claim or prune, while the same time is accepted.
TEST_F(RendezvousStore, AClockThatWentBackRefusesEverythingUntilItPassesTheLastTime) {
  ASSERT_TRUE(add(testHost(1), 0, "192.0.2.1", testNow + 5000));
  EXPECT_FALSE(add(testHost(2), 1, "192.0.2.2", testNow + 4999));
  EXPECT_FALSE(claim(0, "192.0.2.3", testNow + 4999));
  EXPECT_TRUE(claim(0, "192.0.2.3", testNow + 5000));
  std::lock_guard lock(store->mu);
  EXPECT_FALSE(store->pruneLocked(testNow));
  EXPECT_FALSE(store->pruneLocked(0));
}

// Retire acts only when the lease passed is the one now stored under its request ID.
TEST_F(RendezvousStore, RetireActsOnlyOnTheLeaseUnderItsRequestID) {
  auto lease = add(testHost(1), 0, "192.0.2.1");
  ASSERT_TRUE(lease);
  {
    std::lock_guard lock(store->mu);
    ASSERT_TRUE(store->pruneLocked(testNow + 120000));  // deleted at its retention end
  }
  const std::int64_t later = testNow + 120000;
  auto successor = add(testHost(2), 0, "192.0.2.2", later, later);
  ASSERT_TRUE(successor);
  // The first lease's record was pruned and request 0 now belongs to the successor, so retiring
  // the old pointer must leave the successor pending.
  store->retire(*lease);
  EXPECT_EQ(phaseOf(*successor), phase::pairingRendezvousPending) << "a stale lease retires nothing";
  // A null lease is passed to show the call accepts it.
  store->retire(nullptr);
}

// beginBridge accepts an admission only under four conditions. Its deadline and byte budget must
// match what claim issued, and the time must be no earlier than the store's last time and before
// the deadline. The lease must not have been bridged yet.
TEST_F(RendezvousStore, BridgeBeginsOnceWithinTheClaimDeadline) {
  ASSERT_TRUE(add(testHost(1), 0, "192.0.2.1"));
  auto admission = claim(0, "192.0.2.9", testNow + 10);
  ASSERT_TRUE(admission);
  EXPECT_FALSE(store->beginBridge(*admission, testNow + 9)) << "earlier than the store's last time";
  EXPECT_FALSE(store->beginBridge(*admission, admission->deadline)) << "at the deadline";
  auto wrongBudget = *admission;
  wrongBudget.maximumBytes = 1;
  EXPECT_FALSE(store->beginBridge(wrongBudget, testNow + 20));
  auto moved = *admission;
  moved.deadline += 1;
  EXPECT_FALSE(store->beginBridge(moved, testNow + 20));
  // The same admission that passes here shows the two altered copies above failed only for their
  // changed field.
  EXPECT_TRUE(store->beginBridge(*admission, testNow + 20));
  EXPECT_FALSE(store->beginBridge(*admission, testNow + 30)) << "a lease is bridged once";
}

// wipe empties the code ciphertext and the alias secret but keeps the lookup hash, the alias code
// and the read count.
TEST_F(RendezvousStore, WipingEmptiesOnlyTheSecrets) {
  pairingRendezvousLease lease;
  lease.codeLookupHash = bytes(32, 1);
  lease.codeCiphertext = bytes(64, 2);
  lease.aliasCode = "ABCD";
  lease.aliasSecret = "ABCDE-FGHJK-MNPQR-STVWX-YZ0124";
  lease.aliasReads = 2;
  lease.wipe();
  EXPECT_TRUE(lease.codeCiphertext.empty());
  EXPECT_TRUE(lease.aliasSecret.empty());
  EXPECT_EQ(lease.codeLookupHash, bytes(32, 1));
  EXPECT_EQ(lease.aliasCode, "ABCD");
  EXPECT_EQ(lease.aliasReads, 2u);
}

// A given opening time must not be after now, and 0 is refused. The store keeps an accepted one as
// openedAt, while the lease's deadline and retainTo follow the binding's expiry, issued testNow +
// 120000.
TEST_F(RendezvousStore, OpeningTimeIsTheConnectionsWhenGiven) {
  const testHost host(1);
  auto reg = signRegistration(testBinding(*store, host, 0), host, challenge);
  EXPECT_FALSE(store->registerLease(reg, challenge, "192.0.2.1", testNow, testNow + 1)) << "after now";
  EXPECT_FALSE(store->registerLease(reg, challenge, "192.0.2.1", testNow, 0));
  auto lease = store->registerLease(reg, challenge, "192.0.2.1", testNow, testNow - 300);
  ASSERT_TRUE(lease);
  EXPECT_EQ((*lease)->openedAt, testNow - 300);
  std::lock_guard lock(store->mu);
  EXPECT_EQ((*lease)->deadline, testNow + 120000);
  EXPECT_EQ((*lease)->retainTo, testNow + 120000);
}

}  // namespace
}  // namespace registration
