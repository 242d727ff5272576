// "revokeMembership" through `process`: what it records, what state of the
// revoked devices it removes (and what it must leave alone), its bounds, and
// its revocation store write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/control/control_store.hpp"
#include "relay/control/control_store_test_support.hpp"
#include "relay/platform/async/async_test_support.hpp"

namespace control {
namespace {

using namespace testSupport;
using peer = controlStoreTestPeer;

// Validates the request before processing, so a failure here is the store's refusal rather than a
// malformed request. It returns an empty response on failure so the test can go on and report
// more.
controlResponse okIn(controlStore& store, const controlRequest& r, controlClock::time_point now) {
  EXPECT_TRUE(validateControlRequest(r, now).ok()) << r.operation << ": " << validateControlRequest(r, now).text();
  auto answer = store.process(r, now);
  EXPECT_TRUE(answer.has_value()) << r.operation << ": " << answer.error().text();
  return answer ? *answer : controlResponse{};
}

// The mirror of okIn: it expects a refusal and returns a default error if the store accepted the
// request.
platform::error failsIn(controlStore& store, const controlRequest& r, controlClock::time_point now) {
  EXPECT_TRUE(validateControlRequest(r, now).ok()) << r.operation << ": " << validateControlRequest(r, now).text();
  auto answer = store.process(r, now);
  EXPECT_FALSE(answer.has_value()) << r.operation << " was accepted";
  return answer ? platform::error{} : answer.error();
}

// Consumes a pending wake-up, so a later post can be seen.
void drain(const std::shared_ptr<platform::signal>& signal) {
  platform::asyncTest::ioPool pool(1);
  // A zero-millisecond wait on a one-thread pool takes the pending post at once, and the assertion
  // checks that nothing stays pending.
  pool.spawn(signal->waitFor(std::chrono::milliseconds(0))).get();
  ASSERT_FALSE(signal->pending());
}

// Device IDs are lower-cased as the store keys them. Each call gets a random exchange ID, so
// allocations differ even with equal parties.
controlAllocationRecord allocation(std::string account, std::string hostAccount, std::string controllerDevice,
                                   std::string hostDevice, controlClock::time_point expires) {
  controlAllocationRecord r;
  r.accountID = std::move(account);
  r.hostAccountID = std::move(hostAccount);
  r.controllerDeviceID = lowerIdentifier(controllerDevice);
  r.hostDeviceID = lowerIdentifier(hostDevice);
  r.exchangeID = platform::randomUUID();
  r.expiresAt = expires;
  return r;
}

// The store is in memory only. The authority holds both the enrollment authority and controller
// roles in the fixture's account.
class RevocationTest : public ::testing::Test {
 protected:
  controlResponse ok(const controlRequest& r, controlClock::time_point now) { return okIn(store, r, now); }
  platform::error fails(const controlRequest& r, controlClock::time_point now) { return failsIn(store, r, now); }

