#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "relay/management/zellquarry_management_test_support.hpp"

namespace management {
namespace {

using namespace management::testing;

// A database file built by the sqlite3 tool from a committed script.
std::string fixture(const tempDir& dir, const std::string& script, const std::string& name = "customers.db") {
  // The file is created by the tool under the process umask, so the chmod below is needed or
  // checkPath would refuse the fixture as not private.
  const std::string path = dir / name;
  int status = -1;
  // stderr is folded into out so that a failing script shows the tool's own message in the
  // expectation below.
  std::string out = run("sqlite3 -batch " + shellQuote(path) + " < " + shellQuote(testdata(script)) + " 2>&1", &status);
  // EXPECT rather than ASSERT: gtest's ASSERT macros return void and cannot be used in a function
  // returning a string.
  EXPECT_EQ(status, 0) << out;
  ::chmod(path.c_str(), 0600);
  return path;
}

// Returns the table names sorted and newline-terminated, the same shape as nineTables.
std::string tables(const std::string& db) {
  return sqlite3(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
}

// The seven base tables plus releases and connections, in ORDER BY name order, each followed by
// the newline the tool prints.
const char* nineTables =
    "audit_events\nconnections\ndevices\npairings\nreleases\nrequest_receipts\nticket_messages\ntickets\nusers\n";
// The tables of schemaBaseTables; dumpSeven compares their full contents before and after a
// migration to show that no row is changed.
const char* sevenTables[] = {"users", "devices", "pairings", "tickets", "ticket_messages", "request_receipts",
                             "audit_events"};

std::string dumpSeven(const std::string& db) {
  std::string out;
  // Ordering by the first two columns keeps the dump independent of the order in which rows were
  // stored.
  for (const char* t : sevenTables) out += sqlite3(db, std::string("SELECT * FROM ") + t + " ORDER BY 1, 2");
  return out;
}

// The one-argument overload imports the embedded release history, which is where the history rows
// counted at the end come from.
TEST(ManagementOpen, NewPathGivesPrivateFileWithNineTablesAtVersionTwo) {
  tempDir dir;
  auto store = openFresh(dir);
  ASSERT_TRUE(store);
  const std::string db = dir / "customers.db";
  EXPECT_EQ(modeOf(db), 0600u);
  // The side files exist while the connection is open; both are private too.
  EXPECT_EQ(modeOf(db + "-wal"), 0600u);
  EXPECT_EQ(modeOf(db + "-shm"), 0600u);
  // WAL is recorded in the database file itself, so a separate sqlite3 process still reports it
  // after this close.
  store->close();
  EXPECT_EQ(tables(db), nineTables);
  EXPECT_EQ(sqlite3(db, "PRAGMA user_version"), "2\n");
  EXPECT_EQ(sqlite3(db, "PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(sqlite3(db, "SELECT count(*) FROM releases WHERE source = 'history'"), "40\n");
}

TEST(ManagementOpen, VersionOneKeepsItsRowsAndGainsReleasesConnectionsAndIndexes) {
  tempDir dir;
  const std::string db = fixture(dir, "schema_v1.sql");
  const std::string before = dumpSeven(db);
  // Guards the equality below: an empty fixture would make before and after match trivially.
  ASSERT_NE(before.find("Please help"), std::string::npos);
  // Version one skips schemaBaseTables, runs schemaReleases, sets user_version 2, and then
  // schemaEveryOpening adds connections and the indexes listed below.
  auto store = openManagementStore(db);
  ASSERT_TRUE(store) << store.error().text();
  (*store)->close();
  EXPECT_EQ(sqlite3(db, "PRAGMA user_version"), "2\n");
  EXPECT_EQ(tables(db), nineTables);
  EXPECT_EQ(dumpSeven(db), before);
  EXPECT_EQ(sqlite3(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND name IN ('users_updated', "
                        "'devices_seen', 'pairings_time', 'tickets_time', 'receipts_ticket', 'connections_time', "
                        "'connections_controller', 'connections_host', 'releases_time') ORDER BY name"),
            "connections_controller\nconnections_host\nconnections_time\ndevices_seen\npairings_time\n"
            "receipts_ticket\nreleases_time\ntickets_time\nusers_updated\n");
}

// At version two only schemaEveryOpening runs; its IF NOT EXISTS clauses make the second opening a
// no-op, checked by comparing sqlite_master text byte for byte.
TEST(ManagementOpen, VersionTwoWithoutConnectionsGainsThemOnceThenNothingChanges) {
  tempDir dir;
  const std::string db = fixture(dir, "schema_v2_without_connections.sql");
  ASSERT_EQ(sqlite3(db, "SELECT count(*) FROM sqlite_master WHERE name = 'connections'"), "0\n");
  {
    auto store = openManagementStore(db);
    ASSERT_TRUE(store) << store.error().text();
  }
  const std::string master = sqlite3(db, "SELECT type, name, sql FROM sqlite_master ORDER BY name");
  EXPECT_NE(master.find("connections_host"), std::string::npos);
  {
    auto store = openManagementStore(db);
    ASSERT_TRUE(store) << store.error().text();
  }
  EXPECT_EQ(sqlite3(db, "SELECT type, name, sql FROM sqlite_master ORDER BY name"), master);
}

TEST(ManagementOpen, ForeignVersionsAreRefusedWithTheFileUntouched) {
  // 3 is newer than this system; -1 is neither of its versions, and must
  // not be taken for "below 2" and half-migrated.
  for (const char* script : {"schema_v3.sql", "schema_negative.sql"}) {
    SCOPED_TRACE(script);
    tempDir dir;
    const std::string db = fixture(dir, script);
    const std::string bytes = readFile(db);
    auto store = openManagementStore(db);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().text(), "unsupported management schema");
    // Holds because prepareSchema reads user_version before applying the settings, so the switch
    // to WAL never rewrites a refused file's header.
    EXPECT_TRUE(readFile(db) == bytes) << "the refused file changed";
    // A -wal file may exist after the refused opening, but only if it is empty.
    EXPECT_FALSE(std::filesystem::exists(db + "-wal") && std::filesystem::file_size(db + "-wal") > 0);
  }
}

// 4096 bytes of 'x' carry no SQLite header; the failure surfaces when user_version is read, so
// prepareSchema reports it as an unsupported schema and not as SQLite's own error.
TEST(ManagementOpen, UnreadableVersionIsUnsupported) {
  tempDir dir;
  const std::string db = dir / "customers.db";
  {
    std::ofstream out(db, std::ios::binary);
    out << std::string(4096, 'x');
  }
  ::chmod(db.c_str(), 0600);
  auto store = openManagementStore(db);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().text(), "unsupported management schema");
  EXPECT_EQ(readFile(db), std::string(4096, 'x'));
}

// These values are read through the store's own lease because per-connection settings would not
// show in a separate sqlite3 process; FULL synchronous reads back as 2 and the on switches as 1.
TEST(ManagementOpen, ConnectionSettingsHoldOnTheStoresConnection) {
  tempDir dir;
  auto store = openFresh(dir);
  ASSERT_TRUE(store);
  auto lease = store->connection().acquire(shortContext());
  ASSERT_TRUE(lease);
  // max_page_count lives on the connection only, so it is applied at every opening.
  const std::pair<const char*, std::string> settings[] = {
      {"foreign_keys", "1"},  {"busy_timeout", "5000"},  {"journal_mode", "wal"},
      {"synchronous", "2"},   {"secure_delete", "1"},    {"max_page_count", "262144"},
  };
  for (const auto& [name, want] : settings) {
    SQLite::Statement q(lease->db(), std::string("PRAGMA ") + name);
    ASSERT_TRUE(q.executeStep()) << name;
    EXPECT_EQ(q.getColumn(0).getString(), want) << name;
  }
}

// At version zero schemaBaseTables' plain CREATE TABLE users meets the stray table and throws; the
// transaction rolls back, leaving the stray row and user_version 0. The connection settings ran
// before that, so contents are compared here, not bytes.
TEST(ManagementOpen, VersionZeroWithStrayTableFailsAndRollsBack) {
  tempDir dir;
  const std::string db = fixture(dir, "schema_v0_stray_users.sql");
  auto store = openManagementStore(db);
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().text().find("already exists"), std::string::npos) << store.error().text();
  EXPECT_EQ(tables(db), "users\n");
  EXPECT_EQ(sqlite3(db, "PRAGMA user_version"), "0\n");
  EXPECT_EQ(sqlite3(db, "SELECT * FROM users"), "stray\n");
}

// Relative and empty paths fail the first check. A 0750 parent, a parent reached through a
// symlink, and a missing parent all fail lstat's directory test. Loose mode, a dangling link and a
// link to a private file fail the final lstat, because O_EXCL with O_NOFOLLOW reports any link as
// existing.
TEST(ManagementOpen, PathRules) {
  tempDir dir;
  const std::string open = dir / "open";
  ::mkdir(open.c_str(), 0750);
  const std::string target = dir / "target";
  ::mkdir(target.c_str(), 0700);
  const std::string linkedParent = dir / "linked";
  ::symlink(target.c_str(), linkedParent.c_str());
  const std::string loose = dir / "loose.db";
  ::close(::open(loose.c_str(), O_CREAT | O_WRONLY, 0644));
  ::chmod(loose.c_str(), 0644);
  const std::string dangling = dir / "dangling.db";
  ::symlink((dir / "nowhere").c_str(), dangling.c_str());
  const std::string real = dir / "real.db";
  ::close(::open(real.c_str(), O_CREAT | O_WRONLY, 0600));
  const std::string linked = dir / "linked.db";
  ::symlink(real.c_str(), linked.c_str());

  struct {
    std::string path;
    const char* error;
  } cases[] = {
      {"", "management database requires an absolute private path"},
      {"customers.db", "management database requires an absolute private path"},
      {open + "/customers.db", "management database parent must be a private directory"},
      {linkedParent + "/customers.db", "management database parent must be a private directory"},
      {dir / "missing/customers.db", "management database parent must be a private directory"},
      {loose, "management database must be a private regular file"},
      {dangling, "management database must be a private regular file"},
      {linked, "management database must be a private regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto store = openManagementStore(c.path);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().text(), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(open + "/customers.db"));
  // O_CREAT with O_EXCL does not follow the dangling link, so its target is never created.
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  EXPECT_FALSE(std::filesystem::exists(dir / "customers.db"));
}

// In a URI, ? starts a query, # starts a fragment and % starts an escape; sqliteURI must escape
// all three, or SQLite would open a file other than the one checkPath created.
TEST(ManagementOpen, NameWithUriCharactersOpensThatFile) {
  tempDir dir;
  const std::string name = "a?b#c%41d.db";
  {
    auto store = openManagementStore(dir / name);
    ASSERT_TRUE(store) << store.error().text();
  }
  EXPECT_EQ(modeOf(dir / name), 0600u);
  EXPECT_EQ(sqlite3(dir / name, "PRAGMA user_version"), "2\n");
  // The truncated names and the percent-decoded spelling must all be absent, so that exactly one
  // file was created.
  for (const char* other : {"a", "a?b", "a?b#c", "a?b#cAd.db"}) EXPECT_FALSE(std::filesystem::exists(dir / other));
}

}  // namespace
}  // namespace management
