// Retention periods, the private operation directory that holds snapshots and
// diagnostic segments, the daily verified snapshots of the management
// database, and the console's maintenance job.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "relay/management/zellquarry_management_context.hpp"
#include "relay/platform/error.hpp"

namespace management {

class managementStore;

inline constexpr std::chrono::hours resolvedTicketRetention{180 * 24};
inline constexpr std::chrono::hours managementConnectionRetention{120 * 24};
inline constexpr std::chrono::hours privateFileRetention{29 * 24};
inline constexpr std::chrono::hours snapshotInterval{24};
inline constexpr std::chrono::seconds consoleJobLimit{120};

// Absolute and clean, a parent without links, created 0700 when missing,
// itself without links, and an owner-only directory.
platform::error privateOperationDirectory(const std::string& directory);

// A snapshot file name taken apart: its UTC time and whether it is unfinished.
struct backupName {
  std::chrono::sys_seconds time;
  bool partial = false;
};
// nullopt: not a snapshot name (such files are never touched). An error:
// a snapshot name with an impossible time ("invalid backup timestamp").
std::optional<platform::result<backupName>> parseBackupFileName(std::string_view name);

// Opens the file on a handle of its own, read-only and immutable, and runs
// the integrity and foreign-key checks.
platform::error verifyManagementSnapshot(const managementContext& ctx, const std::string& path);

// What maintainBackups calls for a snapshot's verification (tests inject failures).
using snapshotVerifier = std::function<platform::error(const managementContext&, const std::string&)>;

// Expires old snapshots and, unless a recent one exists, writes, verifies and
// publishes a new one. An empty directory does nothing.
platform::error maintainBackups(managementStore& store, const managementContext& ctx, const std::string& directory,
                                std::chrono::system_clock::time_point now,
                                const snapshotVerifier& verify = verifyManagementSnapshot);

// The console's job: expireResolvedTickets, expireConnections and
// maintainBackups, each with a fresh reading of `clock`, under a limit of
// 120 s within `ctx`; the first failure ends it.
platform::error runConsoleJob(managementStore& store, const managementContext& ctx, const std::string& backupDirectory,
                              const std::function<std::chrono::system_clock::time_point()>& clock);

}  // namespace management
