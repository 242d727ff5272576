/*
 * Tests release validation, the notes encoding and history parsing as case tables, then the
 * embedded history's contents. It also checks how openManagementStore imports a history into the
 * releases table, inspected with the sqlite3 command-line helper: repeated imports, withdrawn
 * entries, conflicts with console records, entries too far ahead and retirement of automatic admin
 * rows. testTime() is 2026-01-01T00:00:00Z, the instant the snapshot-name tests format as
 * 20260101T000000Z.
 */
#include <map>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "relay/management/zellquarry_management_test_support.hpp"
#include "relay/management/zellquarry_release_history.hpp"
#include "relay/management/zellquarry_releases.hpp"

namespace management {
namespace {

using namespace management::testing;

// A valid base record: server platform, an eight-character lowercase revision, one note of five
// code points, released exactly at testNow.
managementRelease sample() {
  return {"server-0123abcd", "server", "0123abcd", "production", "0123abcd", {"修复问题。"}, testNow, 0, "history"};
}

// Each case edits a fresh copy of sample(), so it breaks at most one rule, and the expectation
// isolates that rule.
TEST(ReleaseRecord, ValidationCases) {
  constexpr std::int64_t hour = 3600 * 1000;
  struct {
    const char* name;
    void (*change)(managementRelease&);
    bool valid;
  } cases[] = {
      {"sample", [](managementRelease&) {}, true},
      {"releasedAt 1577836799999", [](managementRelease& r) { r.releasedAt = 1577836799999; }, false},
      {"releasedAt 1577836800000", [](managementRelease& r) { r.releasedAt = 1577836800000; }, true},
      {"25 h ahead", [](managementRelease& r) { r.releasedAt = testNow + 25 * hour; }, false},
      {"23 h ahead", [](managementRelease& r) { r.releasedAt = testNow + 23 * hour; }, true},
      {"note of 500", [](managementRelease& r) { r.notes = {std::string(500, 'a')}; }, true},
      {"note of 500 code points", [](managementRelease& r) {
         // 500 three-byte characters make 1500 bytes but only 500 code points, so the note passes.
         std::string s;
         for (int i = 0; i < 500; ++i) s += "修";
         r.notes = {s};
       }, true},
      {"note of 501", [](managementRelease& r) { r.notes = {std::string(501, 'a')}; }, false},
      {"note with a tab", [](managementRelease& r) { r.notes = {"a\tb"}; }, false},
      {"note with a leading space", [](managementRelease& r) { r.notes = {" a"}; }, false},
      {"note with a trailing space", [](managementRelease& r) { r.notes = {"a "}; }, false},
      {"note with U+0085", [](managementRelease& r) { r.notes = {"a\xc2\x85z"}; }, false},
      {"note not UTF-8", [](managementRelease& r) { r.notes = {"a\xff"}; }, false},
      {"empty note", [](managementRelease& r) { r.notes = {""}; }, false},
      {"no notes", [](managementRelease& r) { r.notes = {}; }, false},
      {"13 notes", [](managementRelease& r) { r.notes = std::vector<std::string>(13, "n"); }, false},
      {"12 notes", [](managementRelease& r) { r.notes = std::vector<std::string>(12, "n"); }, true},
      {"revision of 7", [](managementRelease& r) { r.revision = "abcdef0"; }, true},
      {"revision upper case", [](managementRelease& r) { r.revision = "ABCDEF0"; }, false},
      {"revision of 6", [](managementRelease& r) { r.revision = "abcdef"; }, false},
      {"revision of 41", [](managementRelease& r) { r.revision = std::string(41, 'a'); }, false},
      {"empty revision", [](managementRelease& r) { r.revision = ""; }, true},
      {"version of 80", [](managementRelease& r) { r.version = std::string(80, 'v'); }, true},
      {"version of 81", [](managementRelease& r) { r.version = std::string(81, 'v'); }, false},
      {"unknown platform", [](managementRelease& r) { r.platform = "linux"; }, false},
      {"unknown channel", [](managementRelease& r) { r.channel = "beta"; }, false},
      {"id, createdAt and source not examined", [](managementRelease& r) {
         // validRelease never reads these three fields, so even an empty ID and a negative
         // createdAt pass.
         r.id = "";
         r.createdAt = -5;
         r.source = "x";
       }, true},
  };
  // The case name is streamed into the failure message to show which case went wrong.
  for (const auto& c : cases) {
    managementRelease r = sample();
    c.change(r);
    EXPECT_EQ(validRelease(testNow, r), c.valid) << c.name;
  }
}

TEST(ReleaseRecord, NotesEncodeToTheSameTextEveryTime) {
  const std::vector<std::string> notes{"修复 <问题> & \"引号\"", "second"};
  EXPECT_EQ(encodeReleaseNotes(notes), encodeReleaseNotes(notes));
  // Quotes are escaped but <, > and & are not, matching escapeHTML off.
  EXPECT_EQ(encodeReleaseNotes(notes), "[\"修复 <问题> & \\\"引号\\\"\",\"second\"]");
}

// One history entry with channel appStore, an empty revision and one note; doubled braces are
// literal braces in fmt.
std::string entry(const std::string& id, const std::string& platform, const std::string& releasedAt,
                  const std::string& version = "1.0.0 (1)") {
  return fmt::format(R"({{"id":"{}","platform":"{}","version":"{}","channel":"appStore","revision":"",)"
                     R"("releasedAt":"{}","notes":["说明"]}})",
                     id, platform, version, releasedAt);
}

// The good entry, 2025-06-01T10:00:00Z, is about seven months before testNow, inside the window.
TEST(ReleaseHistory, ParsingCases) {
  const std::string good = entry("mac-1", "mac", "2025-06-01T10:00:00Z");
  struct {
    const char* name;
    std::string data;
    // The "unknown key" case holds only the "release history: " prefix, because the decoder's own
    // text follows it.
    std::string error;  // empty: accepted
  } cases[] = {
      {"one entry", "[" + good + "]", ""},
      {"white space after", "[" + good + "]\n\t ", ""},
      {"empty", "[]", "release history is empty"},
      {"trailing data", "[" + good + "] x", "release history: trailing data"},
      {"unknown key", R"([{"id":"mac-1","other":1}])", "release history: "},
      {"offset zone", "[" + entry("mac-2", "mac", "2025-06-01T10:00:00+08:00") + "]",
       "invalid release history entry \"mac-2\""},
      {"fractional seconds", "[" + entry("mac-3", "mac", "2025-06-01T10:00:00.5Z") + "]",
       "invalid release history entry \"mac-3\""},
      {"impossible date", "[" + entry("mac-4", "mac", "2025-02-30T10:00:00Z") + "]",
       "invalid release history entry \"mac-4\""},
      {"duplicate id", "[" + good + "," + entry("mac-5", "mac", "2025-06-02T10:00:00Z") + "," + good + "]",
       "invalid release history entry \"mac-1\""},
      {"id without its platform", "[" + entry("ipad-6", "mac", "2025-06-01T10:00:00Z") + "]",
       "invalid release history entry \"ipad-6\""},
      {"id against the pattern", "[" + entry("Mac-7", "mac", "2025-06-01T10:00:00Z") + "]",
       "invalid release history entry \"Mac-7\""},
      {"more than 24 h ahead", "[" + entry("mac-8", "mac", "2026-01-02T00:00:01Z") + "]",
       "invalid release history entry \"mac-8\""},
      {"id quoted as JSON", "[" + entry("mac-\\\"9", "mac", "2025-06-01T10:00:00Z") + "]",
       "invalid release history entry \"mac-\\\"9\""},
  };
  for (const auto& c : cases) {
    auto parsed = parseReleaseHistory(c.data, testNow);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().text();
      continue;
    }
    ASSERT_FALSE(parsed) << c.name;
    // An expected error ending in ": " is matched as a prefix; any other is matched exactly.
    if (c.error.ends_with(": "))
      EXPECT_TRUE(parsed.error().text().starts_with(c.error)) << c.name << ": " << parsed.error().text();
    else
      EXPECT_EQ(parsed.error().text(), c.error) << c.name;
  }
  // 2025-06-01T10:00:00Z is 1748772000000 ms since the epoch.
  auto one = parseReleaseHistory("[" + good + "]", testNow);
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)[0].releasedAt, 1748772000000);
  EXPECT_EQ((*one)[0].createdAt, 0);
  EXPECT_EQ((*one)[0].source, "history");
}

