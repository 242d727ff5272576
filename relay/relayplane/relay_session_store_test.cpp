/*
 * Tests the relay session store through newPersistentCommercialSessionRegistry. Each case prepares
 * a JSON file in a fresh temporary directory, or lets the registry write one, then opens a
 * registry on it with a manual clock. It checks the file's exact bytes, its permission bits, the
 * loaded slot count or the returned error text. Stored records come from the helpers
 * reservedRecord, boundRecord and activeRecord, which changed varies one field at a time before
 * fileOf encodes them, so each table row breaks exactly one load rule. The restore and stored-form
 * conversions are also checked directly in one round trip.
 */
#include "relay/relayplane/relay_session_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "relay/platform/json.hpp"
#include "relay/platform/state_files.hpp"
#include "relay/relayplane/relay_session_test_support.hpp"
#include "relay/service/service_test_support.hpp"

namespace relayplane {
namespace {

using namespace testSupport;
using service::testing::tempDirectory;
namespace json = platform::json;

// Every key and fingerprint is 64 lower-case characters; the load table shows that a 63-character
// reservation key or an upper-case account key or fingerprint is refused. keyA and keyB are
// account keys, fpE and fpF request fingerprints, r1 to r3 reservation keys.
const std::string keyA(64, 'a'), keyB(64, 'b'), fpE(64, 'e'), fpF(64, 'f');
const std::string r1(64, '1'), r2(64, '2'), r3(64, '3');

// The default mode 0600 is owner-only, so a written file passes the store's privacy check;
// ReadFailuresAreReturned passes 0640 to provoke errPrivateStateFile.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  {
    // The inner scope closes the stream, flushing the text to disk before chmod runs and before
    // any registry reads the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

// A failed open is recorded with the error text, and nullptr is returned so callers can stop with
// ASSERT_TRUE.
std::unique_ptr<commercialSessionRegistry> open(const std::string& path, manualClock& clock,
                                                commercialSessionRegistry::accountDeletedFunction deleted = {}) {
  auto made = newPersistentCommercialSessionRegistry(path, clock.function(), std::move(deleted));
  EXPECT_TRUE(made) << made.error().text();
  return made ? std::move(*made) : nullptr;
}

// Compact, sorted by reservation key whatever the order of creation, keys in
// their order, empty and zero keys left out, no lease, no trailing newline.
TEST(CommercialSessionStore, GoldenBytes) {
  // The temporary directory is passed straight to open, so no state directory is created in this
  // case.
  tempDirectory dir;
  manualClock clock;
  const std::string path = dir.file("sessions.json");
  auto registry = open(path, clock);
  ASSERT_TRUE(registry);
  const timePoint now = clock.now;
  // Creation order is r3, r1, r2, but the golden bytes list r1, r2, r3, because records are
  // written sorted by reservation key.
  ASSERT_FALSE(registry->reserve(r3, keyA, 4, now + seconds(600), now));
  ASSERT_FALSE(registry->reserve(r1, keyA, 2, now + seconds(900), now));
  ASSERT_FALSE(registry->reserve(r2, keyB, 1, now + seconds(60), now));
  // r1's allocation expires at now + 300 s and carries the default limits, so its stored duration
  // is their maximumSessionSeconds of 3600.
  ASSERT_FALSE(registry->bindAllocation(r1, fpF, now, allocation(allocationID(1), now + seconds(300))));
  ASSERT_FALSE(registry->bindAllocation(r2, fpE, now, allocation(allocationID(2), now + seconds(60), {1, 1, 1})));
  // Admitting at now sets the deadline to now + 3600 s: 1772323200000 + 3600000 = 1772326800000,
  // the sessionDeadlineMilliseconds in the golden text. The heartbeat's lease is not stored, so it
  // does not appear there.
  ASSERT_TRUE(registry->admit("node-1", allocationID(1), keyA, now));
  ASSERT_TRUE(registry->heartbeat("node-1", allocationID(1), keyA, now + seconds(30)));
  const std::string golden =
      R"({"version":1,"records":[)"
      R"({"reservationKey":")" +
      r1 + R"(","requestFingerprint":")" + fpF +
      R"(","allocationID":"00000001-0000-4000-8000-000000000001","allocationExpiresAtMilliseconds":1772323500000,)"
      R"("allocationLimits":{"maximumBitrateBitsPerSecond":8000000,"maximumSessionSeconds":3600,)"
      R"("maximumPacketsPerSecond":2000},"accountKey":")" +
      keyA +
      R"(","nodeID":"node-1","maximumSessions":2,"maximumDurationSeconds":3600,)"
      R"("reservedUntilMilliseconds":1772324100000,"sessionDeadlineMilliseconds":1772326800000,"active":true},)"
      R"({"reservationKey":")" +
      r2 + R"(","requestFingerprint":")" + fpE +
      R"(","allocationID":"00000002-0000-4000-8000-000000000002","allocationExpiresAtMilliseconds":1772323260000,)"
      R"("allocationLimits":{"maximumBitrateBitsPerSecond":1,"maximumSessionSeconds":1,"maximumPacketsPerSecond":1},)"
      R"("accountKey":")" +
      keyB +
      R"(","maximumSessions":1,"maximumDurationSeconds":1,"reservedUntilMilliseconds":1772323260000,"active":false},)"
      R"({"reservationKey":")" +
      r3 + R"(","accountKey":")" + keyA +
      R"(","maximumSessions":4,"reservedUntilMilliseconds":1772323800000,"active":false}]})";
  // r3 was only reserved, so its record omits every optional key and the file ends without a
  // newline.
  EXPECT_EQ(fileText(path), golden);
  struct ::stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The encoder's own form of the same state (the writer copies cached records).
  auto decoded = json::decode<persistedCommercialSessionState>(golden, golden.size());
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(json::encode(*decoded), golden);

  // end, revoking keyA (which removes r1 and r3) and releasing r2 leave the registry empty, so
  // "records" is written as null rather than as an empty list.
  ASSERT_FALSE(registry->end("node-1", allocationID(1), keyA, now));
  ASSERT_FALSE(registry->revokeAccount(keyA));
  ASSERT_FALSE(registry->releaseReservation(r2));
  EXPECT_EQ(fileText(path), R"({"version":1,"records":null})");
  auto reloaded = open(path, clock);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->size(), 0u);
}

