// The issuer's re-issue of a bound allocation and its health-routing branches
// (with a fake node health registry).
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "relay/control/control_replay.hpp"
#include "relay/relayplane/relay_credentials.hpp"

namespace relayplane {
namespace {

using control::relayAllocationLimits;
using control::relayEndpoint;
using clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// Bytes 0 to 31: exactly the minimum secret length the issuer accepts.
platform::bytes secret() {
  platform::bytes s(32);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

// Configured limits, in the order bitrate (8000000), session seconds (3600), packets per second
// (2000).
const relayAllocationLimits configured{8000000, 3600, 2000};

// Region "eu", port 3478, not draining, with the other numeric fields at 0; without a node ID the
// endpoint is accepted only while health routing is off.
relayEndpoint endpoint(std::string host, std::string nodeID = "", std::string transport = "turn-udp") {
  return {"eu", std::move(host), 3478, std::move(transport), std::move(nodeID), 0, 0, false};
}

std::shared_ptr<relayCredentialIssuer> issuerWith(const relayAllocationLimits& limits,
                                                  std::vector<relayEndpoint> endpoints = {endpoint("a.example.net"),
                                                                                          endpoint("b.example.net")}) {
  // The default is two "turn-udp" endpoints on different hosts.
  auto issuer = newRelayCredentialIssuer(secret(), endpoints, limits);
  EXPECT_TRUE(issuer) << issuer.error().text();
  return *issuer;
}

// A time point this many milliseconds after the clock's epoch, so `unixMilliseconds` returns `ms`
// unchanged.
clock::time_point atMilliseconds(std::uint64_t ms) { return clock::time_point{} + std::chrono::milliseconds(ms); }

constexpr std::uint64_t nowMs = 1700000000000;

// By default the request expires 600000 ms (10 minutes) after `nowMs`, which is shorter than the
// 3600 s session limit, so the issued expiry is the request's.
control::controlRequest allocateRequest(std::uint64_t expiresAt = nowMs + 600000) {
  control::controlRequest r;
  r.version = 2;
  r.operation = "allocateRelay";
  r.account.accountID = std::string(64, 'a');
  r.deviceCertificate.claims.deviceID = "99999999-0000-4000-8000-000000000009";
  r.hostDeviceID = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";
  r.exchangeID = "0e0e0e0e-1111-4222-8333-444444444444";
  r.nonce = platform::bytes(16, 7);
  r.issuedAtMilliseconds = nowMs;
  r.expiresAtMilliseconds = expiresAt;
  return r;
}

service::commercialAllocationSnapshot snapshotOf(const control::relayAllocation& a,
                                                 const control::controlRequest& r) {
  // Built the way a stored snapshot would be: the issued ID, expiry and limits, plus this
  // request's fingerprint.
  return {a.allocationID, atMilliseconds(a.expiresAtMilliseconds), a.limits, control::controlRequestFingerprint(r)};
}

TEST(RelayCredentialReissue, RepeatsTheFirstAllocationByteForByte) {
  auto issuer = issuerWith(configured);
  const auto request = allocateRequest();
  // Health routing is off here, so the endpoints come from hash ranking on the allocation ID.
  auto first = issuer->issue(atMilliseconds(nowMs), request);
  ASSERT_TRUE(first);
  // Later, with the snapshot's ID in capitals as a store file might hold it.
  auto snapshot = snapshotOf(*first, request);
  // Upper-casing the whole ID checks that `reissue` lower-cases it back before anything depends on
  // it.
  for (char& c : snapshot.AllocationID) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // 120000 ms later, still before the expiry of nowMs + 600000.
  auto again = issuer->reissue(atMilliseconds(nowMs + 120000), request, snapshot);
  ASSERT_TRUE(again) << again.error().text();
  // Comparing the encoded JSON covers the ID, the endpoint order, the token, the username and the
  // password together.
  EXPECT_EQ(platform::json::encode(*again), platform::json::encode(*first));
}

TEST(RelayCredentialReissue, EachOfTheFiveChecksRefusesWithOneText) {
  auto issuer = issuerWith(configured);
  const auto request = allocateRequest();
  auto first = issuer->issue(atMilliseconds(nowMs), request);
  ASSERT_TRUE(first);
  const auto good = snapshotOf(*first, request);
  const auto expiry = good.ExpiresAt;
  auto otherRequest = request;
  // Only the exchange ID differs, which is enough to change the fingerprint.
  otherRequest.exchangeID = "0e0e0e0e-1111-4222-8333-555555555555";
  auto upperFingerprint = good.RequestFingerprint;
  // Same hex digits in capitals, so only the lower-case rule can reject it.
  for (char& c : upperFingerprint) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct testCase {
    const char* name;
    void (*change)(service::commercialAllocationSnapshot&);
    // Used when a case needs a fingerprint value that no change function can produce.
    std::string fingerprint;  // replaces the snapshot's when not empty
    control::controlRequest request;
    clock::time_point now;
    bool refused;
  };
  // Cases are numbered by the check they exercise in `reissue`, in the order the checks run.
  const std::vector<testCase> cases = {
      {"as issued", nullptr, "", request, atMilliseconds(nowMs), false},
      {"1: allocation ID not a UUID", [](auto& s) { s.AllocationID = "not-a-uuid"; }, "", request,
       atMilliseconds(nowMs), true},
      {"2: no bitrate", [](auto& s) { s.Limits.maximumBitrateBitsPerSecond = 0; }, "", request,
       atMilliseconds(nowMs), true},
      {"2: session seconds 0", [](auto& s) { s.Limits.maximumSessionSeconds = 0; }, "", request,
       atMilliseconds(nowMs), true},
      {"2: no packet rate", [](auto& s) { s.Limits.maximumPacketsPerSecond = 0; }, "", request,
       atMilliseconds(nowMs), true},
      {"3: fingerprint in capitals", nullptr, upperFingerprint, request, atMilliseconds(nowMs), true},
      {"3: fingerprint of another request", nullptr, "", otherRequest, atMilliseconds(nowMs), true},
      {"3: empty fingerprint", [](auto& s) { s.RequestFingerprint.clear(); }, "", request, atMilliseconds(nowMs),
       true},
      {"4: now at the expiry", nullptr, "", request, expiry, true},
      {"4: now after the expiry", nullptr, "", request, expiry + 1ms, true},
      {"4: just before the expiry", nullptr, "", request, expiry - 1ms, false},
      {"5: bitrate above the configured", [](auto& s) { s.Limits.maximumBitrateBitsPerSecond += 1; }, "", request,
       atMilliseconds(nowMs), true},
      {"5: session above the configured", [](auto& s) { s.Limits.maximumSessionSeconds += 1; }, "", request,
       atMilliseconds(nowMs), true},
      {"5: packets above the configured", [](auto& s) { s.Limits.maximumPacketsPerSecond += 1; }, "", request,
       atMilliseconds(nowMs), true},
      {"5: lower limits are honoured", [](auto& s) { s.Limits = {1, 1, 1}; }, "", request, atMilliseconds(nowMs),
       false},
  };
  for (const auto& c : cases) {
    auto snapshot = good;
    // Each case starts from an unchanged copy of the valid snapshot, so one case's change does not
    // carry into the next.
    if (c.change) c.change(snapshot);
    if (!c.fingerprint.empty()) snapshot.RequestFingerprint = c.fingerprint;
    auto got = issuer->reissue(c.now, c.request, snapshot);
    // `!got` is true exactly when `reissue` refused.
    EXPECT_EQ(!got, c.refused) << c.name;
    if (!got) {
      EXPECT_TRUE(got.error().is(errInvalidDurableRelayAllocation)) << c.name;
      EXPECT_EQ(got.error().text(), "invalid durable relay allocation") << c.name;
    } else {
      // In the "lower limits" case this shows the snapshot's {1, 1, 1} are used rather than the
      // configured limits.
      EXPECT_EQ(got->limits, snapshot.Limits) << c.name << ": the snapshot's limits, not the configured";
      // The expiry comes from the snapshot and is not recomputed from `now`.
      EXPECT_EQ(got->expiresAtMilliseconds, first->expiresAtMilliseconds) << c.name;
    }
  }

  // 4, second half: a request that expires before the allocation. The
  // snapshot's expiry is the allocation's, which the issuer bounded by the
  // request; a snapshot carried over from a longer-lived request is refused.
  auto shortLived = allocateRequest(first->expiresAtMilliseconds - 1);
  auto shortSnapshot = good;
  // The fingerprint is recomputed so that the fingerprint check passes and only the expiry check
  // can refuse.
  shortSnapshot.RequestFingerprint = control::controlRequestFingerprint(shortLived);
  auto refused = issuer->reissue(atMilliseconds(nowMs), shortLived, shortSnapshot);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errInvalidDurableRelayAllocation));
  // A request expiring exactly with the allocation passes, since the check is strict less-than.
  auto exact = allocateRequest(first->expiresAtMilliseconds);
  shortSnapshot.RequestFingerprint = control::controlRequestFingerprint(exact);
  EXPECT_TRUE(issuer->reissue(atMilliseconds(nowMs), exact, shortSnapshot)) << "expiring with it is enough";
}

TEST(RelayCredentialReissue, LoweredConfiguredLimitRefusesAnOldSnapshot) {
  const auto request = allocateRequest();
  auto before = issuerWith(configured);
  auto first = before->issue(atMilliseconds(nowMs), request);
  ASSERT_TRUE(first);
  // The service restarted with a lower session limit.
  auto after = issuerWith({configured.maximumBitrateBitsPerSecond, 1800, configured.maximumPacketsPerSecond});
  auto got = after->reissue(atMilliseconds(nowMs + 1000), request, snapshotOf(*first, request));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "invalid durable relay allocation");
  // The original issuer still accepts the snapshot, so the refusal above comes from the lowered
  // limit alone.
  EXPECT_TRUE(before->reissue(atMilliseconds(nowMs + 1000), request, snapshotOf(*first, request)));
}

