/*
 * Drives controlStore through process and mailboxSnapshot with signed requests from the
 * test-support builders, then checks answers, encoded responses and the store's state as
 * controlStoreTestPeer reads it. The ControlStoreTest fixture gives each test one store for a
 * service role, one account with a host and a controller device, and the ok and fails helpers.
 * Both helpers first require that validateControlRequest accepts the request at the same time, so
 * each case is one a client could send. Tests that need a fresh store for each table case build
 * their own controlStore inside the loop. Times are offsets from baseTime, and ms turns a time
 * point into the milliseconds the answers carry.
 */
#include "relay/control/control_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "relay/control/control_store_test_support.hpp"
#include "relay/platform/async/async_test_support.hpp"

namespace control {
namespace {

using namespace testSupport;
using peer = controlStoreTestPeer;

// Shared fixture: one store, plus the devices most tests sign with; tests that need a foreign
// account make it locally.
class ControlStoreTest : public ::testing::Test {
 protected:
  // The role defaults to combined; ControlStoreRoleTest passes its test parameter here to run the
  // same checks under each role.
  explicit ControlStoreTest(serviceRole role = serviceRole::combined)
      : store(controlStoreSettings{testServiceID, role}) {}

  // Expects success: a rejected request is recorded as a failure with the operation and error
  // text, and the test goes on with a default response instead of dereferencing an empty result.
  controlResponse ok(const controlRequest& r, controlClock::time_point now) {
    // Every request the tests send is one a client could send.
    EXPECT_TRUE(validateControlRequest(r, now).ok()) << validateControlRequest(r, now).text();
    // The store is called only after validation, so a failure seen here comes from the store and
    // not from a malformed request.
    auto answer = store.process(r, now);
    EXPECT_TRUE(answer.has_value()) << r.operation << ": " << answer.error().text();
    return answer ? *answer : controlResponse{};
  }
  // Expects refusal and hands back the error so the caller can match it with is(); an accepted
  // request is recorded as a failure and yields a default error.
  platform::error fails(const controlRequest& r, controlClock::time_point now) {
    EXPECT_TRUE(validateControlRequest(r, now).ok()) << validateControlRequest(r, now).text();
    auto answer = store.process(r, now);
    EXPECT_FALSE(answer.has_value()) << r.operation << " was accepted";
    return answer ? platform::error{} : answer.error();
  }

