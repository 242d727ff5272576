// "allocateRelay" in the control store and the store calls around it, driven
// with really signed requests and a fake issuer.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/control/control_store.hpp"
#include "relay/control/control_store_test_support.hpp"

namespace control {
namespace {

using namespace testSupport;
using peer = controlStoreTestPeer;

// Issues a fresh allocation as the real issuer does (random ID, expiry the
// earlier of now + session limit and the request's), or fails.
class fakeIssuer final : public controlRelayIssuer {
 public:
  // When set, issue counts the call and then returns this error instead of an allocation, so a
  // test can check what the store does when the issuer fails.
  platform::error failure;
  // Counts every issue call, failing ones included, so a test can show that a replayed, refused or
  // restored request never reached the issuer.
  int calls = 0;
  // Copied into every allocation; the middle value is the session length in seconds that caps the
  // expiry computed in issue.
  relayAllocationLimits limits{8000000, 3600, 2000};

  // Example: a request issued at baseTime that lives 600 s expires at baseTime + 600 s, which is
  // earlier than now + 3600 s. The allocation therefore ends at baseTime + 600 s, the value
  // AnswerRecordAndReplay expects.
  platform::result<relayAllocation> issue(controlClock::time_point now, const controlRequest& request) override {
    ++calls;
    if (failure) return failure;
    relayAllocation a;
    a.allocationID = platform::randomUUID();
    // The exchange ID is lower-cased, so it compares equal with the lowerIdentifier values the
    // tests expect in stored records.
    a.exchangeID = lowerIdentifier(request.exchangeID);
    a.username = "user";
    a.credential = "credential";
    a.accessToken = "token";
    a.endpoints = {relayEndpoint{"eu", "relay.example.net", 3478, "turn-udp", "", 0, 100, false}};
    // The session seconds are widened to 64 bits before the multiplication by 1000, and std::min
    // is pinned to std::uint64_t so both operands share one unsigned type.
    a.expiresAtMilliseconds =
        std::min<std::uint64_t>(ms(now) + std::uint64_t{limits.maximumSessionSeconds} * 1000,
                                request.expiresAtMilliseconds);
    a.limits = limits;
    return a;
  }
};

// The default exchange ID is evaluated on each call, so two calls with default arguments give
// distinct requests rather than a replay. A proof lets a controller of another account act on the
// host.
controlRequest allocateRequest(const testDevice& controller, const std::string& hostDeviceID,
                               controlClock::time_point issued, std::string exchangeID = platform::randomUUID(),
                               std::optional<delegatedControlAuthorization> proof = std::nullopt,
                               std::chrono::milliseconds life = 600s) {
  auto r = newRequest(controller, "allocateRelay", hostDeviceID, issued, life);
  r.exchangeID = std::move(exchangeID);
  // All fields are set before signed_ so the signature covers the final request. The nonce-reuse
  // cases below edit a request and therefore call sign again.
  r.directProbeCount = 1;
  r.directProbeElapsedMilliseconds = 2000;
  r.delegatedAuthorization = std::move(proof);
  return signed_(std::move(r), controller);
}

// Builds the signed reportSession request that commercialAllocationsForSession matches against
// stored allocations by controller, host and exchange. It lives 60 s and carries an empty JSON
// object as its payload.
controlRequest reportRequest(const testDevice& controller, const std::string& hostDeviceID,
                             const std::string& exchangeID, controlClock::time_point issued) {
  auto r = newRequest(controller, "reportSession", hostDeviceID, issued, 60s);
  r.exchangeID = exchangeID;
  r.payload = platform::toBytes("{}");
  return signed_(std::move(r), controller);
}

// Every test gets a fresh store with the given role, one account owning a host and a controller,
// and the fixture's fakeIssuer, which is passed to every allocate.
class ControlStoreAllocations : public ::testing::Test {
 protected:
  explicit ControlStoreAllocations(serviceRole role = serviceRole::combined)
      : store(std::make_unique<controlStore>(controlStoreSettings{testServiceID, role})) {}

