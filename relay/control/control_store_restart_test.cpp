// The control store across restarts: what its revocation store and
// account-deletion journal bring back, how a deletion whose rewrite failed
// is restored, and the start-up failures that stop the construction.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "relay/control/control_store.hpp"
#include "relay/control/control_store_test_support.hpp"
#include "relay/control/control_diagnostic_hash.hpp"

namespace control {
namespace {

using namespace testSupport;
using peer = controlStoreTestPeer;

// Opens a store backed by both files with the test service ID. Tests pass a countingFileSystem
// here to make chosen file operations fail; the reopen after a fault uses the real file system.
platform::result<std::unique_ptr<controlStore>> openStore(const std::string& revocations, const std::string& journal,
                                                     platform::fileSystem& fs = platform::realFileSystem()) {
  return newPersistentControlStoreWithDeletionJournal(revocations, journal, controlStoreSettings{testServiceID}, fs);
}

// Each row writes a revocation, a completed deletion and a begun deletion, then reopens with the
// same paths. Revocations come back only when a revocation store path is set. Deletions come back
// when either path is set, because deletion marks are staged into the revocation store as well as
// journaled.
TEST(ControlStoreRestart, RevocationsAndDeletionsSurviveAsConfigured) {
  struct testCase {
    const char* name;
    bool revocationStore, journal;
  };
  const testCase cases[] = {
      {"both files", true, true},
      {"revocation store only", true, false},
      {"journal only", false, true},
      {"memory only", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temporaryDirectory dir;
    // An empty path leaves that file unused, so the memory-only row opens a store with neither
    // file.
    const std::string revocations = c.revocationStore ? dir / "state/revocations.json" : "";
    const std::string journal = c.journal ? dir / "state/deletions.jsonl" : "";
    // Only the row with the revocation store and no journal makes the state directory before the
    // first open.
    if (c.revocationStore && !c.journal) ::mkdir((dir / "state").c_str(), 0700);

    testAccount account = newTestAccount();
    testDevice authority = newTestDevice(account, {"enrollmentAuthority"}, "Owner Mac");
    testDevice lost = newHost(account, "Lost Mac");
    // Both deleted accounts are unrelated to the revoking account: one is begun and completed
    // before the restart, the other only begun.
    const std::string completed = newTestAccount().profile.accountID;
    const std::string begun = newTestAccount().profile.accountID;
    accountDeletionRecord completedRecord, begunRecord;
    {
      auto store = openStore(revocations, journal);
      ASSERT_TRUE(store) << store.error().text();
      // Revoking both the device ID and the serial of the lost host, so a later request from it is
      // refused.
      ASSERT_TRUE((*store)->process(revokeRequest(authority, lost.deviceID(), lost.serial(), baseTime), baseTime));
      ASSERT_TRUE((*store)->beginAccountDeletion(completed, baseTime));
      // Both deletion records are kept to compare field by field with what the reopened store
      // loads.
      completedRecord = *(*store)->completeAccountDeletion(completed, baseTime + 1s);
      begunRecord = *(*store)->beginAccountDeletion(begun, baseTime + 2s);
      // The settings hold the paths exactly as given, including an empty path for an unused file.
      EXPECT_EQ((*store)->settings().revocationPath, revocations);
      EXPECT_EQ((*store)->settings().accountDeletionJournalPath, journal);
    }

    auto store = openStore(revocations, journal);
    ASSERT_TRUE(store) << store.error().text();
    const bool revocationsKept = c.revocationStore;
    const bool deletionsKept = c.revocationStore || c.journal;
    // A lease request from the revoked host fails after the restart only if the revocation store
    // carried the revocation back.
    auto answer = (*store)->process(leaseRequest(lost, "leaseUpsert", baseTime + 3s), baseTime + 3s);
    EXPECT_EQ(!answer, revocationsKept);
    if (!answer) {
      EXPECT_TRUE(answer.error().is(errControlRevoked));
    }
    EXPECT_EQ((*store)->accountDeleted(completed), deletionsKept);
    // The begun deletion is looked up by its full diagnostic hash, the key each deletion mark
    // adds, so the reload restores that key set too.
    EXPECT_EQ((*store)->accountKeyDeleted(control::fullDiagnosticHash(begun)), deletionsKept);
    // In the memory-only row nothing was reloaded, so there are no records to compare.
    if (!deletionsKept) continue;
    const auto reloadedCompleted = peer::deletion(**store, completed);
    const auto reloadedBegun = peer::deletion(**store, begun);
    ASSERT_TRUE(reloadedCompleted && reloadedBegun);
    EXPECT_TRUE(sameAccountDeletionRecord(*reloadedCompleted, completedRecord));
    EXPECT_TRUE(sameAccountDeletionRecord(*reloadedBegun, begunRecord));

    // The begun deletion completes after the restart with its first receipt.
    auto done = (*store)->completeAccountDeletion(begun, baseTime + 4s);
    ASSERT_TRUE(done) << done.error().text();
    // Completing reuses the receipt ID issued at begin rather than issuing a new one; only the
    // completion time is new.
    EXPECT_EQ(done->receiptID, begunRecord.receiptID);
    EXPECT_EQ(done->completedAtMilliseconds, ms(baseTime + 4s));
    if (c.journal) {
      // Four journal lines: three from the begin, complete and begin calls before the restart, and
      // one from the completion after it.
      EXPECT_EQ(lineCount(readTextFile(journal)), 4u);
    }
    peer::expectConsistent(**store);
  }
}

// A deletion's journal line is written before its revocation store rewrite;
// when the rewrite fails, the next start restores the deletion into the store.
TEST(ControlStoreRestart, ADeletionWhoseRewriteFailedIsRestoredFromTheJournal) {
  temporaryDirectory dir;
  const std::string revocations = dir / "revocations.json", journal = dir / "deletions.jsonl";
  const std::string id = newTestAccount().profile.accountID;
  // This file system lets the test fail renames on demand, which is how the revocation store
  // rewrite is made to fail.
  countingFileSystem files;
  accountDeletionRecord record;
  {
    auto store = openStore(revocations, journal, files);
    ASSERT_TRUE(store) << store.error().text();
    // Renames fail only after the store has opened, so start-up succeeds and the deletion's
    // rewrite is the first write to fail.
    files.failOn(countingFileSystem::op::rename);
    ASSERT_FALSE((*store)->beginAccountDeletion(id, baseTime));
    // The in-memory record exists although begin reported failure; its receipt ID is what the
    // restart must bring back.
    record = *peer::deletion(**store, id);
  }
  // Precondition: the revocation store on disk does not yet name the account.
  ASSERT_EQ(readTextFile(revocations).find(id), std::string::npos);

  // Reopening on the real file system lets the start-up rewrite succeed and restore the journaled
  // deletion.
  auto store = openStore(revocations, journal);
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_TRUE((*store)->accountDeleted(id));
  // The restored entry in the file carries the receipt ID of the journal record, not a newly made
  // one.
  EXPECT_NE(readTextFile(revocations).find("\"" + id + "\":{\"receiptID\":\"" + record.receiptID + "\""),
            std::string::npos);
  // A second begin for an already deleted account returns the existing record unchanged instead of
  // failing or issuing a new receipt.
  auto repeated = (*store)->beginAccountDeletion(id, baseTime + 1s);
  ASSERT_TRUE(repeated);
  EXPECT_TRUE(sameAccountDeletionRecord(*repeated, record));
}

TEST(ControlStoreRestart, ADeletedAccountsRevocationsAreNotWrittenOrReloaded) {
  temporaryDirectory dir;
  const std::string revocations = dir / "revocations.json", journal = dir / "deletions.jsonl";
  testAccount account = newTestAccount();
  testDevice authority = newTestDevice(account, {"enrollmentAuthority"}, "Owner Mac");
  // A random lower-cased device ID with no member record and no serial, revoked only so that it
  // appears in the file.
  const std::string target = lowerIdentifier(platform::randomUUID());
  {
    auto store = openStore(revocations, journal);
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE((*store)->process(revokeRequest(authority, target, "", baseTime), baseTime));
    ASSERT_NE(readTextFile(revocations).find(target), std::string::npos);
    ASSERT_TRUE((*store)->beginAccountDeletion(account.profile.accountID, baseTime + 1s));
    // Beginning the account's deletion rewrites the file without that account's device
    // revocations.
    EXPECT_EQ(readTextFile(revocations).find(target), std::string::npos);
  }
  auto store = openStore(revocations, journal);
  ASSERT_TRUE(store) << store.error().text();
  // After the restart the account has no revoked devices but is still marked deleted.
  EXPECT_TRUE(peer::revoked(**store, account.profile.accountID).devices.empty());
  EXPECT_TRUE((*store)->accountDeleted(account.profile.accountID));
}

TEST(ControlStoreRestart, StartUpFailuresStopTheConstruction) {
  temporaryDirectory dir;
  const std::string revocations = dir / "revocations.json", journal = dir / "deletions.jsonl";
  {
    // Creating both files first gives the later rows an existing revocation store to start from.
    auto first = openStore(revocations, journal);  // creates both files
    ASSERT_TRUE(first) << first.error().text();
  }
  struct testCase {
    const char* name;
    std::string revocations, journal;
    std::optional<countingFileSystem::op> fault;
    std::string text;
  };
  // The first row names the same file through "./", so distinctness is judged on more than the
  // path strings. The second row points the journal at a missing file beside an existing store.
  // The third row fails the rename of the start-up rewrite, and the OS error text comes back.
  const testCase cases[] = {
      {"one file named twice", revocations, dir / "./revocations.json", std::nullopt,
       "revocation store and account deletion journal must be distinct"},
      {"journal missing beside a revocation store", revocations, dir / "other.jsonl", std::nullopt,
       "account deletion journal is missing for an existing revocation store"},
      {"the start-up rewrite fails", revocations, journal, countingFileSystem::op::rename,
       "Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh file system per row, so a fault set for one row does not reach the next.
    countingFileSystem files;
    if (c.fault) files.failOn(*c.fault);
    auto store = openStore(c.revocations, c.journal, files);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().text(), c.text);
  }
  // Blank paths (white space only) keep everything in memory.
  auto blank = openStore("  ", "\t");
  ASSERT_TRUE(blank);
  EXPECT_TRUE((*blank)->settings().revocationPath.empty());
  EXPECT_TRUE((*blank)->settings().accountDeletionJournalPath.empty());
}

}  // namespace
}  // namespace control
