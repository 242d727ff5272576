// Session admission through the coordinator, the counting of allocations on
// an entry, usage windows and the lease heartbeat.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/platform/log.hpp"
#include "relay/relayplane/relay_session_coordinator.hpp"
#include "relay/relayplane/relay_usage.hpp"
#include "relay/relayplane/relay_usage_internal.hpp"
#include "relay/relayplane/relay_usage_ledger.hpp"
#include "relay/relayplane/relay_usage_username.hpp"

namespace relayplane {

namespace asio = boost::asio;
using usageDetail::offload;

namespace {

// Only the short hash of the allocation ID reaches the log.
void logAdmissionRejected(const std::string& allocationID) {
  platform::logf("commercial relay admission rejected allocation_hash={}", control::shortDiagnosticHash(allocationID));
}

// Keeps the registry alive for the task's life (its frame holds the
// arguments from the start).
asio::awaitable<void> leaseTask(std::shared_ptr<relayUsageRegistry> self, std::shared_ptr<relayUsageEntry> entry,
                                std::shared_ptr<relayCommercialSessionCoordinator> coordinator, std::uint64_t window,
                                asio::awaitable<void> (relayUsageRegistry::*body)(
                                    std::shared_ptr<relayUsageEntry>,
                                    std::shared_ptr<relayCommercialSessionCoordinator>, std::uint64_t)) {
  // Calls the member coroutine through the pointer on the registry that self keeps alive.
  co_await ((*self).*body)(std::move(entry), std::move(coordinator), window);
}

}  // namespace

// ---------------------------------------------------------------- admission

std::optional<relayUsageRegistry::admissionStart> relayUsageRegistry::beginAdmission(std::string_view username,
                                                                                    relayUsageTime now) {
  // Refuses at once while the node is closed; the coordinator pointer is copied under the registry
  // mutex so that it can be used without that lock.
  if (!canAdmitUsage()) return std::nullopt;
  admissionStart start;
  {
    std::lock_guard lock(mu);
    start.coordinator = sessionCoordinator;
  }
  auto [e, ok] = entryForUsername(username, now);
  if (!ok) return std::nullopt;
  {
    std::lock_guard lock(e->mu);
    // Refuses a revoked entry, one whose record is still pending, and one whose window is
    // completed while allocations are still active.
    const bool finishedInUse = e->completionLogged && e->activeAllocations > 0;
    if (e->revoked || e->pendingUsage || finishedInUse) return std::nullopt;
  }
  start.entry = std::move(e);
  return start;
}

// Runs after the coordinator call, which is made without locks, so it checks again: a write that
// failed meanwhile on any entry makes pendingUsageWrites nonzero and refuses the admission.
bool relayUsageRegistry::finishAdmission(relayUsageEntry& e, const platform::result<relayUsageTime>& lease) {
  if (!lease) {
    logAdmissionRejected(e.allocationID);
    return false;
  }
  std::lock_guard lock(e.mu);
  // The lease granted meanwhile is left to lapse at the coordinator.
  if (e.revoked || pendingUsageWrites.load() > 0 || e.pendingUsage) return false;
  e.commercialLeaseRequired = true;
  e.commercialLeaseExpiresAt = *lease;
  return true;
}

bool relayUsageRegistry::admitCommercialSession(std::string_view username, relayUsageTime now) {
  auto start = beginAdmission(username, now);
  if (!start) return false;
  // Without a coordinator the session is admitted with no lease fields set.
  if (!start->coordinator) return true;
  const auto lease = start->coordinator->admitSession(start->entry->allocationID, start->entry->accountKey, now);
  return finishAdmission(*start->entry, lease);
}

asio::awaitable<bool> relayUsageRegistry::admitCommercialSessionAsync(std::string username, relayUsageTime now) {
  auto start = beginAdmission(username, now);
  if (!start) co_return false;
  if (!start->coordinator) co_return true;
  std::optional<platform::result<relayUsageTime>> lease;
  // The lambda fills lease on the blocking-call executor; the by-reference captures stay valid
  // because the coroutine frame lives across the co_await.
  co_await offload(blockingCalls(), [&] {
    lease.emplace(start->coordinator->admitSession(start->entry->allocationID, start->entry->accountKey, now));
  });
  co_return finishAdmission(*start->entry, *lease);
}

// ---------------------------------------------------------------- windows

void relayUsageRegistry::allocationCreated(std::string_view username, relayUsageTime now) {
  auto [e, ok] = entryForUsername(username, now);
  if (!ok) return;
  std::shared_ptr<relayCommercialSessionCoordinator> coordinator;
  {
    std::lock_guard lock(mu);
    coordinator = sessionCoordinator;
  }
  std::uint64_t window;
  {
    std::lock_guard lock(e->mu);
    if (e->revoked) return;
    // A new window starts only with no active allocations, a completed previous window and no
    // pending record; otherwise this allocation joins the current window.
    if (e->activeAllocations == 0 && e->completionLogged && !e->pendingUsage) {
      // A new window: counters, paths and buckets start afresh; the lease
      // fields stay.
      e->startedAt = e->lastActivityAt = e->lastRefillAt = now;
      // Both buckets start full with one second's worth: a 64000 bit/s limit gives 8000 byte
      // tokens.
      e->byteTokens = static_cast<double>(e->limits.maximumBitrateBitsPerSecond) / 8.0;
      e->packetTokens = static_cast<double>(e->limits.maximumPacketsPerSecond);
      e->bytesFromPeers = e->bytesToPeers = e->packetsFromPeers = e->packetsToPeers = 0;
      e->droppedBytes = e->droppedPackets = 0;
      e->completionLogged = false;
      e->leaseMonitorRunning = false;
      ++e->usageWindow;
      e->pathCounters.clear();
    }
    const std::uint8_t previous = e->activeAllocations;
    // activeAllocations is a uint8_t and stops at 255.
    if (previous < 255) ++e->activeAllocations;
    e->lastActivityAt = now;
    activeChangedLocked(*e, previous);
    // A monitor starts only for the first allocation of an open window, with a coordinator, an
    // unexpired lease, no monitor already running and an executor set.
    const bool startMonitor = previous == 0 && !e->completionLogged && coordinator &&
                              now < e->commercialLeaseExpiresAt && !e->leaseMonitorRunning && executor;
    if (!startMonitor) return;
    e->leaseMonitorRunning = true;
    window = e->usageWindow;
  }
  // The task is spawned after the entry lock is released; the window number ties it to this
  // window.
  tasks.spawn(*executor, leaseTask(shared_from_this(), e, std::move(coordinator), window,
                                   &relayUsageRegistry::maintainCommercialLease));
}

asio::awaitable<void> relayUsageRegistry::maintainCommercialLease(
    std::shared_ptr<relayUsageEntry> e, std::shared_ptr<relayCommercialSessionCoordinator> coordinator,
    std::uint64_t window) {
  using namespace asio::experimental::awaitable_operators;
  // Each round waits for either the heartbeat sleep or the entry's deletion; a deletion ends the
  // task without any heartbeat.
  while (true) {
    auto beat = sleeper(relaySessionHeartbeatInterval);
    auto deletion = e->deleted.wait();
    auto woke = co_await (std::move(beat) || std::move(deletion));
    if (woke.index() == 1) co_return;
    {
      std::lock_guard lock(e->mu);
      // The task ends once its window is over or its flag is cleared, and it clears the flag only
      // if the entry is still on its own window, so a newer window's task keeps its flag.
      if (e->activeAllocations == 0 || e->completionLogged || e->usageWindow != window || !e->leaseMonitorRunning) {
        if (e->usageWindow == window) e->leaseMonitorRunning = false;
        co_return;
      }
    }
    std::optional<platform::result<relayUsageTime>> lease;
    co_await offload(blockingCalls(),
                     [&] { lease.emplace(coordinator->heartbeatSession(e->allocationID, e->accountKey, clock())); });
    // A failed heartbeat is logged once and the loop waits for the next beat; the old expiry
    // stays, so the lease can lapse.
    if (!*lease) {
      platform::logf("commercial relay heartbeat failed allocation_hash={}",
                     control::shortDiagnosticHash(e->allocationID));
      continue;
    }
    std::lock_guard lock(e->mu);
    // A late answer never touches a newer window.
    if (!e->revoked && e->usageWindow == window) e->commercialLeaseExpiresAt = **lease;
  }
}

std::optional<relayUsageRegistry::windowEnd> relayUsageRegistry::endAllocation(std::string_view username,
                                                                              relayUsageTime now) {
  // A username without an allocation ID, or without an entry, ends nothing.
  const auto allocationID = turnUsernameAllocationID(username);
  if (!allocationID) return std::nullopt;
  windowEnd end;
  {
    std::lock_guard lock(mu);
    auto it = entries.find(*allocationID);
    if (it == entries.end()) return std::nullopt;
    end.entry = it->second;
    end.coordinator = sessionCoordinator;
    end.ledger = usageLedger;
  }
  relayUsageEntry& e = *end.entry;
  std::lock_guard lock(e.mu);
  const std::uint8_t previous = e.activeAllocations;
  // The count never drops below zero, so a deletion without a creation still finishes the window.
  if (previous > 0) --e.activeAllocations;
  activeChangedLocked(e, previous);
  // A revoked entry is counted down but produces no record.
  if (e.revoked) return std::nullopt;
  e.lastActivityAt = now;
  const bool finished = e.activeAllocations == 0 && !e.completionLogged;
  if (finished) {
    e.completionLogged = true;
    e.leaseMonitorRunning = false;
  }
  // The snapshot is returned only when this deletion finishes the window.
  end.record = e.snapshotLocked(now);
  if (!finished) return std::nullopt;
  // With a ledger, the record becomes pending on the entry before the write, which blocks
  // admission and new windows until it is persisted or dropped.
  if (end.ledger) e.pendingUsage = end.record;
  return end;
}

void relayUsageRegistry::completeWindow(const windowEnd& end, relayUsageTime now) {
  relayUsageEntry& e = *end.entry;
  // Durable before the session ends at the coordinator.
  if (end.ledger) persistPendingUsageEntry(end.entry, end.ledger);
  if (end.coordinator) {
    if (auto err = end.coordinator->endSession(e.allocationID, e.accountKey, now))
      platform::logf("commercial relay end delivery failed allocation_hash={}",
                     control::shortDiagnosticHash(e.allocationID));
  } else if (store) {
    store->releaseCommercialAllocation(e.allocationID, e.accountKey);
  }
  // The usage line is logged whatever the persistence outcome.
  logRelayUsage(end.record);
}

void relayUsageRegistry::allocationDeleted(std::string_view username, relayUsageTime now) {
  if (auto end = endAllocation(username, now)) completeWindow(*end, now);
}

asio::awaitable<void> relayUsageRegistry::allocationDeletedAsync(std::string username, relayUsageTime now) {
  auto end = endAllocation(username, now);
  if (!end) co_return;
  // Persisting and ending the session run on the blocking-call executor.
  co_await offload(blockingCalls(), [&] { completeWindow(*end, now); });
}

}  // namespace relayplane