  // Declared before the account and devices, so it is built first; the devices never need it to be
  // built.
  controlStore store;
  // Must stay declared before host and controller, which are initialized from it in declaration
  // order.
  testAccount account = newTestAccount();
  testDevice host = newHost(account);
  testDevice controller = newController(account);
};

// ---------------------------------------------------------------- answers

TEST_F(ControlStoreTest, LeaseUpsertAnswersAsWritten) {
  // A 60 s lease issued and processed at baseTime: both expiresAtMilliseconds and the presence's
  // leaseExpiresAtMilliseconds come out as ms(baseTime + 60s).
  auto answer = ok(leaseRequest(host, "leaseUpsert", baseTime, 60s), baseTime);
  // The presence carries the host ID lower-cased, the form members are keyed by.
  const std::string device = lowerIdentifier(host.deviceID());
  // Pins the exact wire text: member order, the trailing newline, and that a lease answer carries
  // both the top-level expiry and the presence.
  EXPECT_EQ(encodeControlResponse(answer),
            "{\"version\":2,\"accepted\":true,\"serverTimeMilliseconds\":" + std::to_string(ms(baseTime)) +
                ",\"expiresAtMilliseconds\":" + std::to_string(ms(baseTime + 60s)) +
                ",\"presence\":{\"online\":true,\"hostDeviceID\":\"" + device +
                "\",\"deviceName\":\"Studio Mac\",\"leaseExpiresAtMilliseconds\":" +
                std::to_string(ms(baseTime + 60s)) + "},\"message\":\"ok\"}\n");
}

// Exercises the encoder alone, with no store: first a response that has no optional members, then
// one that has every one of them.
TEST_F(ControlStoreTest, ResponseWritesEveryOptionalMemberInOrderAndOmitsEmptyOnes) {
  controlResponse r;
  r.version = 2;
  r.accepted = true;
  r.serverTimeMilliseconds = 5;
  // With nothing optional set, only version, accepted, serverTimeMilliseconds and an empty message
  // are written.
  EXPECT_EQ(encodeControlResponse(r),
            "{\"version\":2,\"accepted\":true,\"serverTimeMilliseconds\":5,\"message\":\"\"}\n");

  // Set to zero rather than left empty, so the encoder has to write it; being present, not
  // non-zero, is what counts.
  r.expiresAtMilliseconds = 0;  // present though zero
  // An empty device name and a zero lease expiry are left out of the presence, which encodes as
  // online and hostDeviceID alone.
  r.presence = controlPresence{false, "h", "", 0};
  // Only the seven members up to payload show in the expected text; the three delegation fields
  // set here are not written. The payload bytes go out as base64.
  r.descriptions.push_back({"m", "e", "h", "s", "r", 9, platform::toBytes("<>"), "owner", "ctl", "g"});
  // Empty endpoints are written as null, not as an empty array.
  r.relayAllocation = relayAllocation{"a", "e", "u", "c", "", {}, 7, {1, 2, 3}};
  r.accountDeletion = accountDeletionReceipt{1, "rid", 3, 4};
  r.clientPolicy = clientRolloutPolicy{1, "r1", "legacyOnly", false, "1.0", 0, false, 8};
  r.revokedControlGrantIDs = {"g1"};
  r.message = "a&b";
  EXPECT_EQ(encodeControlResponse(r),
            "{\"version\":2,\"accepted\":true,\"serverTimeMilliseconds\":5,\"expiresAtMilliseconds\":0,"
            "\"presence\":{\"online\":false,\"hostDeviceID\":\"h\"},"
            "\"descriptions\":[{\"messageID\":\"m\",\"exchangeID\":\"e\",\"hostDeviceID\":\"h\","
            "\"senderDeviceID\":\"s\",\"recipientDeviceID\":\"r\",\"expiresAtMilliseconds\":9,"
            "\"payload\":\"PD4=\"}],"
            "\"relayAllocation\":{\"allocationID\":\"a\",\"exchangeID\":\"e\",\"username\":\"u\","
            "\"credential\":\"c\",\"endpoints\":null,\"expiresAtMilliseconds\":7,\"limits\":"
            "{\"maximumBitrateBitsPerSecond\":1,\"maximumSessionSeconds\":2,\"maximumPacketsPerSecond\":3}},"
            "\"accountDeletion\":{\"version\":1,\"receiptID\":\"rid\",\"tombstoneAtMilliseconds\":3,"
            "\"completedAtMilliseconds\":4},"
            "\"clientPolicy\":{\"version\":1,\"rolloutID\":\"r1\",\"connectivityMode\":\"legacyOnly\","
            "\"cohortIncluded\":false,\"minimumReleaseVersion\":\"1.0\",\"minimumBuild\":0,"
            "\"updateRequired\":false,\"expiresAtMilliseconds\":8},"
            "\"revokedControlGrantIDs\":[\"g1\"],\"message\":\"a\\u0026b\"}\n");
}

// ---------------------------------------------------------------- leases

TEST_F(ControlStoreTest, LeaseUpsertOrdersCompetingRequestsByIssueTime) {
  // One table row: when the second upsert was issued relative to the first, its lease life, and
  // whether it should replace the stored lease.
  struct testCase {
    const char* name;
    std::chrono::milliseconds secondIssuedOffset;  // against the first request
    std::chrono::milliseconds secondLife;
    bool secondWins;
  };
  // The first lease is issued at baseTime + 10s for 80 s and ends at +90 s. With equal issue
  // times, 20 s gives +30 s; a request 1 ms newer with 15 s gives +25.001 s. Both win even though
  // they shorten the lease.
  const testCase cases[] = {
      {"older request keeps the stored lease", -1ms, 60s, false},
      {"equal issue time replaces", 0ms, 20s, true},  // and may shorten the lease
      {"newer request replaces with an earlier expiry", 1ms, 15s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each row, so no lease or replay record from an earlier row changes the
    // outcome.
    controlStore s(controlStoreSettings{testServiceID});
    testDevice h = newHost(account);
    const auto first = baseTime + 10s;
    ASSERT_TRUE(s.process(leaseRequest(h, "leaseUpsert", first, 80s), first));
    // Same device and account under a new name and a new serial, re-signed, so the stored serial
    // and name show which certificate's lease stands.
    testDevice renamed = h;
    renamed.certificate.claims.deviceName = "Renamed";
    renamed.certificate.claims.serialNumber = platform::randomUUID();
    signCertificate(renamed);
    // Processed at the first request's time whatever its issue offset, so only issue-time ordering
    // can decide the outcome, not the arrival time.
    auto second = s.process(leaseRequest(renamed, "leaseUpsert", first + c.secondIssuedOffset, c.secondLife), first);
    ASSERT_TRUE(second) << second.error().text();
    // A winning request sets its own issue time plus its life; a losing one leaves the first
    // lease's +90 s.
    const auto expected = c.secondWins ? first + c.secondIssuedOffset + c.secondLife : first + 80s;
    EXPECT_EQ(second->expiresAtMilliseconds, ms(expected));
    EXPECT_EQ(second->presence->deviceName, c.secondWins ? "Renamed" : "Studio Mac");
    EXPECT_EQ(second->presence->leaseExpiresAtMilliseconds, ms(expected));
    auto lease = peer::lease(s, h.memberKey());
    ASSERT_TRUE(lease);
    // The stored serial is the winner's, lower-cased.
    EXPECT_EQ(lease->serialNumber, lowerIdentifier(c.secondWins ? renamed.serial() : h.serial()));
  }
}

TEST_F(ControlStoreTest, LeaseHeartbeatRenewsOnlyALiveLeaseOfTheSameCertificate) {
  // No lease yet, so a heartbeat cannot create one.
  EXPECT_TRUE(fails(leaseRequest(host, "leaseHeartbeat", baseTime), baseTime).is(errControlHostOffline));

  ok(leaseRequest(host, "leaseUpsert", baseTime, 30s), baseTime);
  const auto later = baseTime + 10s;
  // Issued at +10 s for 20 s: the lease now ends at +30 s, measured from the heartbeat's issue
  // time and not from the old expiry.
  auto renewed = ok(leaseRequest(host, "leaseHeartbeat", later, 20s), later);
  EXPECT_EQ(renewed.expiresAtMilliseconds, ms(later + 20s));  // shorter than before is fine
  EXPECT_TRUE(renewed.presence->online);

  // An older heartbeat changes nothing but answers like an upsert.
  auto older = ok(leaseRequest(host, "leaseHeartbeat", later - 1ms, 90s), later);
  EXPECT_EQ(older.expiresAtMilliseconds, ms(later + 20s));

  // A new certificate must upsert first.
  testDevice reissued = host;
  reissued.certificate.claims.serialNumber = platform::randomUUID();
  signCertificate(reissued);
  EXPECT_TRUE(fails(leaseRequest(reissued, "leaseHeartbeat", later), later).is(errControlHostOffline));
  // After its own upsert, the reissued certificate's heartbeats are accepted; the issue time moves
  // 1 ms each step so each is the newest.
  ok(leaseRequest(reissued, "leaseUpsert", later), later);
  ok(leaseRequest(reissued, "leaseHeartbeat", later + 1ms), later + 1ms);

  // A serial that differs only in letter case is the same serial.
  testDevice upper = reissued;
  // Upper-casing the serial and re-signing makes a distinct certificate text that must still match
  // the lease's lower-cased serial.
  std::string serial = upper.certificate.claims.serialNumber;
  std::transform(serial.begin(), serial.end(), serial.begin(), ::toupper);
  upper.certificate.claims.serialNumber = serial;
  signCertificate(upper);
  ok(leaseRequest(upper, "leaseHeartbeat", later + 2ms), later + 2ms);
}

// A 15 s lease from baseTime ends at +15 s; this checks on which side of that instant it counts as
// expired.
TEST_F(ControlStoreTest, LeaseExpiresAtItsEnd) {
  ok(leaseRequest(host, "leaseUpsert", baseTime, 15s), baseTime);
  const auto end = baseTime + 15s;
  EXPECT_TRUE(ok(presenceRequest(controller, host.deviceID(), end - 1ms), end - 1ms).presence->online);
  // Issued 1 ms before the end but processed at the end: the processing time decides, and a lease
  // whose end equals now is already offline.
  auto atEnd = ok(presenceRequest(controller, host.deviceID(), end - 1ms), end);
  EXPECT_FALSE(atEnd.presence->online);
  EXPECT_EQ(atEnd.message, "offline");
  // The expired lease is removed as well as reported offline.
  EXPECT_FALSE(peer::lease(store, host.memberKey()));
  // A heartbeat issued before the end but arriving at it finds no lease to renew.
  EXPECT_TRUE(fails(leaseRequest(host, "leaseHeartbeat", end - 1ms, 20s), end).is(errControlHostOffline));
}

TEST_F(ControlStoreTest, LeaseReleaseWithoutLeaseAnswersOffline) {
  // Release with nothing to release still succeeds; it answers offline instead of failing.
  auto answer = ok(leaseRequest(host, "leaseRelease", baseTime), baseTime);
  EXPECT_EQ(answer.message, "offline");
  // Offline presence: lower-cased host ID, empty device name and zero lease expiry.
  EXPECT_EQ(answer.presence, (controlPresence{false, lowerIdentifier(host.deviceID()), "", 0}));
  EXPECT_FALSE(answer.expiresAtMilliseconds);
}

// The lease is issued at +5 s with the default 60 s and ends at +65 s. The release was issued at
// +4 s, older than the lease, so it is ignored.
TEST_F(ControlStoreTest, OlderLeaseReleaseLeavesTheNewerLeaseOnline) {
  ok(leaseRequest(host, "leaseUpsert", baseTime + 5s), baseTime + 5s);
  ok(publishRequest(controller, host.deviceID(), host.deviceID(), baseTime + 5s), baseTime + 5s);
  // Processed at +5 s but issued at +4 s, one second older than the stored lease.
  auto answer = ok(leaseRequest(host, "leaseRelease", baseTime + 4s), baseTime + 5s);
  EXPECT_EQ(answer.message, "newer lease remains online");
  EXPECT_TRUE(answer.presence->online);
  EXPECT_EQ(answer.presence->leaseExpiresAtMilliseconds, ms(baseTime + 65s));
  EXPECT_FALSE(answer.expiresAtMilliseconds);
  // An ignored release also leaves the host's mailbox and its message in place.
  EXPECT_EQ(peer::messages(store, host.memberKey()).size(), 1u);
}

TEST_F(ControlStoreTest, LeaseReleaseDropsLeaseMailboxAndHostedAllocationsAndWakesTheHost) {
  ok(leaseRequest(host, "leaseUpsert", baseTime), baseTime);
  ok(publishRequest(controller, host.deviceID(), host.deviceID(), baseTime), baseTime);
  // Publishing to the host gave it a wake-up signal before any long poll asked for one.
  auto signal = peer::signal(store, host.memberKey());
  ASSERT_TRUE(signal);
  // The fetch answers without consuming, so the snapshot below still sees the published message.
  ok(fetchRequest(host, host.deviceID(), baseTime), baseTime);  // fetch consumes nothing
  // The snapshot hands out the same signal object the store holds, so a wake-up made later is
  // visible through it.
  auto snapshot = store.mailboxSnapshot(fetchRequest(host, host.deviceID(), baseTime), baseTime);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->signal, signal);

  const std::string hostDevice = lowerIdentifier(host.deviceID());
  const std::string ctl = lowerIdentifier(controller.deviceID());
  const auto expires = baseTime + 5min;
  // Three allocations for 5 minutes. The first is hosted by this host in its own account and
  // stored under an upper-case ID; the second is delegated, under another account whose host
  // account is this one; the third names the host in the other device position.
  peer::putAllocation(store, "A0000000-0000-4000-8000-000000000001",
                      {account.profile.accountID, "", "", ctl, hostDevice, "x", expires, {1, 1, 1}});
  peer::putAllocation(store, "a0000000-0000-4000-8000-000000000002",
                      {"f" + account.profile.accountID.substr(1), account.profile.accountID, "g", ctl,
                       hostDevice, "x", expires, {1, 1, 1}});  // delegated: host account is ours
  peer::putAllocation(store, "a0000000-0000-4000-8000-000000000003",
                      {account.profile.accountID, "", "", hostDevice, ctl, "x", expires, {1, 1, 1}});

  // Released 1 s after the upsert, well inside the lease, so this is a live lease being dropped.
  auto answer = ok(leaseRequest(host, "leaseRelease", baseTime + 1s), baseTime + 1s);
  EXPECT_EQ(answer.message, "offline");
  EXPECT_FALSE(answer.presence->online);
  EXPECT_FALSE(answer.expiresAtMilliseconds);
  EXPECT_FALSE(peer::lease(store, host.memberKey()));
  EXPECT_FALSE(peer::hasMailbox(store, host.memberKey()));
  // The release wakes the host's signal, so a waiting long poll returns.
  EXPECT_TRUE(snapshot->signal->pending());
  // Looked up lower-case though stored upper-case; it is gone because its host released.
  EXPECT_FALSE(store.allocationActive("a0000000-0000-4000-8000-000000000001", baseTime + 1s));
  EXPECT_FALSE(store.allocationActive("a0000000-0000-4000-8000-000000000002", baseTime + 1s));
  // The host's own allocation as a controller is not hosted by it.
  EXPECT_TRUE(store.allocationActive("A0000000-0000-4000-8000-000000000003", baseTime + 1s));
  peer::expectConsistent(store);
}

// ---------------------------------------------------------------- presence

TEST_F(ControlStoreTest, PresenceIsVisibleOnlyWhereAllowed) {
  // Another account's controller, which reaches the host only with a grant.
  testAccount other = newTestAccount();
  testDevice foreignController = newController(other);
  struct testCase {
    const char* name;
    // Optional change made to the fresh store after the host's lease, such as a revocation.
    std::function<void(controlStore&, const testDevice& h)> prepare;
    std::function<controlRequest(const testDevice& h, controlClock::time_point)> query;
    bool online;
  };
  // Each row builds its query after the host has a 60 s lease from baseTime, and expects online or
  // offline.
  const testCase cases[] = {
      {"own account", nullptr,
       [&](const testDevice& h, auto t) { return presenceRequest(controller, h.deviceID(), t); }, true},
      {"host ID in upper case", nullptr,
       [&](const testDevice& h, auto t) {
         std::string id = h.deviceID();
         std::transform(id.begin(), id.end(), id.begin(), ::toupper);
         return presenceRequest(controller, id, t);
       },
       true},
      {"another account without a grant sees nothing", nullptr,
       [&](const testDevice& h, auto t) { return presenceRequest(foreignController, h.deviceID(), t); }, false},
      {"lease serial revoked",
       [](controlStore& s, const testDevice& h) { peer::revokeSerial(s, h.accountID(), h.serial()); },
       [&](const testDevice& h, auto t) { return presenceRequest(controller, h.deviceID(), t); }, false},
      {"host device revoked",
       [](controlStore& s, const testDevice& h) { peer::revokeDevice(s, h.accountID(), h.deviceID()); },
       [&](const testDevice& h, auto t) { return presenceRequest(controller, h.deviceID(), t); }, false},
      {"delegated query for the grant's host certificate", nullptr,
       [&](const testDevice& h, auto t) {
         // A grant from the leasing host certificate to the foreign controller makes the host
         // visible across accounts.
         return presenceRequest(foreignController, h.deviceID(), t, newAuthorization(h, foreignController));
       },
       true},
      {"delegated query while the host leases another certificate",
       nullptr,
       [&](const testDevice& h, auto t) {
         // The grant names a certificate with a different serial from the one holding the lease,
         // so the delegated view sees no lease.
         testDevice older = h;
         older.certificate.claims.serialNumber = platform::randomUUID();
         signCertificate(older);
         return presenceRequest(foreignController, h.deviceID(), t, newAuthorization(older, foreignController));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh store and host for each row, so a revocation in one row cannot reach the next.
    controlStore s(controlStoreSettings{testServiceID});
    testDevice h = newHost(account);
    ASSERT_TRUE(s.process(leaseRequest(h, "leaseUpsert", baseTime), baseTime));
    if (c.prepare) c.prepare(s, h);
    // One second into the lease, so only the row's preparation or the query's authority can make
    // the host offline.
    const auto query = c.query(h, baseTime + 1s);
    ASSERT_TRUE(validateControlRequest(query, baseTime + 1s).ok());
    auto answer = s.process(query, baseTime + 1s);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->presence->online, c.online);
    EXPECT_EQ(answer->message, c.online ? "online" : "offline");
    EXPECT_EQ(answer->presence->hostDeviceID, lowerIdentifier(h.deviceID()));
    // An offline answer hides the device name and lease expiry and keeps only the lower-cased host
    // ID.
    EXPECT_EQ(answer->presence->deviceName, c.online ? "Studio Mac" : "");
    EXPECT_EQ(answer->presence->leaseExpiresAtMilliseconds, c.online ? ms(baseTime + 60s) : 0u);
  }
}

// ---------------------------------------------------------------- mailboxes

TEST_F(ControlStoreTest, PublishRefusesUnknownRevokedAndOfflineRecipients) {
  // Host without any request yet: no member record.
  EXPECT_TRUE(fails(publishRequest(controller, host.deviceID(), host.deviceID(), baseTime), baseTime)
                  .is(errControlRecipientUnknown));
  // Known (it fetched) but no lease: an offer needs a live host.
  ok(fetchRequest(host, host.deviceID(), baseTime), baseTime);
  // A fetch made the host known, but with no lease an offer is refused as host offline, not as
  // unknown.
  EXPECT_TRUE(fails(publishRequest(controller, host.deviceID(), host.deviceID(), baseTime), baseTime)
                  .is(errControlHostOffline));
  ok(leaseRequest(host, "leaseUpsert", baseTime), baseTime);
  ok(publishRequest(controller, host.deviceID(), host.deviceID(), baseTime), baseTime);
  // The recipient's last certificate is revoked.
  peer::revokeSerial(store, account.profile.accountID, host.serial());
  // Revoking the serial the host last used makes it unknown again, even with its lease still
  // running.
  EXPECT_TRUE(fails(publishRequest(controller, host.deviceID(), host.deviceID(), baseTime), baseTime)
                  .is(errControlRecipientUnknown));
}

TEST_F(ControlStoreTest, HostAnswerReachesAControllerWithoutLease) {
  ok(leaseRequest(host, "leaseUpsert", baseTime), baseTime);
  const std::string exchange = platform::randomUUID();
  // The controller's offer opens the exchange that the host answers below.
  ok(publishRequest(controller, host.deviceID(), host.deviceID(), baseTime, platform::randomUUID(), exchange),
     baseTime);
  // The answer goes to a controller that never leased; the recipient is known from its earlier
  // signed request.
  auto answer = ok(publishRequest(host, host.deviceID(), controller.deviceID(), baseTime + 1s,
                                  platform::randomUUID(), exchange, platform::toBytes("answer")),
                   baseTime + 1s);
  // Issued at +1 s with the default 60 s life: +61 s.
  EXPECT_EQ(answer.expiresAtMilliseconds, ms(baseTime + 61s));
  // The controller names the host in the fetch but reads its own mailbox, which holds the host's
  // answer.
  auto fetched = ok(fetchRequest(controller, host.deviceID(), baseTime + 2s), baseTime + 2s);
  ASSERT_EQ(fetched.descriptions.size(), 1u);
  const auto& m = fetched.descriptions[0];
  EXPECT_EQ(m.senderDeviceID, lowerIdentifier(host.deviceID()));
  EXPECT_EQ(m.recipientDeviceID, lowerIdentifier(controller.deviceID()));
  EXPECT_EQ(m.exchangeID, exchange);
  EXPECT_EQ(m.payload, platform::toBytes("answer"));
  // A same-account exchange has no delegated owner.
  EXPECT_EQ(m.delegatedOwnerAccountID, "");
}

TEST_F(ControlStoreTest, MailboxHoldsThirtyTwoMessages) {
  ok(leaseRequest(host, "leaseUpsert", baseTime), baseTime);
  std::vector<controlRequest> sent;
  // Fills the mailbox to the limit; each message has a fresh ID.
  for (int i = 0; i < 32; ++i) {
    sent.push_back(publishRequest(controller, host.deviceID(), host.deviceID(), baseTime));
    ok(sent.back(), baseTime);
  }
  // The 33rd distinct message is refused, and the error text is fixed.
  auto full = fails(publishRequest(controller, host.deviceID(), host.deviceID(), baseTime), baseTime);
  EXPECT_TRUE(full.is(errControlMailboxFull));
  EXPECT_EQ(full.text(), "mailbox full");

  // The same message under a new nonce is still taken, and wakes the host again.
  auto again = sent[7];
  again.nonce.clear();
  sign(again, controller);
  auto signal = peer::signal(store, host.memberKey());
  ASSERT_TRUE(signal);
  {
    // A zero-length wait returns at once, taking the pending wake-up left by the earlier
    // publishes, so a new one can be seen.
    platform::asyncTest::ioPool pool(1);
    EXPECT_TRUE(pool.run(signal->waitFor(std::chrono::milliseconds(0))));  // consume the pending wake-up
  }
  EXPECT_FALSE(signal->pending());
  // Accepted on a full mailbox because the message is already in it; the count stays at 32 while
  // the host is woken again.
  ok(again, baseTime);
  EXPECT_TRUE(signal->pending());
  EXPECT_EQ(peer::messages(store, host.memberKey()).size(), 32u);

  // Acknowledging one frees room for one.
  ok(acknowledgeRequest(host, host.deviceID(), baseTime, {sent[0].messageID}), baseTime);
  ok(publishRequest(controller, host.deviceID(), host.deviceID(), baseTime), baseTime);
  EXPECT_TRUE(fails(publishRequest(controller, host.deviceID(), host.deviceID(), baseTime), baseTime)
                  .is(errControlMailboxFull));
  peer::expectConsistent(store);
}

TEST_F(ControlStoreTest, ReusedMessageIDWithOtherContentIsAReplay) {
  ok(leaseRequest(host, "leaseUpsert", baseTime), baseTime);
  const std::string id = platform::randomUUID();
  const std::string exchange = platform::randomUUID();
  // The stored original: default payload and life.
  const auto first = publishRequest(controller, host.deviceID(), host.deviceID(), baseTime, id, exchange);
  ok(first, baseTime);
  struct testCase {
    const char* name;
    controlRequest request;
  };
  // An upper-case copy of the ID; once lower-cased it names the stored message, so the row below
  // counts as a reuse.
  std::string upperID = id;
  std::transform(upperID.begin(), upperID.end(), upperID.begin(), ::toupper);
  // Each row reuses the message ID with one thing changed: payload, a 61 s life, or the exchange
  // under the upper-cased ID.
  const testCase cases[] = {
      {"other payload", publishRequest(controller, host.deviceID(), host.deviceID(), baseTime, id, exchange,
                                       platform::toBytes("other"))},
      {"other expiry", publishRequest(controller, host.deviceID(), host.deviceID(), baseTime, id, exchange,
                                      platform::toBytes("offer"), 61s)},
      {"other exchange", publishRequest(controller, host.deviceID(), host.deviceID(), baseTime, upperID,
                                        platform::randomUUID())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(fails(c.request, baseTime).is(errControlReplay));
  }
  // All three refusals left the original message, with its payload, untouched.
  auto stored = peer::messages(store, host.memberKey());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].payload, platform::toBytes("offer"));
}

TEST_F(ControlStoreTest, MessagesAreFetchedByTheirRecipientOnlyInExpiryOrder) {
  ok(leaseRequest(host, "leaseUpsert", baseTime), baseTime);
  const std::string exchangeA = platform::randomUUID();
  const std::string exchangeB = platform::randomUUID();
  // The early message lives 20 s; both tie messages live 50 s and are ordered by ID. The
  // upper-case C becomes c, which sorts after a.
  const std::string early = "00000000-0000-4000-8000-00000000000b";
  const std::string tieFirst = "00000000-0000-4000-8000-00000000000a";
  const std::string tieSecond = "00000000-0000-4000-8000-00000000000C";  // sorts after once lower-cased
  // Published in an order different from the expected one, so the order checked comes from the
  // store and not from arrival.
  ok(publishRequest(controller, host.deviceID(), host.deviceID(), baseTime, tieSecond, exchangeA,
                    platform::toBytes("3"), 50s),
     baseTime);
  ok(publishRequest(controller, host.deviceID(), host.deviceID(), baseTime, early, exchangeB,
                    platform::toBytes("1"), 20s),
     baseTime);
  ok(publishRequest(controller, host.deviceID(), host.deviceID(), baseTime, tieFirst, exchangeA,
                    platform::toBytes("2"), 50s),
     baseTime);

  auto all = ok(fetchRequest(host, host.deviceID(), baseTime), baseTime);
  EXPECT_EQ(all.message, "mailbox");
  ASSERT_EQ(all.descriptions.size(), 3u);
  EXPECT_EQ(all.descriptions[0].messageID, early);
  EXPECT_EQ(all.descriptions[1].messageID, tieFirst);
  // IDs come back lower-cased.
  EXPECT_EQ(all.descriptions[2].messageID, lowerIdentifier(tieSecond));

  std::string upperExchange = exchangeA;
  std::transform(upperExchange.begin(), upperExchange.end(), upperExchange.begin(), ::toupper);
  // The exchange filter is matched case-insensitively and keeps the two exchange A messages.
  auto filtered = ok(fetchRequest(host, host.deviceID(), baseTime, upperExchange), baseTime);
  ASSERT_EQ(filtered.descriptions.size(), 2u);
  EXPECT_EQ(filtered.descriptions[0].exchangeID, exchangeA);

  // The controller's own mailbox is empty: it sees nothing of the host's.
  auto other = ok(fetchRequest(controller, host.deviceID(), baseTime), baseTime);
  EXPECT_TRUE(other.descriptions.empty());
  // An empty list of descriptions is left out of the encoded answer altogether.
  EXPECT_EQ(encodeControlResponse(other).find("descriptions"), std::string::npos);

  // A fetch removes nothing.
  EXPECT_EQ(ok(fetchRequest(host, host.deviceID(), baseTime), baseTime).descriptions.size(), 3u);
}

TEST_F(ControlStoreTest, AcknowledgementRemovesExactlyTheNamedMessages) {
  ok(leaseRequest(host, "leaseUpsert", baseTime), baseTime);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(platform::randomUUID());
    ok(publishRequest(controller, host.deviceID(), host.deviceID(), baseTime, ids.back()), baseTime);
  }
  auto signal = peer::signal(store, host.memberKey());
  ASSERT_TRUE(signal);
  // All three messages are visible, with the same signal the store keeps.
  auto snapshot = store.mailboxSnapshot(fetchRequest(host, host.deviceID(), baseTime), baseTime);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->descriptions.size(), 3u);
  EXPECT_EQ(snapshot->signal, signal);
  // Consume the pending wake-up so a new one would show.
  {
    platform::asyncTest::ioPool pool(1);
    EXPECT_TRUE(pool.run(signal->waitFor(std::chrono::milliseconds(0))));
  }

