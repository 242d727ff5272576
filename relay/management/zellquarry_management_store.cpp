// The store's construction, its named errors, and the customer and device operations.
#include "relay/management/zellquarry_management_store.hpp"

#include <cstring>

#include "relay/management/zellquarry_management_rows.hpp"

namespace management {

const platform::error errManagementNotFound = platform::namedError("record not found");
const platform::error errManagementConflict = platform::namedError("conflicting request");
const platform::error errManagementLimit = platform::namedError("record limit reached");
const platform::error errManagementReadOnly = platform::namedError("read-only record");
// In the code shown, only user returns this, when no row has the account ID.
const platform::error errManagementNoRow = platform::namedError("no such row");

managementStore::managementStore(std::unique_ptr<SQLite::Database> db) : connection_(std::move(db)) {}

managementStore::~managementStore() = default;

// Upserts the customer and then the device in one transaction. A new account is refused at 100000
// users, while a known one is updated even at that limit. A known device must present its stored
// key byte for byte or the call conflicts. A new device is refused once the account has 100.
// Returning before tx.commit() leaves the user upsert uncommitted as well.
platform::error managementStore::registerUser(const managementContext& ctx, const managementUser& u,
                                              const managementDevice& d, platform::byteView key,
                                              std::string_view consent, std::int64_t now) {
  auto lease = connection_.acquire(ctx);
  if (!lease) return lease.error();
  return guard([&]() -> platform::error {
    transaction tx(*lease);
    auto& exists = lease->statement(stmt::userExists);
    rows::text(exists, 1, u.accountID);
    const bool known = exists.executeStep();
    // Cached statements are reused, so each is reset after stepping so that its next use starts
    // from its first row.
    exists.tryReset();
    if (!known && rows::scalar(lease->statement(stmt::userCount)) >= managementMaximumUsers)
      return errManagementLimit;
    auto& upsert = lease->statement(stmt::userInsertOrUpdate);
    rows::text(upsert, 1, u.accountID);
    rows::text(upsert, 2, u.name);
    rows::text(upsert, 3, u.email);
    rows::text(upsert, 4, consent);
    // ?5 fills both created_at and updated_at, but the conflict branch sets only updated_at, so a
    // known user keeps its first creation time.
    upsert.bind(5, static_cast<std::int64_t>(now));
    upsert.exec();

    auto& stored = lease->statement(stmt::deviceKey);
    rows::text(stored, 1, u.accountID);
    rows::text(stored, 2, d.deviceID);
    if (stored.executeStep()) {
      auto col = stored.getColumn(0);
      // Equal only when the lengths match and the bytes agree. An empty key matches only a stored
      // empty blob, without calling memcmp.
      const bool same = static_cast<std::size_t>(col.getBytes()) == key.size() &&
                        (key.empty() || std::memcmp(col.getBlob(), key.data(), key.size()) == 0);
      stored.tryReset();
      if (!same) return errManagementConflict;
    } else {
      stored.tryReset();
      auto& count = lease->statement(stmt::deviceCount);
      rows::text(count, 1, u.accountID);
      // Only a device not yet stored counts toward the limit, so an account with 100 devices can
      // still re-register one of them.
      if (rows::scalar(count) >= managementMaximumDevicesPerAccount) return errManagementLimit;
    }
    auto& device = lease->statement(stmt::deviceInsertOrUpdate);
    rows::text(device, 1, u.accountID);
    rows::text(device, 2, d.deviceID);
    rows::blob(device, 3, key);
    rows::text(device, 4, d.name);
    rows::text(device, 5, d.platform);
    rows::text(device, 6, d.osVersion);
    rows::text(device, 7, d.appVersion);
    device.bind(8, static_cast<std::int64_t>(now));
    device.exec();
    tx.commit();
    return {};
  });
}

platform::result<managementUser> managementStore::user(const managementContext& ctx, std::string_view accountID) {
  auto lease = connection_.acquire(ctx);
  if (!lease) return lease.error();
  managementUser out;
  bool found = false;
  // found tells a missing row (errManagementNoRow) apart from a database failure, which guard
  // returns instead.
  if (auto err = guard([&] {
        auto& q = lease->statement(stmt::userByID);
        rows::text(q, 1, accountID);
        if (q.executeStep()) {
          out = rows::user(q);
          found = true;
        }
        return platform::error{};
      }))
    return err;
  if (!found) return errManagementNoRow;
  return out;
}

platform::result<std::vector<managementUser>> managementStore::users(const managementContext& ctx,
                                                                     std::string_view search, std::int64_t offset) {
  auto lease = connection_.acquire(ctx);
  if (!lease) return lease.error();
  std::vector<managementUser> out;
  if (auto err = guard([&] {
        auto& q = lease->statement(stmt::usersSearch);
        // Bound, never pasted: "%", "_" and quotes are plain text to instr().
        rows::text(q, 1, rows::asciiLower(search));
        q.bind(2, static_cast<std::int64_t>(offset));
        while (q.executeStep()) out.push_back(rows::user(q));
        return platform::error{};
      }))
    return err;
  return out;
}

platform::result<std::vector<managementDevice>> managementStore::devices(const managementContext& ctx,
                                                                         std::string_view accountID,
                                                                         std::int64_t offset) {
  auto lease = connection_.acquire(ctx);
  if (!lease) return lease.error();
  std::vector<managementDevice> out;
  if (auto err = guard([&] {
        // An empty account ID picks the all-devices statement, whose offset is ?1. Otherwise the
        // account is bound at ?1 and the offset moves to ?2.
        auto& q = lease->statement(accountID.empty() ? stmt::devicesAll : stmt::devicesOfAccount);
        if (accountID.empty()) {
          q.bind(1, static_cast<std::int64_t>(offset));
        } else {
          rows::text(q, 1, accountID);
          q.bind(2, static_cast<std::int64_t>(offset));
        }
        while (q.executeStep()) out.push_back(rows::device(q));
        return platform::error{};
      }))
    return err;
  return out;
}

platform::error managementStore::observeSignedDevice(const managementContext& ctx,
                                                     const control::accountProfile& account,
                                                     const control::membershipCertificate& certificate,
                                                     std::int64_t now) {
  auto lease = connection_.acquire(ctx);
  if (!lease) return lease.error();
  return guard([&] {
    auto& q = lease->statement(stmt::observeSignedDevice);
    const auto& claims = certificate.claims;
    rows::text(q, 1, account.accountID);
    // The device ID is lowered before it is bound, so certificate IDs that differ only in case
    // land on one row. The exec's changed-row count is not checked, so an unknown user, a full
    // account or a different key all still return success.
    rows::text(q, 2, rows::asciiLower(claims.deviceID));
    rows::blob(q, 3, claims.deviceSigningPublicKey);
    rows::text(q, 4, claims.deviceName);
    q.bind(5, static_cast<std::int64_t>(now));
    q.exec();
    return platform::error{};
  });
}

}  // namespace management
