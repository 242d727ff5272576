// The release history's import at every opening, and the retirement of
// automatic release records the history has caught up with.
#include <fmt/format.h>

#include "relay/management/zellquarry_management_rows.hpp"
#include "relay/management/zellquarry_management_store.hpp"
#include "relay/management/zellquarry_releases.hpp"

namespace management {

// The history is parsed before the lease, so malformed data fails without touching the database.
// Every entry is upserted in one transaction, and then the releasesDeleteWithdrawn statement
// receives the imported IDs as a JSON array, for example ["a","b"].
platform::error managementStore::importReleaseHistory(const managementContext& ctx, std::string_view data,
                                                      std::int64_t now) {
  auto records = parseReleaseHistory(data, now);
  if (!records) return records.error();
  auto lease = connection_.acquire(ctx);
  if (!lease) return lease.error();
  return guard([&]() -> platform::error {
    transaction tx(*lease);
    std::vector<std::string> ids;
    for (const auto& r : *records) {
      auto& q = lease->statement(stmt::releaseUpsertHistory);
      rows::text(q, 1, r.id);
      rows::text(q, 2, r.platform);
      rows::text(q, 3, r.version);
      rows::text(q, 4, r.channel);
      rows::text(q, 5, r.revision);
      q.bind(6, encodeReleaseNotes(r.notes));
      q.bind(7, static_cast<std::int64_t>(r.releasedAt));
      q.bind(8, static_cast<std::int64_t>(now));
      // A console record under the same ID leaves the upsert without a change.
      if (q.exec() != 1) {
        // The ID is written as a JSON string so that quotes or control characters in it stay
        // readable in the message.
        platform::json::writer w(platform::json::writeOptions{.escapeHTML = false});
        w.string(r.id);
        return platform::makeError(fmt::format("release history entry {} conflicts with a console record", w.take()));
      }
      ids.push_back(r.id);
    }
    auto& withdrawn = lease->statement(stmt::releasesDeleteWithdrawn);
    withdrawn.bind(1, platform::json::encode(ids));
    withdrawn.exec();
    tx.commit();
    return {};
  });
}

// A single statement after the import; it runs on its own, with no transaction around it.
platform::error managementStore::retireAutomaticReleases(const managementContext& ctx) {
  auto lease = connection_.acquire(ctx);
  if (!lease) return lease.error();
  return guard([&] {
    lease->statement(stmt::releasesRetireAutomatic).exec();
    return platform::error{};
  });
}

}  // namespace management
