/*
 * Tests the control persistence layer against real files in a temporary directory: the account and
 * record rules, the exact version 4 revocation store encoding and its loader, the append-only
 * deletion journal, the start-up merge of store and journal, and the count and byte bounds. A
 * faultyFileSystem passes every call to the real file system but fails one chosen call, so each
 * write, fsync, rename or directory open can fail on cue. The tests drive the steps in the same
 * order the store uses them: append to the journal first, update memory, then rewrite the store.
 * Each start is run again afterwards to check that what was written reads back.
 */
#include "relay/control/control_persistence.hpp"
#include "relay/platform/state_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"

namespace control {
namespace {

namespace fs = std::filesystem;
using platform::error;

// Zero-padded to 64 lower-case hex digits, the only account form validControlAccountID accepts;
// accountID(7) is 63 zeros and a 7.
std::string accountID(std::uint64_t n) { return fmt::format("{:064x}", n); }
// The last group carries n as 12 hex digits, so distinct n up to 2^48 give distinct, lower-case
// IDs.
std::string uuid(std::uint64_t n) { return fmt::format("00000000-0000-4000-8000-{:012x}", n); }
// A receipt of 64 copies of c; only valid when c is a lower-case hex digit, as 'a' to 'f' are
// here.
std::string receipt(char c) { return std::string(64, c); }

// Owns a fresh directory per test and removes it with its contents on destruction.
class temporaryDirectory {
 public:
  temporaryDirectory() {
    // mkdtemp replaces the six X's in place, so the pattern must be a writable array, not a
    // literal.
    char pattern[] = "/tmp/control-persistence-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    // On failure the path stays empty; the EXPECT above already marks the test failed.
    path_ = made ? made : "";
  }
  ~temporaryDirectory() {
    std::error_code ignored;
    // Errors are swallowed so a destructor never throws during cleanup.
    fs::remove_all(path_, ignored);
  }
  temporaryDirectory(const temporaryDirectory&) = delete;
  temporaryDirectory& operator=(const temporaryDirectory&) = delete;
  // Joins with a single slash: dir / "a.json" gives "<dir>/a.json".
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Mode defaults to 0600 because the loaders refuse a store or journal readable by group or others.
void writeFile(const std::string& path, std::string_view content, mode_t mode = 0600) {
  {
    // The stream sits in its own scope so it is flushed and closed before chmod runs.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Masks with 07777 to keep the permission, set-id and sticky bits and drop the file type bits, so
// 0600 compares directly.
mode_t modeOf(const std::string& path) {
  struct ::stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void expectRecord(const accountDeletionRecord& got, const accountDeletionRecord& want,
                  const std::string& context = "") {
  EXPECT_EQ(got.receiptID, want.receiptID) << context;
  EXPECT_EQ(got.tombstoneAtMilliseconds, want.tombstoneAtMilliseconds) << context;
  EXPECT_EQ(got.completedAtMilliseconds, want.completedAtMilliseconds) << context;
}

// The real file system, failing the chosen call once its count is reached.
class faultyFileSystem final : public platform::fileSystem {
 public:
  // The calls that can be made to fail; the others always go straight to the real file system.
  enum class op { open, write, fsync, rename, openDirectory };
  // Arms one failure: the nth call of op o returns code. Resetting seen_ lets the same object be
  // rearmed.
  void failOn(op o, int nth = 1, int code = EIO) {
    target_ = o;
    nth_ = nth;
    code_ = code;
    seen_ = 0;
  }
  platform::result<int> open(const std::string& path, int flags, mode_t mode) override {
    if (hit(op::open)) return fail();
    return real().open(path, flags, mode);
  }
  platform::result<int> openDirectory(const std::string& path) override {
    if (hit(op::openDirectory)) return fail();
    return real().openDirectory(path);
  }
  platform::result<platform::fileAttributes> fstat(int fd) override { return real().fstat(fd); }
  platform::result<platform::fileAttributes> stat(const std::string& path) override {
    return real().stat(path);
  }
  platform::result<std::size_t> read(int fd, std::span<std::uint8_t> buffer) override {
    return real().read(fd, buffer);
  }
  platform::result<std::size_t> write(int fd, platform::byteView data) override {
    if (hit(op::write)) return fail();
    return real().write(fd, data);
  }
  platform::error fsync(int fd) override {
    if (hit(op::fsync)) return fail();
    return real().fsync(fd);
  }
  platform::error fchmod(int fd, mode_t mode) override { return real().fchmod(fd, mode); }
  platform::error close(int fd) override { return real().close(fd); }
  platform::error rename(const std::string& from, const std::string& to) override {
    if (hit(op::rename)) return fail();
    return real().rename(from, to);
  }
  platform::error unlink(const std::string& path) override { return real().unlink(path); }
  platform::error mkdir(const std::string& path, mode_t mode) override {
    return real().mkdir(path, mode);
  }

 private:
  static platform::fileSystem& real() { return platform::realFileSystem(); }
  // Only calls of the armed op are counted, since ++seen_ is reached only when the op matches; it
  // fails exactly once, at the nth call, because later calls push seen_ past nth_.
  bool hit(op o) { return target_ && *target_ == o && ++seen_ == nth_; }
  // Builds the error as if errno held code_, so tests can check osCode() for EIO.
  platform::error fail() const { return platform::error::fromErrno(code_); }
  std::optional<op> target_;
  int nth_ = 0;
  int seen_ = 0;
  int code_ = EIO;
};

// ---------------------------------------------------------------- rules

TEST(accountDeletionRules, identifiersAndRecords) {
  // An account ID is exactly 64 lower-case hex digits: 63 or 65 characters, upper case or a
  // non-hex 'g' are refused.
  EXPECT_TRUE(validControlAccountID(accountID(7)));
  EXPECT_FALSE(validControlAccountID(std::string(63, 'a')));
  EXPECT_FALSE(validControlAccountID(std::string(65, 'a')));
  EXPECT_FALSE(validControlAccountID(std::string(64, 'A')));
  EXPECT_FALSE(validControlAccountID(std::string(63, 'a') + "g"));

  struct recordCase {
    const char* name;
    accountDeletionRecord record;
    bool valid;
  };
  // A record needs a 64-digit lower-case receipt and a nonzero tombstone; its completion is 0
  // while in progress, otherwise no earlier than the tombstone (5 then 5 passes, 5 then 4 fails).
  const recordCase cases[] = {
      {"in progress", {receipt('a'), 5, 0}, true},
      {"completed later", {receipt('a'), 5, 9}, true},
      {"completed at the tombstone", {receipt('a'), 5, 5}, true},
      {"completed before the tombstone", {receipt('a'), 5, 4}, false},
      {"no tombstone", {receipt('a'), 0, 0}, false},
      {"upper-case receipt", {std::string(64, 'A'), 5, 0}, false},
      {"short receipt", {std::string(62, 'a'), 5, 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(validAccountDeletionRecord(c.record), c.valid) << c.name;
}

TEST(accountDeletionRules, legacyRecordIsDerivedFromTheAccount) {
  const std::string id = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // A legacy deletion has no stored receipt, so its record is computed from the account ID alone,
  // with tombstone and completion both 1; the expected receipt is a fixed value for this ID.
  expectRecord(legacyAccountDeletionRecord(id),
               {"5ad3114baa8079e40b75ef22e277792a4213e6225adb1b9179cc6765bdacce00", 1, 1});
}

TEST(accountDeletionRules, pathsAreCleanedLexically) {
  // Cleaning is lexical only: "." segments and repeated slashes go, "x/.." cancels, ".." above the
  // root is dropped but kept at the front of a relative path, and an empty path becomes ".".
  const std::pair<const char*, const char*> cases[] = {
      {"a/./b", "a/b"},     {"a//b/", "a/b"}, {"a/x/../b", "a/b"}, {"/../a", "/a"},
      {"../a/..", ".."},    {"", "."},        {"./", "."},          {"/", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(platform::cleanPath(in), out) << in;
}

// ---------------------------------------------------------------- revocation store format

TEST(revocationStoreFormat, writesVersionFourSortedWithNullListsAndNoDeletedRevocations) {
  // The tables are maps, so accounts and IDs come out sorted whatever order they are inserted in.
  revocationTables t;
  const controlClock::time_point when{};
  t.revokedDevices[accountID(2)][uuid(9)] = when;
  t.revokedDevices[accountID(2)][uuid(3)] = when;
  t.revokedSerials[accountID(2)][uuid(4)] = when;
  t.revokedGrants[accountID(1)][uuid(8)] = when;  // grants only
  t.revokedGrants[accountID(1)][uuid(5)] = when;
  t.revokedDevices[accountID(3)][uuid(1)] = when;  // deleted: left out
  // Account 3 is deleted, so its device revocation must not appear in "accounts".
  t.deletedAccounts[accountID(3)] = {receipt('c'), 10, 0};
  t.deletedAccounts[accountID(4)] = {receipt('d'), 10, 12};

  auto doc = encodeRevocationStore(viewOf(t));
  ASSERT_TRUE(doc) << doc.error().text();
  // The expected document shows the layout: deviceIDs and serialNumbers are written as null when
  // absent, controlGrantIDs is left out when empty, and completedAtMilliseconds appears only when
  // nonzero.
  EXPECT_EQ(*doc, "{\"version\":4,\"accounts\":{"
                  "\"" + accountID(1) + "\":{\"deviceIDs\":null,\"serialNumbers\":null,"
                  "\"controlGrantIDs\":[\"" + uuid(5) + "\",\"" + uuid(8) + "\"]},"
                  "\"" + accountID(2) + "\":{\"deviceIDs\":[\"" + uuid(3) + "\",\"" + uuid(9) +
                  "\"],\"serialNumbers\":[\"" + uuid(4) + "\"]}},"
                  "\"accountDeletions\":{"
                  "\"" + accountID(3) + "\":{\"receiptID\":\"" + receipt('c') +
                  "\",\"tombstoneAtMilliseconds\":10},"
                  "\"" + accountID(4) + "\":{\"receiptID\":\"" + receipt('d') +
                  "\",\"tombstoneAtMilliseconds\":10,\"completedAtMilliseconds\":12}}}");
  // revocationTableBytes is the exact length of the "accounts" object value, from its opening
  // brace to just before the accountDeletions key.
  EXPECT_EQ(revocationTableBytes(viewOf(t)),
            doc->find(",\"accountDeletions\"") - std::string("{\"version\":4,\"accounts\":").size());
}

TEST(revocationStoreFormat, emptyStoreIsAnEmptyAccountsObject) {
  revocationTables t;
  auto doc = encodeRevocationStore(viewOf(t));
  ASSERT_TRUE(doc);
  // With no deletions the accountDeletions key is left out entirely.
  EXPECT_EQ(*doc, R"({"version":4,"accounts":{}})");
  // The two bytes of the empty accounts object "{}".
  EXPECT_EQ(revocationTableBytes(viewOf(t)), 2u);
}

TEST(revocationStoreFormat, footprintMatchesTheEncodingExactly) {
  // A fixed seed makes the 30 random table shapes the same on every run.
  std::mt19937 random(11);
  for (int round = 0; round < 30; ++round) {
    revocationTables t;
    const int accounts = static_cast<int>(random() % 6);
    for (int a = 0; a < accounts; ++a) {
      const std::string id = accountID(random() % 8);
      revocationTable* tables[] = {&t.revokedDevices, &t.revokedSerials, &t.revokedGrants};
      for (revocationTable* table : tables) {
        const int n = static_cast<int>(random() % 4);
        if (n == 3) {
          (*table)[id];  // an entry without IDs still writes the account
          continue;
        }
        for (int k = 0; k < n; ++k) (*table)[id][uuid(random() % 50)] = {};
      }
      // A deleted account drops its revocations from the encoding, which the footprint has to
      // account for too.
      if (random() % 5 == 0) t.deletedAccounts[id] = {receipt('e'), 1, 0};
    }
    auto doc = encodeRevocationStore(viewOf(t));
    ASSERT_TRUE(doc);
    const std::string head = "{\"version\":4,\"accounts\":";
    std::size_t end = doc->find(",\"accountDeletions\"");
    // With no deletions the accounts object ends just before the document's final closing brace.
    if (end == std::string::npos) end = doc->size() - 1;
    EXPECT_EQ(revocationTableBytes(viewOf(t)), end - head.size()) << *doc;
  }
}

// ---------------------------------------------------------------- revocation store loading

class persistenceFiles : public ::testing::Test {
 protected:
  // A fresh directory for each test, so file names can repeat across tests without clashing.
  temporaryDirectory dir;
  std::string store() const { return dir / "revocations.json"; }
  std::string journal() const { return dir / "journal.jsonl"; }
};

// Each document is written to the same path in turn; named errors come from the store's own
// checks, the rest from the JSON decoder.
TEST_F(persistenceFiles, loadRefusesWhatTheFormatDoesNotAllow) {
  const std::string a = accountID(1);
  const std::string ok = R"({"receiptID":")" + receipt('a') + R"(","tombstoneAtMilliseconds":2})";
  struct refusal {
    const char* name;
    std::string document;
    // When want is empty the case is checked only for a decoder error message starting with "json:
    // ".
    platform::error want;  // empty: a decoder error
  };
  const refusal cases[] = {
      {"trailing data", R"({"version":4,"accounts":{}} x)", errRevocationStoreTrailingData},
      {"second document", R"({"version":4} {"version":4})", errRevocationStoreTrailingData},
      {"version 5", R"({"version":5})", errRevocationStoreUnsupported},
      {"no version", R"({"accounts":{}})", errRevocationStoreUnsupported},
      {"bad legacy ID", R"({"version":3,"deletedAccounts":["ABC"]})",
       errInvalidDeletedAccountIdentifier},
      {"repeated legacy ID", R"({"version":3,"deletedAccounts":[")" + a + R"(",")" + a + R"("]})",
       errDuplicateDeletedAccountIdentifier},
      {"bad receipt", R"({"version":4,"accountDeletions":{")" + a +
                          R"(":{"receiptID":"x","tombstoneAtMilliseconds":2}}})",
       errInvalidAccountDeletionRecord},
      {"completion before tombstone",
       R"({"version":4,"accountDeletions":{")" + a + R"(":{"receiptID":")" + receipt('a') +
           R"(","tombstoneAtMilliseconds":5,"completedAtMilliseconds":4}}})",
       errInvalidAccountDeletionRecord},
      {"bad deletion account", R"({"version":4,"accountDeletions":{"A":)" + ok + "}}",
       errInvalidAccountDeletionRecord},
      {"deleted in both forms",
       R"({"version":4,"deletedAccounts":[")" + a + R"("],"accountDeletions":{")" + a + "\":" + ok +
           "}}",
       errDuplicateAccountDeletionRecord},
      {"bad account entry", R"({"version":4,"accounts":{"nope":{}}})",
       errInvalidRevocationStoreEntry},
      {"bad device ID", R"({"version":4,"accounts":{")" + a + R"(":{"deviceIDs":["x"]}}})",
       errInvalidRevokedDeviceIdentifier},
      {"bad serial", R"({"version":4,"accounts":{")" + a + R"(":{"serialNumbers":["x"]}}})",
       errInvalidRevokedMembershipSerial},
      {"bad grant", R"({"version":4,"accounts":{")" + a + R"(":{"controlGrantIDs":["x"]}}})",
       errInvalidRevokedControlGrantIdentifier},
      {"unknown key", R"({"version":4,"extra":1})", {}},
      {"cut off", R"({"version":4,"accounts":{)", {}},
      {"not an object", R"([])", {}},
  };
  for (const auto& c : cases) {
    writeFile(store(), c.document);
    auto loaded = loadRevocations(store());
    ASSERT_FALSE(loaded) << c.name;
    if (c.want) {
      EXPECT_TRUE(loaded.error().is(c.want)) << c.name << ": " << loaded.error().text();
    } else {
      // rfind from position 0 returns 0 only when the text starts with the prefix.
      EXPECT_EQ(loaded.error().text().rfind("json: ", 0), 0u) << c.name << ": " << loaded.error().text();
    }
  }
}

TEST_F(persistenceFiles, loadRefusesListsBeyondTheCountBounds) {
  struct boundCase {
    const char* key;
    std::size_t count;
    bool refused;
  };
  // Bounds per account: 10000 device IDs, 10000 serials and 1024 grant IDs; one past each is
  // refused.
  const boundCase cases[] = {{"deviceIDs", 10000, false},      {"deviceIDs", 10001, true},
                             {"serialNumbers", 10000, false},  {"serialNumbers", 10001, true},
                             {"controlGrantIDs", 1024, false}, {"controlGrantIDs", 1025, true}};
  for (const auto& c : cases) {
    std::string list;
    // Builds a JSON list of count distinct UUIDs, with commas only between elements.
    for (std::size_t k = 0; k < c.count; ++k) list += (k ? ",\"" : "\"") + uuid(k) + "\"";
    // A version 2 document is still read by the loader, so the bounds are checked on that form
    // too.
    writeFile(store(), R"({"version":2,"accounts":{")" + accountID(1) + "\":{\"" + c.key + "\":[" +
                           list + "]}}}");
    auto loaded = loadRevocations(store());
    EXPECT_EQ(!loaded, c.refused) << c.key << " " << c.count;
    if (!loaded) {
      EXPECT_TRUE(loaded.error().is(errInvalidRevocationStoreEntry));
    }
  }
}

