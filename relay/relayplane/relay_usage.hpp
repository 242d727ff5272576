// The relay usage registry: one usage entry per relay allocation that this
// process meters. Entry creation and the admission gates (relay_usage.cpp,
// relay_usage_entries.cpp), metering and the node budget
// (relay_usage_metering.cpp), the TCP wait (relay_usage_tcp_wait.cpp), usage
// records (relay_usage_record.cpp), session leases and usage windows
// (relay_usage_sessions.cpp), pending usage persistence
// (relay_usage_persistence.cpp) and what account deletion does with entries
// (relay_account_lifecycle.cpp).
//
// Contract:
//   - Locks, outermost first: an entry's `persistenceMu`, then its `mu`;
//     separately the registry's `mu` before an entry's `mu` and before the
//     control store's mutex. `idleMu` and `failedMu` are leaves (taken under
//     an entry's `mu` or the registry's `mu`, nothing taken under them). No
//     code takes the registry's `mu` or the store's mutex under an entry's
//     `mu`; no ledger or coordinator call and no resource's `stop` or `wait`
//     runs under any of them.
//   - Times are wall-clock times passed in or read from the registry's
//     clock; timers go through its sleeper. Both, the executor and the
//     blocking-call pool are set at start-up, before the registry is shared,
//     and read without a lock afterwards.
//   - The registry enters the control store's set of relay usage registries
//     when it is built; the store keeps it weakly, the caller owns it. The
//     store must outlive the registry.
//   - Entries are shared: a data plane may hold one after the registry has
//     removed it; such an entry accepts no resource.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "relay/control/control_response.hpp"
#include "relay/control/control_store.hpp"
#include "relay/platform/async/event.hpp"
#include "relay/platform/async/task_group.hpp"
#include "relay/platform/error.hpp"
#include "relay/relayplane/relay_usage_log_event.hpp"

namespace boost::asio {
class thread_pool;
}

namespace relayplane {

inline constexpr std::size_t relayUsageMaximumEntries = 20000;
inline constexpr std::size_t relayUsagePruneThreshold = 10000;
inline constexpr std::chrono::seconds relayUsageIdleLimit{600};
inline constexpr std::size_t relayUsageMaximumResources = 8;
inline constexpr std::uint8_t relayUsageDefaultWarningPercent = 80;
inline constexpr std::uint32_t relayUsageMaximumSessionSeconds = 28800;
inline constexpr std::chrono::seconds relaySessionHeartbeatInterval{30};
inline constexpr std::size_t maximumUsageAcknowledgementBatch = 128;
inline constexpr std::chrono::seconds relayUsagePersistenceRetryInterval{5};

using relayUsageTime = std::chrono::system_clock::time_point;
// The registry's clock; the wall clock unless a test replaces it.
using relayUsageClock = std::function<relayUsageTime()>;
// The registry's timer: suspends for the duration (honouring the awaiting
// coroutine's cancellation); a steady timer unless a test replaces it.
using relayUsageSleeper = std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)>;

// What a data plane registers for each TCP-TLS host slot or TURN relay socket
// it serves for an entry. `stop` ends its traffic without blocking (it closes
// sockets or posts the closes); `wait` completes when that traffic is gone,
// and never blocks its thread. Identified by its object. `stop` may take the
// data plane's own locks and call `detachResource`.
class relayAccountResource {
 public:
  virtual ~relayAccountResource() = default;
  virtual void stop() = 0;
  virtual boost::asio::awaitable<void> wait() = 0;
};

struct relayUsagePathCounters {
  std::uint64_t bytesFromPeers = 0;
  std::uint64_t bytesToPeers = 0;
  std::uint64_t packetsFromPeers = 0;
  std::uint64_t packetsToPeers = 0;
  std::uint64_t droppedBytes = 0;
  std::uint64_t droppedPackets = 0;
  friend bool operator==(const relayUsagePathCounters&, const relayUsagePathCounters&) = default;
};

// The per-path counters of a window: one fixed slot per label, so metering
// a datagram allocates nothing. Slots in ascending byte order of the label.
class relayUsagePathSlots {
 public:
  // The counters of the label ("tcp443Relay", else "veltHarrowRelay"),
  // marked used.
  relayUsagePathCounters& operator[](std::string_view label);
  // The used labels' counters, in ascending byte order of the label.
  std::vector<std::pair<std::string, relayUsagePathCounters>> used() const;
  bool empty() const { return !used_[0] && !used_[1]; }
  void clear() { *this = {}; }

 private:
  std::array<relayUsagePathCounters, 2> slots_{};
  std::array<bool, 2> used_{};
};