  controlStore store{controlStoreSettings{testServiceID}};
  testAccount account = newTestAccount();
  testDevice authority = newTestDevice(account, {"enrollmentAuthority", "controller"}, "Owner Mac");
  testDevice host = newHost(account);
  testDevice controller = newController(account);
  const std::string& accountID() const { return account.profile.accountID; }
};

// The host is the target. otherHost and the third allocation are controls that must survive the
// revocation.
TEST_F(RevocationTest, RevokedDeviceLosesItsStateAndItsSignalIsWoken) {
  testDevice otherHost = newHost(account, "Office Mac");
  ok(leaseRequest(host, "leaseUpsert", baseTime), baseTime);
  ok(leaseRequest(otherHost, "leaseUpsert", baseTime), baseTime);
  ok(fetchRequest(controller, controller.deviceID(), baseTime), baseTime);
  ok(publishRequest(controller, host.deviceID(), host.deviceID(), baseTime), baseTime);
  ok(publishRequest(host, host.deviceID(), controller.deviceID(), baseTime), baseTime);
  ok(publishRequest(otherHost, otherHost.deviceID(), controller.deviceID(), baseTime), baseTime);
  const std::string asHost = platform::randomUUID(), asController = platform::randomUUID(),
                    unrelated = platform::randomUUID();
  const auto until = baseTime + 60s;
  // asHost names the host as its host device and asController names it as its controller device.
  // unrelated names neither, and so is the one expected to stay.
  peer::putAllocation(store, asHost, allocation(accountID(), accountID(), controller.deviceID(), host.deviceID(), until));
  peer::putAllocation(store, asController,
                      allocation(accountID(), accountID(), host.deviceID(), otherHost.deviceID(), until));
  peer::putAllocation(store, unrelated,
                      allocation(accountID(), accountID(), controller.deviceID(), otherHost.deviceID(), until));
  // Taking the host's mailbox snapshot hands out its signal, which the revocation must post to.
  auto snapshot = store.mailboxSnapshot(fetchRequest(host, host.deviceID(), baseTime), baseTime);
  ASSERT_TRUE(snapshot);
  // Clears any wake-up left by setup, so a pending signal afterwards can only come from the
  // revocation.
  drain(snapshot->signal);

  // The target in upper case is recorded lower-cased.
  const auto revoke = revokeRequest(authority, upperCase(host.deviceID()), "", baseTime + 1s);
  const auto answer = ok(revoke, baseTime + 1s);
  EXPECT_EQ(answer.message, "membership revoked");
  EXPECT_EQ(peer::revoked(store, accountID()).devices, std::set<std::string>{lowerIdentifier(host.deviceID())});
  EXPECT_TRUE(peer::revoked(store, accountID()).serials.empty());

  EXPECT_FALSE(peer::member(store, host.memberKey()));
  EXPECT_FALSE(peer::lease(store, host.memberKey()));
  EXPECT_FALSE(peer::hasMailbox(store, host.memberKey()));
  auto signal = peer::signal(store, host.memberKey());
  // The member and its mailbox go, but the signal object handed out earlier is the same one, now
  // posted.
  ASSERT_EQ(signal, snapshot->signal);  // kept, and posted
  EXPECT_TRUE(signal->pending());
  // The host's answer went; the other host's answer to the same controller stays.
  auto inbox = peer::messages(store, controller.memberKey());
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].senderDeviceID, lowerIdentifier(otherHost.deviceID()));
  EXPECT_FALSE(peer::hasAllocation(store, asHost));
  EXPECT_FALSE(peer::hasAllocation(store, asController));
  EXPECT_TRUE(peer::hasAllocation(store, unrelated));
  EXPECT_TRUE(peer::lease(store, otherHost.memberKey()));
  peer::expectConsistent(store);

  // The same request again gets its first answer; the device is refused.
  EXPECT_EQ(ok(revoke, baseTime + 2s), answer);
  EXPECT_TRUE(fails(leaseRequest(host, "leaseUpsert", baseTime + 2s), baseTime + 2s).is(errControlRevoked));
}

