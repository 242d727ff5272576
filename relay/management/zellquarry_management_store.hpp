// The management store: the customer and support database of a registration
// service (customers, devices, pairings, connection attempts, tickets with
// messages and receipts, staff audit events, release records), on one SQLite
// connection.
//
// Contract:
//   - Every operation takes a context first (deadline and stop) and blocks
//     its caller: waiting for the connection and every statement end with
//     the context. Console handlers call it off the connection threads; the
//     control store calls `observeVerifiedControl` inline under its own
//     mutex, which this store never waits for (lock order: control store
//     mutex, then the database connection).
//   - The named errors below are the only refusals; every other failure,
//     the context's end included, is the database's error unchanged. Every
//     transaction returns at its first failing step with nothing changed.
//   - Lists hold at most 50 records from `offset` and are empty, never
//     absent, when nothing matches. Callers bound offsets and search texts.
//   - Thread-safe. The store owns its connection; `close` ends it.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "relay/control/control_protocol.hpp"
#include "relay/control/control_store.hpp"
#include "relay/management/zellquarry_management_connection.hpp"
#include "relay/management/zellquarry_management_context.hpp"
#include "relay/management/zellquarry_releases.hpp"
#include "relay/platform/bytes.hpp"
#include "relay/platform/error.hpp"

