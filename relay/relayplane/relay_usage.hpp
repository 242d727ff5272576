// The relay usage registry: one usage entry per relay allocation that this
// process meters, and what account deletion does with them (the relay
// account lifecycle, relay_account_lifecycle.cpp).
//
// This file holds the registry and entry records with the fields account
// deletion reads and writes, in the order of the registry's full data model;
// entry creation, metering, leases and usage persistence build on them.
//
// Contract:
//   - Locks: the registry's `mu` guards its entries, indexes and settings;
//     each entry's `mu` guards the entry's fields; an entry's
//     `persistenceMu` is held while its usage record is written or dropped.
//     Order: registry `mu`, then the control store's mutex (inside
//     `entryDeleted`), then an entry's `mu`; an entry's `persistenceMu`
//     before its `mu`. A resource's `stop` and `wait` run with no lock held.
//   - The registry enters the control store's set of relay usage registries
//     when it is built; the store keeps it weakly, the caller owns it. The
//     store must outlive the registry.
//   - Entries are shared: a data plane may hold one after the registry has
//     replaced or removed it; such an entry accepts no resource.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "relay/control/control_response.hpp"
#include "relay/control/control_store.hpp"
#include "relay/platform/async/event.hpp"
#include "relay/relayplane/relay_usage_log_event.hpp"

namespace relayplane {

inline constexpr std::size_t relayUsageMaximumEntries = 20000;
inline constexpr std::size_t relayUsageMaximumResources = 8;
inline constexpr std::uint8_t relayUsageDefaultWarningPercent = 80;

// What a data plane registers for each TCP-TLS host slot or TURN relay socket
// it serves for an entry. `stop` ends its traffic now; `wait` returns when
// its handling has finished. Identified by its object. Both must return, and
// may take the data plane's own locks and call `detachResource`.
class relayAccountResource {
 public:
  virtual ~relayAccountResource() = default;
  virtual void stop() = 0;
  virtual void wait() = 0;
};

struct relayUsagePathCounters {
  std::uint64_t bytesFromPeers = 0;
  std::uint64_t bytesToPeers = 0;
  std::uint64_t packetsFromPeers = 0;
  std::uint64_t packetsToPeers = 0;
  std::uint64_t droppedBytes = 0;
  std::uint64_t droppedPackets = 0;
};

// The node summary that health reports and metrics read.
struct relayUsageAggregate {
  std::string region;
  std::int64_t activeSessions = 0;
  std::uint64_t forwardedBytes = 0;
  std::uint64_t droppedBytes = 0;
  std::uint64_t maximumNodeForwardedBytes = 0;  // 0: no budget
  bool acceptingNewAllocations = false;
  bool operator==(const relayUsageAggregate&) const = default;
};

// A node stops admitting relay sessions while its ledger holds this many
// records (the ledger's own maximum).
inline constexpr std::size_t relayUsageMaximumLedgerEvents = 100000;

class relayUsageLedger;
class relayUsageRegistry;

class relayUsageEntry {
 public:
  relayUsageEntry(std::string allocationID, std::string accountKey, std::string ownerAccountKey)
      : ownerAccountKey(std::move(ownerAccountKey)),
        allocationID(std::move(allocationID)),
        accountKey(std::move(accountKey)) {}
  relayUsageEntry(const relayUsageEntry&) = delete;
  relayUsageEntry& operator=(const relayUsageEntry&) = delete;

  // Removes the resource from the entry's set; nothing when not attached.
  // Takes `mu` only.
  void detachResource(relayAccountResource* resource);