TEST(CommercialSessionStore, BlankPathIsMemoryOnly) {
  // Empty, ASCII whitespace and a lone no-break space (UTF-8) all count as blank after trimming.
  for (const char* blank : {"", " \t\n", "\u00a0"}) {
    failingFileSystem fs;
    // Open is made to fail for the next 1000 calls, so if the registry touched any file the run
    // would report an error.
    fs.failNext(failingFileSystem::op::open, 1000);
    auto made = newPersistentCommercialSessionRegistry(blank, {}, {}, fs);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ((*made)->path(), "");
    const timePoint now = std::chrono::system_clock::now();
    EXPECT_FALSE((*made)->reserve(r1, keyA, 4, now + seconds(60), now));  // writes nothing
    EXPECT_EQ((*made)->size(), 1u);
  }
}

TEST(CommercialSessionStore, PathTrimmedCleanedAndDirectoryMadePrivate) {
  tempDirectory dir;
  manualClock clock;
  // Leading spaces, a doubled slash, a "./" segment and a trailing tab are all removed; the
  // missing "state" directory is created.
  auto registry = open("  " + dir.path().string() + "//state/./sessions.json\t", clock);
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->path(), dir.file("state/sessions.json"));
  struct ::stat st {};
  ASSERT_EQ(::stat(dir.file("state").c_str(), &st), 0);
  // Only group and other bits are checked: the created directory must grant them nothing.
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_FALSE(std::filesystem::exists(registry->path()));  // no change yet, no file

  ASSERT_EQ(::mkdir(dir.file("open").c_str(), 0755), 0);
  // mkdir's mode is reduced by the umask, so chmod is what makes the directory really group- and
  // world-readable before the refusal is checked.
  ASSERT_EQ(::chmod(dir.file("open").c_str(), 0755), 0);
  auto refused = newPersistentCommercialSessionRegistry(dir.file("open/sessions.json"), clock.function());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(platform::errPrivateStateDirectory));
}