// The normalised path label: "tcp443Relay" stays, anything else counts as
// "veltHarrowRelay".
std::string_view normalisedRelayPath(std::string_view label);

// The node summary that health reports and metrics read.
struct relayUsageAggregate {
  std::string region;
  std::int64_t activeSessions = 0;
  std::uint64_t forwardedBytes = 0;
  std::uint64_t droppedBytes = 0;
  std::uint64_t maximumNodeForwardedBytes = 0;  // 0: no budget; left out of JSON then
  bool acceptingNewAllocations = false;
  bool operator==(const relayUsageAggregate&) const = default;
};
constexpr auto jsonFields(const relayUsageAggregate*) {
  using namespace platform::json;
  using a = relayUsageAggregate;
  return std::tuple{field("region", &a::region),
                    field("activeSessions", &a::activeSessions),
                    field("forwardedBytes", &a::forwardedBytes),
                    field("droppedBytes", &a::droppedBytes),
                    field("maximumNodeForwardedBytes", &a::maximumNodeForwardedBytes, omitEmpty),
                    field("acceptingNewAllocations", &a::acceptingNewAllocations)};
}

// A node stops admitting relay sessions while its ledger holds this many
// records (the ledger's own maximum).
inline constexpr std::size_t relayUsageMaximumLedgerEvents = 100000;

class relayUsageLedger;
class relayUsageRegistry;
class relayCommercialSessionCoordinator;

class relayUsageEntry : public std::enable_shared_from_this<relayUsageEntry> {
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

  // ---- under `mu`
  // Tops both buckets up for the time since the last refill, to at most one
  // second of allowance; a clock that went back changes nothing.
  void refillLocked(relayUsageTime now);
  // The usage record of the current window ended at `now`.
  relayUsageLogEvent snapshotLocked(relayUsageTime now) const;

  mutable std::mutex mu;
  std::mutex persistenceMu;
  // The deletion stop runs once: the first caller claims it, later callers
  // wait for `deletionFinished`.
  std::atomic<bool> deletionOnce{false};
  platform::event deletionFinished;
  // Closed once when the entry is stopped for an account deletion.
  platform::event deleted;
  bool revoked = false;                           // guarded by mu
  std::set<relayAccountResource*> resources;      // guarded by mu; at most 8
  // Fixed at creation: the host's and the controller's hashed account keys
  // and the lower-cased allocation ID.
  const std::string ownerAccountKey;
  const std::string allocationID;
  const std::string accountKey;
  // Set before the entry is published, fixed afterwards.
  std::string accountHash, controllerHash, hostHash;
  std::string region;
  control::relayAllocationLimits limits;
  relayUsageTime startedAt{};                                  // guarded by mu
  relayUsageTime lastActivityAt{};                             // guarded by mu
  std::uint8_t activeAllocations = 0;                          // guarded by mu; stops at 255
  double byteTokens = 0;                                       // guarded by mu
  double packetTokens = 0;                                     // guarded by mu
  relayUsageTime lastRefillAt{};                               // guarded by mu
  std::uint64_t bytesFromPeers = 0;                            // guarded by mu
  std::uint64_t bytesToPeers = 0;                              // guarded by mu
  std::uint64_t packetsFromPeers = 0;                          // guarded by mu
  std::uint64_t packetsToPeers = 0;                            // guarded by mu
  std::uint64_t droppedBytes = 0;                              // guarded by mu
  std::uint64_t droppedPackets = 0;                            // guarded by mu
  bool completionLogged = false;                               // guarded by mu
  bool commercialLeaseRequired = false;                        // guarded by mu
  relayUsageTime commercialLeaseExpiresAt{};                   // guarded by mu
  bool leaseMonitorRunning = false;                            // guarded by mu
  std::uint64_t usageWindow = 1;                               // guarded by mu
  relayUsagePathSlots pathCounters;                            // guarded by mu
  std::optional<relayUsageLogEvent> pendingUsage;              // guarded by mu
  bool usagePersistenceBusy = false;                           // guarded by mu
  bool usagePersistenceFailed = false;                         // guarded by mu

  // ---- index bookkeeping of the registry
  bool inRegistry = false;                      // guarded by mu; counted in the active-entry count
  std::weak_ptr<relayUsageRegistry> owner;      // guarded by mu; set while inRegistry
  std::optional<relayUsageTime> idleKey;        // guarded by the registry's idleMu
};

// The writes of a usage record: attempted and the ledger's error.
struct relayUsagePersistAttempt {
  bool attempted = false;
  platform::error err;
};
struct relayUsageRetryPass {
  std::size_t attempts = 0;
  platform::error err;
};

