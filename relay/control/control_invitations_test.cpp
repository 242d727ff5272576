// Invitations through `process`: codes, capacity, expiry, who may inspect,
// redeem, reject and fetch, the payload rules, and the account purge.
#include "relay/control/control_invitations.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/control/control_invitations_test_support.hpp"

namespace control {
namespace {

using namespace testSupport;
using peer = controlStoreTestPeer;

class InvitationTest : public InvitationFixture {};

// Builds a code as its first four characters, the separator, the next four, the separator, then
// the rest; for a 12-character code that is three groups of four, as a user might type it.
std::string grouped(const std::string& code, char separator) {
  return code.substr(0, 4) + separator + code.substr(4, 4) + separator + code.substr(8);
}

// Each byte goes through unsigned char before std::tolower, because passing a negative char is
// undefined; any multi-byte characters are left as they are.
std::string lowered(std::string code) {
  for (auto& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return code;
}

// Creation answers a fresh version-4 UUID, the controller's account and certificate, status
// "pending" and the 12-character code. The stored record and every later view carry no code.
TEST_F(InvitationTest, CreationAnswersTheCodeAndStoresTheInvitationWithoutIt) {
  const auto invitation = create(baseTime);
  EXPECT_EQ(invitation.version, 1);
  EXPECT_TRUE(isUUID(invitation.invitationID));
  EXPECT_EQ(invitation.invitationID, lowerIdentifier(invitation.invitationID));
  // In the 8-4-4-4-12 layout, index 14 is the first character of the third group, which holds the
  // UUID version.
  EXPECT_EQ(invitation.invitationID[14], '4');  // version 4
  EXPECT_NE(std::string("89ab").find(invitation.invitationID[19]), std::string::npos);
  EXPECT_EQ(invitation.serviceID, testServiceID);
  EXPECT_EQ(invitation.controllerAccount, controllerAccount.profile);
  EXPECT_EQ(invitation.controllerCertificate, controller.certificate);
  EXPECT_EQ(invitation.status, "pending");
  EXPECT_EQ(invitation.createdAtMilliseconds, ms(baseTime));
  // createInvitationLocked adds controlInvitationLifetime, 600000 ms, to the creation time in
  // milliseconds.
  EXPECT_EQ(invitation.expiresAtMilliseconds, ms(baseTime) + 600000);
  ASSERT_EQ(invitation.code.size(), 12u);
  for (char c : invitation.code) EXPECT_NE(controlInvitationCodeAlphabet.find(c), std::string_view::npos);
  EXPECT_TRUE(invitation.authorizations.empty());

  // The store keeps the record without its code, because createInvitationLocked sets the code only
  // on the answer's clone before storing. The table holds just the code's digest, which is what
  // codeCount counts.
  auto stored = peer::invitation(store, invitation.invitationID);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->code.empty());
  EXPECT_EQ(peer::codeCount(store), 1u);

  // Inspect and fetch never show the code.
  const auto inspected = ok(selfRequest(host, "inspectInvitation", codePayload(invitation.code), baseTime), baseTime);
  ASSERT_TRUE(inspected.invitation);
  EXPECT_TRUE(inspected.invitation->code.empty());
  EXPECT_EQ(inspected.invitation->invitationID, invitation.invitationID);
  // The upper-cased ID still finds the invitation: the facts lower-case the fetched ID, and the
  // table is keyed by the lower-cased ID.
  const auto fetched =
      ok(selfRequest(controller, "fetchInvitation", lookupPayload(upperCase(invitation.invitationID)), baseTime),
         baseTime);
  ASSERT_TRUE(fetched.invitation);
  EXPECT_TRUE(fetched.invitation->code.empty());
  // Besides being empty, the code is absent from the encoded response altogether, so no "code" key
  // can leak through JSON.
  EXPECT_EQ(platform::json::encode(fetched).find("\"code\""), std::string::npos);
}

TEST_F(InvitationTest, CodesAreNormalisedBeforeTheyAreLookedUp) {
  const auto invitation = create(baseTime);
  const std::string& code = invitation.code;
  struct testCase {
    std::string name;
    std::string typed;
    bool found;
  };
  std::string withZero = code, withOne = code, withI = code, withO = code;
  withZero[3] = '0';
  withOne[3] = '1';
  withI[3] = 'I';
  withO[3] = 'O';
  const testCase cases[] = {
      {"as given", code, true},
      {"lower case", lowered(code), true},
      {"dashes", grouped(code, '-'), true},
      {"blanks", grouped(lowered(code), ' '), true},
      {"tab and no-break space", code.substr(0, 6) + "\t" + code.substr(6, 3) + "\u00a0" + code.substr(9), true},
      {"a zero", withZero, false},
      {"a one", withOne, false},
      {"an I", withI, false},
      {"an O", withO, false},
      {"11 characters", code.substr(0, 11), false},
      {"13 characters", code + "A", false},
  };
  // The typed forms that must be found cover case, dashes, spaces, a tab and a no-break space. The
  // refused ones change one character or the length.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = selfRequest(host, "inspectInvitation", codePayload(c.typed), baseTime);
    if (c.found) {
      const auto answer = ok(request, baseTime);
      ASSERT_TRUE(answer.invitation);
      EXPECT_EQ(answer.invitation->invitationID, invitation.invitationID);
    } else {
      // The envelope check refuses it first; the store refuses it the same way.
      EXPECT_FALSE(validateControlRequest(request, baseTime).ok());
      EXPECT_TRUE(fails(request, baseTime, false).is(errControlInvitationUnavailable));
    }
  }
}

// Pending invitations are capped at controlMaximumDeviceInvitations, which is 3, for each
// controller. The controller match compares account, device ID and serial. So another device, or
// the same device under a new serial, starts its own count.
TEST_F(InvitationTest, ADeviceHoldsThreePendingInvitations) {
  std::vector<controlInvitation> made;
  for (int i = 0; i < 3; ++i) made.push_back(create(baseTime + std::chrono::milliseconds(i)));
  EXPECT_TRUE(fails(selfRequest(controller, "createInvitation", {}, baseTime + 3ms), baseTime + 3ms)
                  .is(errControlInvitationCapacity));
  // Another device of the same account, and the same device with another
  // certificate serial, count on their own.
  create(newTestDevice(controllerAccount, {"controller"}), baseTime + 3ms);
  testDevice reissued = controller;
  reissued.certificate.claims.serialNumber = platform::randomUUID();
  signCertificate(reissued);
  create(reissued, baseTime + 3ms);

  // The creator rejects its first invitation; settle takes it out of pending. That leaves two
  // pending, so the creation at +5 ms succeeds and the one at +6 ms meets the cap again.
  ok(selfRequest(controller, "rejectInvitation", codePayload(made[0].code), baseTime + 4ms), baseTime + 4ms);
  create(baseTime + 5ms);
  EXPECT_TRUE(fails(selfRequest(controller, "createInvitation", {}, baseTime + 6ms), baseTime + 6ms)
                  .is(errControlInvitationCapacity));
}

TEST_F(InvitationTest, InvitationsExpireAtTheirEndAndGoTwoMinutesLater) {
  const auto invitation = create(baseTime);
  auto at = [&](std::uint64_t offset) { return baseTime + std::chrono::milliseconds(offset); };
  const auto inspect = [&](std::uint64_t offset) {
    return run(selfRequest(host, "inspectInvitation", codePayload(invitation.code), at(offset)), at(offset));
  };
  const auto fetch = [&](std::uint64_t offset) {
    return run(selfRequest(controller, "fetchInvitation", lookupPayload(invitation.invitationID), at(offset)),
               at(offset));
  };
  // At 599999 ms the invitation is still pending: processInvitationLocked refuses only once nowMS
  // >= expiresAtMilliseconds, which is base + 600000.
  EXPECT_TRUE(inspect(599999));
  auto late = inspect(600000);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(errControlInvitationUnavailable));
  // The failed inspect at 600000 also left no code digest, so the invitation turned "expired"
  // during that request. Leaving pending drops the digest.
  EXPECT_EQ(peer::codeCount(store), 0u);
  // Fetch looks the invitation up by ID, not by code, so it still answers the expired record
  // throughout the retention window, up to 600000 + 120000 − 1 ms.
  for (std::uint64_t offset : {600000u, 719999u}) {
    auto fetched = fetch(offset);
    ASSERT_TRUE(fetched) << offset;
    EXPECT_EQ(fetched->invitation->status, "expired");
  }
  // At exactly 720000 ms the invitation is 120 s past its expiry, so prune has deleted it and
  // fetch finds nothing.
  auto gone = fetch(720000);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(errControlInvitationUnavailable));
  EXPECT_EQ(peer::invitationCount(store), 0u);
}

