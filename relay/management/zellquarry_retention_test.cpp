/*
 * Tests the operation directory rules, strict snapshot-name parsing, maintainBackups, snapshot
 * verification and the console job. Backups cases run through a fixture that opens a fresh store
 * with one registered sample. The fixture points backups at a subdirectory that does not exist
 * until a run or an explicit privateOperationDirectory call creates it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "relay/management/zellquarry_management_test_support.hpp"
#include "relay/management/zellquarry_retention.hpp"

namespace management {
namespace {

using namespace management::testing;
using namespace std::chrono_literals;

// A missing directory yields an empty list.
std::vector<std::string> entries(const std::string& dir) {
  auto names = platform::realFileSystem().listDirectory(dir);
  return names ? *names : std::vector<std::string>{};
}

// Only finished snapshots: ".sqlite.partial" names do not end in ".sqlite".
std::vector<std::string> finished(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& n : entries(dir))
    if (n.ends_with(".sqlite")) out.push_back(n);
  return out;
}

// chmod after open, because the umask may trim the mode passed to open.
void touch(const std::string& path, mode_t mode = 0600) {
  ::close(::open(path.c_str(), O_CREAT | O_WRONLY, mode));
  ::chmod(path.c_str(), mode);
}

// A fixed "-42" stands in the digits' place, so tests can name a file by its time alone.
std::string nameAt(std::chrono::system_clock::time_point t, const std::string& suffix = ".sqlite") {
  return "customers-" + formatCompactUTC(t) + "-42" + suffix;
}

class Backups : public ::testing::Test {
 protected:
  void SetUp() override {
    store = openFresh(dir);
    ASSERT_TRUE(store);
    ASSERT_FALSE(registerSample(*store, 1, 1));
    backups = dir / "backups";
  }
  platform::error run(std::chrono::system_clock::time_point now, const snapshotVerifier& verify = verifyManagementSnapshot) {
    return maintainBackups(*store, shortContext(), backups, now, verify);
  }

  tempDir dir;
  std::shared_ptr<managementStore> store;
  std::string backups;
};

// open is mode 0750, which fails the owner-only rule; link is a symlink to real.
TEST(OperationDirectory, PathRules) {
  tempDir dir;
  const std::string open = dir / "open";
  ::mkdir(open.c_str(), 0750);
  const std::string real = dir / "real";
  ::mkdir(real.c_str(), 0700);
  const std::string link = dir / "link";
  ::symlink(real.c_str(), link.c_str());
  struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"", "operation directory must be an absolute clean path"},
      {"relative/dir", "operation directory must be an absolute clean path"},
      {dir / "a/../b", "operation directory must be an absolute clean path"},
      {dir / "a/", "operation directory must be an absolute clean path"},
      {dir.path() + "//a", "operation directory must be an absolute clean path"},
      {dir / "missing/a", "operation directory parent must exist without symlinks"},
      {link + "/a", "operation directory parent must exist without symlinks"},
      {link, "operation directory must not contain symlinks"},
      {open, "operation directory must be owner-only"},
      {dir / "new", ""},
      {real, ""},
  };
  // Cases run in order; "new" is created by its own case, which the mode check below then reads.
  for (const auto& c : cases) {
    auto err = privateOperationDirectory(c.path);
    EXPECT_EQ(err.text(), c.error) << c.path;
  }
  EXPECT_EQ(modeOf(dir / "new"), 0700u);
  // The case link + "/a" must fail before anything is created inside real.
  EXPECT_FALSE(std::filesystem::exists(real + "/a"));
}

TEST(BackupNames, TimesAreParsedStrictly) {
  EXPECT_FALSE(parseBackupFileName("customers.sqlite"));
  // Empty digits and a ".tmp" suffix do not match, so these are not snapshot names.
  EXPECT_FALSE(parseBackupFileName("customers-20260101T000000Z-.sqlite"));
  EXPECT_FALSE(parseBackupFileName("customers-20260101T000000Z-1.sqlite.tmp"));
  auto good = parseBackupFileName("customers-20260101T000000Z-1.sqlite.partial");
  ASSERT_TRUE(good && *good);
  EXPECT_TRUE((*good)->partial);
  EXPECT_EQ((*good)->time, std::chrono::sys_seconds(std::chrono::seconds(testNow / 1000)));
  // A month of 13, February 30 and hour 24 match the name pattern but fail time parsing.
  for (const char* impossible : {"customers-20261301T000000Z-1.sqlite", "customers-20260230T000000Z-1.sqlite",
                                 "customers-20260101T240000Z-1.sqlite"}) {
    auto bad = parseBackupFileName(impossible);
    ASSERT_TRUE(bad) << impossible;
    ASSERT_FALSE(*bad) << impossible;
    EXPECT_EQ(bad->error().text(), "invalid backup timestamp");
  }
}

TEST_F(Backups, SnapshotIsPrivateCompleteAndPassesTheToolsChecks) {
  ASSERT_FALSE(run(testTime()));
  auto names = finished(backups);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("customers-20260101T000000Z-")) << names[0];
  // A single entry means the partial was renamed and nothing else was left.
  EXPECT_EQ(entries(backups).size(), 1u);  // no ".partial", no side file
  const std::string path = backups + "/" + names[0];
  EXPECT_EQ(modeOf(path), 0600u);
  const std::string uri = "file:" + path + "?mode=ro&immutable=1";
  EXPECT_EQ(sqlite3(uri, "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(sqlite3(uri, "PRAGMA foreign_key_check"), "");
  EXPECT_EQ(sqlite3(uri, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "9\n");
  EXPECT_EQ(sqlite3(uri, "SELECT account_id FROM users"), accountID(1) + "\n");
}

TEST_F(Backups, RecentSnapshotPreventsANewOneUntilItIsADayOld) {
  ASSERT_FALSE(run(testTime()));
  // 23 h later the first snapshot is still recent; at 24 h, now - when < 24 h is false.
  ASSERT_FALSE(run(testTime() + 23h));
  EXPECT_EQ(finished(backups).size(), 1u);
  ASSERT_FALSE(run(testTime() + 24h));
  EXPECT_EQ(finished(backups).size(), 2u);
}

TEST_F(Backups, FuturePartialAndExpiredEntries) {
  ASSERT_FALSE(privateOperationDirectory(backups));
  const auto now = testTime();
  // now + 1h fails when <= now, so it is kept but does not count as recent, and this run still
  // writes a snapshot.
  touch(backups + "/" + nameAt(now + 1h));                               // future: kept, not recent
  touch(backups + "/" + nameAt(now - 29 * 24h));                         // exactly 29 days: removed
  touch(backups + "/" + nameAt(now - 28 * 24h - 23h));                   // younger: kept
  touch(backups + "/" + nameAt(now - 10 * 24h, ".sqlite.partial"));      // kept, never counts
  touch(backups + "/" + nameAt(now - 1h, ".sqlite.partial"));            // a fresh partial does not count either
  touch(backups + "/" + nameAt(now - 30 * 24h, ".sqlite.partial"));      // removed by age
  touch(backups + "/other.txt", 0644);                                   // not ours: untouched
  ASSERT_FALSE(run(now));
  auto names = entries(backups);
  // Six: the future, 28-day-23-hour, 10-day partial, 1-hour partial, other.txt and the new
  // snapshot.
  EXPECT_EQ(names.size(), 6u);
  EXPECT_FALSE(std::filesystem::exists(backups + "/" + nameAt(now - 29 * 24h)));
  EXPECT_FALSE(std::filesystem::exists(backups + "/" + nameAt(now - 30 * 24h, ".sqlite.partial")));
  EXPECT_TRUE(std::filesystem::exists(backups + "/" + nameAt(now + 1h)));
  EXPECT_TRUE(std::filesystem::exists(backups + "/" + nameAt(now - 10 * 24h, ".sqlite.partial")));
  EXPECT_EQ(finished(backups).size(), 3u);  // the future one, the 28-day one, the new one
  // The future snapshot stays until its own time is 29 days past.
  ASSERT_FALSE(run(now + 1h + 29 * 24h - 1s));
  EXPECT_TRUE(std::filesystem::exists(backups + "/" + nameAt(now + 1h)));
  ASSERT_FALSE(run(now + 1h + 29 * 24h));
  EXPECT_FALSE(std::filesystem::exists(backups + "/" + nameAt(now + 1h)));
}

TEST_F(Backups, LooseSnapshotFileStopsTheJob) {
  ASSERT_FALSE(privateOperationDirectory(backups));
  touch(backups + "/" + nameAt(testTime() - 2h), 0644);
  EXPECT_EQ(run(testTime()).text(), "backup must be a private regular file");
  ::unlink((backups + "/" + nameAt(testTime() - 2h)).c_str());
  // After the loose file is removed, a snapshot name with February 30 stops the job with a parse
  // error.
  touch(backups + "/customers-20250230T000000Z-1.sqlite");
  EXPECT_EQ(run(testTime()).text(), "invalid backup timestamp");
}

TEST_F(Backups, FailedVerificationLeavesNothingBehind) {
  auto failing = [](const managementContext&, const std::string&) {
    return platform::makeError("management snapshot integrity check failed");
  };
  EXPECT_EQ(run(testTime(), failing).text(), "management snapshot integrity check failed");
  // The remover deletes the partial on the error path, leaving the new directory empty.
  EXPECT_TRUE(entries(backups).empty());
}

TEST_F(Backups, CorruptedCopyIsRefused) {
  ASSERT_FALSE(run(testTime()));
  const std::string good = backups + "/" + finished(backups)[0];
  const std::string copy = dir / "corrupt.sqlite";
  std::string data = readFile(good);
  ASSERT_GT(data.size(), 8192u);
  // Overwrite the second page (a table's b-tree page) with noise.
  for (std::size_t i = 4096; i < 8192; ++i) data[i] = static_cast<char>(i * 7);
  {
    std::ofstream out(copy, std::ios::binary);
    out << data;
  }
  EXPECT_EQ(verifyManagementSnapshot(shortContext(), copy).text(), "management snapshot integrity check failed");
  EXPECT_FALSE(verifyManagementSnapshot(shortContext(), good));
}

TEST_F(Backups, ForeignKeyViolationIsRefused) {
  const std::string copy = dir / "orphan.sqlite";
  // The file is sound except that one child row points to no parent, so only the foreign-key check
  // fails.
  sqlite3(copy, "CREATE TABLE p (id TEXT PRIMARY KEY); CREATE TABLE c (p TEXT REFERENCES p(id)); "
                "INSERT INTO c VALUES ('nobody');");
  EXPECT_EQ(verifyManagementSnapshot(shortContext(), copy).text(), "management snapshot foreign key check failed");
}

TEST_F(Backups, ConsoleJobWithoutADirectoryExpiresButMakesNoSnapshot) {
  // 181 days exceeds the 180-day ticket retention; 121 days exceeds the 120-day connection
  // retention.
  const std::int64_t old = unixMilliseconds(testTime() - 181 * 24h);
  ticketWrite w{accountID(1), deviceID(1), "r1", "f", "t1", "S", "c", "body", true, old};
  ASSERT_FALSE(store->writeTicket(shortContext(), w));
  ASSERT_FALSE(store->staffReply(shortContext(), "t1", "", "", "resolved", old));
  sqlite3(dir / "customers.db", "INSERT INTO connections VALUES ('e', " +
                                    std::to_string(unixMilliseconds(testTime() - 121 * 24h)) + ", 0, 'a', 'b', 'c', 'd')");
  int clockReads = 0;
  ASSERT_FALSE(runConsoleJob(*store, shortContext(), "", [&] {
    ++clockReads;
    return testTime();
  }));
  // Three reads show that each step took a fresh clock reading.
  EXPECT_EQ(clockReads, 3);
  EXPECT_EQ(sqlite3(dir / "customers.db", "SELECT count(*) FROM tickets"), "0\n");
  EXPECT_EQ(sqlite3(dir / "customers.db", "SELECT count(*) FROM connections"), "0\n");
  // An empty directory skips every backup step, so the directory is never created.
  EXPECT_FALSE(std::filesystem::exists(backups));
  ASSERT_FALSE(runConsoleJob(*store, shortContext(), backups, [] { return testTime(); }));
  EXPECT_EQ(finished(backups).size(), 1u);
}

}  // namespace
}  // namespace management