  mutable std::mutex mu;
  std::mutex persistenceMu;
  std::once_flag deletionOnce;  // the deletion stop runs once
  // Closed once when the entry is stopped for an account deletion.
  platform::event deleted;
  bool revoked = false;                           // guarded by mu
  std::set<relayAccountResource*> resources;      // guarded by mu; at most 8
  // Fixed at creation: the host's and the controller's hashed account keys
  // and the lower-cased allocation ID.
  const std::string ownerAccountKey;
  const std::string allocationID;
  const std::string accountKey;
  std::uint8_t activeAllocations = 0;                          // guarded by mu
  bool completionLogged = false;                               // guarded by mu
  bool leaseMonitorRunning = false;                            // guarded by mu
  std::map<std::string, relayUsagePathCounters> pathCounters;  // guarded by mu
  std::optional<relayUsageLogEvent> pendingUsage;              // guarded by mu
  bool usagePersistenceFailed = false;                         // guarded by mu
};

// Runs one piece of work as a task; start-up gives the shared pool's post.
using relayTaskRunner = std::function<void(std::function<void()>)>;

class relayUsageRegistry final : public control::controlRelayUsageRegistry,
                                 public std::enable_shared_from_this<relayUsageRegistry> {
 public:
  relayUsageRegistry(const relayUsageRegistry&) = delete;
  relayUsageRegistry& operator=(const relayUsageRegistry&) = delete;

  // Lets the registry meter allocations this process did not issue, within
  // these limits. Under `mu`.
  void enableStatelessAllocations(const control::relayAllocationLimits& limits);
  // Where the per-entry stops of a deletion run; must not be a thread that
  // calls `stopAccountRelay`. Without one each stop gets a thread of its own.
  void setTaskRunner(relayTaskRunner run);
  // The ledger that receives finished usage records; none by default. It
  // must outlive the registry.
  void setUsageLedger(relayUsageLedger* ledger);

  // ---- admission gates and the node summary

  // False while any usage record waits for a retry or the ledger is full.
  bool canAdmitUsage() const;
  // False when usage cannot be admitted or the forwarded-byte budget is spent.
  bool acceptsNewAllocations() const;
  relayUsageAggregate aggregate() const;

  // ---- relay account lifecycle (relay_account_lifecycle.cpp)

  // Registers the resource with the entry: false when the entry is no longer
  // this registry's entry for its allocation ID, either of its accounts is
  // deleted, it is revoked or it holds 8 resources already.
  bool attachResource(const std::shared_ptr<relayUsageEntry>& entry, relayAccountResource* resource);
  // Whether the entry's controller or owner account is deleted (the store's
  // mutex, nothing else).
  bool entryDeleted(const relayUsageEntry& entry) const;
  // The deletion stop of one entry: revoke, stop and wait for its resources,
  // drop its pending usage, remove it. Once per entry; a second caller
  // returns when the first has finished. Takes no lock while it waits.
  void stopDeletedEntry(const std::shared_ptr<relayUsageEntry>& entry);

  // control::controlRelayUsageRegistry
  bool allowsStatelessAllocations() const override;
  // Stops the entries of the key (as controller or owner) in parallel, one
  // task each, and returns when all have finished.
  void stopAccountEntries(const std::string& accountKey) override;

  // Readings for tests and metrics.
  std::int64_t pendingWrites() const { return pendingUsageWrites.load(); }
  std::uint64_t expiredPendingUsageCount() const { return expiredPendingUsage.load(); }
  std::size_t entryCount() const;
  std::shared_ptr<relayUsageEntry> entry(std::string_view allocationID) const;
  const std::string& relayRegion() const { return region; }
  std::uint64_t nodeForwardedBudget() const { return maximumNodeForwarded; }
  std::uint8_t budgetWarningPercent() const { return warningPercent; }

 private:
  friend std::shared_ptr<relayUsageRegistry> newRelayUsageRegistry(control::controlStore* store,
                                                                   std::string region, std::uint64_t budget,
                                                                   std::uint64_t warningPercent);
  friend class relayUsageRegistryTestPeer;
  relayUsageRegistry(control::controlStore* store, std::string region, std::uint64_t budget,
                     std::uint8_t warningPercent);

  // Entries and their index by account key (controller and owner).
  void putEntryLocked(std::shared_ptr<relayUsageEntry> entry);
  void removeEntryLocked(const std::string& allocationID);
  std::vector<std::shared_ptr<relayUsageEntry>> accountEntriesLocked(const std::string& accountKey) const;

  mutable std::mutex mu;
  control::controlStore* const store;            // fixed; may be null
  const std::string region;                      // fixed
  const std::uint64_t maximumNodeForwarded;      // fixed; 0: no budget
  const std::uint8_t warningPercent;             // fixed; 1..100
  bool allowStateless = false;                   // guarded by mu
  control::relayAllocationLimits statelessLimits;  // guarded by mu
  std::unordered_map<std::string, std::shared_ptr<relayUsageEntry>> entries;  // guarded by mu
  relayUsageLedger* usageLedger = nullptr;                                    // guarded by mu
  std::atomic<std::uint64_t> totalForwardedBytes{0};
  std::atomic<std::uint64_t> totalDroppedBytes{0};
  std::atomic<std::int64_t> pendingUsageWrites{0};
  std::atomic<std::uint64_t> expiredPendingUsage{0};
  // hashed account key -> the entries with it as controller or owner account
  std::unordered_map<std::string, std::set<relayUsageEntry*>> entriesByAccount;  // guarded by mu
  relayTaskRunner runTask;  // guarded by mu
};

// An empty registry; a warning percent of 0 or above 100 becomes 80. With a
// store it joins the store's relay usage registries under the store's mutex.
std::shared_ptr<relayUsageRegistry> newRelayUsageRegistry(control::controlStore* store, std::string region,
                                                          std::uint64_t budget, std::uint64_t warningPercent);

}  // namespace relayplane
