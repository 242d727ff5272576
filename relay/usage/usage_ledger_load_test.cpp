/*
 * Tests for building and loading the usage ledger: constructor settings, how file images are
 * parsed, kept, rewritten or refused, the event-count and byte bounds, the ownership and file-type
 * checks, and the load-time rewrite. Each case writes bytes into a fresh temporary directory,
 * opens the ledger at a manual clock, then compares counts and the file's bytes on disk. A refused
 * load must leave the file as it was, and a rewritten file must load again without changing.
 * faultFileSystem injects a rename failure and counts renames, which is how the daily rewrite is
 * seen.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "relay/usage/usage_ledger.hpp"
#include "relay/usage/usage_ledger_test_support.hpp"

namespace usage {
namespace {

using namespace usage::testing;

// The default retention is 30 days and there is no deleted-account predicate, so nothing is
// dropped for deletion.
platform::result<std::unique_ptr<usageLedger>> openAt(const std::string& path, manualClock& clock,
                                                     deletedAccountPredicate deleted = {},
                                                     std::chrono::milliseconds retention = retention30Days) {
  return newUsageLedger(path, retention, clock.fn(), std::move(deleted));
}

TEST(UsageLedgerLoad, ConstructionSettings) {
  tempDirectory dir;
  manualClock clock;
  const std::string path = dir.file("usage.jsonl");
  using std::chrono::hours;
  struct settingCase {
    const char* name;
    std::string path;
    std::chrono::milliseconds retention;
    const char* text;
    bool ledger;
  };
  // An empty text means the call must succeed, and the flag then says whether a ledger is expected
  // or a null pointer.
  const settingCase cases[] = {
      {"blank path", " \t ", hours(0), "", false},
      {"empty path", "", hours(24 * 29), "", false},  // no ledger, so nothing is checked
      {"default retention", path, hours(0), "", true},
      {"30 days", path, hours(24 * 30), "", true},
      {"400 days", path, hours(24 * 400), "", true},
      {"29 days", path, hours(24 * 29), "usage retention must be between 30 and 400 days", false},
      {"401 days", path, hours(24 * 401), "usage retention must be between 30 and 400 days", false},
      {"one hour short of 30 days", path, hours(24 * 30 - 1), "usage retention must be between 30 and 400 days",
       false},
  };
  for (const auto& c : cases) {
    auto built = newUsageLedger(c.path, c.retention, clock.fn(), {});
    if (*c.text) {
      ASSERT_FALSE(built.has_value()) << c.name;
      EXPECT_EQ(built.error().text(), c.text) << c.name;
      continue;
    }
    ASSERT_TRUE(built.has_value()) << c.name << ": " << built.error().text();
    EXPECT_EQ(*built != nullptr, c.ledger) << c.name;
  }
  auto defaulted = newUsageLedger(path, hours(0), clock.fn(), {});
  EXPECT_EQ((*defaulted)->retention(), defaultUsageRetention);
  // The path is trimmed and cleaned; no clock means the wall clock.
  auto cleaned = newUsageLedger("  " + dir.path() + "//./usage.jsonl ", hours(0), nullptr, {});
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_EQ((*cleaned)->path(), path);
  EXPECT_LT(std::chrono::abs((*cleaned)->now() - std::chrono::system_clock::now()), std::chrono::minutes(1));
}

// rewritten expects the bytes on disk to differ after the load; duplicates is the expected
// duplicateEvents count.
struct loadCase {
  const char* name;
  std::function<std::string()> content;  // the file's bytes
  const char* text;                      // "" = loads
  std::size_t records;
  bool rewritten;
  std::uint64_t duplicates;
};

TEST(UsageLedgerLoad, FileImages) {
  const auto a = validClientRecord("a");
  const auto b = validRelayRecord("b");
  const auto c = validClientRecord("c");
  // One millisecond older than the 30-day cutoff at the manual clock's start, so the load drops
  // it.
  auto expired = validClientRecord("expired", baseMilliseconds - retention30Days.count() - 1);
  auto ofDeleted = validRelayRecord("of deleted");
  // This account key is the one the predicate at the open reports as deleted.
  ofDeleted.accountKey = usageKey("deleted");
  auto sameIDOther = a;
  // Same event ID as a but different content, to show the first copy wins.
  sameIDOther.localDirectMilliseconds = 99;
  auto invalid = validRelayRecord("invalid");
  // A result field on a relay-sourced record makes it invalid, and the whole file is refused.
  invalid.result = "completed";
  const std::string la = lineOf(a), lb = lineOf(b), lc = lineOf(c);
  // c's line without its newline: the last line of a file that was cut or glued.
  const std::string noNewline = lc.substr(0, lc.size() - 1);
  // Traces: la+lb+lc cut to 30 bytes keeps 2 records and rewrites; la+lb+sameIDOther+la keeps 2,
  // counts 2 duplicates and rewrites; a bad line in the middle refuses the file instead of
  // dropping it.
  const loadCase cases[] = {
      {"empty file", [] { return std::string(); }, "", 0, false, 0},
      {"plain lines", [&] { return la + lb + lc; }, "", 3, false, 0},
      {"blank and white-space lines", [&] { return "\n" + la + "  \t\r\n\n" + lb; }, "", 2, false, 0},
      {"white space after the last newline", [&] { return la + lb + "  "; }, "", 2, true, 0},
      {"torn tail", [&] { return la + lb + lc.substr(0, 30); }, "", 2, true, 0},
      {"decodable last line without newline", [&] { return la + noNewline; }, "", 2, true, 0},
      {"garbage after the object on the torn last line", [&] { return la + noNewline + "}x"; }, "", 1, true, 0},
      {"bad middle line", [&] { return la + lc.substr(0, 30) + "\n" + lb; }, "invalid usage ledger record: ", 0,
       false, 0},
      {"a line glued to the next", [&] { return noNewline + lb + lc; }, "invalid usage ledger record: ", 0, false,
       0},
      {"text after a line's object", [&] { return noNewline + " trailing\n" + lb; },
       "invalid usage ledger record: ", 0, false, 0},
      {"invalid record", [&] { return la + lineOf(invalid); }, "invalid relay usage ledger event", 0, false, 0},
      {"duplicate IDs, first stays", [&] { return la + lb + lineOf(sameIDOther) + la; }, "", 2, true, 2},
      {"expired record", [&] { return lineOf(expired) + la; }, "", 1, true, 0},
      {"deleted account", [&] { return lineOf(ofDeleted) + la; }, "", 1, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tempDirectory dir;
    manualClock clock;
    const std::string path = dir.file("usage.jsonl");
    const std::string content = c.content();
    writeText(path, content);
    auto built = openAt(path, clock, [](const std::string& key) { return key == usageKey("deleted"); });
    if (*c.text) {
      ASSERT_FALSE(built.has_value());
      // rfind at position 0 returns 0 only when the error text starts with c.text, since the parse
      // error continues with detail.
      EXPECT_EQ(built.error().text().rfind(c.text, 0), 0u) << built.error().text();
      EXPECT_EQ(readText(path), content);  // a refused file is left as it is
      continue;
    }
    ASSERT_TRUE(built.has_value()) << built.error().text();
    auto& ledger = *built;
    EXPECT_EQ(ledger->retainedEventCount(), c.records);
    EXPECT_EQ(ledger->duplicateEvents(), c.duplicates);
    const std::string now = readText(path);
    if (c.rewritten) {
      EXPECT_NE(now, content);
      // A rewrite leaves an empty file or one ending in a newline, even when the input's last line
      // had none.
      EXPECT_TRUE(now.empty() || now.back() == '\n');
      // The rewrite holds exactly the kept records, and loads unchanged.
      auto again = openAt(path, clock, {});
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ((*again)->retainedEventCount(), c.records);
      EXPECT_EQ(readText(path), now);
    } else {
      EXPECT_EQ(now, content);
    }
  }
}

// Only localDirectMilliseconds differs; the second line is counted as one duplicate and dropped by
// the rewrite.
TEST(UsageLedgerLoad, FirstOfTwoEqualIDsIsKeptWhateverItsContent) {
  tempDirectory dir;
  manualClock clock;
  const std::string path = dir.file("usage.jsonl");
  auto first = validClientRecord("same");
  auto second = first;
  second.localDirectMilliseconds = 7;
  writeText(path, lineOf(first) + lineOf(second));
  auto built = openAt(path, clock);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ((*built)->duplicateEvents(), 1u);
  EXPECT_EQ(readText(path), lineOf(first));
}

TEST(UsageLedgerLoad, EventCountBoundIsExclusive) {
  tempDirectory dir;
  manualClock clock;
  const std::string path = dir.file("usage.jsonl");
  std::string content;
  // A rough per-line estimate for reserving space.
  content.reserve(400 * (maximumUsageLedgerEvents + 1));
  for (std::size_t i = 0; i < maximumUsageLedgerEvents; ++i)
    content += lineOf(validRelayRecord("r" + std::to_string(i)));
  writeText(path, content);
  {
    auto built = openAt(path, clock);
    ASSERT_TRUE(built.has_value()) << built.error().text();
    auto& ledger = *built;
    // Exactly maximumUsageLedgerEvents records load, so the bound refuses only beyond that count.
    EXPECT_EQ(ledger->retainedEventCount(), maximumUsageLedgerEvents);
    // Full: a new record is refused and counted, a duplicate still succeeds.
    EXPECT_EQ(ledger->record(validRelayRecord("one more")).text(), "usage ledger exceeds the maximum event count");
    EXPECT_EQ(ledger->writeErrors(), 1u);
    // "r7" is already held, so it succeeds as a duplicate without using room and is counted there,
    // not as a write error.
    EXPECT_FALSE(ledger->record(validRelayRecord("r7")));
    EXPECT_EQ(ledger->duplicateEvents(), 1u);
  }
  // One line past the bound makes the load itself fail rather than drop records.
  writeText(path, content + lineOf(validRelayRecord("one more")));
  auto over = openAt(path, clock);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "usage ledger exceeds the maximum event count");
}

TEST(UsageLedgerLoad, FileAndDirectoryChecks) {
  manualClock clock;
  {
    tempDirectory dir;
    const std::string path = dir.file("usage.jsonl");
    // Group read permission alone refuses the file.
    writeText(path, lineOf(validClientRecord()), 0640);
    auto built = openAt(path, clock);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().text(), "usage ledger must be a regular file readable only by its owner");
  }
  {
    tempDirectory dir;
    const std::string sub = dir.file("open");
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    // chmod is not reduced by the umask the way mkdir's mode may be, so the directory really gets
    // group bits.
    ASSERT_EQ(::chmod(sub.c_str(), 0750), 0);
    auto built = openAt(sub + "/usage.jsonl", clock);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().text(), "usage ledger directory must be readable only by its owner");
  }
  {
    tempDirectory dir;
    const std::string path = dir.file("usage.jsonl");
    // A FIFO is not a regular file, so it is refused with the file text.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto built = openAt(path, clock);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().text(), "usage ledger must be a regular file readable only by its owner");
  }
  {
    // A link to an owner-only file is followed, for reading and appending.
    tempDirectory dir;
    const std::string target = dir.file("real.jsonl");
    const std::string link = dir.file("usage.jsonl");
    writeText(target, lineOf(validClientRecord("a")));
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    auto built = openAt(link, clock);
    ASSERT_TRUE(built.has_value()) << built.error().text();
    EXPECT_EQ((*built)->retainedEventCount(), 1u);
    // On the load's own day no rewrite happens, so the record is appended through the link to the
    // target.
    ASSERT_FALSE((*built)->record(validClientRecord("b")));  // same day: appended through the link
    EXPECT_EQ(readText(target), lineOf(validClientRecord("a")) + lineOf(validClientRecord("b")));
  }
  {
    tempDirectory dir;
    const std::string path = dir.file("usage.jsonl");
    // One byte over the limit is refused by size alone, although newlines would parse as blank
    // lines.
    writeText(path, std::string(static_cast<std::size_t>(maximumUsageLedgerBytes) + 1, '\n'));
    auto built = openAt(path, clock);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().text(), "usage ledger exceeds the maximum size");
  }
  {
    // Missing parents are made owner-only.
    tempDirectory dir;
    // Both missing parent directories are created with owner-only mode 0700.
    auto built = openAt(dir.file("a/b/usage.jsonl"), clock);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(fileMode(dir.file("a")), 0700u);
    EXPECT_EQ(fileMode(dir.file("a/b")), 0700u);
  }
}

TEST(UsageLedgerLoad, LoadRewriteFailureStopsTheLoad) {
  tempDirectory dir;
  manualClock clock;
  faultFileSystem fs;
  const std::string path = dir.file("usage.jsonl");
  // A complete line then a torn fragment, so the load must rewrite the file.
  const std::string torn = lineOf(validClientRecord("a")) + "{\"version\"";
  writeText(path, torn);
  fs.failOn(faultFileSystem::op::rename);
  auto built = newUsageLedger(path, retention30Days, clock.fn(), {}, fs);
  ASSERT_FALSE(built.has_value());
  // The injected rename error passes through with its OS text, and the torn file stays untouched.
  EXPECT_EQ(built.error().text(), "Input/output error");
  EXPECT_EQ(readText(path), torn);
}

TEST(UsageLedgerLoad, LoadMarksTheDaySoTheSameDaysAppendDoesNotRewrite) {
  tempDirectory dir;
  manualClock clock;
  faultFileSystem fs;
  const std::string path = dir.file("usage.jsonl");
  writeText(path, lineOf(validClientRecord("a")));
  auto built = newUsageLedger(path, retention30Days, clock.fn(), {}, fs);
  ASSERT_TRUE(built.has_value());
  ASSERT_FALSE((*built)->record(validClientRecord("b")));
  // The load marked today as compacted, so a same-day append does no rename.
  EXPECT_EQ(fs.calls(faultFileSystem::op::rename), 0);
  clock.advance(dayMilliseconds);
  // One day later the append triggers the daily rewrite, seen as exactly one rename.
  ASSERT_FALSE((*built)->record(validClientRecord("c", clock.ms())));
  EXPECT_EQ(fs.calls(faultFileSystem::op::rename), 1);
}

}  // namespace
}  // namespace usage