TEST_F(persistenceFiles, loadLowerCasesAndSkipsDeletedAccounts) {
  const std::string live = accountID(1), gone = accountID(2);
  std::string upper = uuid(0xabc);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The live account's device ID is stored in upper case and must come back lower-cased; the
  // deleted account has its own device revocation.
  writeFile(store(), R"({"version":4,"accounts":{")" + live + R"(":{"deviceIDs":[")" + upper +
                         R"("],"serialNumbers":null},")" + gone + R"(":{"deviceIDs":[")" + uuid(1) +
                         R"("]}},"accountDeletions":{")" + gone + R"(":{"receiptID":")" +
                         receipt('b') + R"(","tombstoneAtMilliseconds":3}}})");
  auto loaded = loadRevocations(store());
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_TRUE(loaded->revokedDevices.contains(live));
  EXPECT_TRUE(loaded->revokedDevices.at(live).contains(uuid(0xabc)));
  // The store keeps no times for revoked IDs, so loaded entries carry the clock's epoch.
  EXPECT_EQ(loaded->revokedDevices.at(live).at(uuid(0xabc)), controlClock::time_point{});
  // A deleted account's revocations are dropped on load, not only on write.
  EXPECT_FALSE(loaded->revokedDevices.contains(gone));
  expectRecord(loaded->deletedAccounts.at(gone), {receipt('b'), 3, 0});

  auto doc = encodeRevocationStore(viewOf(*loaded));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->find(uuid(1)), std::string::npos);
}