TEST(CommercialSessionStore, ReadFailuresAreReturned) {
  tempDirectory dir;
  manualClock clock;
  const std::string path = dir.file("sessions.json");
  // The content is valid; only the group-read bit in mode 0640 causes the refusal.
  writeFile(path, R"({"version":1,"records":null})", 0640);
  auto groupReadable = newPersistentCommercialSessionRegistry(path, clock.function());
  ASSERT_FALSE(groupReadable);
  EXPECT_TRUE(groupReadable.error().is(platform::errPrivateStateFile));

  ::chmod(path.c_str(), 0600);
  failingFileSystem fs;
  // Only the next read fails, after the permission check has passed; its EIO must reach the caller
  // unchanged as the OS code.
  fs.failNext(failingFileSystem::op::read);
  auto unreadable = newPersistentCommercialSessionRegistry(path, clock.function(), {}, fs);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().osCode(), EIO);

  // The state read follows a symbolic link and checks the file it names.
  const std::string link = dir.file("link.json");
  // The link's own permissions do not matter; the target is 0600 again at this point, so the load
  // succeeds with an empty registry.
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  auto linked = newPersistentCommercialSessionRegistry(link, clock.function());
  ASSERT_TRUE(linked) << linked.error().text();
  EXPECT_EQ((*linked)->size(), 0u);
}

// Stored records built from a live one per state, then changed per rule.
persistedCommercialSessionRecord reservedRecord() {
  persistedCommercialSessionRecord r;
  r.reservationKey = r1;
  r.accountKey = keyA;
  r.maximumSessions = 4;
  // start + 600 s; this record has no allocation, no node and no deadline, so it is only reserved.
  r.reservedUntilMilliseconds = ms(start) + 600000;
  return r;
}
persistedCommercialSessionRecord boundRecord() {
  persistedCommercialSessionRecord r = reservedRecord();
  r.reservationKey = r2;
  r.requestFingerprint = fpF;
  r.allocationID = allocationID(2);
  // The allocation expires at start + 300 s, before the reservation ends at start + 600 s, as rule
  // 5 requires.
  r.allocationExpiresAtMilliseconds = ms(start) + 300000;
  r.allocationLimits = sessionLimits;
  // The duration equals the snapshot's session seconds (3600); any other value is refused as
  // inconsistent.
  r.maximumDurationSeconds = sessionLimits.maximumSessionSeconds;
  return r;
}
persistedCommercialSessionRecord activeRecord() {
  persistedCommercialSessionRecord r = boundRecord();
  r.reservationKey = r3;
  // A separate allocation ID keeps activeRecord from duplicating boundRecord's when both are in
  // one file.
  r.allocationID = allocationID(3);
  r.nodeID = "node-1";
  // The deadline of start + 1000 s lies past the reservation end, and a restore at start gives it
  // a lease of 90 s.
  r.sessionDeadlineMilliseconds = ms(start) + 1000000;
  r.active = true;
  return r;
}
template <class F>
persistedCommercialSessionRecord changed(persistedCommercialSessionRecord r, F change) {
  change(r);
  return r;
}
std::string fileOf(std::vector<persistedCommercialSessionRecord> records, std::uint16_t version = 1) {
  return json::encode(persistedCommercialSessionState{version, std::move(records)});
}
std::string decoderError(const std::string& text) {
  // The expected text is the decoder's own error, so rows with malformed JSON only check that the
  // store passes decoder errors through unchanged.
  auto decoded = json::decode<persistedCommercialSessionState>(text, commercialSessionStoreMaximumBytes);
  return decoded ? "decoded" : decoded.error().text();
}