// Deletion follows the expiry index whatever the status, so redeemed and rejected records keep
// their status until 720 s: the 600 s lifetime plus 120 s retention.
TEST_F(InvitationTest, RedeemedAndRejectedInvitationsKeepTheirStatusUntilDeleted) {
  const auto redeemed = create(baseTime);
  const auto rejected = create(baseTime);
  ok(selfRequest(owner, "redeemInvitation", redemptionPayload(redeemed.code, {newAuthorization(host, controller)}),
                 baseTime),
     baseTime);
  ok(selfRequest(host, "rejectInvitation", codePayload(rejected.code), baseTime), baseTime);
  peer::prune(store, baseTime + 719s);
  EXPECT_EQ(peer::invitation(store, redeemed.invitationID)->status, "redeemed");
  EXPECT_EQ(peer::invitation(store, rejected.invitationID)->status, "rejected");
  peer::prune(store, baseTime + 720s);
  EXPECT_EQ(peer::invitationCount(store), 0u);
}

TEST_F(InvitationTest, TheCreatorMayRejectButNotInspectOrRedeemItsOwnCode) {
  const auto invitation = create(baseTime);
  const auto proof = newAuthorization(host, controller);
  // The creator cannot inspect its own code: processInvitationLocked refuses when the invitation's
  // controller device ID equals the signer's.
  EXPECT_TRUE(fails(selfRequest(controller, "inspectInvitation", codePayload(invitation.code), baseTime), baseTime)
                  .is(errControlInvitationUnavailable));
  // Adding "controllable" and re-signing lets this signer pass the other redemption checks. The
  // refusal then comes only from the device-ID comparison, which ignores the certificate.
  testDevice selfRedeemer = controller;
  selfRedeemer.certificate.claims.capabilities = std::vector<std::string>{"controller", "controllable"};
  signCertificate(selfRedeemer);
  // Another certificate of the same device ID is still its own device.
  EXPECT_TRUE(fails(selfRequest(selfRedeemer, "redeemInvitation", redemptionPayload(invitation.code, {proof}),
                                baseTime),
                    baseTime)
                  .is(errControlInvitationUnavailable));
  // Rejection settles the invitation and returns without setting answer.invitation, so the answer
  // carries no record and the digest goes.
  const auto rejected = ok(selfRequest(controller, "rejectInvitation", codePayload(invitation.code), baseTime), baseTime);
  EXPECT_FALSE(rejected.invitation);
  EXPECT_EQ(peer::invitation(store, invitation.invitationID)->status, "rejected");
  EXPECT_EQ(peer::codeCount(store), 0u);
  EXPECT_TRUE(fails(selfRequest(host, "inspectInvitation", codePayload(invitation.code), baseTime), baseTime)
                  .is(errControlInvitationUnavailable));
}