TEST(ReleaseHistory, EmbeddedHistoryHoldsFortyRecordsSplitByPlatform) {
  // Uses the real clock, so every embedded entry must lie no more than 24 h past the actual time
  // of the run.
  auto parsed = parseReleaseHistory(embeddedReleaseHistory(), unixMilliseconds(std::chrono::system_clock::now()));
  ASSERT_TRUE(parsed) << parsed.error().text();
  std::map<std::string, int> counts;
  for (const auto& r : *parsed) {
    ++counts[r.platform];
    if (r.platform == "server") {
      // Server records use "server-" plus the revision as their ID and the revision as their
      // version, with an eight-character revision.
      EXPECT_EQ(r.id, "server-" + r.revision);
      EXPECT_EQ(r.version, r.revision);
      EXPECT_EQ(r.revision.size(), 8u);
    }
  }
  EXPECT_EQ(parsed->size(), 40u);
  EXPECT_EQ(counts, (std::map<std::string, int>{{"server", 17}, {"mac", 14}, {"iphone", 6}, {"ipad", 3}}));
}

// out.size() > 1 means an entry already follows "[", so commas go only between entries.
std::string historyOf(std::initializer_list<std::string> entries) {
  std::string out = "[";
  for (const auto& e : entries) out += (out.size() > 1 ? "," : "") + e;
  return out + "]";
}

