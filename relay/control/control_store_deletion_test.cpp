// Account deletion in the control store: beginning and completing a
// deletion with its journal line and revocation store rewrite, the purge of
// the account's control state, the relay stop after the store's mutex is
// released, the deletion marks, the deletion precondition and the
// neighbours' deletion steps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/control/control_store.hpp"
#include "relay/control/control_store_test_support.hpp"
#include "relay/platform/async/async_test_support.hpp"
#include "relay/control/control_diagnostic_hash.hpp"

namespace control {
namespace {

using namespace testSupport;
using peer = controlStoreTestPeer;

// A relay usage registry that records its stops and whether the store's
// mutex was free during each.
class recordingRelay final : public controlRelayUsageRegistry {
 public:
  // Keeps a reference to the fixture's store pointer rather than a copy, so every check reads
  // whichever store the fixture currently points at.
  explicit recordingRelay(controlStore*& store) : store_(store) {}
  // Also notes whether the store's mutex was held during the flag read. relayDeletionReady takes
  // the registries out under mu_ but reads each flag after releasing it.
  bool allowsStatelessAllocations() const override {
    if (!peer::mutexFree(*store_)) stoppedUnderLock = true;
    return stateless;
  }
  // Reached through stopAccountRelay, which the deletion's scope guard runs on the way out of
  // beginAccountDeletion. The key is the account's full diagnostic hash, not its ID.
  void stopAccountEntries(const std::string& accountKey) override {
    stopped.push_back(accountKey);
    if (!peer::mutexFree(*store_)) stoppedUnderLock = true;
  }
  // Returned by allowsStatelessAllocations. Setting it on any one registry makes
  // relayDeletionReady refuse.
  bool stateless = false;
  // Keys in the order the stops arrived. Tests compare counts and contents, so duplicates from
  // repeated begins are kept.
  std::vector<std::string> stopped;
  // Mutable because the const flag read may set it as well.
  mutable bool stoppedUnderLock = false;

 private:
  controlStore*& store_;
};

// Each test gets a persistent store backed by a deletion journal in a fresh temporary directory,
// with file operations counted and faults injected through files.
class DeletionTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  // The old store is destroyed before a new one is built over the same paths. raw is then
  // repointed, and a new recording relay is registered. The store holds registries weakly, so the
  // fixture's shared_ptr keeps the relay alive.
  void reopen() {
    durable.reset();
    auto built = newPersistentControlStoreWithDeletionJournal(storePath(), journalPath(),
                                                              controlStoreSettings{testServiceID}, files);
    ASSERT_TRUE(built) << built.error().text();
    durable = std::move(*built);
    raw = durable.get();
    relay = std::make_shared<recordingRelay>(raw);
    durable->addRelayUsageRegistry(relay);
  }
  // The revocation store file, rewritten through a rename on each flush.
  std::string storePath() const { return dir / "revocations.json"; }
  std::string journalPath() const { return dir / "deletions.jsonl"; }
  // The whole journal text. It is empty until a deletion line is appended.
  std::string journal() const { return readTextFile(journalPath()); }

  // Fails the test if the request neither validates nor processes. It returns an empty response
  // instead of aborting, so later checks still run.
  controlResponse ok(const controlRequest& r, controlClock::time_point now) {
    EXPECT_TRUE(validateControlRequest(r, now).ok()) << r.operation << ": " << validateControlRequest(r, now).text();
    auto answer = durable->process(r, now);
    EXPECT_TRUE(answer.has_value()) << r.operation << ": " << answer.error().text();
    return answer ? *answer : controlResponse{};
  }
  // Wraps beginAccountDeletion. On an error it records a failure and returns an empty record.
  accountDeletionRecord begin(const std::string& id, controlClock::time_point now) {
    auto record = durable->beginAccountDeletion(id, now);
    EXPECT_TRUE(record) << record.error().text();
    return record ? *record : accountDeletionRecord{};
  }
  // Same as begin, for completeAccountDeletion.
  accountDeletionRecord complete(const std::string& id, controlClock::time_point now) {
    auto record = durable->completeAccountDeletion(id, now);
    EXPECT_TRUE(record) << record.error().text();
    return record ? *record : accountDeletionRecord{};
  }

