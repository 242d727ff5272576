// Support tickets: lists, one ticket with its messages, the customer's reads
// and writes, staff replies, and the expiry of resolved tickets.
#include <sqlite3.h>

#include "relay/management/zellquarry_management_rows.hpp"
#include "relay/management/zellquarry_management_store.hpp"
#include "relay/management/zellquarry_retention.hpp"
#include "relay/management/zellquarry_time.hpp"

namespace management {

namespace {

// Runs an insert; a constraint failure (a key taken, a missing parent row)
// becomes `refusal`, every other failure stays the database's.
platform::error insertOr(SQLite::Statement& insert, const platform::error& refusal) {
  // Masking the extended code with 0xff yields the primary code, so every SQLITE_CONSTRAINT
  // variant, whether a unique or a foreign-key failure, maps to the refusal. Every other exception
  // is rethrown for guard to handle.
  try {
    insert.exec();
    return {};
  } catch (const SQLite::Exception& e) {
    if ((e.getErrorCode() & 0xff) == SQLITE_CONSTRAINT) return refusal;
    throw;
  }
}

}  // namespace

// Picks one of four statements by which filters are non-empty; an empty string means no filter.
// The offset is always bound at 1, the account at 2 and the status at 3. Tests show that list rows
// come without their messages.
platform::result<std::vector<managementTicket>> managementStore::tickets(const managementContext& ctx,
                                                                         std::string_view accountID,
                                                                         std::string_view status,
                                                                         std::int64_t offset) {
  auto lease = connection_.acquire(ctx);
  // If the connection cannot be acquired within the context, its error is returned before any SQL
  // runs.
  if (!lease) return lease.error();
  std::vector<managementTicket> out;
  if (auto err = guard([&] {
        stmt id = accountID.empty() ? (status.empty() ? stmt::ticketsAll : stmt::ticketsWithStatus)
                                    : (status.empty() ? stmt::ticketsOfAccount : stmt::ticketsOfAccountWithStatus);
        auto& q = lease->statement(id);
        q.bind(1, static_cast<std::int64_t>(offset));
        if (!accountID.empty()) rows::text(q, 2, accountID);
        if (!status.empty()) rows::text(q, 3, status);
        while (q.executeStep()) out.push_back(rows::ticket(q));
        return platform::error{};
      }))
    return err;
  return out;
}

// An empty accountID looks the ticket up in any account. Otherwise a ticket owned by another
// account reads as not found. The ticket row is read first, then its messages.
platform::result<managementTicket> managementStore::ticket(const managementContext& ctx, std::string_view id,
                                                           std::string_view accountID) {
  auto lease = connection_.acquire(ctx);
  if (!lease) return lease.error();
  managementTicket out;
  if (auto err = guard([&]() -> platform::error {
        auto& q = lease->statement(accountID.empty() ? stmt::ticketByID : stmt::ticketOfAccount);
        rows::text(q, 1, id);
        if (!accountID.empty()) rows::text(q, 2, accountID);
        if (!q.executeStep()) return errManagementNotFound;
        out = rows::ticket(q);
        // Resets the ticket statement once its row is copied, so the cached statement is not left
        // mid-step while the messages statement runs.
        q.tryReset();
        auto& m = lease->statement(stmt::ticketMessages);
        rows::text(m, 1, out.id);
        while (m.executeStep())
          out.messages.push_back({rows::column(m, 0), rows::column(m, 1), rows::column(m, 2), rows::integer(m, 3)});
        return {};
      }))
    return err;
  return out;
}

platform::error managementStore::readTicket(const managementContext& ctx, std::string_view id,
                                            std::string_view accountID, std::int64_t now) {
  auto lease = connection_.acquire(ctx);
  if (!lease) return lease.error();
  return guard([&]() -> platform::error {
    auto& q = lease->statement(stmt::ticketRead);
    rows::text(q, 1, id);
    rows::text(q, 2, accountID);
    q.bind(3, static_cast<std::int64_t>(now));
    // Zero changed rows covers both a missing ticket and a ticket of another account, and both
    // report not found.
    if (q.exec() == 0) return errManagementNotFound;
    return {};
  });
}

// Everything runs in one transaction. The receipt keyed by account and request ID is checked
// first, so a retried request is answered without writing again.
platform::error managementStore::writeTicket(const managementContext& ctx, const ticketWrite& w) {
  auto lease = connection_.acquire(ctx);
  if (!lease) return lease.error();
  return guard([&]() -> platform::error {
    transaction tx(*lease);
    auto& receipt = lease->statement(stmt::receiptOf);
    rows::text(receipt, 1, w.accountID);
    rows::text(receipt, 2, w.requestID);
    if (receipt.executeStep()) {
      // A repeat needs both the fingerprint and the ticket ID to match. It returns success with no
      // writes, so a retry never adds a second message. Any other reuse of the request ID is a
      // conflict.
      const bool repeat = rows::column(receipt, 0) == w.fingerprint && rows::column(receipt, 1) == w.id;
      receipt.tryReset();
      return repeat ? platform::error{} : errManagementConflict;
    }
    receipt.tryReset();

    if (w.create) {
      auto& count = lease->statement(stmt::ticketCountOfAccount);
      rows::text(count, 1, w.accountID);
      // Counts before inserting, so the account's ticket count may reach the limit but never pass
      // it. The tests expect 100.
      if (rows::scalar(count) >= managementMaximumTicketsPerAccount) return errManagementLimit;
      auto& insert = lease->statement(stmt::ticketInsert);
      rows::text(insert, 1, w.id);
      rows::text(insert, 2, w.accountID);
      rows::text(insert, 3, w.deviceID);
      rows::text(insert, 4, w.subject);
      rows::text(insert, 5, w.category);
      insert.bind(6, static_cast<std::int64_t>(w.now));
      // A taken ticket ID or an unregistered account fails a constraint and becomes a conflict.
      if (auto err = insertOr(insert, errManagementConflict)) return err;
    } else {
      auto& reopen = lease->statement(stmt::ticketReopen);
      rows::text(reopen, 1, w.id);
      rows::text(reopen, 2, w.accountID);
      reopen.bind(3, static_cast<std::int64_t>(w.now));
      // Zero changed rows means the ticket is missing or belongs to another account. Tests show a
      // reopen sets the status back to open and moves updatedAt to now.
      if (reopen.exec() == 0) return errManagementNotFound;
    }

    auto& messages = lease->statement(stmt::messageCount);
    rows::text(messages, 1, w.id);
    // Checked after the ticket insert or reopen and before the message. Tests show a ticket that
    // already holds 500 messages refuses another.
    if (rows::scalar(messages) >= managementMaximumMessagesPerTicket) return errManagementLimit;
    auto& message = lease->statement(stmt::messageInsert);
    // The request ID doubles as the message ID, so staffReply's messageByID lookup and the unique
    // key both see it.
    rows::text(message, 1, w.requestID);
    rows::text(message, 2, w.id);
    rows::text(message, 3, "user");
    rows::text(message, 4, w.body);
    message.bind(5, static_cast<std::int64_t>(w.now));
    if (auto err = insertOr(message, errManagementConflict)) return err;

    // The receipt is written last, only after the ticket and the message have succeeded, so a
    // refused write leaves no receipt behind.
    auto& insertReceipt = lease->statement(stmt::receiptInsert);
    rows::text(insertReceipt, 1, w.accountID);
    rows::text(insertReceipt, 2, w.requestID);
    rows::text(insertReceipt, 3, w.fingerprint);
    rows::text(insertReceipt, 4, w.id);
    insertReceipt.exec();
    tx.commit();
    return {};
  });
}

// An empty body means a status-only change. A non-empty body also adds a staff message whose ID is
// requestID. Both paths end in a status update plus an audit row.
platform::error managementStore::staffReply(const managementContext& ctx, std::string_view id,
                                            std::string_view requestID, std::string_view body,
                                            std::string_view status, std::int64_t now) {
  auto lease = connection_.acquire(ctx);
  if (!lease) return lease.error();
  return guard([&]() -> platform::error {
    transaction tx(*lease);
    auto& found = lease->statement(stmt::ticketByID);
    rows::text(found, 1, id);
    if (!found.executeStep()) return errManagementNotFound;
    // Column 5 of the ticketByID row is compared with the requested status, so it must stay the
    // status column.
    const std::string storedStatus = rows::column(found, 5);
    found.tryReset();

    if (body.empty()) {
      // Same status and no body returns success without updating the ticket or writing an audit
      // row, so updatedAt is kept.
      if (storedStatus == status) return {};
    } else {
      auto& existing = lease->statement(stmt::messageByID);
      rows::text(existing, 1, requestID);
      if (existing.executeStep()) {
        // A repeat needs the stored message to belong to this ticket (column 0) and to carry the
        // same body (column 2). It returns before the status update, so a replay asking for a
        // different status changes nothing.
        const bool repeat = rows::column(existing, 0) == id && rows::column(existing, 2) == body;
        existing.tryReset();
        return repeat ? platform::error{} : errManagementConflict;
      }
      existing.tryReset();
      auto& count = lease->statement(stmt::messageCount);
      rows::text(count, 1, id);
      if (rows::scalar(count) >= managementMaximumMessagesPerTicket) return errManagementLimit;
      auto& message = lease->statement(stmt::messageInsert);
      rows::text(message, 1, requestID);
      rows::text(message, 2, id);
      rows::text(message, 3, "staff");
      rows::text(message, 4, body);
      message.bind(5, static_cast<std::int64_t>(now));
      message.exec();
      // Tests show the customer's view reports the ticket as unread after this step, until
      // readTicket runs.
      auto& seen = lease->statement(stmt::ticketStaffSeen);
      rows::text(seen, 1, id);
      seen.bind(2, static_cast<std::int64_t>(now));
      seen.exec();
    }

    // Reached by every message and by every status-only call whose status differs from the stored
    // one.
    auto& update = lease->statement(stmt::ticketStatusUpdate);
    rows::text(update, 1, id);
    rows::text(update, 2, status);
    update.bind(3, static_cast<std::int64_t>(now));
    update.exec();
    auto& audit = lease->statement(stmt::auditInsert);
    rows::text(audit, 1, id);
    audit.bind(2, static_cast<std::int64_t>(now));
    audit.exec();
    // The trim runs after each audit insert. Tests show it keeps the newest 10001 events by ID.
    lease->statement(stmt::auditTrim).exec();
    tx.commit();
    return {};
  });
}

platform::error managementStore::expireResolvedTickets(const managementContext& ctx,
                                                       std::chrono::system_clock::time_point now) {
  // The cutoff in milliseconds is now minus resolvedTicketRetention. It is bound as parameter 1 of
  // each expiry statement.
  const std::int64_t cutoff = unixMilliseconds(now - resolvedTicketRetention);
  auto lease = connection_.acquire(ctx);
  if (!lease) return lease.error();
  if (auto err = guard([&] {
        transaction tx(*lease);
        // Receipts and audit rows are removed before the tickets they name, all within one
        // transaction.
        for (stmt id : {stmt::expireReceipts, stmt::expireAudit, stmt::expireTickets}) {
          auto& q = lease->statement(id);
          q.bind(1, static_cast<std::int64_t>(cutoff));
          q.exec();
        }
        tx.commit();
        return platform::error{};
      }))
    return err;
  // The checkpoint runs only after the commit succeeds, on the same lease, and its error becomes
  // the result.
  return checkpointLocked(*lease);
}

}  // namespace management