// "relay usage persistence failed; admission and forwarding paused" and
// friends are log lines; these are the errors callers see.
extern const platform::error errPendingUsageNoLedger;      // "pending usage has no durable ledger"
extern const platform::error errUnpersistedUsageAtShutdown;  // "unpersisted relay usage remains at shutdown"
extern const platform::error errUsagePassCancelled;        // "relay usage persistence cancelled"

class relayUsageRegistry final : public control::controlRelayUsageRegistry,
                                 public std::enable_shared_from_this<relayUsageRegistry> {
 public:
  ~relayUsageRegistry() override;
  relayUsageRegistry(const relayUsageRegistry&) = delete;
  relayUsageRegistry& operator=(const relayUsageRegistry&) = delete;

  // ---- start-up settings

  // Lets the registry meter allocations this process did not issue, within
  // these limits. Under `mu`.
  void enableStatelessAllocations(const control::relayAllocationLimits& limits);
  // The ledger that receives finished usage records; none by default. It
  // must outlive the registry. Under `mu`.
  void setUsageLedger(relayUsageLedger* ledger);
  // The session coordinator; none by default. Under `mu`.
  void setSessionCoordinator(std::shared_ptr<relayCommercialSessionCoordinator> coordinator);
  // Where heartbeat tasks, the persistence task and deletion stops run (the
  // shared pool). Without one a deletion stop gets a thread of its own and
  // no heartbeat task starts.
  void setExecutor(boost::asio::any_io_executor executor);
  void setClock(relayUsageClock clock);
  void setSleeper(relayUsageSleeper sleeper);

  // ---- admission gates and the node summary

  // False while any usage record waits for a retry or the ledger is full.
  bool canAdmitUsage() const;
  // False when usage cannot be admitted or the forwarded-byte budget is spent.
  bool acceptsNewAllocations() const;
  // Whether a live allocation whose credential expired may still refresh.
  bool allowsCredentialContinuation(std::string_view username, relayUsageTime now) const;
  relayUsageAggregate aggregate() const;

  // ---- entries (relay_usage_entries.cpp)

  // The entry of the username's allocation, made when missing. An existing
  // entry of a deleted account comes back with false; a refusal gives none
  // and false.
  std::pair<std::shared_ptr<relayUsageEntry>, bool> entryForUsername(std::string_view username,
                                                                     relayUsageTime now);

  // ---- metering (relay_usage_metering.cpp, relay_usage_tcp_wait.cpp)

  // Whether to forward one datagram; counts it as forwarded or dropped.
  bool allowAndRecord(const std::shared_ptr<relayUsageEntry>& entry, std::int64_t bytes, bool fromPeer,
                      std::string_view path, relayUsageTime now);
  // Waits until the chunk may be written (taking its tokens, counting
  // nothing); platform::tcp::errTimeout when the entry is revoked, blocked,
  // deleted meanwhile or the deadline (epoch: none) would pass.
  boost::asio::awaitable<platform::error> waitForTCPForwardingCapacity(std::shared_ptr<relayUsageEntry> entry,
                                                                       std::int64_t bytes, relayUsageTime deadline);
  // Takes the chunk's tokens when the bucket holds them now, counting
  // nothing; false when the chunk would have to wait or is refused (the
  // wait above then tells the two apart). Lets a splice gather chunks that
  // are already granted without holding back what it gathered.
  bool tryTakeTCPForwardingCapacity(const std::shared_ptr<relayUsageEntry>& entry, std::int64_t bytes);
  // Counts bytes actually written on the TCP path.
  void recordTCPForwarded(const std::shared_ptr<relayUsageEntry>& entry, std::int64_t bytes, bool fromPeer);

  // ---- sessions and windows (relay_usage_sessions.cpp)

  // Blocking forms for the TURN layer's own threads; awaitable forms for
  // connection strands (the coordinator and ledger calls then run on the
  // registry's blocking-call pool).
  bool admitCommercialSession(std::string_view username, relayUsageTime now);
  boost::asio::awaitable<bool> admitCommercialSessionAsync(std::string username, relayUsageTime now);
  void allocationCreated(std::string_view username, relayUsageTime now);
  void allocationDeleted(std::string_view username, relayUsageTime now);
  boost::asio::awaitable<void> allocationDeletedAsync(std::string username, relayUsageTime now);

  // ---- persistence (relay_usage_persistence.cpp)

  relayUsagePersistAttempt persistPendingUsageEntry(const std::shared_ptr<relayUsageEntry>& entry,
                                                    relayUsageLedger* ledger);
  // One pass over the failed entries: at most 128 attempts, ends at the
  // first error or when `stop` is requested. Blocks on the ledger.
  relayUsageRetryPass retryPendingUsage(std::stop_token stop);
  // Spawns the retry loop on the executor (once); it ends with
  // stopBackgroundTasks.
  void startUsagePersistence();
  boost::asio::awaitable<void> runUsagePersistence(std::stop_token stop);
  // Blocks until the persistence task has ended; at once when none started.
  void waitUsagePersistenceEnded();
  // The last tries at shutdown, without cancellation.
  platform::error flushPendingUsageAtShutdown();
  // Ends the heartbeat and persistence tasks (the shared context's end).
  void stopBackgroundTasks();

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
  // completes when the first has finished. Holds no lock while it waits.
  boost::asio::awaitable<void> stopDeletedEntry(std::shared_ptr<relayUsageEntry> entry);

  // control::controlRelayUsageRegistry
  bool allowsStatelessAllocations() const override;
  // Stops the entries of the key (as controller or owner) in parallel, one
  // coroutine each on the executor, and returns when all have finished.
  // Never call it from a thread of the executor's pool.
  void stopAccountEntries(const std::string& accountKey) override;

  // Readings for tests and metrics.
  std::int64_t pendingWrites() const { return pendingUsageWrites.load(); }
  std::uint64_t expiredPendingUsageCount() const { return expiredPendingUsage.load(); }
  std::uint64_t forwardedBytes() const { return totalForwardedBytes.load(); }
  std::uint64_t droppedBytesTotal() const { return totalDroppedBytes.load(); }
  std::size_t entryCount() const;
  std::size_t heartbeatTasks() const { return tasks.running(); }
  std::shared_ptr<relayUsageEntry> entry(std::string_view allocationID) const;
  const std::string& relayRegion() const { return region; }
  std::uint64_t nodeForwardedBudget() const { return maximumNodeForwarded; }
  std::uint8_t budgetWarningPercent() const { return warningPercent; }
  relayUsageTime now() const { return clock(); }

 private:
  friend std::shared_ptr<relayUsageRegistry> newRelayUsageRegistry(control::controlStore* store,
                                                                   std::string region, std::uint64_t budget,
                                                                   std::uint64_t warningPercent);
  friend class relayUsageRegistryTestPeer;
  friend class relayUsageEntry;  // detachResource keeps the idle index in step
  relayUsageRegistry(control::controlStore* store, std::string region, std::uint64_t budget,
                     std::uint8_t warningPercent);

  // Entries and their indexes (registry `mu` held; each takes the entry's
  // `mu` and the leaf locks inside).
  void putEntryLocked(std::shared_ptr<relayUsageEntry> entry);
  void removeEntryLocked(const std::string& allocationID);
  std::vector<std::shared_ptr<relayUsageEntry>> accountEntriesLocked(const std::string& accountKey) const;
  // Step 9 of entry creation: removes the idle entries (no active
  // allocation, no pending record, no resource, last activity more than
  // 600 s before now) through the index, oldest first.
  void pruneIdleLocked(relayUsageTime now);
  // The entry's `mu` held: keep the indexes in step after a change of its
  // active count, pending record, resources or last activity.
  void activeChangedLocked(relayUsageEntry& entry, std::uint8_t before);
  void noteIdleCandidateLocked(relayUsageEntry& entry);
  void setPersistenceFailedLocked(relayUsageEntry& entry, bool failed);
  // The entry's `mu` held.
  bool blockedLocked(const relayUsageEntry& entry, relayUsageTime now) const;
  // The entry's `mu` held: takes a TCP chunk's tokens when they are there.
  bool takeTCPChunkLocked(relayUsageEntry& entry, double bytes, relayUsageTime now);
  void countDropLocked(relayUsageEntry& entry, std::string_view path, std::uint64_t bytes);

  // The node budget: after each forwarded unit, with no lock held.
  void recordForwarded(std::uint64_t bytes);
  void emitBudgetThreshold(std::uint64_t percent, std::uint64_t total, std::atomic<bool>& flag);

  // Window starts and ends (relay_usage_sessions.cpp).
  struct admissionStart {
    std::shared_ptr<relayUsageEntry> entry;
    std::shared_ptr<relayCommercialSessionCoordinator> coordinator;
  };
  std::optional<admissionStart> beginAdmission(std::string_view username, relayUsageTime now);
  bool finishAdmission(relayUsageEntry& entry, const platform::result<relayUsageTime>& lease);
  struct windowEnd {
    std::shared_ptr<relayUsageEntry> entry;
    std::shared_ptr<relayCommercialSessionCoordinator> coordinator;
    relayUsageLedger* ledger = nullptr;
    relayUsageLogEvent record;
  };
  std::optional<windowEnd> endAllocation(std::string_view username, relayUsageTime now);
  void completeWindow(const windowEnd& end, relayUsageTime now);
  boost::asio::awaitable<void> maintainCommercialLease(std::shared_ptr<relayUsageEntry> entry,
                                                       std::shared_ptr<relayCommercialSessionCoordinator> coordinator,
                                                       std::uint64_t window);
  // Runs a blocking call on the blocking-call pool and resumes on the
  // caller's executor.
  boost::asio::thread_pool& blockingCalls();

  mutable std::mutex mu;
  control::controlStore* const store;            // fixed; may be null
  const std::string region;                      // fixed
  const std::uint64_t maximumNodeForwarded;      // fixed; 0: no budget
  const std::uint8_t warningPercent;             // fixed; 1..100
  bool allowStateless = false;                   // guarded by mu
  control::relayAllocationLimits statelessLimits;  // guarded by mu
  relayUsageLedger* usageLedger = nullptr;                                       // guarded by mu
  std::shared_ptr<relayCommercialSessionCoordinator> sessionCoordinator;         // guarded by mu
  std::unordered_map<std::string, std::shared_ptr<relayUsageEntry>> entries;     // guarded by mu
  std::atomic<std::uint64_t> totalForwardedBytes{0};
  std::atomic<std::uint64_t> totalDroppedBytes{0};
  std::atomic<bool> budget50PercentEmitted{false};
  std::atomic<bool> budget75PercentEmitted{false};
  std::atomic<bool> budget90PercentEmitted{false};
  std::atomic<bool> budgetCustomEmitted{false};
  std::atomic<bool> budgetExhaustedEmitted{false};
  std::atomic<std::int64_t> pendingUsageWrites{0};
  std::atomic<std::uint64_t> expiredPendingUsage{0};

  // Indexes, each answering one question without a walk of `entries`.
  // Entries in the map with an active allocation; changed under the entry's
  // `mu` (or the registry's `mu` on insertion and removal).
  std::atomic<std::int64_t> activeEntries{0};
  // hashed account key -> the entries with it as controller or owner account
  std::unordered_map<std::string, std::set<relayUsageEntry*>> entriesByAccount;  // guarded by mu
  // Pruning candidates by a last activity no later than the entry's own;
  // every prunable entry is listed (stale keys are checked when reached).
  mutable std::mutex idleMu;
  std::set<std::pair<relayUsageTime, relayUsageEntry*>> idleEntries;  // guarded by idleMu
  // The entries in the failed persistence state.
  mutable std::mutex failedMu;
  std::unordered_map<relayUsageEntry*, std::shared_ptr<relayUsageEntry>> failedEntries;  // guarded by failedMu

  // Start-up settings, read without a lock afterwards.
  relayUsageClock clock;
  relayUsageSleeper sleeper;
  std::optional<boost::asio::any_io_executor> executor;
  std::once_flag blockingPoolOnce;
  std::unique_ptr<boost::asio::thread_pool> blockingPool;  // made once, through blockingPoolOnce

  platform::taskGroup tasks;  // heartbeat tasks and the persistence task
  std::stop_source taskStop;
  std::atomic<bool> persistenceStarted{false};
  std::promise<void> usagePersistenceDone;  // set once, when the persistence task ends
  std::shared_future<void> usagePersistenceEnded{usagePersistenceDone.get_future().share()};
};

// An empty registry; a warning percent of 0 or above 100 becomes 80. With a
// store it joins the store's relay usage registries under the store's mutex.
std::shared_ptr<relayUsageRegistry> newRelayUsageRegistry(control::controlStore* store, std::string region,
                                                          std::uint64_t budget, std::uint64_t warningPercent);

// Writes the record as one compact JSON line ("relay_session_usage"), the
// account key left out; nothing when encoding fails.
void logRelayUsage(const relayUsageLogEvent& record);
// The line's JSON (no newline), empty when encoding fails.
std::string encodeRelayUsageLogEvent(const relayUsageLogEvent& record);
std::string encodeRelayUsageAggregate(const relayUsageAggregate& aggregate);
// The event ID of a window: the full diagnostic hash of "relay", the
// allocation ID, the region and the start in signed Unix nanoseconds, joined
// by line feeds.
std::string relayUsageEventID(std::string_view allocationID, std::string_view region, relayUsageTime startedAt);

}  // namespace relayplane