  // Upserts a 60 s lease. In the combined role an allocation needs a live host lease, so tests
  // lease first and lease again after moving the clock.
  void lease(const testDevice& h, controlClock::time_point at = baseTime) {
    ASSERT_TRUE(store->process(leaseRequest(h, "leaseUpsert", at, 60s), at));
  }
  platform::result<controlResponse> allocate(const controlRequest& r, controlClock::time_point now = baseTime) {
    // The request is validated first, so a later failure points at the store and not at a
    // malformed request. EXPECT is used rather than ASSERT so that process still runs.
    EXPECT_TRUE(validateControlRequest(r, now).ok()) << validateControlRequest(r, now).text();
    return store->process(r, now, &issuer);
  }
  // Returns the new allocation ID, or an empty string when the store refuses or answers without an
  // allocation.
  std::string allocated(const controlRequest& r, controlClock::time_point now = baseTime) {
    auto answer = allocate(r, now);
    EXPECT_TRUE(answer) << answer.error().text();
    if (!answer || !answer->relayAllocation) return {};
    return answer->relayAllocation->allocationID;
  }

  std::unique_ptr<controlStore> store;
  fakeIssuer issuer;
  // account must stay declared before host and controller, because members are initialized in
  // declaration order and both devices are built from it.
  testAccount account = newTestAccount();
  testDevice host = newHost(account);
  testDevice controller = newController(account);
};

TEST_F(ControlStoreAllocations, AnswerRecordAndReplay) {
  lease(host);
  // The host ID is sent upper-cased, while the record below expects it lower-cased, so the store
  // is expected to normalize identifiers.
  const auto request = allocateRequest(controller, upperCase(host.deviceID()), baseTime);
  auto answer = allocate(request);
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_TRUE(answer->relayAllocation);
  const relayAllocation& a = *answer->relayAllocation;
  EXPECT_EQ(answer->message, "relay allocated");
  EXPECT_EQ(answer->expiresAtMilliseconds, a.expiresAtMilliseconds);
  EXPECT_EQ(a.expiresAtMilliseconds, ms(baseTime + 600s));
  EXPECT_EQ(answer->serverTimeMilliseconds, ms(baseTime));

  // The lookup also uses an upper-cased allocation ID and must still find the record.
  auto [record, live] = store->allocationRecord(upperCase(a.allocationID), baseTime);
  EXPECT_TRUE(live);
  // The request is not delegated and controller and host share one account, so both account fields
  // hold the same ID and the empty string fills the grant slot.
  controlAllocationRecord expected{account.profile.accountID,
                                   account.profile.accountID,
                                   "",
                                   lowerIdentifier(controller.deviceID()),
                                   lowerIdentifier(host.deviceID()),
                                   lowerIdentifier(request.exchangeID),
                                   baseTime + 600s,
                                   issuer.limits};
  EXPECT_EQ(record, expected);
  // The answer was cached under the request's replay key; this cache is what lets the resend below
  // skip the issuer.
  EXPECT_TRUE(peer::hasReplay(*store, controlReplayKey(request)));

  // Sent again: the same answer, byte for byte, and no second issue or count.
  auto again = allocate(request, baseTime + 5s);
  ASSERT_TRUE(again);
  EXPECT_EQ(encodeControlResponse(*again), encodeControlResponse(*answer));
  EXPECT_EQ(issuer.calls, 1);
  EXPECT_EQ(store->stateSizes().allocations, 1u);
  // The same nonce with another body is refused.
  auto reused = newRequest(controller, "allocateRelay", host.deviceID(), baseTime, 600s);
  reused.exchangeID = platform::randomUUID();
  reused.directProbeCount = 1;
  reused.directProbeElapsedMilliseconds = 2000;
  reused.nonce = request.nonce;
  sign(reused, controller);
  auto conflict = allocate(reused, baseTime + 5s);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().is(errControlReplay));
  // Checks the store's indexes against its maps after all the steps above.
  peer::expectConsistent(*store);
}

// Each case gets its own store, so the error a case expects shows which check the store runs
// first.
TEST_F(ControlStoreAllocations, HostIssuerAndSerialChecksInOrder) {
  const testAccount other = newTestAccount();
  const testDevice foreignController = newController(other);
  struct testCase {
    const char* name;
    serviceRole role;
    std::function<void(controlStore&, const testDevice&)> setUp;
    bool withIssuer;
    bool delegated;
    bool staleHostSerial;  // the grant names an older certificate of the host
    // An empty platform::error is false, so !c.expected selects the success branch.
    platform::error expected;  // empty: allocated
  };
  const auto leased = [](controlStore& s, const testDevice& h) {
    ASSERT_TRUE(s.process(leaseRequest(h, "leaseUpsert", baseTime, 60s), baseTime));
  };
  // A 60 s lease taken at baseTime - 61 s has ended one second before the allocation at baseTime.
  const auto expiredLease = [](controlStore& s, const testDevice& h) {
    ASSERT_TRUE(s.process(leaseRequest(h, "leaseUpsert", baseTime - 61s, 60s), baseTime - 61s));
  };
  const auto none = [](controlStore&, const testDevice&) {};
  // The two "no issuer" cases differ only by the lease: without one the host check fails first,
  // and with one the missing issuer is reported. In the relay role no lease or delegated serial is
  // checked, but an issuer is still required.
  const std::vector<testCase> cases = {
      {"live lease", serviceRole::combined, leased, true, false, false, {}},
      {"no lease", serviceRole::combined, none, true, false, false, errControlHostOffline},
      {"expired lease", serviceRole::combined, expiredLease, true, false, false, errControlHostOffline},
      {"host device revoked", serviceRole::combined,
       [&](controlStore& s, const testDevice& h) {
         leased(s, h);
         peer::revokeDevice(s, h.accountID(), lowerIdentifier(h.deviceID()));
       },
       true, false, false, errControlHostOffline},
      {"lease serial revoked", serviceRole::combined,
       [&](controlStore& s, const testDevice& h) {
         leased(s, h);
         peer::revokeSerial(s, h.accountID(), lowerIdentifier(h.serial()));
       },
       true, false, false, errControlHostOffline},
      {"no issuer, host offline first", serviceRole::combined, none, false, false, false, errControlHostOffline},
      {"no issuer after the host check", serviceRole::combined, leased, false, false, false,
       errControlRecipientUnknown},
      {"delegated, lease of the granted certificate", serviceRole::combined, leased, true, true, false, {}},
      {"delegated, lease of another certificate", serviceRole::combined, leased, true, true, true,
       errControlHostOffline},
      {"relay role without any lease", serviceRole::relay, none, true, false, false, {}},
      {"relay role ignores the delegated serial", serviceRole::relay, none, true, true, true, {}},
      {"relay role without issuer", serviceRole::relay, none, false, false, false, errControlRecipientUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controlStore s(controlStoreSettings{testServiceID, c.role});
    // A fresh host per case gives new device and serial IDs, independent of the fixture's host.
    testDevice h = newHost(account);
    c.setUp(s, h);
    controlRequest r;
    // Delegated cases sign with a controller of another account, so only the grant authorizes it.
    const testDevice& signer = c.delegated ? foreignController : controller;
    if (c.delegated) {
      testDevice granted = h;
      // The stale case gives the granted copy a new serial and re-signs it. The grant then names a
      // valid certificate that is not the one the host leased with.
      if (c.staleHostSerial) {
        granted.certificate.claims.serialNumber = platform::randomUUID();
        signCertificate(granted);
      }
      r = allocateRequest(signer, h.deviceID(), baseTime, platform::randomUUID(), newAuthorization(granted, signer));
    } else {
      r = allocateRequest(signer, h.deviceID(), baseTime);
    }
    // Validation must pass, so any refusal in the case comes from process.
    ASSERT_TRUE(validateControlRequest(r, baseTime).ok()) << validateControlRequest(r, baseTime).text();
    // A per-case issuer keeps the call count specific to this case.
    fakeIssuer local;
    auto answer = s.process(r, baseTime, c.withIssuer ? &local : nullptr);
    if (!c.expected) {
      ASSERT_TRUE(answer) << answer.error().text();
      ASSERT_TRUE(answer->relayAllocation);
      auto [record, live] = s.allocationRecord(answer->relayAllocation->allocationID, baseTime);
      EXPECT_TRUE(live);
      // In delegated cases the record keeps the host's account and the signer's account apart.
      EXPECT_EQ(record.hostAccount(), h.accountID());
      EXPECT_EQ(record.accountID, signer.accountID());
      if (c.delegated) {
        EXPECT_EQ(record.grantID, lowerIdentifier(r.delegatedAuthorization->grant.claims.grantID));
      }
    } else {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().is(c.expected)) << answer.error().text();
      // A refused case must not reach the issuer or leave an allocation record behind.
      EXPECT_EQ(local.calls, 0);
      EXPECT_EQ(s.stateSizes().allocations, 0u);
    }
    peer::expectConsistent(s);
  }
}

TEST_F(ControlStoreAllocations, CapsCountOnlyTheSignersOwnLiveRecords) {
  lease(host);
  // Two of the controller's own: the third is refused.
  const std::string first = allocated(allocateRequest(controller, host.deviceID(), baseTime, platform::randomUUID(),
                                                      std::nullopt, 30s));
  allocated(allocateRequest(controller, host.deviceID(), baseTime));
  auto third = allocate(allocateRequest(controller, host.deviceID(), baseTime + 1s), baseTime + 1s);
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().is(errControlAllocationCapacity));
  EXPECT_EQ(third.error().text(), "relay allocation capacity reached");
  // Two calls for three requests: the capacity check runs before the issuer.
  EXPECT_EQ(issuer.calls, 2);
  // The member record is refreshed even on refusal.
  EXPECT_EQ(peer::member(*store, controller.memberKey())->lastSeen, baseTime + 1s);

