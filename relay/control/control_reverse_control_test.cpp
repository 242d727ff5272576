// Reverse control through `process`: a host asks for its former
// controller's presence and offers it an invitation through its mailbox.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "relay/control/control_invitations_test_support.hpp"

namespace control {
namespace {

using namespace testSupport;
using peer = controlStoreTestPeer;

// The host of the owner's account let the controller in with a grant it
// signed; the controller is itself controllable and keeps a lease.
class ReverseControlTest : public InvitationFixture {
 protected:
  // The controller is both a controller and controllable and takes a lease at baseTime. The grant
  // is issued by the host device, not by the owner account.
  void SetUp() override {
    controller = newTestDevice(controllerAccount, {"controller", "controllable"}, "Travel Mac");
    grant = hostGrant(host, controller);
    ok(leaseRequest(controller, "leaseUpsert", baseTime), baseTime);
  }

  // A queryControllerPresence request signed by the host, or by signer when one is given, carrying
  // the proof as its payload.
  controlRequest presence(const delegatedControlAuthorization& proof, controlClock::time_point at,
                          const testDevice* signer = nullptr) {
    return selfRequest(signer ? *signer : host, "queryControllerPresence", payloadOf(controllerPresenceQuery{proof}),
                       at);
  }
  // A requestReverseControl request from the host, carrying the offered invitation and the former
  // controller's grant.
  controlRequest reverse(const controlInvitation& invitation, const delegatedControlAuthorization& proof,
                         controlClock::time_point at) {
    return selfRequest(host, "requestReverseControl", payloadOf(reverseControlRequest{invitation, proof}), at);
  }
  std::vector<controlDescriptionEnvelope> inbox() { return peer::messages(store, controller.memberKey()); }

