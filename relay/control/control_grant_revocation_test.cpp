// "revokeControlGrant" through `process`: who may revoke, the bounds, what
// state of the grant goes, the wake-up of waiting long polls, and the
// revocation store.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "relay/control/control_invitations_test_support.hpp"
#include "relay/platform/async/async_test_support.hpp"
#include "relay/platform/async/event.hpp"

namespace control {
namespace {

using namespace testSupport;
using peer = controlStoreTestPeer;

// Runs a request against the given store, such as the durable one, instead of the fixture's. On
// failure it reports the operation and the error text.
void okIn(controlStore& store, const controlRequest& r, controlClock::time_point now) {
  auto answer = store.process(r, now);
  EXPECT_TRUE(answer) << r.operation << ": " << answer.error().text();
}

// Adds revocation helpers to the invitation fixture, which supplies the owner, host, controller,
// store and request builders.
class GrantRevocationTest : public InvitationFixture {
 protected:
  // A self-signed "revokeControlGrant" request. Only the owner may omit the proof; a host must
  // send the grant that names it.
  controlRequest revoke(const testDevice& signer, const std::string& grantID,
                        std::optional<delegatedControlAuthorization> proof, controlClock::time_point at) {
    return selfRequest(signer, "revokeControlGrant", revocationPayload(grantID, std::move(proof)), at);
  }
  // Revocations are counted per owner account, so the tests look them up by this ID.
  const std::string& ownerID() const { return ownerAccount.profile.accountID; }
};

// The owner needs no proof. The answer reports the grant ID in lower case even though the request
// sent it upper-cased.
TEST_F(GrantRevocationTest, TheOwnerRevokesAnyGrantOnceAndAgain) {
  const auto proof = newAuthorization(host, controller);
  const std::string id = proof.grant.claims.grantID;
  const auto answer = ok(revoke(owner, upperCase(id), std::nullopt, baseTime), baseTime);
  EXPECT_EQ(answer.message, "control grant revoked");
  EXPECT_EQ(answer.revokedControlGrantIDs, std::vector<std::string>{lowerIdentifier(id)});
  EXPECT_EQ(peer::revokedGrantCount(store, ownerID()), 1u);
  // A grant revoked is refused at once.
  ok(leaseRequest(host, "leaseUpsert", baseTime), baseTime);
  EXPECT_TRUE(fails(presenceRequest(controller, host.deviceID(), baseTime, proof), baseTime).is(errControlRevoked));
  // Again: success, nothing more held.
  ok(revoke(owner, id, std::nullopt, baseTime + 1s), baseTime + 1s);
  EXPECT_EQ(peer::revokedGrantCount(store, ownerID()), 1u);
}

TEST_F(GrantRevocationTest, AnAccountRevokesAtMost1024Grants) {
  // Fills the owner's table with controlMaximumRevokedGrants minus one entries directly, so the
  // request below takes the last slot.
  for (std::size_t i = 1; i < controlMaximumRevokedGrants; ++i) peer::revokeGrant(store, ownerID(), platform::randomUUID());
  const std::string last = platform::randomUUID();
  ok(revoke(owner, last, std::nullopt, baseTime), baseTime);  // the 1024th
  // A new ID beyond the limit fails with the invitation-capacity error kind and text.
  const auto err = fails(revoke(owner, platform::randomUUID(), std::nullopt, baseTime), baseTime);
  EXPECT_TRUE(err.is(errControlInvitationCapacity)) << err.text();
  EXPECT_EQ(err.text(), "invitation capacity reached");
  EXPECT_EQ(peer::revokedGrantCount(store, ownerID()), controlMaximumRevokedGrants);
  // At capacity, a repeat of a stored ID, even upper-cased, still succeeds, because it needs no
  // new slot.
  ok(revoke(owner, upperCase(last), std::nullopt, baseTime + 1s), baseTime + 1s);  // a repeat is no new ID
}

TEST_F(GrantRevocationTest, AHostRevokesOnlyTheGrantsThatNameIt) {
  const testDevice otherHost = newTestDevice(ownerAccount, {"controllable"}, "Den PC");
  const testDevice stranger = newTestDevice(newTestAccount(), {"controller", "controllable"});
  const auto mine = hostGrant(host, controller);
  const auto othersGrant = newAuthorization(otherHost, controller);
  const auto strangersGrant = newAuthorization(stranger, controller);
  const auto ownerIssued = newAuthorization(host, controller);
  const std::uint64_t anHourAgo = ms(baseTime - 1h);
  // Issued an hour ago with a 1800000 ms span, so it expired half an hour before baseTime.
  const auto expired = hostGrant(host, controller, testServiceID, "once", anHourAgo, anHourAgo + 1800000);
  auto tampered = mine;
  tampered.grant.claims.lifetime = std::string(grantLifetimeToday);  // the signature no longer holds
  struct testCase {
    std::string name;
    std::string grantID;
    std::optional<delegatedControlAuthorization> proof;
    bool accepted;
  };
  // A host may revoke only with a valid proof that names it and matches the grant ID. Expiry does
  // not matter, and neither does whether the owner or the host issued the grant.
  const testCase cases[] = {
      {"no authorization", mine.grant.claims.grantID, std::nullopt, false},
      {"another host's authorization", othersGrant.grant.claims.grantID, othersGrant, false},
      {"another grant ID", platform::randomUUID(), mine, false},
      {"another owner's authorization", strangersGrant.grant.claims.grantID, strangersGrant, false},
      {"a broken signature", mine.grant.claims.grantID, tampered, false},
      {"its own host-issued grant", upperCase(mine.grant.claims.grantID), mine, true},
      {"an owner-issued grant naming it", ownerIssued.grant.claims.grantID, ownerIssued, true},
      {"an expired grant revoking itself", expired.grant.claims.grantID, expired, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases run at the same instant against one store, so accepted revocations accumulate.
    auto answer = run(revoke(host, c.grantID, c.proof, baseTime), baseTime);
    EXPECT_EQ(answer.has_value(), c.accepted) << (answer ? "" : answer.error().text());
    if (!c.accepted) {
      EXPECT_TRUE(answer.error().is(errControlDelegationInvalid));
    }
  }
  // Exactly the three accepted cases added entries.
  EXPECT_EQ(peer::revokedGrantCount(store, ownerID()), 3u);
}

TEST_F(GrantRevocationTest, RevocationTakesTheGrantsStateAndWakesWaitingPolls) {
  const auto proof = newAuthorization(host, controller);
  const testDevice secondController = newTestDevice(controllerAccount, {"controller"});
  const auto kept = newAuthorization(host, secondController);
  const std::string grantID = lowerIdentifier(proof.grant.claims.grantID);
  // The host needs a lease before delegated offers can reach it.
  ok(leaseRequest(host, "leaseUpsert", baseTime), baseTime);
  const std::string exchange = platform::randomUUID();
  // Opens an exchange under the grant about to be revoked.
  const auto offer = delegatedOffer(controller, host, proof, baseTime, exchange);
  ok(offer, baseTime);
  ok(fetchRequest(controller, controller.deviceID(), baseTime), baseTime);  // a member record to answer to
  // The host's answer goes to the controller under the same exchange ID.
  ok(publishRequest(host, host.deviceID(), controller.deviceID(), baseTime, platform::randomUUID(), exchange,
                    platform::toBytes("answer")),
     baseTime);
  // A second offer under a different grant, which the revocation must leave in place.
  ok(delegatedOffer(secondController, host, kept, baseTime), baseTime);
  controlAllocationRecord allocation;
  allocation.accountID = controllerAccount.profile.accountID;
  allocation.hostAccountID = ownerID();
  allocation.grantID = grantID;
  allocation.controllerDeviceID = lowerIdentifier(controller.deviceID());
  allocation.hostDeviceID = lowerIdentifier(host.deviceID());
  allocation.expiresAt = baseTime + 60s;
  // Inserts an allocation tied to the revoked grant, so its removal can be checked.
  peer::putAllocation(store, "0f6b7c52-4a5d-4c8e-9d0a-3b2e1f4a5c6d", allocation);
  // The controller fetched an invitation that carries the grant.
  const auto invitation = create(baseTime);
  // The owner redeems an invitation that carries the proof, and the controller then fetches it.
  ok(selfRequest(owner, "redeemInvitation", redemptionPayload(invitation.code, {proof}), baseTime), baseTime);
  const auto fetch = selfRequest(controller, "fetchInvitation", lookupPayload(invitation.invitationID), baseTime);
  ok(fetch, baseTime);
  // The host holds two offers; the controller holds one answer.
  ASSERT_EQ(peer::messages(store, host.memberKey()).size(), 2u);
  ASSERT_EQ(peer::messages(store, controller.memberKey()).size(), 1u);
  // Replay records counted before the revocation, for comparison afterwards.
  const auto replaysBefore = store.stateSizes().replays;

  // A poll waiting on another device's empty mailbox.
  const testDevice idle = newTestDevice(controllerAccount, {"controller"});
  // The snapshot's grantRevoked event is shared by waiting polls, so a revocation anywhere wakes
  // this one too.
  auto snapshot = store.mailboxSnapshot(fetchRequest(idle, idle.deviceID(), baseTime), baseTime);
  ASSERT_TRUE(snapshot && snapshot->grantRevoked);
  const auto wake = snapshot->grantRevoked;
  platform::asyncTest::ioPool pool(1);
  // The wait runs on a one-thread pool so the test thread can revoke meanwhile.
  auto waiting = pool.spawn(wake->wait());

  // The grant ID is upper-cased to show the revocation matches it regardless of case.
  ok(revoke(owner, upperCase(grantID), std::nullopt, baseTime + 1s), baseTime + 1s);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);  // the revocation woke it
  EXPECT_TRUE(wake->isSet());

  const auto hostInbox = peer::messages(store, host.memberKey());
  ASSERT_EQ(hostInbox.size(), 1u);  // the other grant's offer stays
  EXPECT_EQ(hostInbox[0].delegatedGrantID, lowerIdentifier(kept.grant.claims.grantID));
  EXPECT_TRUE(peer::messages(store, controller.memberKey()).empty());
  // The exchange record is keyed by owner, host, controller and exchange ID, and is gone.
  EXPECT_FALSE(peer::exchange(store, delegatedExchangeKey{ownerID(), lowerIdentifier(host.deviceID()),
                                                          lowerIdentifier(controller.deviceID()), exchange}));
  // The allocation tied to the grant is removed.
  EXPECT_EQ(store.stateSizes().allocations, 0u);
  // The offer's record and the fetched invitation's went; the others stay.
  EXPECT_LT(store.stateSizes().replays, replaysBefore);
  // Fetching the invitation that carried the grant is now refused as revoked.
  EXPECT_TRUE(fails(fetch, baseTime + 2s).is(errControlRevoked));
  // The host's answer now stays within its own account.
  EXPECT_TRUE(fails(publishRequest(host, host.deviceID(), controller.deviceID(), baseTime + 2s,
                                   platform::randomUUID(), exchange, platform::toBytes("answer")),
                    baseTime + 2s)
                  .is(errControlRecipientUnknown));
  // A new snapshot waits on a fresh wake-up.
  auto next = store.mailboxSnapshot(fetchRequest(idle, idle.deviceID(), baseTime + 2s), baseTime + 2s);
  ASSERT_TRUE(next && next->grantRevoked);
  // The event set by the revocation is not reused; new waiters get an unset one.
  EXPECT_FALSE(next->grantRevoked->isSet());
}

// An exchange ID stays bound to the grant that opened it.
TEST_F(GrantRevocationTest, AnExchangeStaysWithItsGrant) {
  ok(leaseRequest(host, "leaseUpsert", baseTime), baseTime);
  const std::string exchange = platform::randomUUID();
  ok(delegatedOffer(controller, host, newAuthorization(host, controller), baseTime, exchange), baseTime);
  // The same exchange ID offered under a fresh grant is refused as a replay.
  EXPECT_TRUE(fails(delegatedOffer(controller, host, newAuthorization(host, controller), baseTime, exchange), baseTime)
                  .is(errControlReplay));
}

// The same fixture over a store backed by files, which reopen() reloads.
class DurableGrantRevocationTest : public withDurableStore<GrantRevocationTest> {};

TEST_F(DurableGrantRevocationTest, ARevokedGrantSurvivesARestart) {
  const auto proof = newAuthorization(host, controller);
  okIn(*durable, leaseRequest(host, "leaseUpsert", baseTime), baseTime);
  okIn(*durable, presenceRequest(controller, host.deviceID(), baseTime, proof), baseTime);
  okIn(*durable, revoke(owner, proof.grant.claims.grantID, std::nullopt, baseTime), baseTime);
  // Reopening loads the revocation from the files, not from memory.
  reopen();
  okIn(*durable, leaseRequest(host, "leaseUpsert", baseTime + 1s), baseTime + 1s);
  auto refused = durable->process(presenceRequest(controller, host.deviceID(), baseTime + 1s, proof), baseTime + 1s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errControlRevoked));
}

TEST_F(DurableGrantRevocationTest, AFailedWriteKeepsTheRevocationInMemory) {
  const auto proof = newAuthorization(host, controller);
  // Makes the file rename fail, so the revocation cannot be written.
  files.failOn(countingFileSystem::op::rename);
  auto refused = durable->process(revoke(owner, proof.grant.claims.grantID, std::nullopt, baseTime), baseTime);
  ASSERT_FALSE(refused);
  // The write failure comes back as the OS error EIO.
  EXPECT_EQ(refused.error().osCode(), EIO);
  // The revocation still holds in memory despite the failed write.
  EXPECT_EQ(peer::revokedGrantCount(*durable, ownerID()), 1u);
  files.heal();
  // Once the file system heals, repeating the revocation writes it, and it survives the reopen.
  okIn(*durable, revoke(owner, proof.grant.claims.grantID, std::nullopt, baseTime + 1s), baseTime + 1s);
  reopen();
  EXPECT_EQ(peer::revokedGrantCount(*durable, ownerID()), 1u);
}

// With the revocation tables at their byte budget, a new grant's revocation
// is refused before anything changes, and the store still loads.
TEST_F(DurableGrantRevocationTest, AGrantPastTheByteBudgetIsRefusedAndTheStoreReloads) {
  // The filler account currently being seeded and how many revoked devices it holds.
  std::uint64_t filler = 1;
  std::size_t inFiller = 0;
  // Seeds n revoked devices, starting a new filler account whenever the current one reaches
  // maximumRevokedDevicesPerAccount.
  auto seed = [&](std::size_t n) {
    while (n > 0) {
      if (inFiller == maximumRevokedDevicesPerAccount) {
        ++filler;
        inFiller = 0;
      }
      const std::size_t step = std::min(n, maximumRevokedDevicesPerAccount - inFiller);
      peer::seedRevokedDevices(*durable, testAccountID(filler), step);
      inFiller += step;
      n -= step;
    }
  };
  seed(1);
  const std::size_t leftAfterFirst = peer::revocationBytesLeft(*durable);
  seed(1);
  // Measured on the second device, so the overhead of creating the account is not counted.
  const std::size_t costOfOne = leftAfterFirst - peer::revocationBytesLeft(*durable);
  ASSERT_GT(costOfOne, 0u);
  // Bulk first (a new filler account costs a little more), then one by one.
  while (peer::revocationBytesLeft(*durable) > 2 * costOfOne + 256)
    seed(peer::revocationBytesLeft(*durable) / costOfOne / 2 + 1);
  // Each step stays inside the budget; what is left then holds no new account.
  while (peer::revocationBytesLeft(*durable) >= costOfOne) {
    // The last steps must not open a new filler account, since that costs more than costOfOne.
    ASSERT_LT(inFiller, maximumRevokedDevicesPerAccount);
    seed(1);
  }
  // The budget now has no room for the owner's first revoked grant.
  ASSERT_FALSE(peer::grantRevocationFits(*durable, ownerID()));
  ASSERT_FALSE(peer::persist(*durable));
  // The file contents before the request, to show the refusal writes nothing.
  const std::string fileBefore = readTextFile(dir / "revocations.json");

  auto refused = durable->process(revoke(owner, platform::randomUUID(), std::nullopt, baseTime), baseTime);
  ASSERT_FALSE(refused);
  // The refusal uses the revocation-capacity kind and text.
  EXPECT_TRUE(refused.error().is(errControlRevocationCapacity)) << refused.error().text();
  EXPECT_EQ(refused.error().text(), "revocation capacity reached");
  EXPECT_EQ(peer::revokedGrantCount(*durable, ownerID()), 0u);
  EXPECT_EQ(readTextFile(dir / "revocations.json"), fileBefore);
  // The store reloads from the full file and still holds no grant for the owner.
  reopen();
  EXPECT_EQ(peer::revokedGrantCount(*durable, ownerID()), 0u);
}

}  // namespace
}  // namespace control