TEST_F(persistenceFiles, storeModesAndLinks) {
  // Group-readable (0640) is refused as a store file even though its content is valid.
  writeFile(store(), R"({"version":4,"accounts":{}})", 0640);
  auto refused = loadRevocations(store());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errRevocationStoreFile));

  ::chmod(store().c_str(), 0600);
  const std::string link = dir / "link.json";
  ASSERT_EQ(::symlink(store().c_str(), link.c_str()), 0);
  // Unlike the journal, the store may be reached through a symbolic link as long as the target is
  // owner-only.
  EXPECT_TRUE(loadRevocations(link)) << "a link to an owner-only store is read";

  ASSERT_EQ(::mkdir((dir / "directory").c_str(), 0700), 0);
  auto directory = loadRevocations(dir / "directory");
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().is(errRevocationStoreFile));

  // A missing store is a first start and loads as empty tables, not an error.
  auto missing = loadRevocations(dir / "missing.json");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->deletedAccounts.empty());
}

TEST_F(persistenceFiles, persistReplacesTheFileOwnerOnlyAndLeavesItIntactOnFailure) {
  revocationTables t;
  t.revokedDevices[accountID(1)][uuid(1)] = {};
  ASSERT_FALSE(persistRevocations(store(), viewOf(t)));
  // The new file is created owner-only whatever the process umask would give.
  EXPECT_EQ(modeOf(store()), 0600u);
  const std::string before = readFile(store());

  t.revokedDevices[accountID(1)][uuid(2)] = {};
  // Each failure point of the replacement: writing the new copy, flushing it, and renaming it over
  // the old file.
  const faultyFileSystem::op faults[] = {faultyFileSystem::op::write, faultyFileSystem::op::fsync,
                                         faultyFileSystem::op::rename};
  for (auto fault : faults) {
    faultyFileSystem faulty;
    faulty.failOn(fault);
    EXPECT_TRUE(persistRevocations(store(), viewOf(t), faulty));
    // A failed rewrite leaves the previous file byte for byte.
    EXPECT_EQ(readFile(store()), before);
  }
  std::size_t leftovers = 0;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with(".veltharrow-revocations-")) ++leftovers;
  EXPECT_EQ(leftovers, 0u);

  // An empty store path turns persistence off, so the call succeeds without writing.
  EXPECT_FALSE(persistRevocations("", viewOf(t))) << "no path: nothing to write";
}