TEST(ReleaseHistory, ImportIsIdempotentAndDropsWithdrawnEntries) {
  tempDir dir;
  const std::string db = dir / "customers.db";
  const std::string a = entry("mac-1", "mac", "2025-06-01T10:00:00Z");
  const std::string b = entry("ipad-2", "ipad", "2025-06-02T10:00:00Z");
  {
    // The inner block ends the store's lifetime before the database file is queried.
    auto store = openManagementStore(db, historyOf({a, b}), testTime());
    ASSERT_TRUE(store) << store.error().text();
  }
  const std::string rows = sqlite3(db, "SELECT * FROM releases ORDER BY id");
  // Columns follow the order the INSERTs use; createdAt is 1767225600000, the opening time
  // testTime().
  EXPECT_NE(rows.find("mac-1|mac|1.0.0 (1)|appStore||[\"说明\"]|1748772000000|1767225600000|history"),
            std::string::npos)
      << rows;
  {
    // Reopening an hour later must leave every row unchanged, createdAt included, so the import is
    // idempotent.
    auto store = openManagementStore(db, historyOf({a, b}), testTime() + std::chrono::hours(1));
    ASSERT_TRUE(store) << store.error().text();
  }
  EXPECT_EQ(sqlite3(db, "SELECT * FROM releases ORDER BY id"), rows);
  {
    // A history without b removes ipad-2, which it had imported earlier.
    auto store = openManagementStore(db, historyOf({a}), testTime());
    ASSERT_TRUE(store) << store.error().text();
  }
  EXPECT_EQ(sqlite3(db, "SELECT id FROM releases ORDER BY id"), "mac-1\n");
}

TEST(ReleaseHistory, ConsoleRecordHoldingAHistoryIdFailsTheOpening) {
  tempDir dir;
  const std::string db = dir / "customers.db";
  const std::string a = entry("mac-1", "mac", "2025-06-01T10:00:00Z");
  ASSERT_TRUE(openManagementStore(db, historyOf({entry("mac-0", "mac", "2025-01-01T00:00:00Z")}), testTime()));
  // An admin row takes mac-1, the ID the next history brings.
  sqlite3(db, "INSERT INTO releases VALUES ('mac-1', 'mac', '9', 'appStore', '', '[\"x\"]', 1748772000000, 1, 'admin')");
  // The import fails here and is rolled back as a whole, so mac-0 is not dropped even though this
  // history no longer lists it.
  auto store = openManagementStore(db, historyOf({a}), testTime());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().text(), "release history entry \"mac-1\" conflicts with a console record");
  // Rolled back: the earlier history row is still there.
  EXPECT_EQ(sqlite3(db, "SELECT id, source FROM releases ORDER BY id"), "mac-0|history\nmac-1|admin\n");
}

TEST(ReleaseHistory, HistoryMoreThanADayAheadStopsTheOpening) {
  tempDir dir;
  // 2026-01-02T01:00:00Z is 25 h after testTime(), beyond the 24 h slack, so parsing fails.
  auto store = openManagementStore(dir / "customers.db", historyOf({entry("mac-1", "mac", "2026-01-02T01:00:00Z")}),
                                   testTime());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().text(), "invalid release history entry \"mac-1\"");
}

TEST(ReleaseHistory, RetirementRemovesOnlyAutomaticAdminRowsTheHistoryCaughtUpWith) {
  tempDir dir;
  const std::string db = dir / "customers.db";
  const std::string history = historyOf({entry("mac-1", "mac", "2025-06-01T10:00:00Z", "1.2.0 (120)")});
  ASSERT_TRUE(openManagementStore(db, history, testTime()));
  // Each tuple lacks its closing parenthesis's remaining columns, which the loop appends.
  const char* rows[] = {
      "('AUTO-mac-120', 'mac', '1.2.0 (120)', 'inAppUpdate')",          // retired: any case of "auto-"
      "('auto-mac-121', 'mac', '1.2.1 (121)', 'inAppUpdate')",          // stays: no history row
      "('auto-server-x', 'server', '1.2.0 (120)', 'production')",       // stays: other platform
      "('3f6c2a9e-1111-4222-8333-444455556666', 'mac', '1.2.0 (120)', 'inAppUpdate')",  // stays: not automatic
  };
  for (const char* r : rows) {
    std::string v(r);
    // Drops ")" so revision, notes, releasedAt, createdAt and source can follow inside the same
    // tuple.
    v.pop_back();
    sqlite3(db, "INSERT INTO releases VALUES " + v + ", '', '[\"n\"]', 1748772000000, 1, 'admin')");
  }
  ASSERT_EQ(sqlite3(db, "SELECT count(*) FROM releases WHERE source = 'admin'"), "4\n");
  // Reopening with the same history triggers retirement: only the upper-case AUTO row, whose
  // version matches a mac history row, is removed.
  ASSERT_TRUE(openManagementStore(db, history, testTime()));
  EXPECT_EQ(sqlite3(db, "SELECT id FROM releases WHERE source = 'admin' ORDER BY id"),
            "3f6c2a9e-1111-4222-8333-444455556666\nauto-mac-121\nauto-server-x\n");
}

}  // namespace
}  // namespace management
