// Account deletion, the deletion reconciliation at start, the checkpoint that
// moves deleted content out of the write-ahead log, and the snapshot statement.
#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/management/zellquarry_management_rows.hpp"
#include "relay/management/zellquarry_management_store.hpp"

namespace management {

platform::error managementStore::checkpointDeletedContent(const managementContext& ctx) {
  auto lease = connection_.acquire(ctx);
  if (!lease) return lease.error();
  return checkpointLocked(*lease);
}

platform::error managementStore::checkpointLocked(managementConnection::lease& lease) {
  return guard([&]() -> platform::error {
    auto& q = lease.statement(stmt::checkpoint);
    if (!q.executeStep()) return platform::makeError("management deletion WAL checkpoint incomplete");
    const bool complete = rows::integer(q, 0) == 0 && rows::integer(q, 1) == 0 && rows::integer(q, 2) == 0;
    q.tryReset();
    if (!complete) return platform::makeError("management deletion WAL checkpoint incomplete");
    return {};
  });
}

platform::error managementStore::deleteAccountLocked(managementConnection::lease& lease, std::string_view accountID) {
  if (auto err = guard([&] {
        transaction tx(lease);
        // The audit events go before the user row, whose cascade removes the
        // tickets that find them.
        for (stmt id : {stmt::deletePairingsOfAccount, stmt::deleteConnectionsOfAccount, stmt::deleteAuditOfAccount,
                        stmt::deleteUser}) {
          auto& q = lease.statement(id);
          rows::text(q, 1, accountID);
          q.exec();
        }
        tx.commit();
        return platform::error{};
      }))
    return err;
  return checkpointLocked(lease);
}

platform::error managementStore::deleteAccount(const managementContext& ctx, std::string_view accountID) {
  auto lease = connection_.acquire(ctx);
  if (!lease) return lease.error();
  return deleteAccountLocked(*lease, accountID);
}

platform::error managementStore::deleteAccount(const std::string& accountID,
                                               control::controlClock::time_point deadline) {
  // The workflow's deadline is a wall-clock time; the context counts on the steady clock.
  const auto left = deadline - control::controlClock::now();
  return deleteAccount(managementContext::within(std::chrono::duration_cast<contextClock::duration>(left)),
                       accountID);
}

platform::error managementStore::reconcileDeletedAccounts(const managementContext& ctx,
                                                          const std::set<std::string>& deleted) {
  std::vector<std::string> doomed;
  {
    auto lease = connection_.acquire(ctx);
    if (!lease) return lease.error();
    // Every row read and the statement finished before any deletion runs:
    // the store has one connection.
    if (auto err = guard([&] {
          auto& q = lease->statement(stmt::reconcileAccounts);
          while (q.executeStep()) {
            std::string id = rows::column(q, 0);
            if (deleted.contains(control::fullDiagnosticHash(id))) doomed.push_back(std::move(id));
          }
          return platform::error{};
        }))
      return err;
  }
  for (const auto& id : doomed)
    if (auto err = deleteAccount(ctx, id)) return err;
  return {};
}

platform::error managementStore::snapshotInto(const managementContext& ctx, const std::string& path) {
  auto lease = connection_.acquire(ctx);
  if (!lease) return platform::wrap(lease.error(), "management snapshot");
  return platform::wrap(guard([&] {
                          auto& q = lease->statement(stmt::snapshotInto);
                          q.bind(1, path);
                          q.exec();
                          return platform::error{};
                        }),
                        "management snapshot");
}

}  // namespace management