// ---------------------------------------------------------------- health routing

class fakeSelector final : public relayEndpointSelector {
 public:
  // When set, every selection call returns this error.
  platform::error refusal;
  // With no refusal set, returned unchanged whatever endpoints are offered.
  std::vector<relayEndpoint> answer;  // returned as selected
  mutable std::mutex mu;
  mutable std::vector<std::string> askedFor;  // allocation IDs, guarded by mu
  mutable std::size_t offered = 0;            // endpoints handed in, guarded by mu

  // Records the allocation ID and the number of endpoints offered on each call, under the lock
  // because the calls are const and may run on several threads.
  platform::result<std::vector<relayEndpoint>> selectEndpoints(const std::vector<relayEndpoint>& endpoints,
                                                               std::string_view allocationID,
                                                               clock::time_point) const override {
    std::lock_guard lock(mu);
    askedFor.emplace_back(allocationID);
    offered = endpoints.size();
    if (refusal) return refusal;
    return answer;
  }
};

TEST(RelayCredentialHealth, RequireHealthyNodesChecksRegistryThenNodeIDs) {
  auto selector = std::make_shared<fakeSelector>();
  struct testCase {
    const char* name;
    std::vector<relayEndpoint> endpoints;
    bool withIssuer;
    bool withRegistry;
    std::string expected;
  } cases[] = {
      {"no issuer", {endpoint("a", "fra-1")}, false, true, "relay node health registry is required"},
      {"no registry", {endpoint("a", "fra-1")}, true, false, "relay node health registry is required"},
      {"no registry before node IDs", {endpoint("a")}, true, false, "relay node health registry is required"},
      {"an active endpoint without node ID", {endpoint("a", "fra-1"), endpoint("b")}, true, true,
       "every relay endpoint requires a valid node ID"},
      {"every active endpoint with one", {endpoint("a", "fra-1"), endpoint("b", "fra-2")}, true, true, ""},
  };
  for (auto& c : cases) {
    // A null issuer exercises the first check without building an issuer.
    std::shared_ptr<relayCredentialIssuer> issuer = c.withIssuer ? issuerWith(configured, c.endpoints) : nullptr;
    // The empty pointer stands for a missing registry.
    const platform::error err =
        requireHealthyNodes(issuer.get(), c.withRegistry ? selector : std::shared_ptr<fakeSelector>());
    EXPECT_EQ(err.text(), c.expected) << c.name;
    if (issuer) {
      // Health routing is on exactly when the call returned no error.
      EXPECT_EQ(issuer->requiresNodeHealth(), c.expected.empty()) << c.name;
    }
  }
  // A draining endpoint without a node ID is never offered, so it needs none.
  relayEndpoint draining = endpoint("c");
  draining.draining = true;
  auto issuer = issuerWith(configured, {endpoint("a", "fra-1"), draining});
  // Passes because the draining endpoint was dropped at construction and is not among those
  // checked.
  EXPECT_FALSE(requireHealthyNodes(issuer.get(), selector));
}