TEST_F(InvitationTest, RedemptionStoresTheGrantsAndTheControllerFetchesThem) {
  const auto invitation = create(baseTime);
  // A second host of the same owner, so one redemption can carry grants for two hosts.
  testDevice secondHost = newTestDevice(ownerAccount, {"controllable"}, "Den PC");
  const auto first = newAuthorization(host, controller);
  const auto second = newAuthorization(secondHost, controller);
  // A dashed code is accepted. On success the answer has no invitation, because only inspect and
  // fetch fill one.
  const auto answer = ok(
      selfRequest(owner, "redeemInvitation", redemptionPayload(grouped(invitation.code, '-'), {first, second}),
                  baseTime),
      baseTime);
  EXPECT_FALSE(answer.invitation);
  EXPECT_EQ(answer.message, "ok");
  EXPECT_EQ(peer::codeCount(store), 0u);

  // Once an invitation is redeemed, every fetch checks each stored authorization through
  // delegatedAuthorizationStatusLocked before answering it.
  const auto fetched = ok(selfRequest(controller, "fetchInvitation", lookupPayload(invitation.invitationID),
                                      baseTime + 1s),
                          baseTime + 1s);
  ASSERT_TRUE(fetched.invitation);
  EXPECT_EQ(fetched.invitation->status, "redeemed");
  EXPECT_EQ(fetched.invitation->authorizations, (std::vector{first, second}));

  // Only the creating controller fetches it.
  const testDevice sibling = newTestDevice(controllerAccount, {"controller"});
  // The sibling device fails sameInvitationController because its device ID differs. rekeyed below
  // keeps the device ID but fails the equality of device keys.
  EXPECT_TRUE(fails(selfRequest(sibling, "fetchInvitation", lookupPayload(invitation.invitationID), baseTime + 1s),
                    baseTime + 1s)
                  .is(errControlInvitationUnavailable));
  testDevice rekeyed = controller;
  rekeyed.key = platform::generateEd25519KeyPair().value();
  rekeyed.certificate.claims.deviceSigningPublicKey = rekeyed.key.publicKey;
  signCertificate(rekeyed);
  EXPECT_TRUE(fails(selfRequest(rekeyed, "fetchInvitation", lookupPayload(invitation.invitationID), baseTime + 1s),
                    baseTime + 1s)
                  .is(errControlInvitationUnavailable));

  // A second redemption finds nothing.
  EXPECT_TRUE(fails(selfRequest(owner, "redeemInvitation", redemptionPayload(invitation.code, {first}),
                                baseTime + 2s),
                    baseTime + 2s)
                  .is(errControlInvitationUnavailable));

  // Once the owner revokes a grant, fetching answers the grant's error, also
  // for a retry of a request answered before.
  const auto retried = selfRequest(controller, "fetchInvitation", lookupPayload(invitation.invitationID), baseTime + 3s);
  ok(retried, baseTime + 3s);
  ok(selfRequest(owner, "revokeControlGrant", revocationPayload(second.grant.claims.grantID), baseTime + 4s),
     baseTime + 4s);
  EXPECT_TRUE(fails(retried, baseTime + 5s).is(errControlRevoked));
  EXPECT_TRUE(fails(selfRequest(controller, "fetchInvitation", lookupPayload(invitation.invitationID), baseTime + 5s),
                    baseTime + 5s)
                  .is(errControlRevoked));
}