  temporaryDirectory dir;
  // Counts appends and renames and can fail a chosen operation with EIO until heal is called.
  countingFileSystem files;
  std::unique_ptr<controlStore> durable;
  controlStore* raw = nullptr;
  std::shared_ptr<recordingRelay> relay;
  // One account with a host and a controller device, fresh for each test instance.
  testAccount account = newTestAccount();
  testDevice host = newHost(account);
  testDevice controller = newController(account);
  const std::string& accountID() const { return account.profile.accountID; }
};

// Compares all three fields, so a repeat that returned a new receipt or a moved timestamp would
// fail.
void expectSameRecord(const accountDeletionRecord& got, const accountDeletionRecord& want) {
  EXPECT_EQ(got.receiptID, want.receiptID);
  EXPECT_EQ(got.tombstoneAtMilliseconds, want.tombstoneAtMilliseconds);
  EXPECT_EQ(got.completedAtMilliseconds, want.completedAtMilliseconds);
}

// ---------------------------------------------------------------- begin and complete

TEST_F(DeletionTest, BeginMarksJournalsPersistsPurgesAndThenStopsTheRelay) {
  // Gives the account a member and a lease that the purge must remove.
  ok(leaseRequest(host, "leaseUpsert", baseTime), baseTime);
  const int rewrites = files.renames();

  // Takes the fresh path. The tombstone is the call time in milliseconds, the receipt is 32 random
  // bytes hex-encoded into 64 characters, and completion stays 0.
  const auto record = begin(accountID(), baseTime + 1s);
  EXPECT_TRUE(platform::isLowerHex(record.receiptID, 64));
  EXPECT_EQ(record.tombstoneAtMilliseconds, ms(baseTime + 1s));
  EXPECT_EQ(record.completedAtMilliseconds, 0u);

  // The journal was empty, so it now holds exactly the begin line.
  EXPECT_EQ(journal(), accountDeletionJournalLine(accountID(), record));
  // One rename is the revocation store rewrite that flush waits for before the purge.
  EXPECT_EQ(files.renames(), rewrites + 1);
  EXPECT_NE(readTextFile(storePath()).find("\"accountDeletions\":{\"" + accountID() + "\":{\"receiptID\":\"" +
                                           record.receiptID + "\""),
            std::string::npos);
  EXPECT_TRUE(durable->accountDeleted(accountID()));
  // Deletion marks are keyed by the account's full diagnostic hash.
  EXPECT_TRUE(durable->accountKeyDeleted(control::fullDiagnosticHash(accountID())));
  EXPECT_FALSE(peer::member(*durable, host.memberKey()));
  EXPECT_FALSE(peer::lease(*durable, host.memberKey()));
  // The guard's stop found the account marked and stopped its relay entries under that key.
  EXPECT_EQ(relay->stopped, std::vector<std::string>{control::fullDiagnosticHash(accountID())});
  // The stop ran after the store's mutex was released, as the guard's declaration order intends.
  EXPECT_FALSE(relay->stoppedUnderLock);

  // Requests for a deleted account are refused from now on.
  auto refused = durable->process(leaseRequest(host, "leaseUpsert", baseTime + 2s), baseTime + 2s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errControlAccountDeleted));
}

TEST_F(DeletionTest, RepeatedBeginGivesTheFirstRecordAndPersistsAndPurgesAgain) {
  const auto first = begin(accountID(), baseTime);
  // Baselines taken after the first begin, so the repeat's own writes can be told apart.
  const int appends = files.appends(), rewrites = files.renames();
  // State that appears for the account meanwhile is purged by the repeat.
  peer::putMessage(*durable, controller.memberKey(),
                   controlDescriptionEnvelope{platform::randomUUID(), platform::randomUUID(),
                                              lowerIdentifier(host.deviceID()), lowerIdentifier(host.deviceID()),
                                              lowerIdentifier(controller.deviceID()), ms(baseTime + 60s),
                                              platform::toBytes("late"), "", "", ""});

  // A found record is returned as it is. The later clock changes neither the receipt nor the
  // tombstone.
  expectSameRecord(begin(accountID(), baseTime + 5s), first);
  // The repeat path journals nothing. It only stages and flushes a rewrite, which is the single
  // extra rename.
  EXPECT_EQ(files.appends(), appends);
  EXPECT_EQ(files.renames(), rewrites + 1);
  EXPECT_EQ(lineCount(journal()), 1u);
  // The repeat purges again, which removes the message slipped in directly through the peer.
  EXPECT_FALSE(peer::hasMailbox(*durable, controller.memberKey()));
  // Each begin constructs its own relay stop guard, so there are two stops.
  EXPECT_EQ(relay->stopped.size(), 2u);
  // After the purge the store's indexes still agree with one another.
  peer::expectConsistent(*durable);
}