// twin takes the host's serial and is re-signed, so two members carry one serial. bystander keeps
// its own serial.
TEST_F(RevocationTest, RevokingASerialRemovesEveryMemberCarryingIt) {
  testDevice twin = newHost(account, "Twin Mac");
  twin.certificate.claims.serialNumber = host.serial();
  signCertificate(twin);
  testDevice bystander = newHost(account, "Bystander Mac");
  for (const auto* d : {&host, &twin, &bystander}) ok(leaseRequest(*d, "leaseUpsert", baseTime), baseTime);

  // A controller of another account reached the host under a grant and got
  // its answer; answers are removed with the device that sent them.
  testAccount other = newTestAccount();
  testDevice foreign = newController(other);
  const std::string exchange = platform::randomUUID();
  // The foreign controller offers to the host under a grant. The host's answer then lands in the
  // foreign account's mailbox, tracked as a delegated message of the host.
  ok(delegatedOffer(foreign, host, newAuthorization(host, foreign), baseTime, exchange), baseTime);
  ok(fetchRequest(foreign, foreign.deviceID(), baseTime), baseTime);
  ok(publishRequest(host, host.deviceID(), foreign.deviceID(), baseTime, platform::randomUUID(), exchange,
                    platform::toBytes("answer")),
     baseTime);
  ok(fetchRequest(controller, controller.deviceID(), baseTime), baseTime);
  ok(publishRequest(bystander, bystander.deviceID(), controller.deviceID(), baseTime), baseTime);
  ASSERT_EQ(peer::messages(store, foreign.memberKey()).size(), 1u);

  // The target device has no member record; the serial finds the two.
  const std::string absent = platform::randomUUID();
  // The device ID names no member, so only the serial lookup finds the host and twin. The serial
  // is sent upper-cased to check that it is lower-cased.
  ok(revokeRequest(authority, absent, upperCase(host.serial()), baseTime + 1s), baseTime + 1s);

  const auto revoked = peer::revoked(store, accountID());
  // The absent device ID is recorded all the same, so it is refused if it ever enrolls.
  EXPECT_EQ(revoked.devices, std::set<std::string>{lowerIdentifier(absent)});
  EXPECT_EQ(revoked.serials, std::set<std::string>{lowerIdentifier(host.serial())});
  for (const auto* d : {&host, &twin}) {
    EXPECT_FALSE(peer::member(store, d->memberKey()));
    EXPECT_FALSE(peer::lease(store, d->memberKey()));
    EXPECT_FALSE(peer::hasMailbox(store, d->memberKey()));
  }
  EXPECT_TRUE(peer::lease(store, bystander.memberKey()));
  EXPECT_FALSE(peer::hasMailbox(store, foreign.memberKey()));  // emptied, so removed
  // The bystander's message to the controller survives, since only the removed devices' messages
  // are erased.
  EXPECT_EQ(peer::messages(store, controller.memberKey()).size(), 1u);
  // The signal for the absent device's key is posted even though no member record exists for it.
  EXPECT_TRUE(peer::signal(store, controlMemberKey{accountID(), lowerIdentifier(absent)})->pending());
  peer::expectConsistent(store);
}

// The ghost device sent a message and holds an allocation but has no member record. The revocation
// is recorded, yet its messages and allocations stay, because only devices with a member record
// are cleaned up.
TEST_F(RevocationTest, ADeviceWithoutMemberRecordKeepsItsMessagesAndAllocations) {
  ok(fetchRequest(controller, controller.deviceID(), baseTime), baseTime);
  const std::string ghost = lowerIdentifier(platform::randomUUID());
  controlDescriptionEnvelope message{platform::randomUUID(), platform::randomUUID(), ghost, ghost,
                                     lowerIdentifier(controller.deviceID()), ms(baseTime + 60s),
                                     platform::toBytes("answer"), "", "", ""};
  peer::putMessage(store, controller.memberKey(), message);
  const std::string id = platform::randomUUID();
  peer::putAllocation(store, id, allocation(accountID(), accountID(), controller.deviceID(), ghost, baseTime + 60s));

  ok(revokeRequest(authority, ghost, "", baseTime), baseTime);
  EXPECT_EQ(peer::messages(store, controller.memberKey()).size(), 1u);
  EXPECT_TRUE(peer::hasAllocation(store, id));
  EXPECT_TRUE(peer::revoked(store, accountID()).devices.contains(ghost));
  peer::expectConsistent(store);
}