TEST(CommercialSessionStore, LoadTable) {
  using rec = persistedCommercialSessionRecord;
  constexpr const char* sessionRecord = "invalid commercial relay session record";
  constexpr const char* allocationRecord = "invalid commercial relay allocation record";
  constexpr const char* snapshot = "invalid commercial relay allocation snapshot";
  constexpr const char* duration = "invalid commercial relay session duration";
  constexpr const char* inconsistent = "inconsistent commercial relay allocation snapshot";
  constexpr const char* activeFields = "invalid active commercial relay session";
  constexpr const char* inactiveFields = "inactive relay reservation has active-session fields";
  constexpr const char* noDuration = "bound relay reservation has no duration";
  constexpr const char* unsupported = "unsupported or oversized commercial relay session store";
  const std::string stray = R"({"version":1,"records":null,"note":"hand-edited"})";
  // Offset 25 is just after the first record's opening brace ({"version":1,"records":[ is 24
  // bytes), so an unknown key sits inside a record.
  const std::string strayInRecord = fileOf({reservedRecord()}).insert(25, R"("comment":1,)");
  // 256 does not fit in maximumSessions' 8 bits, so the decoder refuses the record before any
  // store rule is checked.
  const std::string badCap = R"({"version":1,"records":[{"maximumSessions":256}]})";
  std::string tooMany = R"({"version":1,"records":[{})";
  // One "{}" plus 100000 more gives 100001 records, one past commercialSessionStoreMaximumRecords.
  // The expected error is the version and size error, not one about the empty records.
  for (std::size_t i = 0; i < commercialSessionStoreMaximumRecords; ++i) tooMany += ",{}";
  tooMany += "]}";
  struct row {
    std::string what;
    std::string file;
    std::string want;  // an error text, or "slots N"
  };
  const std::vector<row> rows = {
      {"empty registry", R"({"version":1,"records":null})", "slots 0"},
      {"empty list", R"({"version":1,"records":[]})", "slots 0"},
      {"three states", fileOf({reservedRecord(), boundRecord(), activeRecord()}), "slots 3"},
      {"syntax error", "{\"version\":1,", decoderError("{\"version\":1,")},
      {"empty file", "", decoderError("")},
      {"stray top-level key", stray, decoderError(stray)},
      {"stray record key", strayInRecord, decoderError(strayInRecord)},
      {"cap beyond 8 bits", badCap, decoderError(badCap)},
      {"a second value", R"({"version":1,"records":null} {})", "commercial relay session store contains trailing data"},
      {"trailing text", R"({"version":1,"records":null}x)", "commercial relay session store contains trailing data"},
      {"version 2", fileOf({}, 2), unsupported},
      {"no version", R"({"records":null})", unsupported},
      {"100001 records", tooMany, unsupported},
      {"1: reservation key", fileOf({changed(reservedRecord(), [](rec& r) { r.reservationKey = keyA.substr(1); })}),
       sessionRecord},
      {"1: upper-case account key",
       fileOf({changed(reservedRecord(), [](rec& r) { r.accountKey = std::string(64, 'A'); })}), sessionRecord},
      {"1: cap 0", fileOf({changed(reservedRecord(), [](rec& r) { r.maximumSessions = 0; })}), sessionRecord},
      {"1: cap 5", fileOf({changed(reservedRecord(), [](rec& r) { r.maximumSessions = 5; })}), sessionRecord},
      {"1: no reservation end", fileOf({changed(reservedRecord(), [](rec& r) { r.reservedUntilMilliseconds = 0; })}),
       sessionRecord},
      {"2: allocation ID", fileOf({changed(boundRecord(), [](rec& r) { r.allocationID = "not-a-uuid"; })}),
       allocationRecord},
      {"3: limits without fingerprint", fileOf({changed(boundRecord(), [](rec& r) { r.requestFingerprint.clear(); })}),
       snapshot},
      {"3: fingerprint not a usage key",
       fileOf({changed(boundRecord(), [](rec& r) { r.requestFingerprint = std::string(64, 'F'); })}), snapshot},
      {"3: snapshot without allocation ID", fileOf({changed(boundRecord(), [](rec& r) { r.allocationID.clear(); })}),
       snapshot},
      {"3: snapshot without expiry",
       fileOf({changed(boundRecord(), [](rec& r) { r.allocationExpiresAtMilliseconds = 0; })}), snapshot},
      {"3: fingerprint without limits", fileOf({changed(boundRecord(), [](rec& r) { r.allocationLimits.reset(); })}),
       snapshot},
      {"3: expiry alone", fileOf({changed(reservedRecord(), [](rec& r) { r.allocationExpiresAtMilliseconds = 1; })}),
       snapshot},
      {"3: invalid limits",
       fileOf({changed(boundRecord(), [](rec& r) { r.allocationLimits->maximumPacketsPerSecond = 0; })}), snapshot},
      {"4: duration above 28800", fileOf({changed(reservedRecord(), [](rec& r) { r.maximumDurationSeconds = 28801; })}),
       duration},
      {"5: expiry after the reservation",
       fileOf({changed(boundRecord(),
                       [](rec& r) { r.allocationExpiresAtMilliseconds = r.reservedUntilMilliseconds + 1; })}),
       inconsistent},
      {"5: session seconds other than the duration",
       fileOf({changed(boundRecord(), [](rec& r) { r.maximumDurationSeconds = 60; })}), inconsistent},
      {"6: active without node", fileOf({changed(activeRecord(), [](rec& r) { r.nodeID.clear(); })}), activeFields},
      {"6: node ID of 2 bytes", fileOf({changed(activeRecord(), [](rec& r) { r.nodeID = "n1"; })}), activeFields},
      {"6: node ID with a slash", fileOf({changed(activeRecord(), [](rec& r) { r.nodeID = "node/1"; })}), activeFields},
      {"6: active without deadline",
       fileOf({changed(activeRecord(), [](rec& r) { r.sessionDeadlineMilliseconds = 0; })}), activeFields},
      {"6: active without allocation",
       fileOf({changed(reservedRecord(),
                       [](rec& r) {
                         // The duration and deadline are filled in so that the missing allocation
                         // is the only fault left in this record.
                         r.active = true;
                         r.nodeID = "node-1";
                         r.maximumDurationSeconds = 60;
                         r.sessionDeadlineMilliseconds = r.reservedUntilMilliseconds;
                       })}),
       activeFields},
      {"6: active without duration",
       fileOf({changed(activeRecord(),
                       [](rec& r) {
                         // The whole snapshot is cleared so that rule 3 passes and only the zero
                         // duration remains to refuse the active record.
                         r.requestFingerprint.clear();
                         r.allocationExpiresAtMilliseconds = 0;
                         r.allocationLimits.reset();
                         r.maximumDurationSeconds = 0;
                       })}),
       activeFields},
      {"7: inactive with a node", fileOf({changed(boundRecord(), [](rec& r) { r.nodeID = "node-1"; })}),
       inactiveFields},
      {"7: inactive with a deadline",
       fileOf({changed(reservedRecord(), [](rec& r) { r.sessionDeadlineMilliseconds = 5; })}), inactiveFields},
      {"7: bound without duration",
       fileOf({changed(reservedRecord(), [](rec& r) { r.allocationID = allocationID(9); })}), noDuration},
      {"first error ends the load",
       fileOf({reservedRecord(), changed(boundRecord(), [](rec& r) { r.maximumSessions = 9; })}), sessionRecord},
      {"duplicate reservation",
       fileOf({reservedRecord(), changed(boundRecord(), [](rec& r) { r.reservationKey = r1; })}),
       "duplicate commercial relay reservation"},
      {"duplicate allocation",
       fileOf({boundRecord(), changed(activeRecord(), [](rec& r) { r.allocationID = allocationID(2); })}),
       "duplicate commercial relay allocation"},
      {"duplicate allocation in another case",
       fileOf({changed(boundRecord(), [](rec& r) { r.allocationID = allocationID(10); }),
               changed(activeRecord(), [](rec& r) { r.allocationID = "0000000A-0000-4000-8000-00000000000A"; })}),
       "duplicate commercial relay allocation"},
      {"a duplicate that expired is dropped first",
       fileOf({changed(boundRecord(),
                       [](rec& r) {
                         // The reservation and allocation both end exactly at start, so the record
                         // is not live and is dropped before duplicate IDs are compared; the
                         // active record alone loads.
                         r.reservedUntilMilliseconds = ms(start);
                         r.allocationExpiresAtMilliseconds = ms(start);
                       }),
               changed(activeRecord(), [](rec& r) { r.allocationID = allocationID(2); })}),
       "slots 1"},
  };
  // Each row gets a fresh directory and clock, so no row sees another's file.
  for (const row& row : rows) {
    tempDirectory dir;
    manualClock clock;
    const std::string path = dir.file("sessions.json");
    writeFile(path, row.file);
    auto made = newPersistentCommercialSessionRegistry(path, clock.function());
    // A success is reported as "slots N", so successes and error texts can be compared against one
    // column.
    const std::string got = made ? "slots " + std::to_string((*made)->size()) : made.error().text();
    EXPECT_EQ(got, row.want) << row.what;
  }
}