  // The upper-cased ID still names the stored message; the random second ID names nothing and is
  // passed over without an error.
  std::string upper = ids[1];
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto answer = ok(acknowledgeRequest(host, host.deviceID(), baseTime, {upper, platform::randomUUID()}), baseTime);
  EXPECT_EQ(answer.message, "ok");
  auto left = peer::messages(store, host.memberKey());
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(std::none_of(left.begin(), left.end(), [&](auto& m) { return m.messageID == ids[1]; }));
  // Acknowledging does not wake the host.
  EXPECT_FALSE(signal->pending());

  // Emptied, the mailbox stays until the next pruning call.
  ok(acknowledgeRequest(host, host.deviceID(), baseTime, {ids[0], ids[2]}), baseTime);
  EXPECT_TRUE(peer::hasMailbox(store, host.memberKey()));
  peer::expectConsistent(store);
  // A fetch runs pruning, which drops the empty mailbox.
  ok(fetchRequest(host, host.deviceID(), baseTime), baseTime);
  EXPECT_FALSE(peer::hasMailbox(store, host.memberKey()));

  // Acknowledging without a mailbox succeeds and changes nothing.
  ok(acknowledgeRequest(controller, host.deviceID(), baseTime, {ids[0]}), baseTime);
}

TEST_F(ControlStoreTest, MessagesExpireAtTheirEnd) {
  ok(leaseRequest(host, "leaseUpsert", baseTime, 90s), baseTime);
  // A 30 s message inside a 90 s lease, so the lease outlives the message.
  const auto r = publishRequest(controller, host.deviceID(), host.deviceID(), baseTime, platform::randomUUID(),
                                platform::randomUUID(), platform::toBytes("x"), 30s);
  ok(r, baseTime);
  const auto end = baseTime + 30s;
  // Issued 1 s before the end and processed 1 ms before it, the message is still there.
  EXPECT_EQ(ok(fetchRequest(host, host.deviceID(), end - 1s), end - 1ms).descriptions.size(), 1u);
  // Processed exactly at its end, the message is gone, and with it the mailbox it emptied.
  EXPECT_TRUE(ok(fetchRequest(host, host.deviceID(), end - 1s), end).descriptions.empty());
  EXPECT_FALSE(peer::hasMailbox(store, host.memberKey()));
}

