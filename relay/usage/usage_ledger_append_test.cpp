/*
 * Drives `usageLedger::record` and its append path against a fault-injecting file system and a
 * manual clock, checking the file's text, the counts of each file-system call and the ledger's
 * counters after every step. Each test builds a fresh `ledgerFixture`, records events, and may
 * inject a failure by operation and call number before the next record. Calling `open()` again on
 * the same path acts as a restart that reloads the file, which shows what a crash at that point
 * would keep.
 */
#include <gtest/gtest.h>

#include "relay/usage/usage_ledger.hpp"
#include "relay/usage/usage_ledger_test_support.hpp"

namespace usage {
namespace {

using namespace usage::testing;
using op = faultFileSystem::op;

// Members are initialized in declaration order, so `dir` must stay above `path`, whose initializer
// calls it. The predicate captures `this`, so the fixture must outlive every ledger it opens; each
// test declares `f` before its ledger.
struct ledgerFixture {
  tempDirectory dir;
  manualClock clock;
  faultFileSystem fs;
  std::set<std::string> deleted;
  std::string path = dir.file("state/usage.jsonl");

  // Each call builds a new ledger over the same path and file system. A failure is reported
  // through EXPECT and gives nullptr, so callers using ASSERT_TRUE stop instead of dereferencing
  // it.
  std::unique_ptr<usageLedger> open(std::chrono::milliseconds retention = retention30Days) {
    auto built = newUsageLedger(path, retention, clock.fn(),
                                [this](const std::string& key) { return deleted.contains(key); }, fs);
    EXPECT_TRUE(built.has_value()) << built.error().text();
    return built.has_value() ? std::move(*built) : nullptr;
  }
};

TEST(UsageLedgerAppend, FirstAppendCreatesTheFileByRewriteThenAppends) {
  ledgerFixture f;
  auto ledger = f.open();
  ASSERT_TRUE(ledger);
  EXPECT_EQ(readText(f.path), "");  // a missing file stays missing at load
  EXPECT_FALSE(std::filesystem::exists(f.path));
  EXPECT_EQ(fileMode(f.dir.file("state")), 0700u);
  auto e = validClientRecord("first", baseMilliseconds);
  ASSERT_FALSE(ledger->record(e));
  // `record` runs `dailyExpiryLocked` before `appendLineLocked`; the first append of a ledger runs
  // the day's rewrite, which creates the file through one rename before the line is appended.
  EXPECT_EQ(f.fs.calls(op::rename), 1);  // the day's rewrite made the file first
  EXPECT_EQ(fileMode(f.path), 0600u);
  EXPECT_EQ(readText(f.path), lineOf(e));
  EXPECT_EQ(ledger->retainedEventCount(), 1u);
  // Later appends of the same day write one line each, no rewrite.
  ASSERT_FALSE(ledger->record(validClientRecord("second", baseMilliseconds)));
  EXPECT_EQ(f.fs.calls(op::rename), 1);
  EXPECT_EQ(readText(f.path), lineOf(e) + lineOf(validClientRecord("second", baseMilliseconds)));
}

// `record` compares canonical encodings. An identical event only bumps `duplicateEvents_` with no
// I/O, while one changed field returns the conflict error before any counter or write.
TEST(UsageLedgerAppend, DuplicateSucceedsWithoutWritingAndConflictChangesNothing) {
  ledgerFixture f;
  auto ledger = f.open();
  auto e = validRelayRecord("r", baseMilliseconds);
  ASSERT_FALSE(ledger->record(e));
  const std::string before = readText(f.path);
  const int writes = f.fs.calls(op::write);
  EXPECT_FALSE(ledger->record(e));
  EXPECT_EQ(ledger->duplicateEvents(), 1u);
  EXPECT_EQ(f.fs.calls(op::write), writes);
  auto changed = e;
  changed.authoritativeUDPRelayBytes += 1;
  platform::error err = ledger->record(changed);
  EXPECT_TRUE(err.is(errUsageEventConflict));
  EXPECT_EQ(err.text(), "usage event identifier conflicts with retained data");
  EXPECT_EQ(ledger->duplicateEvents(), 1u);
  EXPECT_EQ(ledger->writeErrors(), 0u);
  EXPECT_EQ(readText(f.path), before);
  EXPECT_EQ(ledger->relayEventsSnapshot(), std::vector<usageLedgerEvent>{e});
}

// The future check is a strict `>` against now + 120000, so 120000 ms ahead passes and 120001
// fails. The cutoff check is a strict `<`, so an end exactly at now − retention is kept and one
// millisecond earlier is refused.
TEST(UsageLedgerAppend, TimeRules) {
  struct timeCase {
    const char* name;
    std::int64_t ended;  // relative to now
    const char* text;
  };
  const std::int64_t retention = retention30Days.count();
  const timeCase cases[] = {
      {"exactly 120 s ahead", 120000, ""},
      {"121 s ahead", 121000, "usage ledger event is outside the retention window"},
      {"120001 ms ahead", 120001, "usage ledger event is outside the retention window"},
      {"at the cutoff", -retention, ""},
      {"one millisecond below the cutoff", -retention - 1,
       "usage ledger event is older than the collector retention window"},
  };
  for (const auto& c : cases) {
    ledgerFixture f;
    auto ledger = f.open();
    platform::error err = ledger->record(validClientRecord(c.name, baseMilliseconds + c.ended));
    EXPECT_EQ(err.text(), c.text) << c.name;
    EXPECT_EQ(ledger->retainedEventCount(), err ? 0u : 1u) << c.name;
    // Both time refusals return before the file is opened, so neither reaches the write-error
    // counter.
    EXPECT_EQ(ledger->writeErrors(), 0u) << c.name;
    if (err.is(errUsageLedgerRetention)) {
      EXPECT_EQ(usageLedgerRetentionCutoff(err), baseMilliseconds - retention) << c.name;
    }
  }
}

// With the clock at 1000 ms the cutoff is 1000 − retention, which is negative. `record` compares
// the end as a signed value, so an event ending at 1 ms lies above the cutoff and is appended.
TEST(UsageLedgerAppend, ClockNearTheEpochGivesANegativeCutoff) {
  ledgerFixture f;
  f.clock.set(1000);
  auto ledger = f.open();
  EXPECT_FALSE(ledger->record(validClientRecord("early", 1)));
  EXPECT_EQ(readText(f.path), lineOf(validClientRecord("early", 1)));
}

// The predicate is asked under the lock before the duplicate lookup, so a deleted account's record
// returns success on every try without reaching the counters or the file.
TEST(UsageLedgerAppend, DeletedAccountIsASilentSuccess) {
  ledgerFixture f;
  auto ledger = f.open();
  ASSERT_FALSE(ledger->record(validClientRecord("kept")));
  const std::string before = readText(f.path);
  auto gone = validClientRecord("gone");
  gone.accountKey = usageKey("deleted account");
  f.deleted.insert(gone.accountKey);
  EXPECT_FALSE(ledger->record(gone));
  EXPECT_FALSE(ledger->record(gone));  // not even counted as a duplicate
  EXPECT_EQ(ledger->retainedEventCount(), 1u);
  EXPECT_EQ(ledger->duplicateEvents(), 0u);
  EXPECT_EQ(ledger->writeErrors(), 0u);
  EXPECT_EQ(readText(f.path), before);
}

// Validation runs before the clock is read or the lock taken, so an invalid event that is also in
// the future reports only the validation error and opens nothing.
TEST(UsageLedgerAppend, ValidationComesFirstAndIsNotCounted) {
  ledgerFixture f;
  auto ledger = f.open();
  const int opens = f.fs.calls(op::open);
  auto bad = validRelayRecord();
  bad.rolloutCohort = "included";
  bad.endedAtMilliseconds = baseMilliseconds + 10 * dayMilliseconds;  // also in the future
  EXPECT_EQ(ledger->record(bad).text(), "invalid relay usage ledger event");
  EXPECT_EQ(ledger->writeErrors(), 0u);
  EXPECT_EQ(f.fs.calls(op::open), opens);
}

// Every failing step of an append after the duplicate check: its error, one
// write error, nothing in memory, and the same record succeeds afterwards.
TEST(UsageLedgerAppend, EachFailingStepCountsOneWriteErrorAndAddsNothing) {
  struct stepCase {
    const char* name;
    op failing;
    int nth;  // which call of the append (after the day's rewrite)
    const char* text;
  };
  const stepCase cases[] = {
      {"open", op::open, 1, "Input/output error"},
      {"file check's fstat", op::fstat, 1, "Input/output error"},
      {"write", op::write, 1, "No space left on device"},
      {"flush", op::fsync, 1, "Input/output error"},
      {"close", op::close, 1, "Input/output error"},
  };
  // Each injected failure returns from `appendLineLocked`, and `record` counts one write error and
  // skips `insertLocked`. After a failed write or flush the line is cut back to the old size.
  // After a failed close the line stays and `dirty_` is set, so the retry rewrites from memory
  // before appending. Either way the retried record appears once.
  for (const auto& c : cases) {
    ledgerFixture f;
    auto ledger = f.open();
    ASSERT_FALSE(ledger->record(validClientRecord("before")));
    const std::string before = readText(f.path);
    f.fs.failOn(c.failing, c.nth);
    auto e = validClientRecord("failing");
    EXPECT_EQ(ledger->record(e).text(), c.text) << c.name;
    EXPECT_EQ(ledger->writeErrors(), 1u) << c.name;
    EXPECT_EQ(ledger->retainedEventCount(), 1u) << c.name;
    // The caller may retry the same record; the file then holds it once.
    EXPECT_FALSE(ledger->record(e)) << c.name;
    EXPECT_EQ(ledger->retainedEventCount(), 2u) << c.name;
    EXPECT_EQ(readText(f.path), before + lineOf(e)) << c.name;
    // A reload with no duplicates shows the file has no repeated line left by the failed attempt.
    auto reloaded = f.open();
    EXPECT_EQ(reloaded->retainedEventCount(), 2u) << c.name;
    EXPECT_EQ(reloaded->duplicateEvents(), 0u) << c.name;
  }
}

TEST(UsageLedgerAppend, FileCheckAndSizeLimitRefusals) {
  {
    ledgerFixture f;
    auto ledger = f.open();
    ASSERT_FALSE(ledger->record(validClientRecord("a")));
    // Mode 0640 has a group bit inside 077, so the file check refuses the append and counts it.
    ASSERT_EQ(::chmod(f.path.c_str(), 0640), 0);
    EXPECT_EQ(ledger->record(validClientRecord("b")).text(),
              "usage ledger must be a regular file readable only by its owner");
    EXPECT_EQ(ledger->writeErrors(), 1u);
  }
  {
    ledgerFixture f;
    auto ledger = f.open();
    ASSERT_FALSE(ledger->record(validClientRecord("a")));
    const std::string line = lineOf(validClientRecord("b"));
    // Sparse: the ledger only measures the size.
    ASSERT_EQ(::truncate(f.path.c_str(), maximumUsageLedgerBytes - static_cast<off_t>(line.size()) + 1), 0);
    EXPECT_EQ(ledger->record(validClientRecord("b")).text(), "usage ledger exceeds the maximum size");
    EXPECT_EQ(ledger->writeErrors(), 1u);
    ASSERT_EQ(::truncate(f.path.c_str(), maximumUsageLedgerBytes - static_cast<off_t>(line.size())), 0);
    EXPECT_FALSE(ledger->record(validClientRecord("b")));  // exactly at the limit is allowed
  }
}

TEST(UsageLedgerAppend, FailedDailyRewriteIsCountedAndAppendsNothing) {
  ledgerFixture f;
  auto ledger = f.open();
  ASSERT_FALSE(ledger->record(validClientRecord("day one")));
  // A new UTC day makes `dailyExpiryLocked` rewrite. The failed rename leaves the day unrecorded
  // and the event uninserted.
  f.clock.advance(dayMilliseconds);
  f.fs.failOn(op::rename);
  auto e = validClientRecord("day two", f.clock.ms());
  EXPECT_EQ(ledger->record(e).text(), "Input/output error");
  EXPECT_EQ(ledger->writeErrors(), 1u);
  EXPECT_EQ(ledger->retainedEventCount(), 1u);
  // The day stays unmarked, so the next append tries the rewrite again.
  const int renames = f.fs.calls(op::rename);
  EXPECT_FALSE(ledger->record(e));
  EXPECT_EQ(f.fs.calls(op::rename), renames + 1);
}

TEST(UsageLedgerAppend, DailyRewriteExpiresOldRecords) {
  ledgerFixture f;
  auto ledger = f.open();
  ASSERT_FALSE(ledger->record(validClientRecord("old", baseMilliseconds)));
  // After 31 days a 30-day retention puts "old" below the cutoff, so the day's rewrite drops it
  // before "fresh" is appended.
  f.clock.advance(31 * dayMilliseconds);
  auto fresh = validClientRecord("fresh", f.clock.ms());
  ASSERT_FALSE(ledger->record(fresh));
  EXPECT_EQ(readText(f.path), lineOf(fresh));
  EXPECT_EQ(ledger->retainedEventCount(), 1u);
}

// A write that stores half a line and fails is cut back, so the next line
// starts on a line of its own and a restart finds every acknowledged record.
TEST(UsageLedgerAppend, TornWriteIsCutBackBeforeTheError) {
  ledgerFixture f;
  auto ledger = f.open();
  auto a = validClientRecord("a");
  ASSERT_FALSE(ledger->record(a));
  // With `storeHalf` part of the line reaches the file before the error. `ftruncate(fd, size)`
  // then restores the pre-append length, so "b" starts on a line of its own.
  f.fs.failOn(op::write, 1, /*storeHalf=*/true);
  EXPECT_TRUE(ledger->record(validClientRecord("torn")));
  EXPECT_EQ(readText(f.path), lineOf(a));
  auto b = validClientRecord("b");
  ASSERT_FALSE(ledger->record(b));
  auto reloaded = f.open();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->retainedEventCount(), 2u);
  EXPECT_EQ(readText(f.path), lineOf(a) + lineOf(b));
}

// When the cut fails too the file is marked: the next append first rewrites
// it from memory, which never held the failed record.
TEST(UsageLedgerAppend, FailedCutMakesTheNextAppendRewriteFirst) {
  ledgerFixture f;
  auto ledger = f.open();
  auto a = validClientRecord("a");
  ASSERT_FALSE(ledger->record(a));
  f.fs.failOn(op::write, 1, /*storeHalf=*/true);
  // With every cut failing, `appendLineLocked` sets `dirty_`. After `heal`, `compactLocked`
  // rewrites the file from memory, which never held "torn", dropping the fragment.
  f.fs.failAlways(op::ftruncate);
  EXPECT_TRUE(ledger->record(validClientRecord("torn")));
  EXPECT_NE(readText(f.path), lineOf(a));  // the fragment is still there
  f.fs.heal();
  const int renames = f.fs.calls(op::rename);
  auto b = validClientRecord("b");
  ASSERT_FALSE(ledger->record(b));
  EXPECT_EQ(f.fs.calls(op::rename), renames + 1);
  EXPECT_EQ(readText(f.path), lineOf(a) + lineOf(b));
  // Rewritten once; the next append only appends.
  ASSERT_FALSE(ledger->record(validClientRecord("c")));
  EXPECT_EQ(f.fs.calls(op::rename), renames + 1);
}

TEST(UsageLedgerAppend, FailedRewriteOfAMarkedFileIsCountedAndRetried) {
  ledgerFixture f;
  auto ledger = f.open();
  ASSERT_FALSE(ledger->record(validClientRecord("a")));
  // The failed flush plus the failed cut set `dirty_`, counting the first write error. The failed
  // rename in the rewrite counts the second and keeps "b" out of memory. `dirty_` stays set, so
  // the retry rewrites and then appends.
  f.fs.failOn(op::fsync, 1);
  f.fs.failAlways(op::ftruncate);
  EXPECT_TRUE(ledger->record(validClientRecord("unflushed")));
  f.fs.heal();
  f.fs.failOn(op::rename);
  EXPECT_TRUE(ledger->record(validClientRecord("b")));
  EXPECT_EQ(ledger->writeErrors(), 2u);
  EXPECT_EQ(ledger->retainedEventCount(), 1u);
  ASSERT_FALSE(ledger->record(validClientRecord("b")));
  EXPECT_EQ(readText(f.path), lineOf(validClientRecord("a")) + lineOf(validClientRecord("b")));
}

// `recordSession` and `recordRelay` store the records built by `clientUsageRecord` and
// `relayUsageRecord`. The search for "not stored" shows the controller hash is not written.
TEST(UsageLedgerAppend, RecordSessionAndRecordRelayStoreTheirMappedRecords) {
  ledgerFixture f;
  auto ledger = f.open();
  service::sessionUsageLogEvent session;
  session.eventID = usageKey("session");
  session.accountKey = usageKey("account");
  session.endedAtMilliseconds = baseMilliseconds;
  session.result = "userEnded";
  session.controllerHash = "not stored";
  session.segments = std::vector<control::sessionUsageSegment>{{.path = "localDirect", .durationMilliseconds = 5}};
  ASSERT_FALSE(ledger->recordSession(session));
  relayplane::relayUsageLogEvent window;
  window.eventID = usageKey("window");
  window.accountKey = usageKey("account");
  window.endedAtMilliseconds = baseMilliseconds;
  window.sessionSeconds = 2;
  window.bytesFromPeers = 3;
  ASSERT_FALSE(ledger->recordRelay(window));
  EXPECT_EQ(readText(f.path), lineOf(clientUsageRecord(session)) + lineOf(relayUsageRecord(window)));
  EXPECT_EQ(readText(f.path).find("not stored"), std::string::npos);
}

}  // namespace
}  // namespace usage