TEST(CommercialSessionStore, MissingFileIsAnEmptyRegistryAndWritesNothing) {
  tempDirectory dir;
  manualClock clock;
  auto registry = open(dir.file("sessions.json"), clock);
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->size(), 0u);
  // Loading a missing file creates nothing on disk; a file appears only after the first change.
  EXPECT_FALSE(std::filesystem::exists(dir.file("sessions.json")));
}

// Records no longer live, or of deleted accounts, are dropped and the file is
// rewritten at once without them.
TEST(CommercialSessionStore, DroppedRecordsAreRewrittenAtOnce) {
  // A reservation that ends exactly at the load time is no longer live.
  const auto expired = changed(reservedRecord(), [](auto& r) { r.reservedUntilMilliseconds = ms(start); });
  const auto ended = changed(activeRecord(), [](auto& r) { r.sessionDeadlineMilliseconds = ms(start) - 1; });
  const auto deleted = changed(boundRecord(), [](auto& r) { r.accountKey = keyB; });
  const auto live = changed(reservedRecord(), [](auto& r) { r.reservationKey = std::string(64, '9'); });
  struct row {
    std::string what;
    std::vector<persistedCommercialSessionRecord> records;
    std::string rewritten;  // "" when the file stays as it was
  };
  const std::vector<row> rows = {
      {"one expired reservation", {expired}, R"({"version":1,"records":null})"},
      {"an active slot past its deadline and a live one", {ended, live}, fileOf({live})},
      {"a deleted account's slot", {deleted, live}, fileOf({live})},
      {"nothing dropped", {live}, ""},
  };
  for (const row& row : rows) {
    tempDirectory dir;
    manualClock clock;
    const std::string path = dir.file("sessions.json");
    const std::string original = fileOf(row.records);
    writeFile(path, original);
    // The callback marks keyB's account as deleted, so the record changed to keyB is dropped at
    // load.
    auto registry = open(path, clock, [](std::string_view k) { return k == keyB; });
    ASSERT_TRUE(registry) << row.what;
    EXPECT_EQ(fileText(path), row.rewritten.empty() ? original : row.rewritten) << row.what;
    // The row whose rewrite is an empty registry expects 0 slots; every other row keeps only live,
    // so 1.
    EXPECT_EQ(registry->size(), 1u - (row.rewritten == R"({"version":1,"records":null})")) << row.what;
  }
}