// Device IDs are chosen by each account's own certificates: an account that
// names a device after another account's device and revokes it removes only
// its own state.
TEST_F(RevocationTest, CrossAccountRevokeLeavesTheOtherAccountsMessages) {
  testAccount victimAccount = newTestAccount(), thirdAccount = newTestAccount();
  const std::string& victimID = victimAccount.profile.accountID;
  testDevice victim = newTestDevice(victimAccount, {"controllable", "controller"}, "Victim Mac");
  testDevice victimController = newController(victimAccount);
  testDevice third = newHost(thirdAccount, "Third Mac");
  // The impostor is enrolled in the fixture's account under the victim's device ID.
  testDevice impostor = newTestDevice(account, {"controller"}, "Impostor", victim.deviceID());
  const std::string x = lowerIdentifier(victim.deviceID());

  ok(leaseRequest(victim, "leaseUpsert", baseTime), baseTime);
  ok(leaseRequest(third, "leaseUpsert", baseTime), baseTime);
  ok(fetchRequest(victimController, victimController.deviceID(), baseTime), baseTime);
  ok(publishRequest(victimController, victim.deviceID(), victim.deviceID(), baseTime), baseTime);
  ok(publishRequest(victim, victim.deviceID(), victimController.deviceID(), baseTime), baseTime);
  // Two delegated offers reach the third account's host, one from the victim and one from the
  // impostor, under separate authorizations.
  ok(delegatedOffer(victim, third, newAuthorization(third, victim), baseTime), baseTime);
  ok(delegatedOffer(impostor, third, newAuthorization(third, impostor), baseTime), baseTime);
  ASSERT_EQ(peer::messages(store, third.memberKey()).size(), 2u);
  const std::string victimHosted = platform::randomUUID(), victimControlled = platform::randomUUID(),
                    impostorControlled = platform::randomUUID();
  // victimHosted and victimControlled belong to the victim's account. impostorControlled carries
  // the same lower-cased device ID but belongs to the fixture's account.
  peer::putAllocation(store, victimHosted,
                      allocation(victimID, victimID, victimController.deviceID(), x, baseTime + 60s));
  peer::putAllocation(store, victimControlled,
                      allocation(victimID, third.accountID(), x, third.deviceID(), baseTime + 60s));
  peer::putAllocation(store, impostorControlled,
                      allocation(accountID(), third.accountID(), x, third.deviceID(), baseTime + 60s));

  // The authority revokes the shared device ID within its own account, which matches only the
  // impostor's member key.
  ok(revokeRequest(authority, victim.deviceID(), "", baseTime + 1s), baseTime + 1s);

  EXPECT_FALSE(peer::member(store, impostor.memberKey()));
  ASSERT_TRUE(peer::member(store, victim.memberKey()));
  EXPECT_TRUE(peer::lease(store, victim.memberKey()));
  EXPECT_EQ(peer::messages(store, victim.memberKey()).size(), 1u);
  ASSERT_EQ(peer::messages(store, victimController.memberKey()).size(), 1u);
  EXPECT_EQ(peer::messages(store, victimController.memberKey())[0].senderDeviceID, x);
  const auto thirdInbox = peer::messages(store, third.memberKey());
  ASSERT_EQ(thirdInbox.size(), 1u);  // the impostor's offer went, the victim's stays
  // The offer left in the third host's inbox is the victim's, identified by its delegated
  // controller account.
  EXPECT_EQ(thirdInbox[0].delegatedControllerAccountID, victimID);
  EXPECT_TRUE(peer::hasAllocation(store, victimHosted));
  EXPECT_TRUE(peer::hasAllocation(store, victimControlled));
  // Only the allocation of the revoking account goes, though all three allocations name x.
  EXPECT_FALSE(peer::hasAllocation(store, impostorControlled));
  // Nothing is recorded under the victim's account, which is why the victim's own requests below
  // still succeed.
  EXPECT_TRUE(peer::revoked(store, victimID).devices.empty());
  peer::expectConsistent(store);

  // The victim device goes on working.
  ok(leaseRequest(victim, "leaseHeartbeat", baseTime + 2s), baseTime + 2s);
  ok(fetchRequest(victim, victim.deviceID(), baseTime + 2s), baseTime + 2s);
}

// ---------------------------------------------------------------- durable revocations