namespace management {

extern const platform::error errManagementNotFound;  // "record not found"
extern const platform::error errManagementConflict;  // "conflicting request"
extern const platform::error errManagementLimit;     // "record limit reached"
extern const platform::error errManagementReadOnly;  // "read-only record"
// The database's no-row outcome of `user`; the fronts answer it as not found.
extern const platform::error errManagementNoRow;  // "no such row"
// The release recorder's record did not pass validRelease.
extern const platform::error errInvalidAutomaticRelease;  // "invalid automatic release"

inline constexpr std::int64_t managementMaximumUsers = 100000;
inline constexpr std::int64_t managementMaximumDevicesPerAccount = 100;
inline constexpr std::int64_t managementMaximumTicketsPerAccount = 100;
inline constexpr std::int64_t managementMaximumMessagesPerTicket = 500;
inline constexpr std::int64_t managementPageRows = 50;
inline constexpr std::int64_t managementAuditEventsKept = 10001;

struct managementUser {
  std::string accountID, name, email, country, countrySource, paymentState;
  std::int64_t createdAt = 0, updatedAt = 0;
  friend bool operator==(const managementUser&, const managementUser&) = default;
};

struct managementDevice {
  std::string accountID, deviceID, name, platform, osVersion, appVersion;
  std::int64_t firstSeen = 0, lastSeen = 0;
  friend bool operator==(const managementDevice&, const managementDevice&) = default;
};

struct managementPairing {
  std::string grantID, ownerAccountID, controllerAccountID, hostDeviceID, controllerDeviceID;
  std::int64_t createdAt = 0, expiresAt = 0;
  std::string status;  // "authorized", "revoked" or "expired"
  friend bool operator==(const managementPairing&, const managementPairing&) = default;
};

struct managementMessage {
  std::string id, sender, body;
  std::int64_t createdAt = 0;
  friend bool operator==(const managementMessage&, const managementMessage&) = default;
};

struct managementTicket {
  std::string id, accountID, deviceID, subject, category, status;
  std::int64_t createdAt = 0, updatedAt = 0;
  bool unread = false;
  std::vector<managementMessage> messages;  // filled only by `ticket`
  friend bool operator==(const managementTicket&, const managementTicket&) = default;
};

struct managementConnectionRecord {
  std::int64_t createdAt = 0, answeredAt = 0;
  std::string controllerAccountID, controllerDeviceID, controllerName, controllerUser;
  std::string hostAccountID, hostDeviceID, hostName, hostUser;
  friend bool operator==(const managementConnectionRecord&, const managementConnectionRecord&) = default;
};

// The arguments of `writeTicket`.
struct ticketWrite {
  std::string accountID, deviceID, requestID, fingerprint, id, subject, category, body;
  bool create = false;
  std::int64_t now = 0;
};

class managementStore;

// Opens (creating when missing) the database at `path`: path checks,
// connection settings, migration, `connections`, release history import and
// retirement of superseded automatic releases. `releaseHistory` is the JSON
// history to import; `now` the opening time. Every error is meant to stop the
// start; a failed opening leaves nothing open.
platform::result<std::shared_ptr<managementStore>> openManagementStore(
    const std::string& path, std::string_view releaseHistory, std::chrono::system_clock::time_point now);
// The same with the history embedded in the program and the current time.
platform::result<std::shared_ptr<managementStore>> openManagementStore(const std::string& path);

class managementStore final : public control::controlManagementObserver,
                              public control::controlManagementDeletion {
 public:
  explicit managementStore(std::unique_ptr<SQLite::Database> db);
  ~managementStore() override;
  managementStore(const managementStore&) = delete;
  managementStore& operator=(const managementStore&) = delete;

  // ---- customers and devices
  platform::error registerUser(const managementContext& ctx, const managementUser& user,
                               const managementDevice& device, platform::byteView key, std::string_view consent,
                               std::int64_t now);
  platform::result<managementUser> user(const managementContext& ctx, std::string_view accountID);
  platform::result<std::vector<managementUser>> users(const managementContext& ctx, std::string_view search,
                                                      std::int64_t offset);
  platform::result<std::vector<managementDevice>> devices(const managementContext& ctx, std::string_view accountID,
                                                          std::int64_t offset);
  platform::error observeSignedDevice(const managementContext& ctx, const control::accountProfile& account,
                                      const control::membershipCertificate& certificate, std::int64_t now);

  // ---- pairings and connection records
  platform::result<std::vector<managementPairing>> pairings(const managementContext& ctx,
                                                            std::string_view accountID, std::int64_t offset,
                                                            std::int64_t now);
  platform::error recordPairing(const managementContext& ctx, const control::delegatedControlAuthorization& proof);
  platform::result<std::vector<managementConnectionRecord>> connections(const managementContext& ctx,
                                                                        std::string_view accountID,
                                                                        std::int64_t offset);
  // Never fails: a database failure is logged and otherwise ignored.
  void observeConnection(const managementContext& ctx, const control::controlRequest& request, std::int64_t now);
  platform::error expireConnections(const managementContext& ctx, std::chrono::system_clock::time_point now);

  // ---- tickets
  platform::result<std::vector<managementTicket>> tickets(const managementContext& ctx, std::string_view accountID,
                                                          std::string_view status, std::int64_t offset);
  platform::result<managementTicket> ticket(const managementContext& ctx, std::string_view id,
                                            std::string_view accountID);
  platform::error readTicket(const managementContext& ctx, std::string_view id, std::string_view accountID,
                             std::int64_t now);
  platform::error writeTicket(const managementContext& ctx, const ticketWrite& w);
  platform::error staffReply(const managementContext& ctx, std::string_view id, std::string_view requestID,
                             std::string_view body, std::string_view status, std::int64_t now);
  // Resolved tickets last updated at or before now minus 180 days go, with
  // their messages, receipts and audit events; then the checkpoint.
  platform::error expireResolvedTickets(const managementContext& ctx, std::chrono::system_clock::time_point now);

  // ---- verified control requests (the control store's observer)
  platform::error observeVerifiedControl(control::controlClock::time_point now,
                                         const control::controlRequest& request) override;

  // ---- account deletion
  platform::error deleteAccount(const managementContext& ctx, std::string_view accountID);
  // The deletion workflow's step (the control store's deletion seam).
  platform::error deleteAccount(const std::string& accountID, control::controlClock::time_point deadline) override;
  // Deletes every account whose hashed key is in `deleted`, stopping at the first failure.
  platform::error reconcileDeletedAccounts(const managementContext& ctx, const std::set<std::string>& deleted);
  platform::error checkpointDeletedContent(const managementContext& ctx);

  // ---- snapshots: `VACUUM INTO` the (existing, empty) file at `path`.
  platform::error snapshotInto(const managementContext& ctx, const std::string& path);

  // ---- releases (zellquarry_releases.cpp)
  platform::error importReleaseHistory(const managementContext& ctx, std::string_view data, std::int64_t now);
  platform::error retireAutomaticReleases(const managementContext& ctx);
  // One platform's records (every platform for an empty one), newest first,
  // then by ID; 50 from `offset`. A row whose notes do not decode is an error.
  platform::result<std::vector<managementRelease>> releases(const managementContext& ctx,
                                                            std::string_view platform, std::int64_t offset);
  // One console record, idempotent by ID: the same fields succeed without
  // change, others conflict; a new one beyond 9999 console records is refused.
  platform::error addRelease(const managementContext& ctx, std::int64_t now, const managementRelease& release);
  // Deletes one console record; errManagementNotFound without any row of the
  // ID, errManagementReadOnly for a history record.
  platform::error deleteRelease(const managementContext& ctx, std::string_view id);
  // The release recorder's records (source "admin"). The server build's
  // record when `revision` is a full build revision, else nothing and
  // success; an automatic record inserted only when no row of its platform
  // and version exists, whatever its source, and left as it is when its ID
  // exists ("invalid automatic release" when validRelease refuses it; no
  // console-record limit).
  platform::error recordServerRelease(const managementContext& ctx, std::string_view revision, std::int64_t now);
  platform::error recordAutomaticRelease(const managementContext& ctx, std::int64_t now,
                                         const managementRelease& release);

  // ---- the admin page's summary: every device, the open tickets, every user.
  struct summaryCounts {
    std::int64_t devices = 0, pendingTickets = 0, users = 0;
  };
  platform::result<summaryCounts> summary(const managementContext& ctx);

  // Closes the connection once the current holder lets go.
  void close() { connection_.close(); }

  // For the opening and tests: the connection itself.
  managementConnection& connection() { return connection_; }

 private:
  platform::error recordPairingLocked(managementConnection::lease& lease,
                                      const control::delegatedControlAuthorization& proof);
  platform::error checkpointLocked(managementConnection::lease& lease);
  platform::error deleteAccountLocked(managementConnection::lease& lease, std::string_view accountID);

  managementConnection connection_;
};

}  // namespace management