  // Allocations by another account to this account's host count only there.
  const testAccount other = newTestAccount();
  const testDevice foreign = newController(other);
  const auto proof = newAuthorization(host, foreign);
  allocated(allocateRequest(foreign, host.deviceID(), baseTime, platform::randomUUID(), proof));
  allocated(allocateRequest(foreign, host.deviceID(), baseTime, platform::randomUUID(), proof));

  // Two more devices of the account reach the account cap of 4; a fifth device is refused.
  const testDevice second = newController(account);
  const testDevice thirdDevice = newController(account);
  allocated(allocateRequest(second, host.deviceID(), baseTime + 1s), baseTime + 1s);
  allocated(allocateRequest(thirdDevice, host.deviceID(), baseTime + 1s), baseTime + 1s);
  const testDevice fifth = newController(account);
  // At this point the account's own live records are 2 + 1 + 1 = 4. The foreign account's two were
  // made earlier; had they counted here, the second device would already have been refused.
  auto refused = allocate(allocateRequest(fifth, host.deviceID(), baseTime + 2s), baseTime + 2s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errControlAllocationCapacity));

  // Once the first expires (the next request prunes first), the controller may allocate again.
  const auto later = baseTime + 31s;
  ASSERT_FALSE(store->allocationActive(first, later));
  lease(host, later);
  EXPECT_FALSE(allocated(allocateRequest(controller, host.deviceID(), later), later).empty());
  peer::expectConsistent(*store);
}