TEST_F(ControlStoreTest, MailboxSnapshotCreatesTheSignalAndChangesNothingElse) {
  // The fetch gives the controller a member record; it has no signal yet.
  ok(fetchRequest(controller, host.deviceID(), baseTime), baseTime);
  const auto seen = peer::member(store, controller.memberKey())->lastSeen;
  EXPECT_FALSE(peer::signal(store, controller.memberKey()));
  // Five seconds later; the member's lastSeen must not move.
  auto snapshot = store.mailboxSnapshot(fetchRequest(controller, host.deviceID(), baseTime + 5s), baseTime + 5s);
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  EXPECT_TRUE(snapshot->descriptions.empty());
  ASSERT_TRUE(snapshot->signal);
  EXPECT_EQ(peer::signal(store, controller.memberKey()), snapshot->signal);
  EXPECT_EQ(peer::member(store, controller.memberKey())->lastSeen, seen);
  EXPECT_FALSE(peer::hasMailbox(store, controller.memberKey()));
  // The snapshot adds no replay record: the one left is from the fetch.
  EXPECT_EQ(store.stateSizes().replays, 1u);  // only the first fetch's

  peer::revokeDevice(store, account.profile.accountID, controller.deviceID());
  // Revocation and deletion refuse the snapshot with the same errors that processing gives.
  auto revoked = store.mailboxSnapshot(fetchRequest(controller, host.deviceID(), baseTime + 6s), baseTime + 6s);
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(revoked.error().is(errControlRevoked));
  peer::markDeleted(store, account.profile.accountID);
  auto deleted = store.mailboxSnapshot(fetchRequest(controller, host.deviceID(), baseTime + 6s), baseTime + 6s);
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().is(errControlAccountDeleted));
}