TEST_F(DeletionTest, CompletionIsRecordedOnceAndRepeatsGiveTheSameRecord) {
  const auto begun = begin(accountID(), baseTime);
  const int appends = files.appends(), rewrites = files.renames();
  // The completion time is the later of the call time and the tombstone, here baseTime + 3s.
  const auto done = complete(accountID(), baseTime + 3s);
  EXPECT_EQ(done.receiptID, begun.receiptID);
  EXPECT_EQ(done.tombstoneAtMilliseconds, begun.tombstoneAtMilliseconds);
  EXPECT_EQ(done.completedAtMilliseconds, ms(baseTime + 3s));
  // A second completion finds completedAtMilliseconds set. It keeps the +3s time and only persists
  // again.
  expectSameRecord(complete(accountID(), baseTime + 9s), done);
  // Only the first completion appends a line, while both completions rewrite the revocation store.
  EXPECT_EQ(files.appends(), appends + 1);
  EXPECT_EQ(files.renames(), rewrites + 2);
  // The begin line followed by the completion line, each rendered by accountDeletionJournalLine.
  EXPECT_EQ(journal(), accountDeletionJournalLine(accountID(), begun) + accountDeletionJournalLine(accountID(), done));
  expectSameRecord(*peer::deletion(*durable, accountID()), done);

  // Beginning again gives the completed record; complete did not stop the relay.
  const std::size_t stops = relay->stopped.size();
  // begin finds the existing record and returns it completed. Its guard stops the relay once more,
  // while completion has no such guard.
  expectSameRecord(begin(accountID(), baseTime + 10s), done);
  EXPECT_EQ(relay->stopped.size(), stops + 1);
  EXPECT_EQ(files.appends(), appends + 1);
}

TEST_F(DeletionTest, CompletionIsNeverBeforeTheTombstone) {
  struct testCase {
    const char* name;
    // Milliseconds added to baseTime, which is also the tombstone time.
    std::chrono::milliseconds clockOffset;  // from the tombstone
    std::chrono::milliseconds expectedOffset;
  };
  // For the case where the clock went back: max(ms(baseTime - 1h), ms(baseTime)) gives
  // ms(baseTime), so the expected offset is 0.
  const testCase cases[] = {
      {"clock after the tombstone", 2500ms, 2500ms},
      {"clock at the tombstone", 0ms, 0ms},
      {"clock gone back", -1h, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new account for each case, so every begin takes the fresh path with its own tombstone.
    const std::string id = newTestAccount().profile.accountID;
    const auto begun = begin(id, baseTime);
    const auto done = complete(id, baseTime + c.clockOffset);
    EXPECT_EQ(done.completedAtMilliseconds, ms(baseTime + c.expectedOffset));
    EXPECT_GE(done.completedAtMilliseconds, done.tombstoneAtMilliseconds);
    EXPECT_EQ(done.tombstoneAtMilliseconds, begun.tombstoneAtMilliseconds);
  }
}

TEST_F(DeletionTest, MalformedCallsChangeNothing) {
  struct testCase {
    const char* name;
    std::string accountID;
    controlClock::time_point now;
  };
  // Only the ID's form or the clock is wrong in each case. A time at or before the epoch converts
  // to fewer than 1 millisecond and is refused.
  const testCase cases[] = {
      {"upper-case account ID", upperCase(accountID()), baseTime},
      {"63 characters", accountID().substr(1), baseTime},
      {"65 characters", accountID() + "a", baseTime},
      {"not hex", std::string(64, 'g'), baseTime},
      {"clock at the epoch", accountID(), controlClock::time_point{}},
      {"clock before the epoch", accountID(), controlClock::time_point{} - 1s},
  };
  // Snapshot taken to show that no case journals anything.
  const std::string journalBefore = journal();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Validation returns before the relay stop guard is constructed, so no stop is recorded
    // either.
    auto begun = durable->beginAccountDeletion(c.accountID, c.now);
    ASSERT_FALSE(begun);
    EXPECT_TRUE(begun.error().is(errInvalidAccountDeletion));
    EXPECT_EQ(begun.error().text(), "invalid account deletion");
    auto completed = durable->completeAccountDeletion(c.accountID, c.now);
    ASSERT_FALSE(completed);
    EXPECT_TRUE(completed.error().is(errInvalidAccountDeletionCompletion));
    EXPECT_EQ(completed.error().text(), "invalid account deletion completion");
  }
  // A well-formed ID with no deletion record cannot be completed.
  auto missing = durable->completeAccountDeletion(accountID(), baseTime);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "account deletion tombstone missing");
  EXPECT_EQ(journal(), journalBefore);
  EXPECT_FALSE(peer::deletion(*durable, accountID()));
  // Neither the invalid calls nor the missing tombstone reached a relay stop.
  EXPECT_TRUE(relay->stopped.empty());
}

