// Test helpers for invitations and reverse control: host-issued grants, the
// operation payloads as a client writes them, and a fixture with two
// accounts (a controller's and an owner's with an enrolling device and a
// host) whose requests run through `process` with the store's indexes
// checked after each one.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "relay/control/control_invitations.hpp"
#include "relay/control/control_store.hpp"
#include "relay/control/control_store_test_support.hpp"
#include "relay/platform/json.hpp"

namespace control::testSupport {

// A grant the host signs with its own device key (issuer "targetHost").
inline delegatedControlAuthorization hostGrant(const testDevice& host, const testDevice& controller,
                                               std::string serviceID = testServiceID,
                                               std::string lifetime = std::string(grantLifetimeUntilRevoked),
                                               std::uint64_t issuedAt = 1'700'000'000'000,
                                               std::optional<std::uint64_t> expiresAt = std::nullopt) {
  delegatedControlAuthorization proof = newAuthorization(host, controller, std::move(serviceID));
  auto& g = proof.grant.claims;
  g.issuer = std::string(grantIssuerTargetHost);
  g.lifetime = std::move(lifetime);
  g.issuedAtMilliseconds = issuedAt;
  g.expiresAtMilliseconds = expiresAt;
  proof.grant.ownerSignature =
      platform::ed25519Sign(host.key.seed, platform::asBytes(controlGrantSigningPayload(g))).value();
  return proof;
}

template <class T>
platform::bytes payloadOf(const T& record) {
  return platform::toBytes(platform::json::encode(record));
}

inline platform::bytes codePayload(const std::string& code) { return payloadOf(controlInvitationCodeRequest{code}); }
inline platform::bytes lookupPayload(const std::string& id) { return payloadOf(controlInvitationLookupRequest{id}); }
inline platform::bytes redemptionPayload(const std::string& code,
                                         std::vector<delegatedControlAuthorization> authorizations) {
  return payloadOf(controlInvitationRedemptionRequest{code, std::move(authorizations)});
}
inline platform::bytes revocationPayload(const std::string& grantID,
                                         std::optional<delegatedControlAuthorization> authorization = std::nullopt) {
  return payloadOf(controlGrantRevocationRequest{grantID, std::move(authorization)});
}

// An invitation or reverse-control request of `d` naming itself as host.
inline controlRequest selfRequest(const testDevice& d, std::string operation, platform::bytes payload,
                                  controlClock::time_point issued) {
  auto r = newRequest(d, std::move(operation), d.deviceID(), issued, std::chrono::seconds(60));
  r.payload = std::move(payload);
  return signed_(std::move(r), d);
}

class InvitationFixture : public ::testing::Test {
 protected:
  explicit InvitationFixture(serviceRole role = serviceRole::combined)
      : store(controlStoreSettings{testServiceID, role}) {}

  // Through `process`, with the indexes checked afterwards. `valid`: the
  // request is one that passes the envelope check (the control API sends
  // nothing else to the store).
  platform::result<controlResponse> run(const controlRequest& r, controlClock::time_point now, bool valid = true) {
    if (valid) {
      EXPECT_TRUE(validateControlRequest(r, now).ok()) << r.operation << ": " << validateControlRequest(r, now).text();
    }
    auto answer = store.process(r, now);
    controlStoreTestPeer::expectConsistent(store);
    return answer;
  }
  controlResponse ok(const controlRequest& r, controlClock::time_point now) {
    auto answer = run(r, now);
    EXPECT_TRUE(answer.has_value()) << r.operation << ": " << answer.error().text();
    return answer ? std::move(*answer) : controlResponse{};
  }
  platform::error fails(const controlRequest& r, controlClock::time_point now, bool valid = true) {
    auto answer = run(r, now, valid);
    EXPECT_FALSE(answer.has_value()) << r.operation << " was accepted";
    return answer ? platform::error{} : answer.error();
  }

  // The controller's new invitation, with its code.
  controlInvitation create(const testDevice& d, controlClock::time_point at) {
    auto answer = ok(selfRequest(d, "createInvitation", {}, at), at);
    EXPECT_TRUE(answer.invitation);
    return answer.invitation ? *answer.invitation : controlInvitation{};
  }
  controlInvitation create(controlClock::time_point at) { return create(controller, at); }

  controlStore store;
  testAccount controllerAccount = newTestAccount();
  testDevice controller = newTestDevice(controllerAccount, {"controller"}, "Travel iPad");
  testAccount ownerAccount = newTestAccount();
  testDevice owner = newTestDevice(ownerAccount, {"controller", "enrollmentAuthority"}, "Owner Mac");
  testDevice host = newTestDevice(ownerAccount, {"controller", "controllable"}, "Studio Mac");
};

}  // namespace control::testSupport