TEST_F(ControlStoreAllocations, IssuerErrorRecordsNothing) {
  lease(host);
  issuer.failure = platform::makeError("no healthy relay node capacity is available");
  const auto request = allocateRequest(controller, host.deviceID(), baseTime + 1s);
  auto answer = allocate(request, baseTime + 1s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "no healthy relay node capacity is available");
  EXPECT_EQ(store->stateSizes().allocations, 0u);
  // No replay record is kept, so the retry below is not answered from cache.
  EXPECT_FALSE(peer::hasReplay(*store, controlReplayKey(request)));
  EXPECT_EQ(peer::member(*store, controller.memberKey())->lastSeen, baseTime + 1s);
  // Its retry runs again.
  issuer.failure = {};
  // The retry reaches the issuer again and now succeeds.
  EXPECT_TRUE(allocate(request, baseTime + 2s));
}

TEST_F(ControlStoreAllocations, ReleaseSessionLookupRetentionAndRollback) {
  lease(host);
  const testAccount other = newTestAccount();
  const testDevice foreign = newController(other);
  const std::string exchange = platform::randomUUID();
  const auto request = allocateRequest(controller, host.deviceID(), baseTime, exchange);
  const std::string mine = allocated(request);
  const std::string otherExchange = allocated(allocateRequest(controller, host.deviceID(), baseTime));
  // Same exchange and host, but signed by a foreign controller through a grant. The session lookup
  // must leave it out because the controller differs.
  const std::string hostedOnly =
      allocated(allocateRequest(foreign, host.deviceID(), baseTime, exchange, newAuthorization(host, foreign)));
  // The release key is the diagnostic hash of the account ID; its upper-cased form counts as
  // malformed.
  const std::string key = fullDiagnosticHash(account.profile.accountID);

  // The session report finds only the same controller, host and exchange.
  const auto report = reportRequest(controller, upperCase(host.deviceID()), upperCase(exchange), baseTime);
  // An upper-cased host and exchange still match. Only mine is returned: otherExchange has another
  // exchange, and hostedOnly has another controller.
  EXPECT_EQ(store->commercialAllocationsForSession(report, baseTime), std::vector<std::string>{mine});
  auto wrongOperation = report;
  wrongOperation.operation = "allocateRelay";
  EXPECT_TRUE(store->commercialAllocationsForSession(wrongOperation, baseTime).empty());
  auto badExchange = report;
  badExchange.exchangeID = "not-a-uuid";
  EXPECT_TRUE(store->commercialAllocationsForSession(badExchange, baseTime).empty());

  struct releaseCase {
    const char* name;
    std::string id;
    std::string accountKey;
    bool removes;
  } releases[] = {
      {"malformed ID", "not-a-uuid", key, false},
      {"malformed key", upperCase(mine), upperCase(key), false},
      {"other account's key", upperCase(mine), fullDiagnosticHash(other.profile.accountID), false},
      {"upper-case ID, own key", upperCase(mine), key, true},
  };
  for (const auto& c : releases) {
    store->releaseCommercialAllocation(c.id, c.accountKey);
    EXPECT_EQ(store->allocationActive(mine, baseTime), !c.removes) << c.name;
  }

  // Retention: an empty tracked set drops every own record; host-only ones stay.
  const std::string kept = allocated(allocateRequest(controller, host.deviceID(), baseTime + 1s), baseTime + 1s);
  // An upper-cased account ID counts as malformed, so even an empty tracked set removes nothing.
  store->retainCommercialAllocations(upperCase(account.profile.accountID), {});
  EXPECT_TRUE(store->allocationActive(kept, baseTime + 1s)) << "malformed account ID does nothing";
  // Keeping only kept drops the account's other own records, such as otherExchange.
  store->retainCommercialAllocations(account.profile.accountID, {kept});
  EXPECT_TRUE(store->allocationActive(kept, baseTime + 1s));
  EXPECT_FALSE(store->allocationActive(otherExchange, baseTime + 1s));
  store->retainCommercialAllocations(account.profile.accountID, {});
  EXPECT_FALSE(store->allocationActive(kept, baseTime + 1s));
  // hostedOnly belongs to the foreign account, so this account's retention leaves it alone.
  EXPECT_TRUE(store->allocationActive(hostedOnly, baseTime + 1s));

  // Rollback removes the replay record and the allocation record, so the
  // same request issues anew; each removal has its own condition.
  const auto fresh = allocateRequest(controller, host.deviceID(), baseTime + 2s);
  const std::string rolled = allocated(fresh, baseTime + 2s);
  // A rollback for a request that is not allocateRelay changes nothing.
  auto notAllocate = fresh;
  notAllocate.operation = "reportSession";
  store->rollbackRelayAllocation(notAllocate, rolled);
  EXPECT_TRUE(store->allocationActive(rolled, baseTime + 2s));
  store->rollbackRelayAllocation(fresh, platform::randomUUID());  // another ID: both stay
  EXPECT_TRUE(peer::hasReplay(*store, controlReplayKey(fresh)));
  EXPECT_TRUE(store->allocationActive(rolled, baseTime + 2s));
  // An upper-cased ID still matches. Both the replay record and the allocation record go, so the
  // next allocated call reaches the issuer and gets a new ID.
  store->rollbackRelayAllocation(fresh, upperCase(rolled));
  EXPECT_FALSE(peer::hasReplay(*store, controlReplayKey(fresh)));
  EXPECT_FALSE(store->allocationActive(rolled, baseTime + 2s));
  const std::string reissued = allocated(fresh, baseTime + 3s);
  EXPECT_NE(reissued, rolled);

  // A replay record of another fingerprint under the key stays.
  controlReplayRecord foreignRecord;
  foreignRecord.accountID = account.profile.accountID;
  foreignRecord.expiresAt = baseTime + 600s;
  foreignRecord.requestFingerprint = std::string(64, 'f');
  foreignRecord.response.relayAllocation = relayAllocation{};
  foreignRecord.response.relayAllocation->allocationID = reissued;
  peer::putReplay(*store, controlReplayKey(fresh), foreignRecord);
  store->rollbackRelayAllocation(fresh, reissued);
  EXPECT_TRUE(peer::hasReplay(*store, controlReplayKey(fresh)));
  EXPECT_FALSE(store->allocationActive(reissued, baseTime + 3s)) << "the record's own condition holds";
  peer::expectConsistent(*store);
}