TEST_F(ControlStoreTest, OnePostWakesOneOfTwoWaitingLongPolls) {
  ok(leaseRequest(host, "leaseUpsert", baseTime), baseTime);
  // Two long polls on the same member share one signal.
  auto a = store.mailboxSnapshot(fetchRequest(host, host.deviceID(), baseTime), baseTime);
  auto b = store.mailboxSnapshot(fetchRequest(host, host.deviceID(), baseTime), baseTime);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->signal, b->signal);
  platform::asyncTest::ioPool pool(2);
  // Each waits up to 500 ms.
  auto first = pool.spawn(a->signal->waitFor(std::chrono::milliseconds(500)));
  auto second = pool.spawn(b->signal->waitFor(std::chrono::milliseconds(500)));
  // Waits until both are waiting before publishing; a publish before that would leave the wake-up
  // pending for whichever waiter came first.
  ASSERT_TRUE(platform::asyncTest::waitUntil([&] { return a->signal->waiting() == 2; }));
  ok(publishRequest(controller, host.deviceID(), host.deviceID(), baseTime), baseTime);
  ASSERT_TRUE(platform::asyncTest::ready(first));
  ASSERT_TRUE(platform::asyncTest::ready(second));
  // One publish wakes exactly one waiter; the other returns false when its 500 ms run out.
  EXPECT_EQ(int(first.get()) + int(second.get()), 1);  // the other timed out
}

// ---------------------------------------------------------------- delegation