TEST_F(DeletionTest, AFailedStepLeavesWhatItReachedAndARetryFinishes) {
  struct testCase {
    const char* name;
    countingFileSystem::op fault;
    bool marked;  // the journal line made it
  };
  // The journal faults strike before the account is marked. The rename fault strikes in the flush,
  // after the mark and the journal line.
  const testCase cases[] = {
      {"journal write fails", countingFileSystem::op::write, false},
      {"journal open fails", countingFileSystem::op::open, false},
      {"revocation store rename fails", countingFileSystem::op::rename, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testAccount doomed = newTestAccount();
    testDevice doomedHost = newHost(doomed);
    const std::string& id = doomed.profile.accountID;
    // A lease to show that the purge, which runs only after a successful flush, did not happen.
    ok(leaseRequest(doomedHost, "leaseUpsert", baseTime), baseTime);
    // Clears the stops left by earlier cases, so each case counts only its own.
    relay->stopped.clear();
    const std::size_t lines = lineCount(journal());

    // Only the begin call runs under the fault. It is healed before the checks and the retry.
    files.failOn(c.fault);
    auto failed = durable->beginAccountDeletion(id, baseTime + 1s);
    files.heal();
    ASSERT_FALSE(failed);
    // The injected fault reaches the caller as the OS error code EIO.
    EXPECT_EQ(failed.error().osCode(), EIO);
    EXPECT_EQ(durable->accountDeleted(id), c.marked);
    EXPECT_EQ(lineCount(journal()), lines + (c.marked ? 1 : 0));
    // No case reaches the purge, because it waits for a successful flush.
    EXPECT_TRUE(peer::lease(*durable, doomedHost.memberKey()));  // not purged
    // The relay stop runs on every way out but does nothing for a live account.
    EXPECT_EQ(relay->stopped.size(), c.marked ? 1u : 0u);

    // A marked account takes the repeat path and keeps its +1s tombstone without a new line. An
    // unmarked one begins fresh at +2s and journals its line now.
    const auto retried = begin(id, baseTime + 2s);
    EXPECT_EQ(retried.tombstoneAtMilliseconds, ms(baseTime + (c.marked ? 1s : 2s)));
    EXPECT_FALSE(peer::lease(*durable, doomedHost.memberKey()));
    // Either way the account ends with exactly one journal line.
    EXPECT_EQ(lineCount(journal()), lines + 1);
  }
}

TEST_F(DeletionTest, AFailedCompletionKeepsWhatItRecorded) {
  begin(accountID(), baseTime);
  // A failed completion append returns before the record is set, so completedAtMilliseconds stays
  // 0 in the store.
  files.failOn(countingFileSystem::op::write);
  auto failed = durable->completeAccountDeletion(accountID(), baseTime + 1s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(peer::deletion(*durable, accountID())->completedAtMilliseconds, 0u);

  // This time the line is appended and the record is set, but the rewrite fails. The completion
  // time of +2s stays in memory.
  files.failOn(countingFileSystem::op::rename);
  failed = durable->completeAccountDeletion(accountID(), baseTime + 2s);
  files.heal();
  ASSERT_FALSE(failed);
  EXPECT_EQ(peer::deletion(*durable, accountID())->completedAtMilliseconds, ms(baseTime + 2s));
  EXPECT_EQ(lineCount(journal()), 2u);
  // The retry finds the completion already recorded. It keeps +2s, adds no line and only rewrites.
  EXPECT_EQ(complete(accountID(), baseTime + 3s).completedAtMilliseconds, ms(baseTime + 2s));
  EXPECT_EQ(lineCount(journal()), 2u);
}

// The revocation store holds at most 100000 deletion records, so a new
// deletion past them is refused before a receipt is drawn or a line written.
TEST_F(DeletionTest, DeletionsPastTheStoresBoundAreRefusedBeforeTheJournal) {
  // Receipt of 64 'e' characters, tombstone at 1, completed at 2. Every seeded account shares it.
  const accountDeletionRecord seeded{std::string(64, 'e'), 1, 2};
  // Fills the deletion records up to the store's bound directly, without journalling.
  for (std::size_t i = 0; i < maximumRevocationStoreEntries; ++i)
    peer::setDeletion(*durable, testAccountID(i), seeded);
  const std::string journalBefore = journal();

  // The capacity check refuses before a receipt, a reservation or a journal line. The guard's stop
  // does nothing because the account was never marked.
  auto refused = durable->beginAccountDeletion(accountID(), baseTime);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errAccountDeletionCapacity));
  EXPECT_EQ(refused.error().text(), "account deletion capacity reached");
  EXPECT_EQ(journal(), journalBefore);
  EXPECT_FALSE(durable->accountDeleted(accountID()));
  EXPECT_TRUE(relay->stopped.empty());

  // An account already deleted still finishes, and the file it writes loads.
  expectSameRecord(begin(testAccountID(7), baseTime), seeded);
  // The rewritten file loads back with every seeded record.
  auto loaded = loadRevocations(storePath());
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->deletedAccounts.size(), maximumRevocationStoreEntries);
}

