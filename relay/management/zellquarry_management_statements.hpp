// Every SQL text the management store runs after its opening, in one table of
// named statements. The connection prepares each once, on first use, and
// reuses it. One statement per list filter combination, so that each has an
// index to walk; the plan test runs EXPLAIN QUERY PLAN over this whole table.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace management {

enum class stmt : std::size_t {
  // users and devices
  userByID,
  userCount,
  userExists,
  userInsertOrUpdate,
  usersSearch,
  deviceKey,
  deviceCount,
  deviceInsertOrUpdate,
  devicesAll,
  devicesOfAccount,
  observeSignedDevice,
  // pairings
  pairingsAll,
  pairingsOfAccount,
  pairingInsert,
  pairingsRevokeDevice,
  pairingsRevokeGrant,
  // tickets
  ticketByID,
  ticketOfAccount,
  ticketMessages,
  ticketsAll,
  ticketsOfAccount,
  ticketsWithStatus,
  ticketsOfAccountWithStatus,
  ticketRead,
  receiptOf,
  ticketCountOfAccount,
  ticketInsert,
  ticketReopen,
  messageCount,
  messageInsert,
  messageByID,
  receiptInsert,
  ticketStaffSeen,
  ticketStatusUpdate,
  auditInsert,
  auditTrim,
  // connections
  connectionsAll,
  connectionsOfAccount,
  connectionAnswer,
  connectionOffer,
  connectionsExpire,
  // account deletion and expiry
  deletePairingsOfAccount,
  deleteConnectionsOfAccount,
  deleteAuditOfAccount,
  deleteUser,
  reconcileAccounts,
  expireReceipts,
  expireAudit,
  expireTickets,
  checkpoint,
  snapshotInto,
  // releases
  releaseUpsertHistory,
  releasesDeleteWithdrawn,
  releasesRetireAutomatic,
  releasesPage,
  releaseByID,
  releaseAdminCount,
  releaseInsertAdmin,
  releaseDeleteAdmin,
  releaseInsertAutomatic,
  // the admin page's summary
  summaryCounts,
  count_,
};

struct statementText {
  std::string_view name;
  std::string_view sql;
  // Why a walk of a table that grows with customers is right here; empty
  // for every statement that must search an index.
  std::string_view scanReason;
};

inline constexpr std::size_t statementCount = static_cast<std::size_t>(stmt::count_);

const std::array<statementText, statementCount>& statementTable();

inline const statementText& statementOf(stmt id) { return statementTable()[static_cast<std::size_t>(id)]; }

}  // namespace management