TEST_F(ControlStoreTest, DelegatedOfferAndAnswerCrossAccounts) {
  testAccount other = newTestAccount();
  testDevice foreign = newController(other);
  ok(leaseRequest(host, "leaseUpsert", baseTime), baseTime);
  // A grant from the host's current certificate to the foreign controller.
  const auto proof = newAuthorization(host, foreign);
  const std::string exchange = platform::randomUUID();
  // A delegated offer with a 60 s life, built by hand so it can carry the grant.
  auto offer = newRequest(foreign, "publishDescription", host.deviceID(), baseTime, 60s);
  offer.exchangeID = exchange;
  offer.messageID = platform::randomUUID();
  offer.recipientDeviceID = host.deviceID();
  offer.payload = platform::toBytes("offer");
  offer.delegatedAuthorization = proof;
  sign(offer, foreign);
  ok(offer, baseTime);

  auto inbox = peer::messages(store, host.memberKey());
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].delegatedOwnerAccountID, account.profile.accountID);
  EXPECT_EQ(inbox[0].delegatedControllerAccountID, other.profile.accountID);
  EXPECT_EQ(inbox[0].delegatedGrantID, lowerIdentifier(proof.grant.claims.grantID));
  // The stored exchange is keyed by owner account, lower-cased host and controller IDs, and the
  // exchange ID.
  const delegatedExchangeKey key{account.profile.accountID, lowerIdentifier(host.deviceID()),
                                 lowerIdentifier(foreign.deviceID()), exchange};
  auto remembered = peer::exchange(store, key);
  ASSERT_TRUE(remembered);
  EXPECT_EQ(remembered->controllerAccountID, other.profile.accountID);
  // It lasts as long as the offer: baseTime + 60s.
  EXPECT_EQ(remembered->expiresAt, baseTime + 60s);

  // The host's answer finds the controller in its own account.
  ok(fetchRequest(foreign, foreign.deviceID(), baseTime), baseTime);  // gives it a member record
  ok(publishRequest(host, host.deviceID(), foreign.deviceID(), baseTime + 1s, platform::randomUUID(), exchange,
                    platform::toBytes("answer")),
     baseTime + 1s);
  auto answers = peer::messages(store, foreign.memberKey());
  ASSERT_EQ(answers.size(), 1u);
  // The answer carries the same delegation as the offer: owner, controller account and lower-cased
  // grant ID.
  EXPECT_EQ(answers[0].delegatedOwnerAccountID, account.profile.accountID);
  EXPECT_EQ(answers[0].delegatedControllerAccountID, other.profile.accountID);
  EXPECT_EQ(answers[0].delegatedGrantID, lowerIdentifier(proof.grant.claims.grantID));

  // The exchange is bound to the host certificate the grant named.
  testDevice reissued = host;
  reissued.certificate.claims.serialNumber = platform::randomUUID();
  signCertificate(reissued);
  // A reissued host certificate cannot answer on the exchange, which is tied to the certificate
  // the grant named.
  EXPECT_TRUE(fails(publishRequest(reissued, host.deviceID(), foreign.deviceID(), baseTime + 1s,
                                   platform::randomUUID(), exchange),
                    baseTime + 1s)
                  .is(errControlRevoked));

  // Without a grant, a controller of another account reaches no host.
  EXPECT_TRUE(fails(publishRequest(foreign, host.deviceID(), host.deviceID(), baseTime + 1s), baseTime + 1s)
                  .is(errControlRecipientUnknown));

  // The same exchange under another grant is refused, after the (empty)
  // mailbox was taken; it stays until the next pruning.
  ok(acknowledgeRequest(host, host.deviceID(), baseTime + 2s, {inbox[0].messageID}), baseTime + 2s);
  peer::prune(store, baseTime + 2s);
  EXPECT_FALSE(peer::hasMailbox(store, host.memberKey()));
  // The same exchange under a new grant, with a new message ID and nonce.
  auto hijack = offer;
  hijack.delegatedAuthorization = newAuthorization(host, foreign);
  hijack.messageID = platform::randomUUID();
  hijack.nonce.clear();
  sign(hijack, foreign);
  // Refused as a replay, yet the mailbox came back empty: it was taken before the refusal and
  // stays until pruning.
  EXPECT_TRUE(fails(hijack, baseTime + 2s).is(errControlReplay));
  EXPECT_TRUE(peer::hasMailbox(store, host.memberKey()));
  EXPECT_TRUE(peer::messages(store, host.memberKey()).empty());
  peer::expectConsistent(store);

  // Once the grant is revoked, the controller is refused and the exchange forgotten.
  peer::revokeGrant(store, account.profile.accountID, proof.grant.claims.grantID);
  auto later = offer;
  later.messageID = platform::randomUUID();
  later.nonce.clear();
  sign(later, foreign);
  EXPECT_TRUE(fails(later, baseTime + 3s).is(errControlRevoked));
  EXPECT_FALSE(peer::exchange(store, key));
  peer::expectConsistent(store);
}

TEST_F(ControlStoreTest, DelegatedOfferNeedsTheGrantsHostCertificateOnline) {
  testDevice foreign = newController(newTestAccount());
  // A certificate of the host with another serial; the grant names it while the lease belongs to
  // the original.
  testDevice older = host;
  older.certificate.claims.serialNumber = platform::randomUUID();
  signCertificate(older);
  ok(leaseRequest(host, "leaseUpsert", baseTime), baseTime);
  auto offer = newRequest(foreign, "publishDescription", host.deviceID(), baseTime, 60s);
  offer.exchangeID = platform::randomUUID();
  offer.messageID = platform::randomUUID();
  offer.recipientDeviceID = host.deviceID();
  offer.payload = platform::toBytes("offer");
  offer.delegatedAuthorization = newAuthorization(older, foreign);
  sign(offer, foreign);
  // Refused as unknown, without creating a mailbox.
  EXPECT_TRUE(fails(offer, baseTime).is(errControlRecipientUnknown));
  EXPECT_FALSE(peer::hasMailbox(store, host.memberKey()));
}

// ---------------------------------------------------------------- process steps

TEST_F(ControlStoreTest, RepeatedRequestGetsItsFirstAnswerAndChangesNothing) {
  const auto upsert = leaseRequest(host, "leaseUpsert", baseTime, 60s);
  // Upsert at baseTime for 60 s; a newer upsert at +2 s for 30 s replaces it.
  const auto first = ok(upsert, baseTime);
  ok(leaseRequest(host, "leaseUpsert", baseTime + 2s, 30s), baseTime + 2s);
  // The repeat at +3 s gets the first answer unchanged, server time included.
  const auto repeated = ok(upsert, baseTime + 3s);
  EXPECT_EQ(repeated, first);
  EXPECT_EQ(repeated.serverTimeMilliseconds, ms(baseTime));
  // The newer upsert stands: +2 s plus 30 s.
  EXPECT_EQ(peer::lease(store, host.memberKey())->expiresAt, baseTime + 32s);  // the later lease stands
  // The repeat did not refresh the member either; lastSeen stays at the newer upsert.
  EXPECT_EQ(peer::member(store, host.memberKey())->lastSeen, baseTime + 2s);   // no member refresh

  // A delivered and acknowledged message is not queued again by a repeat.
  const auto publish = publishRequest(controller, host.deviceID(), host.deviceID(), baseTime + 3s);
  ok(publish, baseTime + 3s);
  ok(acknowledgeRequest(host, host.deviceID(), baseTime + 3s, {publish.messageID}), baseTime + 3s);
  // The repeated publish returns its cached answer and puts nothing back into the mailbox.
  ok(publish, baseTime + 4s);
  EXPECT_TRUE(peer::messages(store, host.memberKey()).empty());

  // The same nonce with another body.
  auto altered = publish;
  // Same nonce, other body, new signature: refused as a replay rather than answered from the
  // record.
  altered.payload = platform::toBytes("altered");
  sign(altered, controller);
  EXPECT_TRUE(fails(altered, baseTime + 4s).is(errControlReplay));

  // The signer revoked after the first answer gets no cached answer.
  peer::revokeDevice(store, account.profile.accountID, controller.deviceID());
  // The signer is checked before the cached answer is used, so a revoked device gets no answer.
  EXPECT_TRUE(fails(publish, baseTime + 5s).is(errControlRevoked));
}