// Leases are not stored: a restart grants every live active slot a fresh
// lease of at most 90 s within its deadline.
TEST(CommercialSessionStore, RestartLeases) {
  // With a 30 s deadline the lease is cut to 30 s; with 600 s it is capped at 90 s.
  for (auto [deadline, lease] : {std::pair{seconds(30), seconds(30)}, std::pair{seconds(600), seconds(90)}}) {
    tempDirectory dir;
    manualClock clock;
    const std::string path = dir.file("sessions.json");
    writeFile(
        path,
        fileOf({changed(activeRecord(), [&](auto& r) { r.sessionDeadlineMilliseconds = ms(start + deadline); })}));
    auto registry = open(path, clock);
    ASSERT_TRUE(registry);
    auto slot = registry->slot(r3);
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->leaseExpiresAt, start + lease);
    EXPECT_EQ(slot->sessionDeadline, start + deadline);
    // Its node must renew within the grace, or the slot goes.
    EXPECT_TRUE(registry->heartbeat("node-1", allocationID(3), keyA, start + lease - milliseconds(1)));
    // Even after the renewal above, a heartbeat at the deadline itself finds no session.
    EXPECT_TRUE(registry->heartbeat("node-1", allocationID(3), keyA, start + deadline)
                    .error()
                    .is(service::errRelaySessionUnknown));
  }
}

