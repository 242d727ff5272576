// The control store's file work and its mutex: a deletion step or a
// revocation waiting on the journal or the revocation store holds no lock
// another request needs, keeps its order (journal line on disk before the
// mark, the rewrite before the answer), and the journal's byte bound, which
// fills before the store's record bound, refuses a new deletion before
// anything is written.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "relay/control/control_store.hpp"
#include "relay/control/control_store_test_support.hpp"

namespace control {
namespace {

using namespace testSupport;
using peer = controlStoreTestPeer;
using op = countingFileSystem::op;

class DurabilityTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void reopen() {
    durable.reset();
    auto built = newPersistentControlStoreWithDeletionJournal(dir / "revocations.json", dir / "deletions.jsonl",
                                                              controlStoreSettings{testServiceID}, files);
    ASSERT_TRUE(built) << built.error().text();
    durable = std::move(*built);
  }
  std::string journal() const { return readTextFile(dir / "deletions.jsonl"); }
  std::string revocationStore() const { return readTextFile(dir / "revocations.json"); }
  platform::result<controlResponse> run(const controlRequest& r, controlClock::time_point now) {
    EXPECT_TRUE(validateControlRequest(r, now).ok()) << r.operation;
    return durable->process(r, now);
  }

  temporaryDirectory dir;
  countingFileSystem files;
  std::unique_ptr<controlStore> durable;
  testAccount account = newTestAccount();
  testDevice authority = newTestDevice(account, {"enrollmentAuthority"}, "Owner Mac");
  testDevice host = newHost(account);
  testAccount bystanderAccount = newTestAccount();
  testDevice bystander = newHost(bystanderAccount, "Bystander Mac");
  const std::string& accountID() const { return account.profile.accountID; }
};

// ---------------------------------------------------------------- file work without the mutex

// What a held step has and has not done yet, seen from another thread.
struct heldState {
  bool marked = false;      // the account is deleted in memory
  bool purged = false;      // its lease is gone
  bool revoked = false;     // the host device is refused
};

TEST_F(DurabilityTest, FileWorkHoldsNoLockAnotherRequestNeedsAndKeepsItsOrder) {
  struct testCase {
    const char* name;
    const char* step;  // "begin", "complete" or "revoke"
    op held;
    heldState whileHeld;
  };
  const testCase cases[] = {
      // The first fsync of a beginning is its journal line's: not marked yet.
      {"begin, journal fsync", "begin", op::fsync, {false, false, false}},
      // The rename is the revocation store's: marked, purged only after it.
      {"begin, revocation store rename", "begin", op::rename, {true, false, false}},
      {"complete, journal fsync", "complete", op::fsync, {true, true, false}},
      {"complete, revocation store rename", "complete", op::rename, {true, true, false}},
      // A revocation is in force in memory while its rewrite runs.
      {"revoke, revocation store rename", "revoke", op::rename, {false, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    account = newTestAccount();
    authority = newTestDevice(account, {"enrollmentAuthority"}, "Owner Mac");
    host = newHost(account);
    ASSERT_TRUE(run(leaseRequest(host, "leaseUpsert", baseTime), baseTime));
    const std::string step = c.step;
    if (step == "complete") {
      ASSERT_TRUE(durable->beginAccountDeletion(accountID(), baseTime));
    }
    const auto revoke = revokeRequest(authority, host.deviceID(), "", baseTime + 1s);

    files.holdOn(c.held);
    auto running = std::async(std::launch::async, [&]() -> platform::error {
      if (step == "begin") {
        auto r = durable->beginAccountDeletion(accountID(), baseTime + 1s);
        return r ? platform::error{} : r.error();
      }
      if (step == "complete") {
        auto r = durable->completeAccountDeletion(accountID(), baseTime + 1s);
        return r ? platform::error{} : r.error();
      }
      auto r = run(revoke, baseTime + 1s);
      return r ? platform::error{} : r.error();
    });
    ASSERT_TRUE(files.waitUntilHeld());

    // Another account's request runs to its end meanwhile.
    EXPECT_TRUE(peer::mutexFree(*durable));
    auto other = std::async(std::launch::async, [&] {
      return run(leaseRequest(bystander, "leaseUpsert", baseTime + 1s), baseTime + 1s).has_value();
    });
    const bool otherDone = other.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(otherDone) << "a request waited for the file work";
    // The step itself has not answered, and has done what its order allows.
    EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(durable->accountDeleted(accountID()), c.whileHeld.marked);
    EXPECT_EQ(!peer::lease(*durable, host.memberKey()), c.whileHeld.purged);
    EXPECT_EQ(peer::revoked(*durable, accountID()).devices.contains(lowerIdentifier(host.deviceID())),
              c.whileHeld.revoked);
    if (step == "revoke") {
      EXPECT_FALSE(peer::hasReplay(*durable, controlReplayKey(revoke)));  // nothing answered yet
    }

    files.release();
    EXPECT_FALSE(running.get());
    if (otherDone) {
      EXPECT_TRUE(other.get());
    }
    if (step == "revoke") {
      EXPECT_NE(revocationStore().find(lowerIdentifier(host.deviceID())), std::string::npos);
      EXPECT_TRUE(peer::hasReplay(*durable, controlReplayKey(revoke)));
    } else {
      EXPECT_NE(revocationStore().find(accountID()), std::string::npos);
      EXPECT_FALSE(peer::lease(*durable, host.memberKey()));
    }
    peer::expectWriterInStep(*durable);
    peer::expectConsistent(*durable);
  }
}

TEST_F(DurabilityTest, AStepOfAnAccountWhoseLineIsBeingJournalledIsRefused) {
  files.holdOn(op::fsync);
  auto running = std::async(std::launch::async, [&] { return durable->beginAccountDeletion(accountID(), baseTime); });
  ASSERT_TRUE(files.waitUntilHeld());
  auto again = durable->beginAccountDeletion(accountID(), baseTime + 1s);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(errAccountDeletionInProgress));
  EXPECT_EQ(again.error().text(), "account deletion in progress");
  auto completed = durable->completeAccountDeletion(accountID(), baseTime + 1s);
  ASSERT_FALSE(completed);
  EXPECT_TRUE(completed.error().is(errAccountDeletionTombstoneMissing));  // not marked yet
  files.release();
  auto begun = running.get();
  ASSERT_TRUE(begun) << begun.error().text();
  EXPECT_EQ(lineCount(journal()), 1u);
  EXPECT_EQ(begun->tombstoneAtMilliseconds, ms(baseTime));
}

// ---------------------------------------------------------------- the journal's bound

// Two journal lines per deletion of 13-digit times: 212 bytes when it
// begins, 252 when it completes.
TEST(accountDeletionJournalBound, isReachedBeforeTheStoresRecordBound) {
  const std::string id = testAccountID(1);
  const accountDeletionRecord begun{std::string(64, 'a'), 1'760'000'000'000, 0};
  accountDeletionRecord completed = begun;
  completed.completedAtMilliseconds = 9'999'999'999'999;
  const std::size_t beginLine = accountDeletionJournalLine(id, begun).size();
  const std::size_t completionLine = accountDeletionJournalLine(id, completed).size();
  EXPECT_EQ(beginLine, 212u);
  EXPECT_EQ(completionLine, 252u);
  const auto bound = static_cast<std::size_t>(maximumAccountDeletionJournalBytes);
  // Each deletion but the last takes its two lines; the last also needs the
  // room a 20-digit completion time would take.
  const std::size_t toBegin = accountDeletionJournalBytesToBegin(id, begun.tombstoneAtMilliseconds);
  EXPECT_GE(toBegin, beginLine + completionLine);
  const std::size_t capacity = (bound - toBegin) / (beginLine + completionLine) + 1;
  EXPECT_EQ(capacity, accountDeletionJournalCapacity);
  EXPECT_LT(accountDeletionJournalCapacity, maximumRevocationStoreEntries);
  EXPECT_LE(maximumRevocationStoreEntries * 2, maximumAccountDeletionJournalEntries);
}

TEST_F(DurabilityTest, ADeletionTheJournalCouldNotHoldWholeIsRefusedBeforeAnythingIsWritten) {
  const std::string first = testAccountID(101), second = testAccountID(102), third = testAccountID(103);
  // Room for exactly two deletions, each with its completion.
  const std::size_t each = accountDeletionJournalBytesToBegin(first, ms(baseTime));
  peer::setJournalCapacity(*durable, 2 * each);

  ASSERT_TRUE(durable->beginAccountDeletion(first, baseTime));
  ASSERT_TRUE(durable->beginAccountDeletion(second, baseTime));
  const std::string journalBefore = journal(), storeBefore = revocationStore();
  const int rewrites = files.renames();
  auto refused = durable->beginAccountDeletion(third, baseTime);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errAccountDeletionCapacity));
  EXPECT_EQ(refused.error().text(), "account deletion capacity reached");
  EXPECT_EQ(journal(), journalBefore);
  EXPECT_EQ(revocationStore(), storeBefore);
  EXPECT_EQ(files.renames(), rewrites);
  EXPECT_FALSE(durable->accountDeleted(third));

  // The deletions begun keep room to complete; repeats journal nothing.
  ASSERT_TRUE(durable->completeAccountDeletion(first, baseTime + 1s));
  ASSERT_TRUE(durable->beginAccountDeletion(first, baseTime + 2s));
  EXPECT_FALSE(durable->beginAccountDeletion(third, baseTime + 2s));

  // After a restart the journal's size and the room kept for the begun
  // deletion are counted again.
  reopen();
  peer::setJournalCapacity(*durable, 2 * each);
  EXPECT_FALSE(durable->beginAccountDeletion(third, baseTime + 3s));
  auto done = durable->completeAccountDeletion(second, baseTime + 3s);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(lineCount(journal()), 4u);
  EXPECT_FALSE(durable->beginAccountDeletion(third, baseTime + 4s));
  // A bound with room for one more lets exactly that one through.
  peer::setJournalCapacity(*durable, 3 * each);
  EXPECT_TRUE(durable->beginAccountDeletion(third, baseTime + 4s));
  EXPECT_FALSE(durable->beginAccountDeletion(testAccountID(104), baseTime + 4s));
}

}  // namespace
}  // namespace control