TEST_F(ControlStoreTest, ReplayRecordEndsWithItsRequest) {
  ok(leaseRequest(host, "leaseUpsert", baseTime), baseTime);
  // A 20 s publish beside the lease's record; the two replay records end at different times.
  const auto publish = publishRequest(controller, host.deviceID(), host.deviceID(), baseTime,
                                      platform::randomUUID(), platform::randomUUID(), platform::toBytes("x"), 20s);
  ok(publish, baseTime);
  EXPECT_EQ(store.stateSizes().replays, 2u);
  // Pruning at +20 s drops the publish's record.
  peer::prune(store, baseTime + 20s);
  EXPECT_EQ(store.stateSizes().replays, 1u);  // the lease's lives 60 s
  // At +60 s the lease upsert's record goes too.
  peer::prune(store, baseTime + 60s);
  EXPECT_EQ(store.stateSizes().replays, 0u);
}

TEST_F(ControlStoreTest, RefusedSignersChangeNothing) {
  struct testCase {
    const char* name;
    std::function<void(controlStore&)> prepare;
    platform::error expected;
  };
  const std::string acct = account.profile.accountID;
  // Each row refuses the host before any store step: a deleted account, a revoked device or a
  // revoked serial.
  const testCase cases[] = {
      {"deleted account", [&](controlStore& s) { peer::markDeleted(s, acct); }, errControlAccountDeleted},
      {"revoked device", [&](controlStore& s) { peer::revokeDevice(s, acct, host.deviceID()); }, errControlRevoked},
      {"revoked serial", [&](controlStore& s) { peer::revokeSerial(s, acct, host.serial()); }, errControlRevoked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controlStore s(controlStoreSettings{testServiceID});
    c.prepare(s);
    auto answer = s.process(leaseRequest(host, "leaseUpsert", baseTime), baseTime);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().is(c.expected)) << answer.error().text();
    // No member or lease was created for a refused signer.
    EXPECT_EQ(s.stateSizes().members, 0u);
    EXPECT_EQ(s.stateSizes().leases, 0u);
  }
}

TEST_F(ControlStoreTest, FailedOperationStillRefreshesTheMemberRecord) {
  // Same serial under a new name, re-signed.
  testDevice renamed = host;
  renamed.certificate.claims.deviceName = "New Name";
  signCertificate(renamed);
  // The heartbeat fails because the host never leased.
  EXPECT_TRUE(fails(leaseRequest(renamed, "leaseHeartbeat", baseTime + 1s), baseTime + 1s).is(errControlHostOffline));
  auto member = peer::member(store, host.memberKey());
  ASSERT_TRUE(member);
  // The member record still took the new name and time; the serial is unchanged because only the
  // name differs.
  EXPECT_EQ(member->deviceName, "New Name");
  EXPECT_EQ(member->lastSeen, baseTime + 1s);
  EXPECT_EQ(member->serialNumber, lowerIdentifier(host.serial()));
  EXPECT_EQ(member->capabilities, std::vector<std::string>{"controllable"});
  // A failed request leaves no replay record.
  EXPECT_EQ(store.stateSizes().replays, 0u);
}

TEST_F(ControlStoreTest, OperationsTheStoreDoesNotServeAreRefusedAsUnsupported) {
  // "deleteAccount" is the control API's deletion workflow, never the store's.
  const controlRequest cases[] = {newRequest(host, "deleteAccount", host.deviceID(), baseTime, 60s),
                                  newRequest(host, "noSuchOperation", host.deviceID(), baseTime, 60s)};
  for (auto request : cases) {
    SCOPED_TRACE(request.operation);
    // The request is re-signed by the device whose certificate it carries.
    sign(request, request.deviceCertificate.claims.deviceID == host.deviceID() ? host : controller);
    auto answer = store.process(request, baseTime);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "unsupported operation");
    // The refusal is not one of the named errors, only the unsupported-operation text.
    for (const auto& named : {errControlReplay, errControlRevoked, errControlHostOffline}) {
      EXPECT_FALSE(answer.error().is(named));
    }
  }
  // No replay record for a refused operation.
  EXPECT_EQ(store.stateSizes().replays, 0u);
}

TEST_F(ControlStoreTest, SessionReportChangesNothingAndIsRememberedForItsReplay) {
  ok(leaseRequest(host, "leaseUpsert", baseTime), baseTime);
  // A session report with an empty JSON payload.
  auto report = newRequest(controller, "reportSession", host.deviceID(), baseTime, 60s);
  report.exchangeID = platform::randomUUID();
  report.payload = platform::toBytes("{}");
  sign(report, controller);
  const auto before = store.stateSizes();
  auto answer = store.process(report, baseTime);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->message, "session usage recorded");
  EXPECT_TRUE(answer->accepted);
  EXPECT_FALSE(answer->presence);
  EXPECT_TRUE(answer->descriptions.empty());
  const auto after = store.stateSizes();
  // The only growth is one replay record; leases, messages, mailboxes and allocations are
  // unchanged.
  EXPECT_EQ(after.replays, before.replays + 1);
  EXPECT_EQ(after.leases, before.leases);
  EXPECT_EQ(after.messages, before.messages);
  EXPECT_EQ(after.mailboxes, before.mailboxes);
  EXPECT_EQ(after.allocations, before.allocations);
  // The same request again gets the stored answer; the host's lease is untouched.
  auto again = store.process(report, baseTime + 1s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->serverTimeMilliseconds, answer->serverTimeMilliseconds);
  EXPECT_EQ(store.stateSizes().replays, before.replays + 1);
  EXPECT_TRUE(peer::member(store, host.memberKey()));
}

TEST_F(ControlStoreTest, MembersWithoutLeaseOrMailboxAreForgottenAfterADay) {
  // The controller is last seen at baseTime and the host, after its release, at +2 ms; both are
  // then without lease or mailbox.
  ok(fetchRequest(controller, host.deviceID(), baseTime), baseTime);
  ok(fetchRequest(host, host.deviceID(), baseTime + 1ms), baseTime + 1ms);
  ok(leaseRequest(host, "leaseUpsert", baseTime + 1ms), baseTime + 1ms);
  ok(leaseRequest(host, "leaseRelease", baseTime + 2ms), baseTime + 2ms);  // idle again, seen at +2 ms
  // A snapshot makes the controller a signal without moving its lastSeen.
  auto signal = store.mailboxSnapshot(fetchRequest(controller, host.deviceID(), baseTime), baseTime);
  ASSERT_TRUE(signal);

  // One millisecond short of a day, the controller is kept.
  peer::prune(store, baseTime + 24h - 1ms);
  EXPECT_TRUE(peer::member(store, controller.memberKey()));
  // At exactly a day after lastSeen it is forgotten, and so is its signal.
  peer::prune(store, baseTime + 24h);
  EXPECT_FALSE(peer::member(store, controller.memberKey()));
  EXPECT_FALSE(peer::signal(store, controller.memberKey()));
  EXPECT_TRUE(peer::member(store, host.memberKey()));
  // The host goes at +24h + 2ms, a day after its release.
  peer::prune(store, baseTime + 24h + 2ms);
  EXPECT_FALSE(peer::member(store, host.memberKey()));
  EXPECT_EQ(store.stateSizes().members, 0u);
  EXPECT_EQ(store.stateSizes().signals, 0u);
}