TEST(RelayCredentialHealth, SelectionDecidesEndpointsAvailabilityAndErrors) {
  auto selector = std::make_shared<fakeSelector>();
  auto issuer = issuerWith(configured, {endpoint("a.example.net", "fra-1"), endpoint("b.example.net", "fra-2"),
                                        endpoint("c.example.net", "fra-3", "tcp-tls")});
  const auto request = allocateRequest();
  // Before health routing is enabled, all three endpoints come from ranking and the selector is
  // never asked.
  auto plain = issuer->issue(atMilliseconds(nowMs), request);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->endpoints.size(), 3u);
  EXPECT_TRUE(issuer->allocationAvailable(atMilliseconds(nowMs))) << "without health routing";
  EXPECT_TRUE(selector->askedFor.empty());

  // An empty (false) error means health routing is now on.
  ASSERT_FALSE(requireHealthyNodes(issuer.get(), selector));

  // The registry's choice (here one node, its weight set from free capacity)
  // is answered as chosen, without node IDs.
  relayEndpoint chosen = endpoint("b.example.net", "fra-2");
  // Weight 37 is not the default 100, so the check below shows the issuer passes the registry's
  // endpoint through unchanged.
  chosen.capacityWeight = 37;
  selector->answer = {chosen};
  auto routed = issuer->issue(atMilliseconds(nowMs), request);
  ASSERT_TRUE(routed) << routed.error().text();
  ASSERT_EQ(routed->endpoints.size(), 1u);
  EXPECT_EQ(routed->endpoints[0].host, "b.example.net");
  EXPECT_EQ(routed->endpoints[0].capacityWeight, 37);
  EXPECT_EQ(routed->endpoints[0].nodeID, "");
  // The selector was asked with the new allocation's own ID, and all three active endpoints were
  // offered.
  EXPECT_EQ(selector->askedFor.back(), routed->allocationID);
  EXPECT_EQ(selector->offered, 3u);
  EXPECT_TRUE(issuer->allocationAvailable(atMilliseconds(nowMs)));
  // The availability probe uses the fixed "readiness" ID.
  EXPECT_EQ(selector->askedFor.back(), "readiness");

  // Nothing selected: not available.
  selector->answer.clear();
  EXPECT_FALSE(issuer->allocationAvailable(atMilliseconds(nowMs)));

  // The registry's refusal is passed through at once, for issue and reissue.
  selector->refusal = errRelayNodeCapacityUnavailable;
  EXPECT_FALSE(issuer->allocationAvailable(atMilliseconds(nowMs)));
  auto refused = issuer->issue(atMilliseconds(nowMs), request);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errRelayNodeCapacityUnavailable));
  EXPECT_EQ(refused.error().text(), "no healthy relay node capacity is available");
  // This snapshot passes every reissue check, so the refusal can only come from the selector in
  // `issuePrepared`.
  auto reissued = issuer->reissue(atMilliseconds(nowMs), request,
                                  snapshotOf(*plain, request));
  ASSERT_FALSE(reissued);
  EXPECT_TRUE(reissued.error().is(errRelayNodeCapacityUnavailable));
}

}  // namespace
}  // namespace relayplane