// ---------------------------------------------------------------- purge

TEST_F(DeletionTest, PurgeRemovesTheAccountsControlStateAndNothingElse) {
  testAccount otherAccount = newTestAccount();
  const std::string& other = otherAccount.profile.accountID;
  testDevice otherHost = newHost(otherAccount, "Other Mac");
  testDevice otherHost2 = newHost(otherAccount, "Other Mac 2");
  testDevice otherController = newController(otherAccount);

  // The account's own state, with a mailbox and a signal that have no member.
  ok(leaseRequest(host, "leaseUpsert", baseTime), baseTime);
  ok(fetchRequest(controller, controller.deviceID(), baseTime), baseTime);
  ok(publishRequest(controller, host.deviceID(), host.deviceID(), baseTime), baseTime);
  // A device ID with no member record. Its mailbox must still be purged under the account.
  const controlMemberKey memberless{accountID(), lowerIdentifier(platform::randomUUID())};
  const controlMemberKey signalOnly{accountID(), lowerIdentifier(platform::randomUUID())};
  peer::putMessage(*durable, memberless,
                   controlDescriptionEnvelope{platform::randomUUID(), platform::randomUUID(), memberless.deviceID,
                                              lowerIdentifier(host.deviceID()), memberless.deviceID,
                                              ms(baseTime + 60s), platform::toBytes("x"), "", "", ""});
  // This key has only a signal, no member and no mailbox.
  peer::signalOf(*durable, signalOnly);

  // The other account: its own traffic, plus messages and exchanges that
  // involve the account under grants in both directions.
  ok(leaseRequest(otherHost, "leaseUpsert", baseTime), baseTime);
  ok(leaseRequest(otherHost2, "leaseUpsert", baseTime), baseTime);
  ok(fetchRequest(otherController, otherController.deviceID(), baseTime), baseTime);
  const auto otherOwnLease = leaseRequest(otherHost, "leaseHeartbeat", baseTime + 1s);
  ok(otherOwnLease, baseTime + 1s);
  ok(publishRequest(otherController, otherHost.deviceID(), otherHost.deviceID(), baseTime), baseTime);
  // Offers from the account's controller into the other account's hosts leave delegated messages
  // and exchanges owned elsewhere.
  ok(delegatedOffer(controller, otherHost, newAuthorization(otherHost, controller), baseTime), baseTime);
  ok(delegatedOffer(controller, otherHost2, newAuthorization(otherHost2, controller), baseTime), baseTime);
  // The reverse direction: the other account's controller offers into the account's host.
  const auto intoAccount = delegatedOffer(otherController, host, newAuthorization(host, otherController), baseTime);
  ok(intoAccount, baseTime);
  // The other host's own published message plus the account's delegated offer.
  ASSERT_EQ(peer::messages(*durable, otherHost.memberKey()).size(), 2u);
  ASSERT_EQ(durable->stateSizes().delegatedExchanges, 3u);

  const std::string own = platform::randomUUID(), hostedHere = platform::randomUUID(),
                    hostedHereImplicitly = platform::randomUUID(), unrelated = platform::randomUUID();
  // Builds an allocation between two account IDs with random devices. An empty host account leaves
  // the host side unnamed.
  auto allocation = [](std::string a, std::string h) {
    controlAllocationRecord r;
    r.accountID = std::move(a);
    r.hostAccountID = std::move(h);
    r.controllerDeviceID = lowerIdentifier(platform::randomUUID());
    r.hostDeviceID = lowerIdentifier(platform::randomUUID());
    r.expiresAt = baseTime + 60s;
    return r;
  };
  // The purge gathers allocation IDs through both the controller index and the host index. The
  // first three allocations name the account on one side, and the last does not name it at all.
  peer::putAllocation(*durable, own, allocation(accountID(), other));
  peer::putAllocation(*durable, hostedHere, allocation(other, accountID()));
  peer::putAllocation(*durable, hostedHereImplicitly, allocation(accountID(), ""));
  peer::putAllocation(*durable, unrelated, allocation(other, ""));
  // Revocations of the account itself, which the purge drops from memory and from the store's next
  // rewrite.
  peer::revokeDevice(*durable, accountID(), platform::randomUUID());
  peer::revokeSerial(*durable, accountID(), platform::randomUUID());
  peer::revokeGrant(*durable, accountID(), platform::randomUUID());
  const std::string otherRevoked = lowerIdentifier(platform::randomUUID());
  // A revocation of the other account, which must survive the purge.
  peer::revokeDevice(*durable, other, otherRevoked);
  peer::expectConsistent(*durable);

  begin(accountID(), baseTime + 2s);

  for (const auto& key : {host.memberKey(), controller.memberKey(), memberless, signalOnly}) {
    EXPECT_FALSE(peer::member(*durable, key));
    EXPECT_FALSE(peer::lease(*durable, key));
    EXPECT_FALSE(peer::hasMailbox(*durable, key));
    EXPECT_FALSE(peer::signal(*durable, key));
  }
  // Only the other account's own message stays; the mailbox the account's
  // offer alone filled stays too, empty, until the next pruning.
  auto inbox = peer::messages(*durable, otherHost.memberKey());
  // Of the two messages, only the other controller's own message remains.
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].senderDeviceID, lowerIdentifier(otherController.deviceID()));
  EXPECT_TRUE(peer::hasMailbox(*durable, otherHost2.memberKey()));
  EXPECT_TRUE(peer::messages(*durable, otherHost2.memberKey()).empty());
  // All three exchanges go: those the account owns and those it controls in another account.
  EXPECT_EQ(durable->stateSizes().delegatedExchanges, 0u);
  EXPECT_FALSE(peer::hasReplay(*durable, controlReplayKey(intoAccount)));  // signed elsewhere, hosted here
  // The other account's own heartbeat replay is untouched.
  EXPECT_TRUE(peer::hasReplay(*durable, controlReplayKey(otherOwnLease)));
  EXPECT_FALSE(peer::hasAllocation(*durable, own));
  EXPECT_FALSE(peer::hasAllocation(*durable, hostedHere));
  EXPECT_FALSE(peer::hasAllocation(*durable, hostedHereImplicitly));
  // Only the allocation that never names the account survives.
  EXPECT_TRUE(peer::hasAllocation(*durable, unrelated));
  const auto gone = peer::revoked(*durable, accountID());
  EXPECT_TRUE(gone.devices.empty() && gone.serials.empty() && gone.grants.empty());
  EXPECT_EQ(peer::revoked(*durable, other).devices, std::set<std::string>{otherRevoked});
  EXPECT_TRUE(peer::lease(*durable, otherHost.memberKey()));
  peer::expectConsistent(*durable);

  // The revocation store keeps the other account's revocations only.
  const std::string written = readTextFile(storePath());
  // The account's revocations were staged as dropped, so the rewritten store no longer lists them.
  EXPECT_EQ(written.find("\"accounts\":{\"" + accountID()), std::string::npos);
  EXPECT_NE(written.find(otherRevoked), std::string::npos);

  // Pruning, not the purge, removes the mailbox left empty.
  peer::prune(*durable, baseTime + 2s);
  EXPECT_FALSE(peer::hasMailbox(*durable, otherHost2.memberKey()));
  peer::expectConsistent(*durable);
}