TEST_F(ControlStoreTest, AMailboxKeepsAnOldMemberUntilItEmpties) {
  // The controller sends one request; then, for more than a day, the host
  // keeps its lease and always has an answer waiting in the controller's mailbox.
  ok(fetchRequest(controller, controller.deviceID(), baseTime), baseTime);
  // Every 50 s the host renews its 90 s lease and posts a 60 s answer, until past a day and 100 s.
  auto t = baseTime;
  for (; t < baseTime + 24h + 100s; t += 50s) {
    // The first pass creates the lease; later ones only renew it.
    ASSERT_TRUE(store.process(leaseRequest(host, t == baseTime ? "leaseUpsert" : "leaseHeartbeat", t, 90s), t));
    ASSERT_TRUE(store.process(publishRequest(host, host.deviceID(), controller.deviceID(), t), t));
  }
  // Back to the time of the last pass.
  t -= 50s;
  EXPECT_TRUE(peer::member(store, controller.memberKey()));
  // Answers live 60 s and arrive every 50 s, so at most two are waiting.
  EXPECT_LE(peer::messages(store, controller.memberKey()).size(), 2u);
  peer::expectConsistent(store);
  // At t + 60s the last answer expires. The emptied mailbox is dropped, and the controller, unseen
  // for over a day, goes with it.
  peer::prune(store, t + 60s);  // the last answer expires: the mailbox goes, and with it the member
  EXPECT_FALSE(peer::member(store, controller.memberKey()));
  // The host's last lease runs until t + 90s.
  EXPECT_TRUE(peer::member(store, host.memberKey()));  // its lease still runs
  // Old replay records were pruned all along, so only a few remain.
  EXPECT_LE(store.stateSizes().replays, 4u);
  peer::expectConsistent(store);
}

// ---------------------------------------------------------------- closing steps

struct recordingDeviceObserver : controlDeviceObserver {
  // One observed call: processing time, lease end and operation.
  struct call {
    controlClock::time_point now, leaseEnd;
    std::string operation;
  };
  std::vector<call> calls;
  // The error the next call returns; empty lets the request succeed.
  platform::error next;
  platform::error observeDevice(controlClock::time_point now, controlClock::time_point leaseEnd,
                                const controlRequest& request) override {
    calls.push_back({now, leaseEnd, request.operation});
    return next;
  }
};

struct recordingManagementObserver : controlManagementObserver {
  std::vector<std::string> operations;
  // The error the next call returns.
  platform::error next;
  platform::error observeVerifiedControl(controlClock::time_point, const controlRequest& request) override {
    operations.push_back(request.operation);
    return next;
  }
};

TEST_F(ControlStoreTest, ObserversSeeSuccessfulRequestsAndTheirErrorsFailThem) {
  auto devices = std::make_shared<recordingDeviceObserver>();
  auto management = std::make_shared<recordingManagementObserver>();
  store.setDeviceObserver(devices);
  store.setManagementObserver(management);

  // The device observer sees only the lease upsert and the release; the publish and the failed
  // heartbeat reach neither observer.
  ok(leaseRequest(host, "leaseUpsert", baseTime, 40s), baseTime);
  ok(publishRequest(controller, host.deviceID(), host.deviceID(), baseTime), baseTime);
  ok(leaseRequest(host, "leaseRelease", baseTime + 1s), baseTime + 2s);
  EXPECT_TRUE(fails(leaseRequest(host, "leaseHeartbeat", baseTime + 3s), baseTime + 3s).is(errControlHostOffline));
  ASSERT_EQ(devices->calls.size(), 2u);
  EXPECT_EQ(devices->calls[0].operation, "leaseUpsert");
  EXPECT_EQ(devices->calls[0].leaseEnd, baseTime + 40s);
  EXPECT_EQ(devices->calls[1].operation, "leaseRelease");
  // The release, processed at +2 s, reports its lease end as that time.
  EXPECT_EQ(devices->calls[1].leaseEnd, baseTime + 2s);  // offline: now
  EXPECT_EQ(management->operations,
            (std::vector<std::string>{"leaseUpsert", "publishDescription", "leaseRelease"}));

  // A failing observer fails the request after its effect, without a replay record.
  devices->next = errControlAccountDeleted;
  const auto upsert = leaseRequest(host, "leaseUpsert", baseTime + 4s);
  EXPECT_TRUE(fails(upsert, baseTime + 4s).is(errControlAccountDeleted));
  EXPECT_TRUE(peer::lease(store, host.memberKey()));
  EXPECT_EQ(management->operations.size(), 3u);
  devices->next = {};
  // Now the management observer fails. The device observer is called again, a fourth time, which
  // shows the earlier failure kept no replay record.
  management->next = platform::makeError("database is locked");
  EXPECT_EQ(fails(upsert, baseTime + 4s).text(), "database is locked");  // ran again: no record
  EXPECT_EQ(devices->calls.size(), 4u);
  management->next = {};
  // Success now adds one call to each observer: five each.
  ok(upsert, baseTime + 4s);
  // The repeat at +5 s is answered from its replay record and calls no observer.
  ok(upsert, baseTime + 5s);  // now a replay: no observer
  EXPECT_EQ(devices->calls.size(), 5u);
  EXPECT_EQ(management->operations.size(), 5u);
}

class ControlStoreRoleTest : public ControlStoreTest, public ::testing::WithParamInterface<serviceRole> {
 protected:
  ControlStoreRoleTest() : ControlStoreTest(GetParam()) {}
};

TEST_P(ControlStoreRoleTest, LeaseAnswersListTheAccountsRevokedGrantsExceptOnRegistration) {
  // Two grants of this account, given with upper-case hex, and one of another account.
  peer::revokeGrant(store, account.profile.accountID, "F0000000-0000-4000-8000-000000000000");
  peer::revokeGrant(store, account.profile.accountID, "10000000-0000-4000-8000-000000000000");
  peer::revokeGrant(store, newTestAccount().profile.accountID, "20000000-0000-4000-8000-000000000000");
  // Other roles list this account's IDs lower-cased and sorted, without the other account's; the
  // registration role lists none.
  const std::vector<std::string> expected =
      GetParam() == serviceRole::registration
          ? std::vector<std::string>{}
          : std::vector<std::string>{"10000000-0000-4000-8000-000000000000", "f0000000-0000-4000-8000-000000000000"};
  EXPECT_EQ(ok(leaseRequest(host, "leaseUpsert", baseTime), baseTime).revokedControlGrantIDs, expected);
  EXPECT_EQ(ok(leaseRequest(host, "leaseHeartbeat", baseTime + 1s), baseTime + 1s).revokedControlGrantIDs, expected);
  // A release lists no revoked grants under any role.
  EXPECT_TRUE(ok(leaseRequest(host, "leaseRelease", baseTime + 2s), baseTime + 2s).revokedControlGrantIDs.empty());
}

// Runs the role test under each of the three roles.
INSTANTIATE_TEST_SUITE_P(Roles, ControlStoreRoleTest,
                         ::testing::Values(serviceRole::combined, serviceRole::registration, serviceRole::relay));

}  // namespace
}  // namespace control