// ---------------------------------------------------------------- journal

TEST_F(persistenceFiles, journalLinesAreExact) {
  // One JSON object per line, ending in LF; completedAtMilliseconds is written only when nonzero.
  EXPECT_EQ(accountDeletionJournalLine(accountID(1), {receipt('a'), 5, 0}),
            R"({"version":1,"accountID":")" + accountID(1) + R"(","receiptID":")" + receipt('a') +
                "\",\"tombstoneAtMilliseconds\":5}\n");
  EXPECT_EQ(accountDeletionJournalLine(accountID(1), {receipt('a'), 5, 7}),
            R"({"version":1,"accountID":")" + accountID(1) + R"(","receiptID":")" + receipt('a') +
                "\",\"tombstoneAtMilliseconds\":5,\"completedAtMilliseconds\":7}\n");
}

TEST_F(persistenceFiles, journalLoadRules) {
  const std::string a = accountID(1), b = accountID(2);
  auto line = [](const std::string& id, accountDeletionRecord r) {
    return accountDeletionJournalLine(id, r);
  };
  // Drops the final LF so tests can rebuild lines with CR, padding or trailing text.
  auto chopLF = [](std::string s) {
    s.pop_back();
    return s;
  };
  const std::string beginA = line(a, {receipt('a'), 5, 0});
  const std::string doneA = line(a, {receipt('a'), 5, 9});
  std::string padded = chopLF(beginA);
  // Pads the begin line with spaces to 4095 bytes, the longest line accepted before its LF.
  padded += std::string(4095 - padded.size(), ' ');
  std::string paddedCR = chopLF(beginA);
  // Here the 4095 bytes include a CR before the LF, which still counts toward the limit.
  paddedCR += std::string(4094 - paddedCR.size(), ' ') + "\r";

  struct journalCase {
    const char* name;
    std::string content;
    platform::error want;  // empty and `ok`: loads
    bool ok;
    std::map<std::string, accountDeletionRecord> records;
  };
  // Lines for one account merge into a single record: a completion after or without a begin is
  // taken, an identical completion may repeat, and any other change to receipt, tombstone or
  // completion time is a conflict.
  const journalCase cases[] = {
      {"empty file", "", {}, true, {}},
      {"begin then completion", beginA + doneA, {}, true, {{a, {receipt('a'), 5, 9}}}},
      {"completion repeated", beginA + doneA + doneA, {}, true, {{a, {receipt('a'), 5, 9}}}},
      {"completion alone", doneA, {}, true, {{a, {receipt('a'), 5, 9}}}},
      {"two accounts, CRLF", chopLF(beginA) + "\r\n" + line(b, {receipt('b'), 6, 6}), {}, true,
       {{a, {receipt('a'), 5, 0}}, {b, {receipt('b'), 6, 6}}}},
      {"last line without LF", beginA + chopLF(doneA), {}, true, {{a, {receipt('a'), 5, 9}}}},
      {"4095 bytes before LF", padded + "\n", {}, true, {{a, {receipt('a'), 5, 0}}}},
      {"4095 bytes, the last a CR", paddedCR + "\n", {}, true, {{a, {receipt('a'), 5, 0}}}},
      {"4096 bytes before LF", padded + " \n", errAccountDeletionJournalLineTooLong, false, {}},
      {"4096 bytes counting the CR", padded + "\r\n", errAccountDeletionJournalLineTooLong, false, {}},
      {"two begins", beginA + beginA, errConflictingAccountDeletionJournalRecord, false, {}},
      {"begin after completion", beginA + doneA + beginA,
       errConflictingAccountDeletionJournalRecord, false, {}},
      {"other completion time", doneA + line(a, {receipt('a'), 5, 10}),
       errConflictingAccountDeletionJournalRecord, false, {}},
      {"other receipt", beginA + line(a, {receipt('c'), 5, 9}),
       errConflictingAccountDeletionJournalRecord, false, {}},
      {"other tombstone", beginA + line(a, {receipt('a'), 6, 9}),
       errConflictingAccountDeletionJournalRecord, false, {}},
      {"two LFs in a row", beginA + "\n" + doneA, errAccountDeletionJournalEmptyRecord, false, {}},
      {"line of blanks", beginA + "   \t\n", errAccountDeletionJournalEmptyRecord, false, {}},
      {"trailing data", chopLF(beginA) + " {}\n", errAccountDeletionJournalTrailingData, false, {}},
      {"version 2",
       R"({"version":2,"accountID":")" + a + R"(","receiptID":")" + receipt('a') +
           "\",\"tombstoneAtMilliseconds\":5}\n",
       errInvalidAccountDeletionJournalRecord, false, {}},
      {"bad account",
       R"({"version":1,"accountID":"A","receiptID":")" + receipt('a') +
           "\",\"tombstoneAtMilliseconds\":5}\n",
       errInvalidAccountDeletionJournalRecord, false, {}},
      {"no tombstone", R"({"version":1,"accountID":")" + a + R"(","receiptID":")" + receipt('a') +
                           "\"}\n",
       errInvalidAccountDeletionJournalRecord, false, {}},
      {"unknown key", chopLF(beginA).substr(0, chopLF(beginA).size() - 1) + ",\"x\":1}\n", {}, false, {}},
      // A crash in the middle of an append leaves a torn last line: the
      // start stops on it instead of guessing.
      {"torn last line", beginA + doneA.substr(0, 40), {}, false, {}},
      {"torn line inside", beginA.substr(0, 40) + "\n" + doneA, {}, false, {}},
  };
  for (const auto& c : cases) {
    writeFile(journal(), c.content);
    auto loaded = loadAccountDeletionJournal(journal());
    // Successful cases must hold exactly the listed records, no more.
    if (c.ok) {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().text();
      EXPECT_EQ(loaded->size(), c.records.size()) << c.name;
      for (const auto& [id, record] : c.records) {
        ASSERT_TRUE(loaded->contains(id)) << c.name;
        expectRecord(loaded->at(id), record, c.name);
      }
      continue;
    }
    ASSERT_FALSE(loaded) << c.name;
    if (c.want) {
      EXPECT_TRUE(loaded.error().is(c.want)) << c.name << ": " << loaded.error().text();
    } else {
      EXPECT_EQ(loaded.error().text().rfind("json: ", 0), 0u) << c.name << ": " << loaded.error().text();
    }
  }
}