  delegatedControlAuthorization grant;
};

TEST_F(ReverseControlTest, ThePresenceQueryAnswersTheControllersLease) {
  const auto answer = ok(presence(grant, baseTime + 1s), baseTime + 1s);
  ASSERT_TRUE(answer.presence);
  EXPECT_TRUE(answer.presence->online);
  EXPECT_EQ(answer.presence->hostDeviceID, lowerIdentifier(controller.deviceID()));
  EXPECT_EQ(answer.presence->deviceName, "Travel Mac");
  // The lease taken in SetUp at baseTime runs 60 s.
  EXPECT_EQ(answer.presence->leaseExpiresAtMilliseconds, ms(baseTime + 60s));
  EXPECT_EQ(answer.message, "ok");

  // A lease of another certificate serial is not the grant's controller.
  testDevice reissued = controller;
  // A new serial, signed again, gives the same device a certificate the grant does not name.
  reissued.certificate.claims.serialNumber = platform::randomUUID();
  signCertificate(reissued);
  // This lease takes the place of the old one under the same member key, so the grant's controller
  // reads as offline even though a lease exists.
  ok(leaseRequest(reissued, "leaseUpsert", baseTime + 2s), baseTime + 2s);
  auto other = ok(presence(grant, baseTime + 3s), baseTime + 3s);
  ASSERT_TRUE(other.presence);
  EXPECT_FALSE(other.presence->online);
  EXPECT_EQ(other.presence->hostDeviceID, lowerIdentifier(controller.deviceID()));
  // Offline answers leave the name empty.
  EXPECT_TRUE(other.presence->deviceName.empty());

  // After the release there is no lease at all, which also reads as offline.
  ok(leaseRequest(reissued, "leaseRelease", baseTime + 4s), baseTime + 4s);
  EXPECT_FALSE(ok(presence(grant, baseTime + 5s), baseTime + 5s).presence->online);
}

TEST_F(ReverseControlTest, PresenceRefusals) {
  // A second host in the owner's account; a grant it issues does not belong to the host that asks.
  const testDevice otherHost = newTestDevice(ownerAccount, {"controller", "controllable"}, "Den PC");
  const std::uint64_t anHourAgo = ms(baseTime - 1h);
  struct testCase {
    std::string name;
    delegatedControlAuthorization proof;
    platform::error want;
  };
  // The checks made before the mutex refuse all four cases, each with its own error.
  const testCase cases[] = {
      {"an owner-issued grant", newAuthorization(host, controller), errControlInvitationUnavailable},
      {"another host's grant", hostGrant(otherHost, controller), errControlInvitationUnavailable},
      {"an expired once grant", hostGrant(host, controller, testServiceID, "once", anHourAgo, anHourAgo + 1800000),
       errControlDelegationInvalid},
      {"a grant for another service", hostGrant(host, controller, std::string(64, 'd')), errControlDelegationInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto err = fails(presence(c.proof, baseTime + 1s), baseTime + 1s);
    EXPECT_TRUE(err.is(c.want)) << err.text();
  }
  // The revocations: of the grant, then of the controller's device.
  peer::revokeGrant(store, ownerAccount.profile.accountID, upperCase(grant.grant.claims.grantID));
  EXPECT_TRUE(fails(presence(grant, baseTime + 1s), baseTime + 1s).is(errControlRevoked));
  // A fresh grant has a new ID, so the earlier revocation does not touch it.
  const auto second = hostGrant(host, controller);
  ok(presence(second, baseTime + 1s), baseTime + 1s);
  // Revoking the controller's device refuses even a grant that is not revoked.
  peer::revokeDevice(store, controllerAccount.profile.accountID, controller.deviceID());
  EXPECT_TRUE(fails(presence(second, baseTime + 2s), baseTime + 2s).is(errControlRevoked));
}

TEST_F(ReverseControlTest, TheOfferReachesTheFormerControllerWhoRedeemsIt) {
  const auto invitation = create(host, baseTime + 1s);
  const auto request = reverse(invitation, grant, baseTime + 2s);
  const auto answer = ok(request, baseTime + 2s);
  EXPECT_TRUE(answer.accepted);
  EXPECT_EQ(answer.message, "ok");
  // The offer leaves the controller's signal pending.
  EXPECT_TRUE(peer::signal(store, controller.memberKey())->pending());

  auto messages = inbox();
  ASSERT_EQ(messages.size(), 1u);
  const auto& message = messages[0];
  EXPECT_EQ(message.messageID, invitation.invitationID);
  EXPECT_EQ(message.exchangeID, invitation.invitationID);
  EXPECT_EQ(message.hostDeviceID, lowerIdentifier(controller.deviceID()));
  EXPECT_EQ(message.recipientDeviceID, lowerIdentifier(controller.deviceID()));
  EXPECT_EQ(message.senderDeviceID, lowerIdentifier(host.deviceID()));
  EXPECT_EQ(message.expiresAtMilliseconds, request.expiresAtMilliseconds);
  // Reverse-control messages carry no delegation members.
  EXPECT_TRUE(message.delegatedOwnerAccountID.empty());
  EXPECT_TRUE(message.delegatedControllerAccountID.empty());
  EXPECT_TRUE(message.delegatedGrantID.empty());

  // The payload is the whole signed request, the code included.
  auto decoded = decodeControlRequest(platform::asText(message.payload));
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(*decoded, request);
  reverseControlRequest carried;
  // decodeControlInvitationPayload returns an error that is empty on success, hence ASSERT_FALSE.
  ASSERT_FALSE(decodeControlInvitationPayload(decoded->payload, carried));
  EXPECT_EQ(carried.invitation.code, invitation.code);

  // The same offer again, under a new nonce, stores no second message.
  ok(reverse(invitation, grant, baseTime + 3s), baseTime + 3s);
  EXPECT_EQ(inbox().size(), 1u);

  // The former controller reads it and redeems the code with a grant of its own.
  const auto fetched = ok(fetchRequest(controller, controller.deviceID(), baseTime + 4s), baseTime + 4s);
  ASSERT_EQ(fetched.descriptions.size(), 1u);
  // The former controller redeems with a grant it issues to the host, so the direction of control
  // is reversed.
  ok(selfRequest(controller, "redeemInvitation",
                 redemptionPayload(carried.invitation.code, {hostGrant(controller, host)}), baseTime + 5s),
     baseTime + 5s);
  EXPECT_EQ(peer::invitation(store, invitation.invitationID)->status, "redeemed");
}

TEST_F(ReverseControlTest, AnOldGrantCountsAsOfItsIssueTime) {
  const std::uint64_t anHourAgo = ms(baseTime - 1h);
  const auto expired = hostGrant(host, controller, testServiceID, "once", anHourAgo, anHourAgo + 1800000);
  // Unlike the presence query, the offer accepts this expired once grant, because it judges the
  // grant at its issue time.
  ok(reverse(create(host, baseTime), expired, baseTime + 1s), baseTime + 1s);
  EXPECT_EQ(inbox().size(), 1u);
}

TEST_F(ReverseControlTest, OfferRefusals) {
  const testDevice otherHost = newTestDevice(ownerAccount, {"controller", "controllable"}, "Den PC");
  const testDevice plainController = newTestDevice(controllerAccount, {"controller"}, "Phone");
  struct testCase {
    std::string name;
    // Each case changes, in place, a fresh invitation and a copy of the SetUp grant before the
    // offer is sent.
    std::function<void(controlInvitation&, delegatedControlAuthorization&)> change;
    platform::error want;
  };
  const testCase cases[] = {
      {"a former controller that is not controllable",
       [&](controlInvitation&, delegatedControlAuthorization& p) { p = hostGrant(host, plainController); },
       errControlInvitationUnavailable},
      {"an owner-issued grant",
       [&](controlInvitation&, delegatedControlAuthorization& p) { p = newAuthorization(host, controller); },
       errControlInvitationUnavailable},
      {"an invitation of another device",
       [&](controlInvitation& i, delegatedControlAuthorization&) { i = create(otherHost, baseTime); },
       errControlInvitationUnavailable},
      {"an invitation for another service",
       [&](controlInvitation& i, delegatedControlAuthorization&) { i.serviceID = std::string(64, 'd'); },
       errControlInvitationUnavailable},
      {"an invitation said to be rejected",
       [&](controlInvitation& i, delegatedControlAuthorization&) { i.status = "rejected"; },
       errControlInvitationUnavailable},
      {"an invitation no longer pending",
       [&](controlInvitation& i, delegatedControlAuthorization&) {
         // Rejecting through the owner changes the stored status, so the stored record no longer
         // equals the offered copy.
         ok(selfRequest(owner, "rejectInvitation", codePayload(i.code), baseTime), baseTime);
       },
       errControlInvitationUnavailable},
      {"another creation time",
       [&](controlInvitation& i, delegatedControlAuthorization&) { ++i.createdAtMilliseconds; },
       errControlInvitationUnavailable},
      {"an authorization list where the store has none",
       [&](controlInvitation& i, delegatedControlAuthorization&) { i.authorizations = {grant}; },
       errControlInvitationUnavailable},
      {"a wrong code",
       [&](controlInvitation& i, delegatedControlAuthorization&) {
         // A real code of a second invitation finds that invitation, whose ID and other members
         // differ from the offered one.
         i.code = create(host, baseTime).code;
       },
       errControlInvitationUnavailable},
      {"a malformed code",
       [&](controlInvitation& i, delegatedControlAuthorization&) { i.code = "0000-0000-0000"; },
       errControlInvitationUnavailable},
      {"a revoked grant",
       [&](controlInvitation&, delegatedControlAuthorization& p) {
         p = hostGrant(host, controller);
         // Revoked after it is built, so only the store's revocation list can catch it.
         peer::revokeGrant(store, ownerAccount.profile.accountID, p.grant.claims.grantID);
       },
       errControlRevoked},
      {"a grant for another service",
       [&](controlInvitation&, delegatedControlAuthorization& p) {
         p = hostGrant(host, controller, std::string(64, 'd'));
       },
       errControlDelegationInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new invitation and the SetUp grant.
    auto invitation = create(host, baseTime);
    auto proof = grant;
    c.change(invitation, proof);
    const auto err = fails(reverse(invitation, proof, baseTime + 1s), baseTime + 1s);
    EXPECT_TRUE(err.is(c.want)) << err.text();
    EXPECT_TRUE(inbox().empty());
    // Clears the invitations, so the host stays below its three pending ones.
    peer::prune(store, baseTime + 721s);
    // Takes the lease again after the prune, so the next case still finds the controller online.
    ok(leaseRequest(controller, "leaseUpsert", baseTime + 1s), baseTime + 1s);
  }
}

TEST_F(ReverseControlTest, AnExpiredInvitationIsRefused) {
  const auto invitation = create(host, baseTime);
  // 600 s after its creation the invitation has expired. The lease is renewed first, so only the
  // invitation's age can fail the offer.
  const auto at = baseTime + 600s;
  ok(leaseRequest(controller, "leaseUpsert", at), at);
  EXPECT_TRUE(fails(reverse(invitation, grant, at), at).is(errControlInvitationUnavailable));
}

TEST_F(ReverseControlTest, TheFormerControllerMustBeOnlineWithTheGrantsCertificate) {
  // With no lease, the former controller is offline.
  ok(leaseRequest(controller, "leaseRelease", baseTime + 1s), baseTime + 1s);
  EXPECT_TRUE(fails(reverse(create(host, baseTime + 2s), grant, baseTime + 2s), baseTime + 2s)
                  .is(errControlHostOffline));

  testDevice reissued = controller;
  reissued.certificate.claims.serialNumber = platform::randomUUID();
  signCertificate(reissued);
  // The lease is live but belongs to a reissued serial that the grant does not name, which reads
  // as revoked.
  ok(leaseRequest(reissued, "leaseUpsert", baseTime + 3s), baseTime + 3s);
  EXPECT_TRUE(fails(reverse(create(host, baseTime + 4s), grant, baseTime + 4s), baseTime + 4s)
                  .is(errControlRevoked));

  // The original certificate leases again, and then its serial is revoked, which isRevokedLocked
  // refuses.
  ok(leaseRequest(controller, "leaseUpsert", baseTime + 5s), baseTime + 5s);
  peer::revokeSerial(store, controllerAccount.profile.accountID, controller.serial());
  EXPECT_TRUE(fails(reverse(create(host, baseTime + 6s), grant, baseTime + 6s), baseTime + 6s)
                  .is(errControlRevoked));
}

TEST_F(ReverseControlTest, AFullMailboxRefusesTheOffer) {
  // Thirty-two unrelated messages put straight into the mailbox fill it, so the offer is refused
  // as full and adds nothing.
  for (int i = 0; i < 32; ++i) {
    controlDescriptionEnvelope m;
    m.messageID = platform::randomUUID();
    m.exchangeID = platform::randomUUID();
    m.hostDeviceID = lowerIdentifier(controller.deviceID());
    m.senderDeviceID = platform::randomUUID();
    m.recipientDeviceID = m.hostDeviceID;
    m.expiresAtMilliseconds = ms(baseTime + 60s);
    m.payload = platform::toBytes("offer");
    peer::putMessage(store, controller.memberKey(), m);
  }
  EXPECT_TRUE(fails(reverse(create(host, baseTime + 1s), grant, baseTime + 1s), baseTime + 1s)
                  .is(errControlMailboxFull));
  EXPECT_EQ(inbox().size(), 32u);
}

// A grant is bound to the service that checks it, here as everywhere: a
// correctly signed host-issued grant naming another service opens nothing.
TEST_F(ReverseControlTest, BothOperationsCheckTheGrantAgainstThisService) {
  const auto foreign = hostGrant(host, controller, std::string(64, 'e'));
  // The grant is valid for the service it names; only the store's own service ID refuses it.
  EXPECT_FALSE(validateDelegatedAuthorization(foreign, std::string(64, 'e'), ms(baseTime)));
  EXPECT_TRUE(fails(presence(foreign, baseTime + 1s), baseTime + 1s).is(errControlDelegationInvalid));
  EXPECT_TRUE(fails(reverse(create(host, baseTime + 1s), foreign, baseTime + 1s), baseTime + 1s)
                  .is(errControlDelegationInvalid));
  EXPECT_TRUE(inbox().empty());
  // The same kind of host-issued grant, made out for this service, passes both operations.
  const auto local = hostGrant(host, controller);
  EXPECT_TRUE(ok(presence(local, baseTime + 2s), baseTime + 2s).presence->online);
  ok(reverse(create(host, baseTime + 2s), local, baseTime + 2s), baseTime + 2s);
  EXPECT_EQ(inbox().size(), 1u);
}

}  // namespace
}  // namespace control