// ---------------------------------------------------------------- marks and authorization

TEST_F(DeletionTest, DeletionMarksOnlyGrow) {
  const std::string key = control::fullDiagnosticHash(accountID());
  // A copy taken before any deletion, checked at the end to show that later marks did not change
  // it.
  const auto before = durable->deletedAccountKeySnapshot();
  EXPECT_FALSE(durable->accountKeyDeleted(key));
  EXPECT_FALSE(durable->accountDeleted(accountID()));
  begin(accountID(), baseTime);
  complete(accountID(), baseTime + 1s);
  EXPECT_TRUE(durable->accountKeyDeleted(key));
  // Keys are compared exactly, so an upper-cased hash is not found.
  EXPECT_FALSE(durable->accountKeyDeleted(upperCase(key)));  // keys are used as given
  // Completion adds no second mark. The set holds the single key from begin.
  EXPECT_EQ(durable->deletedAccountKeySnapshot(), std::set<std::string>{key});
  EXPECT_TRUE(before.empty());

  // Fail closed: text that is no account ID counts as deleted.
  for (const std::string& odd : {upperCase(newTestAccount().profile.accountID), std::string(63, 'a'), std::string()})
    EXPECT_TRUE(durable->accountDeleted(odd)) << odd;
  // A well-formed account that was never deleted is not reported as deleted.
  EXPECT_FALSE(durable->accountDeleted(newTestAccount().profile.accountID));
}