TEST_F(InvitationTest, RedemptionRefusals) {
  testDevice secondHost = newTestDevice(ownerAccount, {"controllable"}, "Den PC");
  testDevice plain = newTestDevice(ownerAccount, {"controller"}, "Kiosk");
  testDevice otherController = newTestDevice(controllerAccount, {"controller"});
  // sharedGrant reuses first's grant ID in upper case, re-signed by the owner so its signature
  // holds. Grant IDs compare ignoring case, so the pair counts as one ID.
  auto sharedGrant = newAuthorization(secondHost, controller);
  const auto first = newAuthorization(host, controller);
  sharedGrant.grant.claims.grantID = upperCase(first.grant.claims.grantID);
  sharedGrant.grant.ownerSignature = platform::ed25519Sign(ownerAccount.key.seed,
                                                           platform::asBytes(controlGrantSigningPayload(
                                                               sharedGrant.grant.claims)))
                                         .value();
  std::vector<delegatedControlAuthorization> seventeen;
  // Seventeen authorizations, each for a fresh host. As the case table shows, the envelope check
  // refuses this many.
  for (int i = 0; i < 17; ++i) seventeen.push_back(newAuthorization(newHost(ownerAccount), controller));
  testAccount stranger = newTestAccount();

  struct testCase {
    std::string name;
    const testDevice* signer;
    std::vector<delegatedControlAuthorization> authorizations;
    platform::error want;
    bool valid;  // passes the envelope check
  };
  // The cases marked valid reach the store's redemption loop, and each fails a different check
  // there. A host-issued grant for another host fails the target-host comparison. An owner-issued
  // grant signed by a host fails for lack of enrollment authority. Another owner or another
  // controller fails the account or certificate comparisons. Another service fails through
  // proofErrors.
  const testCase cases[] = {
      {"two grants for one host", &owner, {first, newAuthorization(host, controller)}, errControlDelegationInvalid, false},
      {"two grants with one ID", &owner, {first, sharedGrant}, errControlDelegationInvalid, false},
      {"17 grants", &owner, seventeen, errControlInvitationUnavailable, false},
      {"no grant", &owner, {}, errControlInvitationUnavailable, false},
      {"a signer neither enrolling nor controllable", &plain, {first}, errControlInvitationUnavailable, false},
      {"a host-issued grant naming another host", &host, {hostGrant(secondHost, controller)},
       errControlDelegationInvalid, true},
      {"an owner-issued grant redeemed by a host", &host, {first}, errControlDelegationInvalid, true},
      {"a grant of another owner", &owner, {newAuthorization(newHost(stranger), controller)},
       errControlDelegationInvalid, true},
      {"a grant for another controller", &owner, {newAuthorization(host, otherController)},
       errControlDelegationInvalid, true},
      {"a grant for another service", &owner, {newAuthorization(host, controller, std::string(64, 'd'))},
       errControlDelegationInvalid, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto invitation = create(baseTime);
    const auto request = selfRequest(*c.signer, "redeemInvitation", redemptionPayload(invitation.code, c.authorizations),
                                     baseTime);
    EXPECT_EQ(validateControlRequest(request, baseTime).ok(), c.valid);
    const auto err = fails(request, baseTime, c.valid);
    EXPECT_TRUE(err.is(c.want)) << err.text();
    // Nothing changed: the invitation can still be redeemed.
    EXPECT_EQ(peer::invitation(store, invitation.invitationID)->status, "pending");
    // Each case creates an invitation as the same controller. Rejecting it frees the slot;
    // otherwise the fourth case would hit the three-invitation cap.
    ok(selfRequest(host, "rejectInvitation", codePayload(invitation.code), baseTime), baseTime);
  }
}

TEST_F(InvitationTest, AHostRedeemsWithItsOwnGrantAndADeletedOwnerIsRefused) {
  const auto invitation = create(baseTime);
  // A host-issued grant passes when its target-host certificate equals the signer's certificate.
  // No enrollment authority is needed then.
  ok(selfRequest(host, "redeemInvitation", redemptionPayload(invitation.code, {hostGrant(host, controller)}), baseTime),
     baseTime);
  const auto next = create(baseTime);
  peer::markDeleted(store, controllerAccount.profile.accountID);
  peer::purge(store, controllerAccount.profile.accountID);
  // The purge took the controller's invitations; a grant naming a deleted
  // account is refused by the authorization.
  EXPECT_EQ(peer::invitationCount(store), 0u);
  // The purge has already removed this invitation, so the deleted-account error must come before
  // the store's code lookup, which would otherwise answer errControlInvitationUnavailable.
  EXPECT_TRUE(fails(selfRequest(host, "redeemInvitation", redemptionPayload(next.code, {hostGrant(host, controller)}),
                                baseTime),
                    baseTime)
                  .is(errControlAccountDeleted));
}

// Records the operation of each request it observes and returns `fail`. A test can therefore make
// the observer refuse and see its error come back.
class countingManagement final : public controlManagementObserver {
 public:
  platform::error observeVerifiedControl(controlClock::time_point, const controlRequest& request) override {
    seen.push_back(request.operation);
    return fail;
  }
  std::vector<std::string> seen;
  platform::error fail;
};

TEST_F(InvitationTest, TheManagementStoreSeesARedemptionBeforeItChangesAnything) {
  auto management = std::make_shared<countingManagement>();
  store.setManagementObserver(management);
  const auto invitation = create(baseTime);
  // A failing observer aborts the redemption after every check but before settle, so the status
  // stays pending and the code remains findable.
  management->fail = platform::makeError("database locked");
  const auto request = selfRequest(owner, "redeemInvitation",
                                   redemptionPayload(invitation.code, {newAuthorization(host, controller)}), baseTime);
  EXPECT_EQ(fails(request, baseTime).text(), "database locked");
  EXPECT_EQ(peer::invitation(store, invitation.invitationID)->status, "pending");
  EXPECT_EQ(peer::codeCount(store), 1u);
  management->fail = {};
  // Clearing the log means the check below sees only the calls made by the successful redemption.
  management->seen.clear();
  ok(selfRequest(owner, "redeemInvitation", redemptionPayload(invitation.code, {newAuthorization(host, controller)}),
                 baseTime),
     baseTime);
  // Once, from the redemption itself.
  EXPECT_EQ(management->seen, std::vector<std::string>{"redeemInvitation"});
}

TEST_F(InvitationTest, PayloadsAreDecodedStrictly) {
  const auto invitation = create(baseTime);
  const std::string code = "{\"code\":\"" + invitation.code + "\"}";
  std::string big = "{\"code\":\"" + invitation.code + "\"}";
  big.append(65537 - big.size(), ' ');
  struct testCase {
    std::string name;
    std::string operation;
    std::string payload;
  };
  const testCase cases[] = {
      {"a key outside the record", "inspectInvitation", "{\"code\":\"" + invitation.code + "\",\"extra\":1}"},
      {"two JSON values", "inspectInvitation", code + code},
      {"65537 bytes", "inspectInvitation", big},
      {"a payload on creation", "createInvitation", "{}"},
      {"a lookup without a UUID", "fetchInvitation", "{\"invitationID\":\"not-a-uuid\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto err = fails(selfRequest(controller, c.operation, platform::toBytes(c.payload), baseTime), baseTime, false);
    EXPECT_TRUE(err.is(errControlInvitationUnavailable)) << err.text();
  }
  // Blank space after the value is allowed; 65536 bytes are.
  big.resize(65536);
  EXPECT_TRUE(run(selfRequest(host, "inspectInvitation", platform::toBytes(big), baseTime), baseTime));
}

// A default-constructed store has no service identity, so even creation is refused with
// errControlInvitationUnavailable.
TEST_F(InvitationTest, AStoreWithoutServiceIdentityServesNoInvitation) {
  controlStore anonymous;
  auto answer = anonymous.process(selfRequest(controller, "createInvitation", {}, baseTime), baseTime);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is(errControlInvitationUnavailable));
}

// The same request, retried a second later, gets an identical answer, code included, and no second
// invitation is stored.
TEST_F(InvitationTest, ARetriedCreationGetsTheSameInvitationAndCode) {
  const auto request = selfRequest(controller, "createInvitation", {}, baseTime);
  const auto first = ok(request, baseTime);
  const auto again = ok(request, baseTime + 1s);
  ASSERT_TRUE(first.invitation && again.invitation);
  EXPECT_EQ(*first.invitation, *again.invitation);
  EXPECT_EQ(peer::invitationCount(store), 1u);
}

// Using a fresh device for each creation avoids the per-device cap of 3. So only
// controlMaximumInvitations, checked against invitations_.size(), stops the 4097th.
TEST_F(InvitationTest, TheStoreHoldsAtMost4096Invitations) {
  // 4096 invitations from as many devices; the 4097th is refused whatever
  // the statuses are.
  for (std::size_t i = 0; i < controlMaximumInvitations; ++i) {
    const testDevice d = newTestDevice(controllerAccount, {"controller"});
    ASSERT_TRUE(store.process(selfRequest(d, "createInvitation", {}, baseTime), baseTime)) << i;
  }
  EXPECT_EQ(peer::invitationCount(store), controlMaximumInvitations);
  EXPECT_TRUE(fails(selfRequest(newTestDevice(controllerAccount, {"controller"}), "createInvitation", {}, baseTime),
                    baseTime)
                  .is(errControlInvitationCapacity));
  // They go 120 s after their expiry.
  peer::prune(store, baseTime + 720s);
  EXPECT_EQ(peer::invitationCount(store), 0u);
  create(baseTime + 720s);
}

TEST_F(InvitationTest, ADeletedAccountTakesItsInvitationsAndTheirCodes) {
  testAccount third = newTestAccount();
  testDevice thirdController = newTestDevice(third, {"controller"});
  const auto mine = create(baseTime);                    // the deleted account is the controller
  const auto granted = create(thirdController, baseTime);  // the deleted account owns a grant in it
  const auto kept = create(thirdController, baseTime);
  const auto alsoKept = create(thirdController, baseTime);
  // The host belongs to ownerAccount, so after redemption this invitation is also listed under
  // ownerAccount as an authorization owner.
  ok(selfRequest(host, "redeemInvitation",
                 redemptionPayload(granted.code, {hostGrant(host, thirdController)}), baseTime),
     baseTime);
  const std::size_t codesBefore = peer::codeCount(store);
  // granted's digest went when it was settled, leaving the three pending codes.
  EXPECT_EQ(codesBefore, 3u);  // mine, kept, alsoKept

  // Purging the grant's owner removes only the invitation that names that owner; mine is still
  // listed just under its controller account.
  peer::purge(store, ownerAccount.profile.accountID);
  EXPECT_TRUE(peer::invitation(store, mine.invitationID));
  EXPECT_FALSE(peer::invitation(store, granted.invitationID));
  peer::purge(store, controllerAccount.profile.accountID);
  EXPECT_FALSE(peer::invitation(store, mine.invitationID));
  EXPECT_TRUE(peer::invitation(store, kept.invitationID));
  EXPECT_EQ(peer::codeCount(store), 2u);  // no code outlives its invitation
  // Checks that the indexes and code digests still match the stored invitations after both purges.
  peer::expectConsistent(store);
  EXPECT_TRUE(fails(selfRequest(host, "inspectInvitation", codePayload(mine.code), baseTime), baseTime)
                  .is(errControlInvitationUnavailable));
  EXPECT_TRUE(ok(selfRequest(host, "inspectInvitation", codePayload(kept.code), baseTime), baseTime).invitation);
}

}  // namespace
}  // namespace control