class DurableRevocationTest : public withDurableStore<RevocationTest> {};

// The revocation store's loader refuses an account with more than 10000
// revoked device IDs or serials, so a revocation past them is refused before
// anything changes, and every start after it succeeds.
TEST_F(DurableRevocationTest, RevocationsPastTheStoresBoundsAreRefusedAndTheStoreReloads) {
  struct testCase {
    const char* name;
    // Counts of revoked device IDs and serials already under the account before the request.
    std::size_t seededDevices, seededSerials;
    bool newDevice;            // else an already revoked device
    const char* serial;        // "", "new" or "seeded"
    bool refused;
  };
  const testCase cases[] = {
      {"the 10000th device", 9999, 0, true, "", false},
      {"the 10001st device", 10000, 0, true, "", true},
      {"a known device at the bound", 10000, 0, false, "", false},
      {"the 10001st serial with a known device", 0, 10000, false, "new", true},
      {"the 10001st serial with a new device", 0, 10000, true, "new", true},
      {"a known serial at the bound", 0, 10000, true, "seeded", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testAccount fresh = newTestAccount();
    testDevice owner = newTestDevice(fresh, {"enrollmentAuthority"}, "Owner Mac");
    const std::string& id = fresh.profile.accountID;
    const std::string seededDevice = platform::randomUUID(), seededSerial = platform::randomUUID();
    // The seeded device is always revoked first, so a row can name it as a known device. The loop
    // adds the rest, for example 9999 in all for the first row. Serials are seeded the same way
    // when any are asked for.
    peer::revokeDevice(*durable, id, seededDevice);
    for (std::size_t i = 1; i < c.seededDevices; ++i) peer::revokeDevice(*durable, id, platform::randomUUID());
    if (c.seededSerials > 0) peer::revokeSerial(*durable, id, seededSerial);
    for (std::size_t i = 1; i < c.seededSerials; ++i) peer::revokeSerial(*durable, id, platform::randomUUID());
    // A persist that returns no error writes the seeded revocations, so the file already holds
    // them before the request.
    ASSERT_FALSE(peer::persist(*durable));
    const auto before = peer::revoked(*durable, id);
    const std::string fileBefore = readTextFile(dir / "revocations.json");

    // "the 10001st device" revokes a new device over 10000 seeded and is refused. "a known device
    // at the bound" adds nothing new and passes. "a known serial at the bound" adds only a device:
    // two devices in all, with the seeded serial.
    const std::string target = c.newDevice ? platform::randomUUID() : seededDevice;
    const std::string serial = std::string(c.serial) == "new"      ? platform::randomUUID()
                               : std::string(c.serial) == "seeded" ? seededSerial
                                                                   : std::string();
    auto answer = durable->process(revokeRequest(owner, target, serial, baseTime), baseTime);
    if (c.refused) {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().is(errControlRevocationCapacity)) << answer.error().text();
      EXPECT_EQ(answer.error().text(), "revocation capacity reached");
      EXPECT_EQ(peer::revoked(*durable, id).devices, before.devices);
      EXPECT_EQ(peer::revoked(*durable, id).serials, before.serials);
      // A refusal leaves the file byte for byte as it was, since the check runs before any
      // staging.
      EXPECT_EQ(readTextFile(dir / "revocations.json"), fileBefore);
    } else {
      ASSERT_TRUE(answer) << answer.error().text();
    }
    const auto inMemory = peer::revoked(*durable, id);
    // Whatever the row, memory never holds more than the loader accepts.
    EXPECT_LE(inMemory.devices.size(), maximumRevokedDevicesPerAccount);
    EXPECT_LE(inMemory.serials.size(), maximumRevokedSerialsPerAccount);

    // Reopening from disk must load exactly what memory held, so no row leaves a file that a
    // restart would refuse.
    reopen();
    const auto reloaded = peer::revoked(*durable, id);
    EXPECT_EQ(reloaded.devices, inMemory.devices);
    EXPECT_EQ(reloaded.serials, inMemory.serials);
  }
}