TEST_F(DeletionTest, OnlyAnUnrevokedEnrollmentAuthorityOfTheAccountMayDelete) {
  testDevice authority = newTestDevice(account, {"controller", "enrollmentAuthority"}, "Owner Mac");
  testDevice stranger = newTestDevice(newTestAccount(), {"enrollmentAuthority"}, "Stranger");
  testDevice revokedSerial = newTestDevice(account, {"enrollmentAuthority"}, "Old Mac");
  testDevice revokedDevice = newTestDevice(account, {"enrollmentAuthority"}, "Lost Mac");
  // One device revoked by serial, the other by its upper-cased device ID. Both cases expect
  // refusal.
  peer::revokeSerial(*durable, accountID(), revokedSerial.serial());
  peer::revokeDevice(*durable, accountID(), upperCase(revokedDevice.deviceID()));
  struct testCase {
    const char* name;
    const testDevice& device;
    bool allowed;
  };
  const testCase cases[] = {
      {"enrollment authority", authority, true},
      {"another account's certificate", stranger, false},
      {"without enrollmentAuthority", controller, false},
      {"revoked serial", revokedSerial, false},
      {"revoked device", revokedDevice, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::error e = durable->authorizeAccountDeletion(accountID(), c.device.certificate);
    if (c.allowed) {
      EXPECT_FALSE(e) << e.text();
    } else {
      // Every refusal, whatever its cause, is reported as errControlRevoked.
      EXPECT_TRUE(e.is(errControlRevoked)) << e.text();
    }
  }
}

// ---------------------------------------------------------------- locks and neighbours

// co_spawn cannot carry a result<>, so the test unwraps it here.
boost::asio::awaitable<accountDataRelease> locked(controlStore& store, const controlRequest& request) {
  // Waits for the locks the request needs. A failure is recorded and turned into an empty release.
  auto held = co_await store.lockAccountData(request);
  if (!held) {
    ADD_FAILURE() << held.error().text();
    co_return accountDataRelease{};
  }
  co_return std::move(*held);
}

TEST_F(DeletionTest, LockAccountDataLocksTheMutatingOperationsAccounts) {
  // Two threads, so the coroutines run off the test's thread while get() blocks on each result.
  platform::asyncTest::ioPool pool(2);
  testDevice authority = newTestDevice(account, {"enrollmentAuthority"}, "Owner Mac");
  // A revocation mutates account data, while the presence query below does not.
  const auto revoke = revokeRequest(authority, host.deviceID(), "", baseTime);
  const auto query = presenceRequest(controller, host.deviceID(), baseTime);

  auto held = pool.spawn(locked(*durable, revoke)).get();
  EXPECT_EQ(held.accounts(), 1u);
  // The account's lock entry is keyed by its full diagnostic hash and has one user.
  EXPECT_EQ(durable->accountLocks().users(control::fullDiagnosticHash(accountID())), 1u);
  auto none = pool.spawn(locked(*durable, query)).get();
  // A read-only query takes no account lock.
  EXPECT_FALSE(none.holds());
  // Calling the release frees the lock, and its entry is dropped once unused.
  held();
  EXPECT_EQ(durable->accountLocks().entries(), 0u);
}

// Returns the configured answers and records each account it was asked to delete.
struct recordingInventory final : controlRegistrationDeletion {
  platform::error deletionReady() override { return ready; }
  platform::error deleteAccount(const std::string& accountID) override {
    deleted.push_back(accountID);
    return result;
  }
  platform::error ready, result;
  std::vector<std::string> deleted;
};

// Records each call with its deadline and returns the configured result.
struct recordingManagement final : controlManagementDeletion {
  platform::error deleteAccount(const std::string& accountID, controlClock::time_point deadline) override {
    calls.emplace_back(accountID, deadline);
    return result;
  }
  platform::error result;
  std::vector<std::pair<std::string, controlClock::time_point>> calls;
};

TEST_F(DeletionTest, EveryRegistryIsStoppedInTurnAndAGoneOneIsLeftOut) {
  auto second = std::make_shared<recordingRelay>(raw);
  durable->addRelayUsageRegistry(second);
  {
    // This registry is destroyed at the end of the block. The store holds it only weakly, so
    // relayRegistries leaves it out.
    auto gone = std::make_shared<recordingRelay>(raw);
    durable->addRelayUsageRegistry(gone);
  }
  EXPECT_EQ(durable->relayRegistries().size(), 2u);
  const std::string key = control::fullDiagnosticHash(accountID());
  const std::string other = control::fullDiagnosticHash(testAccountID(7));
  // Neither account is deleted yet, in either position.
  EXPECT_FALSE(durable->relayAccountKeysDeleted(key, other));

  begin(accountID(), baseTime + 1s);
  // Each live registry received the single key, and neither stop ran under the store's mutex.
  EXPECT_EQ(relay->stopped, std::vector<std::string>{key});
  EXPECT_EQ(second->stopped, std::vector<std::string>{key});
  EXPECT_FALSE(second->stoppedUnderLock);
  // Either of an entry's two accounts counts.
  EXPECT_TRUE(durable->relayAccountKeysDeleted(key, other));
  EXPECT_TRUE(durable->relayAccountKeysDeleted(other, key));
  EXPECT_FALSE(durable->relayAccountKeysDeleted(other, other));

  // One registry that accepts stateless allocations refuses every deletion.
  second->stateless = true;
  // One stateless registry is enough to refuse, even while the other allows deletion.
  EXPECT_EQ(durable->relayDeletionReady(), errRelayDeletionUnattributed);
}

TEST_F(DeletionTest, NeighbourStepsSucceedWhenAbsentAndPassTheirAnswersOn) {
  // A store with no neighbours set: every readiness check and deletion step returns an empty
  // error.
  controlStore bare;
  EXPECT_FALSE(bare.relayDeletionReady());
  EXPECT_FALSE(bare.registrationDeletionReady());
  EXPECT_FALSE(bare.deleteRegistrationAccount(accountID()));
  EXPECT_FALSE(bare.deleteManagementAccount(accountID(), baseTime));

  const auto unattributed = platform::makeError("registration history requires verified device attribution");
  auto inventory = std::make_shared<recordingInventory>();
  auto management = std::make_shared<recordingManagement>();
  inventory->ready = unattributed;
  inventory->result = unattributed;
  management->result = platform::makeError("database is locked");
  // The store's first registry now reports stateless allocations.
  relay->stateless = true;
  durable->setRegistrationDeletion(inventory);
  durable->setManagementDeletion(management);

  EXPECT_EQ(durable->relayDeletionReady(), errRelayDeletionUnattributed);
  EXPECT_EQ(errRelayDeletionUnattributed.text(), "account deletion requires locally attributed relay allocations");
  // The flag was read after the store's mutex was released.
  EXPECT_FALSE(relay->stoppedUnderLock) << "the flag is read without the store's mutex";
  EXPECT_EQ(durable->registrationDeletionReady(), unattributed);
  EXPECT_EQ(durable->deleteRegistrationAccount(accountID()), unattributed);
  EXPECT_EQ(inventory->deleted, std::vector<std::string>{accountID()});
  // The deadline is passed through unchanged and the neighbour's error is returned as is.
  EXPECT_EQ(durable->deleteManagementAccount(accountID(), baseTime + 10s), management->result);
  ASSERT_EQ(management->calls.size(), 1u);
  EXPECT_EQ(management->calls[0], std::make_pair(accountID(), baseTime + 10s));

  // Clearing the inventory makes the registration step succeed again without a call.
  durable->setRegistrationDeletion(nullptr);
  EXPECT_FALSE(durable->deleteRegistrationAccount(accountID()));
}

}  // namespace
}  // namespace control