TEST_F(persistenceFiles, journalModesLinksAndSize) {
  // A group-readable journal is refused both when loading and before appending.
  writeFile(journal(), "", 0640);
  auto loose = loadAccountDeletionJournal(journal());
  ASSERT_FALSE(loose);
  EXPECT_TRUE(loose.error().is(errAccountDeletionJournalFile));
  auto looseAppend = appendAccountDeletionJournal(journal(), accountID(1), {receipt('a'), 1, 0});
  EXPECT_TRUE(looseAppend.is(errAccountDeletionJournalFile));

  ::chmod(journal().c_str(), 0600);
  const std::string link = dir / "link.jsonl";
  ASSERT_EQ(::symlink(journal().c_str(), link.c_str()), 0);
  auto linked = loadAccountDeletionJournal(link);
  ASSERT_FALSE(linked);
  // A journal path that is a symbolic link is refused with the OS error ELOOP, for loading and
  // appending alike.
  EXPECT_EQ(linked.error().osCode(), ELOOP);
  EXPECT_EQ(appendAccountDeletionJournal(link, accountID(1), {receipt('a'), 1, 0}).osCode(), ELOOP);

  // Extending to one byte past the maximum makes the file too large before any line is parsed.
  ASSERT_EQ(::truncate(journal().c_str(), maximumAccountDeletionJournalBytes + 1), 0);
  auto large = loadAccountDeletionJournal(journal());
  ASSERT_FALSE(large);
  EXPECT_TRUE(large.error().is(errAccountDeletionJournalTooLarge));

  auto missing = loadAccountDeletionJournal(dir / "missing.jsonl");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

TEST_F(persistenceFiles, appendNeverCreatesAndRefusesInvalidRecords) {
  // An empty journal path turns the journal off, so appending succeeds and writes nothing.
  EXPECT_FALSE(appendAccountDeletionJournal("", accountID(1), {receipt('a'), 1, 0}));
  // Append never creates the journal: a missing file gives ENOENT and stays missing.
  EXPECT_EQ(appendAccountDeletionJournal(journal(), accountID(1), {receipt('a'), 1, 0}).osCode(),
            ENOENT);
  EXPECT_FALSE(fs::exists(journal()));

  // Creating is a separate step; it makes an owner-only file and refuses to overwrite an existing
  // one with EEXIST.
  ASSERT_FALSE(createAccountDeletionJournal(journal()));
  EXPECT_EQ(modeOf(journal()), 0600u);
  EXPECT_EQ(createAccountDeletionJournal(journal()).osCode(), EEXIST);
  // An upper-case account ID, a zero tombstone and a completion before the tombstone are refused
  // before anything is written, so the file stays empty.
  const std::pair<std::string, accountDeletionRecord> invalid[] = {
      {"A" + accountID(1).substr(1), {receipt('a'), 1, 0}},
      {accountID(1), {receipt('a'), 0, 0}},
      {accountID(1), {receipt('a'), 5, 4}},
  };
  for (const auto& [id, record] : invalid)
    EXPECT_TRUE(appendAccountDeletionJournal(journal(), id, record)
                    .is(errInvalidAccountDeletionJournalAppend));
  EXPECT_EQ(readFile(journal()), "");

  ASSERT_FALSE(appendAccountDeletionJournal(journal(), accountID(1), {receipt('a'), 1, 0}));
  ASSERT_FALSE(appendAccountDeletionJournal(journal(), accountID(1), {receipt('a'), 1, 2}));
  // Appends go in order, each exactly its journal line.
  EXPECT_EQ(readFile(journal()), accountDeletionJournalLine(accountID(1), {receipt('a'), 1, 0}) +
                                     accountDeletionJournalLine(accountID(1), {receipt('a'), 1, 2}));

  faultyFileSystem faulty;
  // The first fsync fails after the line was written, so the append must undo it.
  faulty.failOn(faultyFileSystem::op::fsync);
  const std::string before = readFile(journal());
  EXPECT_EQ(appendAccountDeletionJournal(journal(), accountID(2), {receipt('b'), 1, 0}, faulty).osCode(),
            EIO);
  // The unacknowledged line is cut back, so a retry with a fresh receipt
  // leaves a journal that still loads.
  EXPECT_EQ(readFile(journal()), before);
  ASSERT_FALSE(appendAccountDeletionJournal(journal(), accountID(2), {receipt('c'), 1, 0}));
  auto loaded = loadAccountDeletionJournal(journal());
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->at(accountID(2)).receiptID, receipt('c'));
}

TEST_F(persistenceFiles, aBegunDeletionKeepsRoomForItsCompletion) {
  ASSERT_FALSE(createAccountDeletionJournal(journal()));
  // The completion time is the largest 64-bit value, giving the longest completion line the
  // journal can hold.
  const accountDeletionRecord begun{receipt('a'), 1700000000000, 0};
  const accountDeletionRecord done{receipt('a'), 1700000000000, 18446744073709551615ull};
  const std::string beginLine = accountDeletionJournalLine(accountID(1), begun);
  const std::string doneLine = accountDeletionJournalLine(accountID(1), done);
  // maximumAccountDeletionJournalBytes is converted once to off_t to match truncate and the size
  // arithmetic below.
  const auto max = static_cast<off_t>(maximumAccountDeletionJournalBytes);

  // Room for exactly the two lines: the begin line is taken, then its completion.
  ASSERT_EQ(::truncate(journal().c_str(), max - static_cast<off_t>(beginLine.size() + doneLine.size())), 0);
  // The begin is accepted because the completion's room is also free, and the completion then
  // fills the file exactly to the maximum.
  ASSERT_FALSE(appendAccountDeletionJournal(journal(), accountID(1), begun));
  ASSERT_FALSE(appendAccountDeletionJournal(journal(), accountID(1), done));
  EXPECT_EQ(fs::file_size(journal()), static_cast<std::uintmax_t>(max));

  // One byte less: the begin line alone would fit, but is refused before anything is written.
  ASSERT_EQ(::truncate(journal().c_str(), max - static_cast<off_t>(beginLine.size() + doneLine.size()) + 1), 0);
  EXPECT_TRUE(appendAccountDeletionJournal(journal(), accountID(1), begun)
                  .is(errAccountDeletionJournalTooLarge));
  // A refused append leaves the file size untouched.
  EXPECT_EQ(fs::file_size(journal()),
            static_cast<std::uintmax_t>(max - static_cast<off_t>(beginLine.size() + doneLine.size()) + 1));
  // A completion needs no reserve.
  ASSERT_EQ(::truncate(journal().c_str(), max - static_cast<off_t>(doneLine.size())), 0);
  EXPECT_FALSE(appendAccountDeletionJournal(journal(), accountID(1), done));
  EXPECT_TRUE(appendAccountDeletionJournal(journal(), accountID(1), done)
                  .is(errAccountDeletionJournalTooLarge));
}