TEST_F(ControlStoreAllocations, ReplayedResponseAuthorizesBeforeTheLookup) {
  lease(host);
  const auto request = allocateRequest(controller, host.deviceID(), baseTime);
  // The result is ok but holds an empty optional, because nothing is cached yet.
  auto none = store->replayedResponse(request, baseTime);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto answer = allocate(request);
  ASSERT_TRUE(answer);
  auto found = store->replayedResponse(request, baseTime + 1s);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(encodeControlResponse(**found), encodeControlResponse(*answer));
  // The caller's copy is its own: changing it leaves the cache as it was.
  (*found)->relayAllocation->endpoints.clear();
  EXPECT_EQ(encodeControlResponse(**store->replayedResponse(request, baseTime + 1s)), encodeControlResponse(*answer));

  auto reused = newRequest(controller, "allocateRelay", host.deviceID(), baseTime, 600s);
  reused.exchangeID = platform::randomUUID();
  reused.directProbeCount = 1;
  reused.directProbeElapsedMilliseconds = 2000;
  reused.nonce = request.nonce;
  sign(reused, controller);
  // The nonce conflict is reported by the lookup itself, without going through process.
  auto conflict = store->replayedResponse(reused, baseTime + 1s);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().is(errControlReplay));

  // After the record's expiry: nothing.
  auto expired = store->replayedResponse(request, baseTime + 600s);
  ASSERT_TRUE(expired);
  EXPECT_FALSE(*expired);

  peer::revokeDevice(*store, account.profile.accountID, lowerIdentifier(controller.deviceID()));
  // The record is still live at +1 s, yet the revoked controller gets errControlRevoked:
  // authorization runs before the cache lookup.
  auto revoked = store->replayedResponse(request, baseTime + 1s);
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(revoked.error().is(errControlRevoked));
}

