/*
 * Tests managementStore's registration of users and devices, signed-device sightings, the
 * per-account device limit and the overall user limit, and the user and device lists with paging
 * and search. Each test opens its own store in a private temporary directory and checks the
 * results through store reads or the sqlite3 tool. profileOf and certificateOf fill only the
 * account, device, name and key fields of the control types that observeSignedDevice takes.
 */
#include <gtest/gtest.h>

#include "relay/management/zellquarry_management_test_support.hpp"

namespace management {
namespace {

using namespace management::testing;

control::accountProfile profileOf(int a) {
  control::accountProfile p;
  p.accountID = accountID(a);
  return p;
}

// The key seed is separate from the device number, so a test can present a different key for a
// device the store already knows.
control::membershipCertificate certificateOf(int a, int d, int key, const std::string& name = "Phone") {
  control::membershipCertificate c;
  c.claims.accountID = accountID(a);
  c.claims.deviceID = deviceID(d);
  c.claims.deviceName = name;
  c.claims.deviceSigningPublicKey = keyOf(key);
  return c;
}

TEST(ManagementUsers, RegisteringTwiceUpdatesOnlyNamesVersionsConsentAndTimes) {
  tempDir dir;
  auto store = openFresh(dir);
  ASSERT_TRUE(store);
  ASSERT_FALSE(registerSample(*store, 1, 1, 1000));
  // country and payment_state are set directly to show that a second registration keeps them.
  sqlite3(dir / "customers.db", "UPDATE users SET country = 'CN', payment_state = 'paid'");
  managementUser u{accountID(1), "New Name", "new@example.com"};
  managementDevice d{u.accountID, deviceID(1), "Renamed", "mac", "15.0", "2.0.0"};
  ASSERT_FALSE(store->registerUser(shortContext(), u, d, keyOf(1), "2026-01", 2000));
  auto got = store->user(shortContext(), accountID(1));
  ASSERT_TRUE(got);
  // createdAt stays at the first registration's 1000, while updatedAt moves to 2000.
  EXPECT_EQ(*got, (managementUser{accountID(1), "New Name", "new@example.com", "CN", "unknown", "paid", 1000, 2000}));
  auto devices = store->devices(shortContext(), accountID(1), 0);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  // The device takes the new name and versions, keeps first seen at 1000 and moves last seen to
  // 2000.
  EXPECT_EQ((*devices)[0], (managementDevice{accountID(1), deviceID(1), "Renamed", "mac", "15.0", "2.0.0", 1000, 2000}));
  EXPECT_EQ(sqlite3(dir / "customers.db", "SELECT consent_revision FROM users"), "2026-01\n");
}

TEST(ManagementUsers, AnotherKeyForAKnownDeviceConflictsAndChangesNothing) {
  tempDir dir;
  auto store = openFresh(dir);
  ASSERT_FALSE(registerSample(*store, 1, 1, 1000));
  managementUser u{accountID(1), "Other", "other@example.com"};
  managementDevice d{u.accountID, deviceID(1), "X", "mac", "1", "1"};
  // A key one byte longer that begins with the pinned one differs too.
  platform::bytes longer = keyOf(1);
  longer.push_back(1);
  for (const auto& key : {keyOf(2), longer}) {
    auto err = store->registerUser(shortContext(), u, d, key, "c", 2000);
    EXPECT_TRUE(err.is(errManagementConflict)) << err.text();
  }
  // The user row keeps its name and its updatedAt of 1000, so the refused registrations wrote
  // nothing.
  auto got = store->user(shortContext(), accountID(1));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "User 1");
  EXPECT_EQ(got->updatedAt, 1000);
}

TEST(ManagementUsers, DeviceLimitRefusesRegistrationAndSilentlySkipsSightings) {
  tempDir dir;
  auto store = openFresh(dir);
  for (int d = 1; d <= 100; ++d) ASSERT_FALSE(registerSample(*store, 1, d));
  EXPECT_TRUE(registerSample(*store, 1, 101).is(errManagementLimit));
  // A sighting of a 101st device returns no error but adds no row, as the count of 100 below
  // confirms.
  EXPECT_FALSE(store->observeSignedDevice(shortContext(), profileOf(1), certificateOf(1, 101, 101), testNow));
  // A known device still registers and is still seen at the limit.
  EXPECT_FALSE(registerSample(*store, 1, 100, testNow + 1));
  EXPECT_FALSE(store->observeSignedDevice(shortContext(), profileOf(1), certificateOf(1, 100, 100, "Seen"), testNow + 2));
  EXPECT_EQ(sqlite3(dir / "customers.db", "SELECT count(*) FROM devices"), "100\n");
  // Device 100 took the sighting's name and time, and the device count stayed at 100.
  EXPECT_EQ(sqlite3(dir / "customers.db", "SELECT name, last_seen FROM devices WHERE device_id = '" + deviceID(100) + "'"),
            "Seen|" + std::to_string(testNow + 2) + "\n");
}

TEST(ManagementUsers, UserLimitRefusesOnlyNewAccounts) {
  tempDir dir;
  auto store = openFresh(dir);
  ASSERT_FALSE(registerSample(*store, 1, 1));
  // Fill the table to its limit directly: 99999 more rows.
  sqlite3(dir / "customers.db",
          "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
          "INSERT INTO users (account_id, name, email, consent_revision, created_at, updated_at) "
          "SELECT printf('%064x', i + 4096), 'n', 'e', 'c', 1, 1 FROM n");
  ASSERT_EQ(sqlite3(dir / "customers.db", "SELECT count(*) FROM users"), "100000\n");
  // A new account at the limit is refused, while the existing account 1 can still add device 2 and
  // rename itself.
  EXPECT_TRUE(registerSample(*store, 200000, 1).is(errManagementLimit));
  EXPECT_FALSE(registerSample(*store, 1, 2, testNow + 5, "Still Here"));
  EXPECT_EQ(store->user(shortContext(), accountID(1))->name, "Still Here");
}

TEST(ManagementUsers, SightingsNeedARegisteredUserAndTheSameKey) {
  tempDir dir;
  auto store = openFresh(dir);
  const std::string db = dir / "customers.db";
  // A sighting for an unregistered account succeeds yet writes no device row.
  EXPECT_FALSE(store->observeSignedDevice(shortContext(), profileOf(9), certificateOf(9, 1, 1), testNow));
  EXPECT_EQ(sqlite3(db, "SELECT count(*) FROM devices"), "0\n");
  ASSERT_FALSE(registerSample(*store, 1, 1, 1000));
  // A new device of a registered user: platform "unknown", empty versions,
  // the ID lower-cased.
  auto upper = certificateOf(1, 2, 2, "Tablet");
  for (auto& ch : upper.claims.deviceID) ch = static_cast<char>(std::toupper(ch));
  // The device ID is upper-cased and given an upper-case hex prefix. The expected row shows the
  // store keeps it lower-cased.
  upper.claims.deviceID.replace(0, 8, "ABCDEF00");
  EXPECT_FALSE(store->observeSignedDevice(shortContext(), profileOf(1), upper, 3000));
  EXPECT_EQ(sqlite3(db, "SELECT device_id, name, platform, os_version, app_version, first_seen, last_seen FROM devices "
                        "WHERE name = 'Tablet'"),
            "abcdef00-0000-4000-8000-000000000002|Tablet|unknown|||3000|3000\n");
  // A changed key: not refreshed, and no error.
  EXPECT_FALSE(store->observeSignedDevice(shortContext(), profileOf(1), certificateOf(1, 1, 7, "Impostor"), 4000));
  // Device 1 keeps its registered name and last_seen of 1000.
  EXPECT_EQ(sqlite3(db, "SELECT name, last_seen FROM devices WHERE device_id = '" + deviceID(1) + "'"), "Device 1|1000\n");
}

TEST(ManagementUsers, UnknownUserIsTheNoRowOutcome) {
  tempDir dir;
  auto store = openFresh(dir);
  auto got = store->user(shortContext(), accountID(5));
  ASSERT_FALSE(got);
  // A missing user is reported as errManagementNoRow, not errManagementNotFound.
  EXPECT_TRUE(got.error().is(errManagementNoRow));
}

TEST(ManagementUsers, ListsPageInOrderAndAreEmptyPastTheEnd) {
  tempDir dir;
  auto store = openFresh(dir);
  // Times are 1000 + a/2 with integer division, so pairs share a millisecond; accounts 58 and 59
  // both get 1029. Offsets 0, 50 and 100 with pages of 50 give 50 rows, 10 rows and none.
  for (int a = 0; a < 60; ++a) ASSERT_FALSE(registerSample(*store, a, a, 1000 + a / 2));
  auto first = store->users(shortContext(), "", 0);
  auto second = store->users(shortContext(), "", 50);
  auto past = store->users(shortContext(), "", 100);
  ASSERT_TRUE(first && second && past);
  EXPECT_EQ(first->size(), 50u);
  EXPECT_EQ(second->size(), 10u);
  EXPECT_TRUE(past->empty());
  // Newest first; ties (two per millisecond) by account ID.
  EXPECT_EQ((*first)[0].accountID, accountID(58));
  EXPECT_EQ((*first)[1].accountID, accountID(59));
  // Devices follow the same newest-first order and page size, because device n was registered with
  // account n.
  auto devices = store->devices(shortContext(), "", 0);
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->size(), 50u);
  EXPECT_EQ((*devices)[0].deviceID, deviceID(58));
  auto mine = store->devices(shortContext(), accountID(3), 0);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].deviceID, deviceID(3));
}