// ---------------------------------------------------------------- synchronisation

TEST(accountDeletionJournalSync, planFollowsTheJournal) {
  const std::string a = accountID(1);
  // begun and done share receipt and tombstone; other has a different receipt and tombstone, still
  // in progress.
  const accountDeletionRecord begun{receipt('a'), 5, 0}, done{receipt('a'), 5, 8},
      other{receipt('c'), 6, 0};
  struct syncCase {
    const char* name;
    accountDeletionTable store, journal;
    std::vector<std::pair<std::string, accountDeletionRecord>> appends;
    accountDeletionRecord result;
  };
  // The journal prevails when the two disagree on receipt or when it is further along; only a
  // record the journal lacks or a completion it misses is appended, and each case leaves exactly
  // one resulting deletion.
  const syncCase cases[] = {
      {"store only", {{a, done}}, {}, {{a, done}}, done},
      {"store completed, journal in progress", {{a, done}}, {{a, begun}}, {{a, done}}, done},
      {"store in progress, journal completed", {{a, begun}}, {{a, done}}, {}, done},
      {"same record", {{a, begun}}, {{a, begun}}, {}, begun},
      {"other receipt in the journal", {{a, done}}, {{a, other}}, {}, other},
      {"journal only", {}, {{a, begun}}, {}, begun},
  };
  for (const auto& c : cases) {
    auto plan = planAccountDeletionJournalSync(c.store, c.journal);
    ASSERT_EQ(plan.appends.size(), c.appends.size()) << c.name;
    for (std::size_t k = 0; k < c.appends.size(); ++k) {
      EXPECT_EQ(plan.appends[k].first, c.appends[k].first) << c.name;
      expectRecord(plan.appends[k].second, c.appends[k].second, c.name);
    }
    // The plan always yields one record for the single account, whether or not anything is
    // appended.
    ASSERT_EQ(plan.deletions.size(), 1u) << c.name;
    expectRecord(plan.deletions.at(a), c.result, c.name);
  }
}

TEST_F(persistenceFiles, firstStartCreatesAnEmptyJournalAndAVersionFourStore) {
  // The journal's directory does not exist yet, so the first start must create it.
  const std::string nested = dir / "state/journal.jsonl";
  auto state = loadPersistentControlState(store(), nested);
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->revocationPath, store());
  EXPECT_EQ(state->accountDeletionJournalPath, nested);
  // A first start reports that the store needs writing; loading itself does not write the store.
  EXPECT_TRUE(state->rewriteRevocationStore);
  EXPECT_EQ(readFile(nested), "");
  EXPECT_EQ(modeOf(nested), 0600u);
  // The created directory gets no group or other permission bits.
  EXPECT_EQ(modeOf(dir / "state") & 077, 0u);
  ASSERT_FALSE(persistRevocations(state->revocationPath, viewOf(state->tables)));
  // The first rewrite produces the empty version 4 store.
  EXPECT_EQ(readFile(store()), R"({"version":4,"accounts":{}})");
}

TEST_F(persistenceFiles, pathsMustBeDistinctAfterCleaning) {
  // Identical paths, and paths that only match after dropping ".", doubled slashes, "x/.." or
  // surrounding whitespace, are all refused.
  const std::pair<std::string, std::string> cases[] = {
      {store(), store()},
      {store(), dir.path() + "/./revocations.json"},
      {dir.path() + "//revocations.json", store()},
      {dir.path() + "/x/../revocations.json", store()},
      {"  " + store() + "\t", store()},
  };
  for (const auto& [a, b] : cases) {
    auto state = loadPersistentControlState(a, b);
    ASSERT_FALSE(state) << a << " " << b;
    EXPECT_TRUE(state.error().is(errRevocationJournalNotDistinct));
  }
  // The refusal comes before any file is created.
  EXPECT_FALSE(fs::exists(store()));
}

TEST_F(persistenceFiles, aJournalLinkIsRefusedAtStart) {
  writeFile(dir / "target", "");
  // The journal is a link to an existing, empty, owner-only file, and start still refuses it.
  ASSERT_EQ(::symlink((dir / "target").c_str(), journal().c_str()), 0);
  auto state = loadPersistentControlState(store(), journal());
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().osCode(), ELOOP);
}

TEST_F(persistenceFiles, legacyStoreIsUpgradedIntoTheJournal) {
  const std::string a = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string live = accountID(9);
  // A version 3 store with a legacy deletedAccounts list; the deleted account also still has a
  // device revocation.
  writeFile(store(), R"({"version":3,"accounts":{")" + a + R"(":{"deviceIDs":[")" + uuid(1) +
                         R"("]},")" + live + R"(":{"deviceIDs":[")" + uuid(2) +
                         R"("]}},"deletedAccounts":[")" + a + R"("]})");
  writeFile(journal(), "");
  auto state = loadPersistentControlState(store(), journal());
  ASSERT_TRUE(state) << state.error().text();
  const accountDeletionRecord legacy{
      "5ad3114baa8079e40b75ef22e277792a4213e6225adb1b9179cc6765bdacce00", 1, 1};
  expectRecord(state->tables.deletedAccounts.at(a), legacy);
  // The legacy deletion is written into the journal with its derived record.
  EXPECT_EQ(readFile(journal()), accountDeletionJournalLine(a, legacy));
  ASSERT_FALSE(persistRevocations(state->revocationPath, viewOf(state->tables)));
  const std::string rewritten = readFile(store());
  // The rewrite converts to version 4, drops the deleted account's revocations and writes the
  // derived record in accountDeletions.
  EXPECT_EQ(rewritten, R"({"version":4,"accounts":{")" + live + R"(":{"deviceIDs":[")" + uuid(2) +
                           R"("],"serialNumbers":null}},"accountDeletions":{")" + a +
                           R"(":{"receiptID":")" + legacy.receiptID +
                           R"(","tombstoneAtMilliseconds":1,"completedAtMilliseconds":1}}})");

  // The next start appends nothing: the journal already agrees.
  auto again = loadPersistentControlState(store(), journal());
  ASSERT_TRUE(again) << again.error().text();
  // The journal now matches the store, so a second start appends no line.
  EXPECT_EQ(readFile(journal()), accountDeletionJournalLine(a, legacy));
}

TEST_F(persistenceFiles, anExistingStoreNeedsItsJournal) {
  const std::string a = accountID(1);
  const accountDeletionRecord done{receipt('a'), 5, 6};
  revocationTables t;
  t.deletedAccounts[a] = done;
  ASSERT_FALSE(persistRevocations(store(), viewOf(t)));

  // A store that exists without its journal is refused, since the journal's deletions could be
  // missing.
  auto refused = loadPersistentControlState(store(), journal());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errAccountDeletionJournalMissing));
  // Start does not create the journal here, unlike a first start with no store.
  EXPECT_FALSE(fs::exists(journal()));

  writeFile(journal(), "");
  auto state = loadPersistentControlState(store(), journal());
  ASSERT_TRUE(state) << state.error().text();
  // Once an empty journal exists, the store's deletion is carried into it.
  EXPECT_EQ(readFile(journal()), accountDeletionJournalLine(a, done));
}

