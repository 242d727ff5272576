// The console's release records: listing, adding and deleting them, the
// release recorder's automatic records, and the admin page's summary counts.
#include "relay/management/zellquarry_management_decode.hpp"
#include "relay/management/zellquarry_management_rows.hpp"
#include "relay/management/zellquarry_management_store.hpp"
#include "relay/management/zellquarry_release_feed_codec.hpp"
#include "relay/management/zellquarry_releases.hpp"

namespace management {

// addRelease refuses a new console record once the releaseAdminCount statement reports this many.
inline constexpr std::int64_t managementMaximumConsoleReleases = 10000;

namespace {

// Binds and runs one of the two release inserts, which take the same columns.
void insertRelease(SQLite::Statement& insert, const managementRelease& release, const std::string& notes,
                   std::int64_t now) {
  // Parameters 1 to 8 follow the order id, platform, version, channel, revision, encoded notes,
  // releasedAt and insert time; both statements share that order.
  rows::text(insert, 1, release.id);
  rows::text(insert, 2, release.platform);
  rows::text(insert, 3, release.version);
  rows::text(insert, 4, release.channel);
  rows::text(insert, 5, release.revision);
  insert.bind(6, notes);
  insert.bind(7, static_cast<std::int64_t>(release.releasedAt));
  insert.bind(8, now);
  insert.exec();
}

}  // namespace

// Returns one page of records for a platform starting at offset; the page size and ordering live
// in the releasesPage statement.
platform::result<std::vector<managementRelease>> managementStore::releases(const managementContext& ctx,
                                                                          std::string_view platform,
                                                                          std::int64_t offset) {
  auto lease = connection_.acquire(ctx);
  if (!lease) return lease.error();
  std::vector<managementRelease> out;
  platform::error err = guard([&]() -> platform::error {
    auto& q = lease->statement(stmt::releasesPage);
    rows::text(q, 1, platform);
    q.bind(2, static_cast<std::int64_t>(offset));
    while (q.executeStep()) {
      managementRelease r;
      r.id = rows::column(q, 0);
      r.platform = rows::column(q, 1);
      r.version = rows::column(q, 2);
      r.channel = rows::column(q, 3);
      r.revision = rows::column(q, 4);
      const std::string notes = rows::column(q, 5);
      // A stored record whose notes fail to decode fails the whole page, with the error wrapped to
      // name its source.
      if (auto e = managementDecode(notes, notes.size(), r.notes))
        return platform::wrap(e, "release notes of a stored record");
      r.releasedAt = rows::integer(q, 6);
      r.createdAt = rows::integer(q, 7);
      r.source = rows::column(q, 8);
      out.push_back(std::move(r));
    }
    return {};
  });
  if (err) return err;
  return out;
}

// Adding the same admin record twice succeeds without a second write. A different record under the
// ID, or a history record under it, is a conflict. The limit check and the insert run in one
// transaction, and every early return skips the commit.
platform::error managementStore::addRelease(const managementContext& ctx, std::int64_t now,
                                            const managementRelease& release) {
  // Encoded once, before the lease, so the same string is both compared with the stored notes and
  // inserted.
  const std::string notes = encodeReleaseNotes(release.notes);
  auto lease = connection_.acquire(ctx);
  if (!lease) return lease.error();
  return guard([&]() -> platform::error {
    transaction tx(*lease);
    auto& existing = lease->statement(stmt::releaseByID);
    rows::text(existing, 1, release.id);
    if (existing.executeStep()) {
      // releaseByID columns are 0 platform, 1 version, 2 channel, 3 revision, 4 notes, 5
      // released_at and 6 source.
      const bool same = rows::column(existing, 6) == "admin" && rows::column(existing, 0) == release.platform &&
                        rows::column(existing, 1) == release.version &&
                        rows::column(existing, 2) == release.channel &&
                        rows::column(existing, 3) == release.revision && rows::column(existing, 4) == notes &&
                        rows::integer(existing, 5) == release.releasedAt;
      return same ? platform::error{} : errManagementConflict;
    }
    if (rows::scalar(lease->statement(stmt::releaseAdminCount)) >= managementMaximumConsoleReleases)
      return errManagementLimit;
    auto& insert = lease->statement(stmt::releaseInsertAdmin);
    insertRelease(insert, release, notes, now);
    tx.commit();
    return {};
  });
}

// When the delete removes no row, the ID is looked up again: a row still present could not be
// deleted and gives errManagementReadOnly, and no row at all gives errManagementNotFound.
platform::error managementStore::deleteRelease(const managementContext& ctx, std::string_view id) {
  auto lease = connection_.acquire(ctx);
  if (!lease) return lease.error();
  return guard([&]() -> platform::error {
    transaction tx(*lease);
    auto& del = lease->statement(stmt::releaseDeleteAdmin);
    rows::text(del, 1, id);
    if (del.exec() == 1) {
      tx.commit();
      return {};
    }
    auto& existing = lease->statement(stmt::releaseByID);
    rows::text(existing, 1, id);
    return existing.executeStep() ? errManagementReadOnly : errManagementNotFound;
  });
}

// Returned when validRelease rejects an automatic record, before any lease is taken.
const platform::error errInvalidAutomaticRelease = platform::namedError("invalid automatic release");

platform::error managementStore::recordServerRelease(const managementContext& ctx, std::string_view revision,
                                                     std::int64_t now) {
  // A revision for which serverReleaseRecord gives no record is treated as success with nothing
  // written.
  const auto record = serverReleaseRecord(revision, now);
  if (!record) return {};
  return recordAutomaticRelease(ctx, now, *record);
}

platform::error managementStore::recordAutomaticRelease(const managementContext& ctx, std::int64_t now,
                                                        const managementRelease& release) {
  if (!validRelease(now, release)) return errInvalidAutomaticRelease;
  const std::string notes = encodeReleaseNotes(release.notes);
  auto lease = connection_.acquire(ctx);
  if (!lease) return lease.error();
  // A single insert statement, so no explicit transaction is opened.
  return guard([&]() -> platform::error {
    auto& insert = lease->statement(stmt::releaseInsertAutomatic);
    insertRelease(insert, release, notes, now);
    return {};
  });
}

// One row of three counts: devices, pending tickets and users, in that column order.
platform::result<managementStore::summaryCounts> managementStore::summary(const managementContext& ctx) {
  auto lease = connection_.acquire(ctx);
  if (!lease) return lease.error();
  summaryCounts out;
  platform::error err = guard([&]() -> platform::error {
    auto& q = lease->statement(stmt::summaryCounts);
    if (!q.executeStep()) return platform::makeError("summary without a row");
    out.devices = rows::integer(q, 0);
    out.pendingTickets = rows::integer(q, 1);
    out.users = rows::integer(q, 2);
    return {};
  });
  if (err) return err;
  return out;
}

}  // namespace management