TEST_F(ControlStoreAllocations, RestoreInstallsTheReissuedAllocation) {
  // No lease, no caps: the registry admitted the allocation the first time.
  const auto request = allocateRequest(controller, host.deviceID(), baseTime);
  relayAllocation a;
  // The allocation ID is upper-cased; the later lookups with this same ID still find the record.
  a.allocationID = upperCase(platform::randomUUID());
  a.exchangeID = lowerIdentifier(request.exchangeID);
  a.expiresAtMilliseconds = ms(baseTime + 600s);
  // The middle value is the session seconds: 28800 is accepted, while 28801 and 0 are refused
  // below.
  a.limits = {8000000, 28800, 2000};

  struct testCase {
    const char* name;
    std::function<void(controlRequest&, relayAllocation&)> change;
    controlClock::time_point now;
    bool accepted;
  };
  // Every refusal returns the same text and records neither an allocation nor a member.
  const std::vector<testCase> refusals = {
      {"session seconds 28801", [](auto&, auto& x) { x.limits.maximumSessionSeconds = 28801; }, baseTime, false},
      {"session seconds 0", [](auto&, auto& x) { x.limits.maximumSessionSeconds = 0; }, baseTime, false},
      {"no bitrate", [](auto&, auto& x) { x.limits.maximumBitrateBitsPerSecond = 0; }, baseTime, false},
      {"no packet rate", [](auto&, auto& x) { x.limits.maximumPacketsPerSecond = 0; }, baseTime, false},
      {"ID not a UUID", [](auto&, auto& x) { x.allocationID = "x"; }, baseTime, false},
      {"allocation at its expiry", [](auto&, auto&) {}, baseTime + 600s, false},
      {"request expiring before the allocation",
       [](auto&, auto& x) { x.expiresAtMilliseconds = ms(baseTime + 600s) + 1; }, baseTime, false},
      {"another operation", [](auto& r, auto&) { r.operation = "reportSession"; }, baseTime, false},
  };
  for (const auto& c : refusals) {
    // Copies, so each case changes a fresh request and allocation.
    auto r = request;
    auto x = a;
    c.change(r, x);
    auto got = store->restoreCommercialRelayReplay(r, x, c.now);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), "invalid restored commercial relay allocation") << c.name;
  }
  EXPECT_EQ(store->stateSizes().allocations, 0u);
  EXPECT_EQ(store->stateSizes().members, 0u);

  const auto now = baseTime + 10s;
  // The response's server time is the restore time, not the request's issue time.
  auto restored = store->restoreCommercialRelayReplay(request, a, now);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(restored->serverTimeMilliseconds, ms(now));
  EXPECT_EQ(restored->message, "relay allocated");
  EXPECT_EQ(restored->expiresAtMilliseconds, a.expiresAtMilliseconds);
  EXPECT_EQ(*restored->relayAllocation, a);
  EXPECT_TRUE(peer::member(*store, controller.memberKey()));
  // Active at baseTime + 599 s and gone at baseTime + 600 s, as checked below.
  EXPECT_TRUE(store->allocationActive(a.allocationID, baseTime + 599s));
  auto [record, live] = store->allocationRecord(a.allocationID, baseTime + 599s);
  EXPECT_TRUE(live);
  EXPECT_EQ(record.limits.maximumSessionSeconds, 28800u);
  EXPECT_EQ(record.hostDeviceID, lowerIdentifier(host.deviceID()));
  // The same request again: the cached answer; the process path gives it too.
  auto repeated = store->restoreCommercialRelayReplay(request, a, now + 1s);
  ASSERT_TRUE(repeated);
  EXPECT_EQ(encodeControlResponse(*repeated), encodeControlResponse(*restored));
  // This test never leased the host, so process could only answer from the cached replay.
  // issuer.calls staying at 0 confirms that.
  auto processed = allocate(request, now + 1s);
  ASSERT_TRUE(processed);
  EXPECT_EQ(encodeControlResponse(*processed), encodeControlResponse(*restored));
  EXPECT_EQ(issuer.calls, 0);
  EXPECT_FALSE(store->allocationActive(a.allocationID, baseTime + 600s));

  // The same allocation restored for another controller is a conflict; a
  // revoked host device is refused.
  const testDevice other = newController(account);
  const auto stolen = allocateRequest(other, host.deviceID(), baseTime);
  auto again = a;
  // A new request from the same controller restores the allocation again, this time with an
  // earlier expiry. A different controller claiming it is refused as a replay.
  again.expiresAtMilliseconds = ms(baseTime + 500s);
  ASSERT_TRUE(store->restoreCommercialRelayReplay(allocateRequest(controller, host.deviceID(), baseTime), again, now));
  auto conflict = store->restoreCommercialRelayReplay(stolen, again, now);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().is(errControlReplay));
  // Once the host device is revoked, restoring for a controller of the same account is refused as
  // revoked.
  peer::revokeDevice(*store, account.profile.accountID, lowerIdentifier(host.deviceID()));
  auto revoked = store->restoreCommercialRelayReplay(allocateRequest(other, host.deviceID(), baseTime), again, now);
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(revoked.error().is(errControlRevoked));
  peer::expectConsistent(*store);
}

}  // namespace
}  // namespace control