TEST_F(persistenceFiles, startCarriesCompletionsAndLetsTheJournalPrevail) {
  const std::string a = accountID(1), b = accountID(2), c = accountID(3);
  revocationTables t;
  t.deletedAccounts[a] = {receipt('a'), 5, 9};  // completed in the store only
  t.deletedAccounts[b] = {receipt('b'), 5, 0};  // the journal has another receipt
  t.revokedDevices[c][uuid(1)] = {};            // deleted by the journal alone
  ASSERT_FALSE(persistRevocations(store(), viewOf(t)));
  // The journal holds account a as only begun, account b with a different receipt and tombstone,
  // and account c, which the store does not have.
  const std::string lines = accountDeletionJournalLine(a, {receipt('a'), 5, 0}) +
                            accountDeletionJournalLine(b, {receipt('d'), 7, 0}) +
                            accountDeletionJournalLine(c, {receipt('c'), 8, 0});
  writeFile(journal(), lines);

  auto state = loadPersistentControlState(store(), journal());
  ASSERT_TRUE(state) << state.error().text();
  // Only account a's completion, known to the store alone, is appended; the journal's own lines
  // stay untouched.
  EXPECT_EQ(readFile(journal()), lines + accountDeletionJournalLine(a, {receipt('a'), 5, 9}));
  expectRecord(state->tables.deletedAccounts.at(a), {receipt('a'), 5, 9});
  expectRecord(state->tables.deletedAccounts.at(b), {receipt('d'), 7, 0});
  expectRecord(state->tables.deletedAccounts.at(c), {receipt('c'), 8, 0});
  // Account c is deleted by the journal, so its revocations are dropped from memory at start.
  EXPECT_FALSE(state->tables.revokedDevices.contains(c));
  ASSERT_FALSE(persistRevocations(state->revocationPath, viewOf(state->tables)));
  auto reloaded = loadRevocations(store());
  ASSERT_TRUE(reloaded);
  expectRecord(reloaded->deletedAccounts.at(b), {receipt('d'), 7, 0});
  // After the rewrite the store holds the journal's record for b and no revocations for c.
  EXPECT_TRUE(reloaded->revokedDevices.empty());
}

TEST_F(persistenceFiles, optionalPaths) {
  // No journal: deletions come from the store alone and nothing is rewritten.
  revocationTables t;
  t.deletedAccounts[accountID(1)] = {receipt('a'), 5, 0};
  t.revokedSerials[accountID(2)][uuid(3)] = {};
  ASSERT_FALSE(persistRevocations(store(), viewOf(t)));
  // An empty journal path loads the store alone and asks for no rewrite.
  auto storeOnly = loadPersistentControlState(store(), "");
  ASSERT_TRUE(storeOnly) << storeOnly.error().text();
  EXPECT_FALSE(storeOnly->rewriteRevocationStore);
  EXPECT_TRUE(storeOnly->accountDeletionJournalPath.empty());
  EXPECT_TRUE(storeOnly->tables.deletedAccounts.contains(accountID(1)));
  EXPECT_TRUE(storeOnly->tables.revokedSerials.at(accountID(2)).contains(uuid(3)));

  // No revocation store: deletions from the journal alone.
  writeFile(journal(), accountDeletionJournalLine(accountID(4), {receipt('b'), 2, 0}));
  // A store path of only whitespace counts as no store, and deletions come from the journal alone.
  auto journalOnly = loadPersistentControlState(" ", journal());
  ASSERT_TRUE(journalOnly) << journalOnly.error().text();
  EXPECT_TRUE(journalOnly->revocationPath.empty());
  EXPECT_EQ(journalOnly->tables.deletedAccounts.size(), 1u);
  // Persisting with the empty store path writes nothing and succeeds.
  EXPECT_FALSE(persistRevocations(journalOnly->revocationPath, viewOf(journalOnly->tables)));

  auto neither = loadPersistentControlState("", "");
  ASSERT_TRUE(neither);
  EXPECT_FALSE(neither->rewriteRevocationStore);
}

TEST_F(persistenceFiles, aFailedStartStepIsReturned) {
  // A fresh directory per case makes the start create the journal; the first fsync is on the new
  // journal and the first directory open is for its directory.
  const std::pair<faultyFileSystem::op, int> faults[] = {
      {faultyFileSystem::op::fsync, 1},          // the new journal
      {faultyFileSystem::op::openDirectory, 1},  // its directory
  };
  for (const auto& [fault, nth] : faults) {
    temporaryDirectory fresh;
    faultyFileSystem faulty;
    faulty.failOn(fault, nth);
    // The armed failure must come back as the start's error, carrying EIO.
    auto state = loadPersistentControlState(fresh / "r.json", fresh / "j.jsonl", faulty);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().osCode(), EIO);
  }
}

TEST_F(persistenceFiles, restartKeepsRevocationsAndDeletions) {
  auto first = loadPersistentControlState(store(), journal());
  ASSERT_TRUE(first) << first.error().text();
  // The tables are taken from a first start so the journal already exists for the appends below.
  revocationTables t = std::move(first->tables);
  // What the store does: journal first, memory second, then the rewrite.
  const accountDeletionRecord begun{receipt('a'), 100, 0}, done{receipt('a'), 100, 150};
  // Begin and completion each go to the journal before memory and the store rewrite, as in the
  // running store.
  ASSERT_FALSE(appendAccountDeletionJournal(journal(), accountID(1), begun));
  t.deletedAccounts[accountID(1)] = begun;
  ASSERT_FALSE(persistRevocations(store(), viewOf(t)));
  ASSERT_FALSE(appendAccountDeletionJournal(journal(), accountID(1), done));
  t.deletedAccounts[accountID(1)] = done;
  ASSERT_FALSE(persistRevocations(store(), viewOf(t)));
  const accountDeletionRecord pending{receipt('b'), 200, 0};
  ASSERT_FALSE(appendAccountDeletionJournal(journal(), accountID(2), pending));
  // Account 2 is in the journal and memory; the rewrite below also records it with new
  // revocations.
  t.deletedAccounts[accountID(2)] = pending;  // rewrite "failed": only the journal has it
  t.revokedDevices[accountID(3)][uuid(1)] = {};
  t.revokedSerials[accountID(3)][uuid(2)] = {};
  t.revokedGrants[accountID(4)][uuid(3)] = {};
  ASSERT_FALSE(persistRevocations(store(), viewOf(t)));

  auto second = loadPersistentControlState(store(), journal());
  ASSERT_TRUE(second) << second.error().text();
  // The second start keeps the completion, the pending deletion and every kind of revocation.
  expectRecord(second->tables.deletedAccounts.at(accountID(1)), done);
  expectRecord(second->tables.deletedAccounts.at(accountID(2)), pending);
  EXPECT_TRUE(second->tables.revokedDevices.at(accountID(3)).contains(uuid(1)));
  EXPECT_TRUE(second->tables.revokedSerials.at(accountID(3)).contains(uuid(2)));
  EXPECT_TRUE(second->tables.revokedGrants.at(accountID(4)).contains(uuid(3)));
}