TEST(ManagementUsers, SearchTextIsMatchedLiterally) {
  tempDir dir;
  auto store = openFresh(dir);
  // The names contain LIKE wildcards, a quote and mixed case. Entry i is registered as account i
  // with device i.
  const char* names[] = {"100% sure", "under_score", "O'Brien", "a%b shop", "plain", "ab", "Mixed CASE"};
  for (int i = 0; i < 7; ++i) ASSERT_FALSE(registerSample(*store, i, i, testNow, names[i]));
  struct {
    std::string search;
    std::vector<std::string> names;
  } cases[] = {
      {"%", {"100% sure", "a%b shop"}},
      {"_", {"under_score"}},
      {"'", {"O'Brien"}},
      {"a%b", {"a%b shop"}},
      {"mixed case", {"Mixed CASE"}},
      {"MIXED", {"Mixed CASE"}},
      {"@example.com", {"100% sure", "a%b shop", "ab", "Mixed CASE", "O'Brien", "plain", "under_score"}},
      {"", {"100% sure", "a%b shop", "ab", "Mixed CASE", "O'Brien", "plain", "under_score"}},
      {accountID(4), {"plain"}},
  };
  // The cases show that '%' and '_' match only themselves, that matching ignores case, that the
  // shared email suffix and the empty string match everyone, and that an account ID finds its own
  // user.
  for (const auto& c : cases) {
    auto got = store->users(shortContext(), c.search, 0);
    ASSERT_TRUE(got) << got.error().text();
    std::vector<std::string> found;
    for (const auto& u : *got) found.push_back(u.name);
    // Both lists are sorted because only which users are found is checked, not their order.
    std::sort(found.begin(), found.end());
    auto want = c.names;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(found, want) << "search " << c.search;
  }
}

}  // namespace
}  // namespace management