TEST_F(DurableRevocationTest, AFailedWriteKeepsTheRevocationAndARetryWritesIt) {
  okIn(*durable, leaseRequest(host, "leaseUpsert", baseTime), baseTime);
  // Failing renames makes the rewrite that follows the revocation fail.
  files.failOn(countingFileSystem::op::rename);
  auto refused = durable->process(revokeRequest(authority, host.deviceID(), host.serial(), baseTime), baseTime);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().osCode(), EIO);
  EXPECT_FALSE(peer::lease(*durable, host.memberKey()));  // removed all the same
  EXPECT_TRUE(failsIn(*durable, leaseRequest(host, "leaseUpsert", baseTime + 1s), baseTime + 1s)
                  .is(errControlRevoked));
  // The failed write left the file without the host's device ID.
  EXPECT_EQ(readTextFile(dir / "revocations.json").find(lowerIdentifier(host.deviceID())), std::string::npos);

  // The same revocation under a new nonce runs again and is written.
  files.heal();
  // Counting renames shows that the retry writes the file exactly once.
  const int rewrites = files.renames();
  okIn(*durable, revokeRequest(authority, host.deviceID(), host.serial(), baseTime + 1s), baseTime + 1s);
  EXPECT_EQ(files.renames(), rewrites + 1);
  reopen();
  // After the restart, both the device ID and the serial are loaded from the file the retry wrote.
  EXPECT_EQ(peer::revoked(*durable, accountID()).devices, std::set<std::string>{lowerIdentifier(host.deviceID())});
  EXPECT_EQ(peer::revoked(*durable, accountID()).serials, std::set<std::string>{lowerIdentifier(host.serial())});
}

// The console's pairings overlay: a revoked grant of the owner (any case),
// a revoked host device of the owner or controller device of the controller
// marks the pairing; nothing else does, and the store is left as it was.
TEST(ControlStoreRevocation, PairingsCountAsRevokedByGrantOrEitherDevice) {
  // A default store with the revocations seeded through the peer, with no files and no requests.
  controlStore s;
  const std::string owner = testAccountID(1), controller = testAccountID(2);
  const std::string host = "00000000-0000-4000-8000-00000000000a", ctl = "00000000-0000-4000-8000-00000000000b";
  peer::revokeGrant(s, owner, "GRANT-1");
  peer::revokeDevice(s, owner, "00000000-0000-4000-8000-0000000000AC");
  peer::revokeDevice(s, controller, "00000000-0000-4000-8000-0000000000bc");
  // A revocation under the wrong account does not count.
  peer::revokeDevice(s, controller, host);
  // Row three swaps the accounts, so neither the owner's grant nor the owner's revoked device
  // applies. Row seven puts the owner's revoked device ID under the controller account, where
  // nothing is revoked for it.
  const std::vector<pairingParties> pairings = {
      {"grant-1", owner, controller, host, ctl},
      {"Grant-1", owner, controller, host, ctl},
      {"grant-1", controller, owner, ctl, host},
      {"grant-2", owner, controller, "00000000-0000-4000-8000-0000000000ac", ctl},
      {"grant-3", owner, controller, host, "00000000-0000-4000-8000-0000000000BC"},
      {"grant-4", owner, controller, host, ctl},
      {"grant-5", owner, controller, ctl, "00000000-0000-4000-8000-0000000000ac"},
  };
  const std::vector<bool> expected = {true, true, false, true, true, false, false};
  EXPECT_EQ(s.revokedPairings(pairings), expected);
  // A second call gives the same answer, showing the query leaves the revocation tables unchanged.
  EXPECT_EQ(s.revokedPairings(pairings), expected);
  // An empty list of pairings gives an empty result.
  EXPECT_TRUE(s.revokedPairings({}).empty());
}

}  // namespace
}  // namespace control