// ---------------------------------------------------------------- capacity

TEST(revocationCapacity, countBoundsAreCheckedBeforeMemoryChanges) {
  const std::string a = accountID(1);
  revocationTables t;
  // Account a is filled to the device and grant bounds; serials are still empty.
  for (std::size_t k = 0; k < maximumRevokedDevicesPerAccount; ++k) t.revokedDevices[a][uuid(k)] = {};
  for (std::size_t k = 0; k < maximumRevokedGrantsPerAccount; ++k) t.revokedGrants[a][uuid(k)] = {};
  struct capacityCase {
    const char* name;
    bool device, serial, grant;
    bool refused;
  };
  // The flags say which kind of ID is being added; with none set nothing new is added, so a full
  // account is still accepted.
  const capacityCase cases[] = {
      {"10001st device", true, false, false, true},
      {"first serial", false, true, false, false},
      {"1025th grant", false, false, true, true},
      {"device already revoked again", false, false, false, false},
  };
  for (const auto& c : cases) {
    error err = revocationCapacityError(viewOf(t), a, c.device, c.serial, c.grant);
    EXPECT_EQ(static_cast<bool>(err), c.refused) << c.name;
    if (err) {
      EXPECT_TRUE(err.is(errControlRevocationCapacity)) << c.name;
    }
  }
  // Bounds are per account, so another account can still take a device and a serial.
  EXPECT_FALSE(revocationCapacityError(viewOf(t), accountID(2), true, true, false));
  for (std::size_t k = 0; k < maximumRevokedSerialsPerAccount; ++k) t.revokedSerials[a][uuid(k)] = {};
  // Filled to the serial bound, one more serial is refused too.
  EXPECT_TRUE(revocationCapacityError(viewOf(t), a, false, true, false).is(errControlRevocationCapacity));

  // What the bounds let in, the loader takes back after a restart.
  temporaryDirectory dir;
  // A store filled exactly to every bound is written and loads back without error.
  ASSERT_FALSE(persistRevocations(dir / "r.json", viewOf(t)));
  auto loaded = loadRevocations(dir / "r.json");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->revokedDevices.at(a).size(), maximumRevokedDevicesPerAccount);
  EXPECT_EQ(loaded->revokedSerials.at(a).size(), maximumRevokedSerialsPerAccount);

  // Past a bound (as a store that skipped the check would hold), nothing is written.
  t.revokedDevices[a][uuid(maximumRevokedDevicesPerAccount)] = {};
  auto over = encodeRevocationStore(viewOf(t));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(errRevocationStoreCapacity));
}

TEST(revocationCapacity, byteBudgetOfTheTablesIsCheckedExactly) {
  revocationTables t;
  std::uint64_t next = 0;
  std::size_t accountIndex = 0;
  // Fill account after account with devices and serials until the budget refuses.
  for (;;) {
    const std::string a = accountID(accountIndex);
    auto& devices = t.revokedDevices[a];
    const bool deviceTurn = devices.size() < maximumRevokedDevicesPerAccount;
    const bool serialTurn = !deviceTurn && t.revokedSerials[a].size() < maximumRevokedSerialsPerAccount;
    if (!deviceTurn && !serialTurn) {
      ++accountIndex;
      continue;
    }
    // The check runs before the insert, so the tables never exceed the budget.
    if (revocationCapacityError(viewOf(t), a, deviceTurn, serialTurn, false)) break;
    (deviceTurn ? devices : t.revokedSerials[a])[uuid(next++)] = {};
  }
  const std::size_t bytes = revocationTableBytes(viewOf(t));
  EXPECT_LE(bytes, maximumRevocationTableBytes);
  // 39 bytes is one more ID in an existing list: a 36-character UUID, its two quotes and a comma.
  // Refusal means even that would not fit.
  EXPECT_GT(bytes + 39, maximumRevocationTableBytes);
  auto doc = encodeRevocationStore(viewOf(t));
  ASSERT_TRUE(doc) << doc.error().text();

  // One more ID past the check: the rewrite refuses instead of writing it.
  t.revokedSerials[accountID(accountIndex)][uuid(next++)] = {};
  t.revokedDevices[accountID(accountIndex)][uuid(next++)] = {};
  auto over = encodeRevocationStore(viewOf(t));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(errRevocationStoreCapacity));
}

TEST(revocationCapacity, theByteBoundHoldsEveryDeletionTheCountsAllowBesideFullTables) {
  revocationTables t;
  // Revocation tables close to their budget...
  std::uint64_t next = 0;
  // Adds whole accounts of 10000 devices until less than 400000 bytes (40 per ID) are left below
  // the table budget.
  for (std::size_t a = 0; revocationTableBytes(viewOf(t)) + 40 * 10000 < maximumRevocationTableBytes; ++a)
    for (std::size_t k = 0; k < maximumRevokedDevicesPerAccount; ++k)
      t.revokedDevices[accountID(a + 1000000)][uuid(next++)] = {};
  // ...and the largest deletion records the count bound allows.
  for (std::size_t k = 0; k < maximumRevocationStoreEntries; ++k)
    t.deletedAccounts[accountID(k)] = {std::string(64, 'f'), 18446744073709551615ull - 1,
                                       18446744073709551615ull};
  // At the entry bound a new account is refused, while an account already recorded can still be
  // rewritten.
  EXPECT_TRUE(accountDeletionCapacityError(t.deletedAccounts, accountID(maximumRevocationStoreEntries))
                  .is(errAccountDeletionCapacity));
  EXPECT_FALSE(accountDeletionCapacityError(t.deletedAccounts, accountID(5)));

  temporaryDirectory dir;
  ASSERT_FALSE(persistRevocations(dir / "r.json", viewOf(t)));
  // Even with near-full tables and every allowed deletion at its longest, the file stays within
  // the store byte limit and loads back.
  EXPECT_LE(fs::file_size(dir / "r.json"), maximumRevocationStoreBytes);
  auto loaded = loadRevocations(dir / "r.json");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->deletedAccounts.size(), maximumRevocationStoreEntries);

  // One deletion past the count bound, added without the check, makes the encoder refuse the whole
  // document.
  t.deletedAccounts[accountID(maximumRevocationStoreEntries)] = {receipt('a'), 1, 0};
  auto over = encodeRevocationStore(viewOf(t));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(errRevocationStoreCapacity));
}

}  // namespace
}  // namespace control