TEST(CommercialSessionStore, UpperCaseAllocationIDIsLowerCased) {
  tempDirectory dir;
  manualClock clock;
  const std::string path = dir.file("sessions.json");
  const std::string upper = "ABCDEF02-0000-4000-8000-0000000000AB", lower = "abcdef02-0000-4000-8000-0000000000ab";
  // Upper-case hex is accepted on load, and the stored ID is then turned to lower case.
  writeFile(path, fileOf({changed(boundRecord(), [&](auto& r) { r.allocationID = upper; })}));
  auto registry = open(path, clock);
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->slot(r2)->allocationID, lower);
  EXPECT_EQ(registry->trackedAllocations(keyA, start), std::vector<std::string>{lower});
  // Any change that writes will do; this reservation forces a rewrite so the stored ID's case can
  // be checked.
  ASSERT_FALSE(registry->reserve(r1, keyA, 4, start + seconds(60), start));  // any write
  EXPECT_NE(fileText(path).find(lower), std::string::npos);
  EXPECT_EQ(fileText(path).find(upper), std::string::npos);
}

// A file out of key order (edited by hand) loads, and the next write puts it
// in order.
TEST(CommercialSessionStore, UnsortedFileIsRewrittenInOrder) {
  tempDirectory dir;
  manualClock clock;
  const std::string path = dir.file("sessions.json");
  // The records are stored in the order r3, r1, r2; the load accepts them although they are not in
  // key order.
  writeFile(path, fileOf({activeRecord(), reservedRecord(), boundRecord()}));
  auto registry = open(path, clock);
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->size(), 3u);
  // Releasing r2 makes the first write, which lists r1 before r3.
  ASSERT_FALSE(registry->releaseReservation(r2));
  EXPECT_EQ(fileText(path), fileOf({reservedRecord(), activeRecord()}));
}

// What a restored record becomes, field by field.
TEST(CommercialSessionStore, RestoredRecordTakesEveryField) {
  // The load time is start, so the record is live and its lease is min(start + 90 s, deadline
  // start + 1000 s) = start + 90 s.
  auto restored = restoredCommercialSessionRecord(start, activeRecord());
  ASSERT_TRUE(restored);
  EXPECT_TRUE(restored->live);
  commercialSessionRecord want;
  want.reservationKey = r3;
  want.requestFingerprint = fpF;
  want.allocationID = allocationID(3);
  want.allocationExpiresAt = start + seconds(300);
  want.allocationLimits = sessionLimits;
  want.accountKey = keyA;
  want.nodeID = "node-1";
  want.maximumSessions = 4;
  want.maximumDuration = seconds(3600);
  want.reservedUntil = start + seconds(600);
  want.sessionDeadline = start + seconds(1000);
  want.leaseExpiresAt = start + seconds(90);
  want.active = true;
  EXPECT_EQ(restored->record, want);
  // And back: the stored form is what was read.
  EXPECT_EQ(persistedCommercialSessionRecordOf(restored->record), activeRecord());
  // At start + 600 s the reservation ends exactly, so the record is checked without error but
  // reported as not live.
  auto bound = restoredCommercialSessionRecord(start + seconds(600), boundRecord());
  ASSERT_TRUE(bound);
  EXPECT_FALSE(bound->live);  // the reservation ended
}

}  // namespace
}  // namespace relayplane
