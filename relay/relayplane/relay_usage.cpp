/*
 * Holds the usage registry's shared pieces: the two fixed per-path counter slots, the factory and
 * start-up setters, the admission gates, and the index bookkeeping that keeps `entries`,
 * `entriesByAccount`, `activeEntries`, the idle index and the failed set in step. Every
 * `...Locked` index method runs with the registry's `mu` held and takes the entry's `mu` inside
 * it, with `idleMu` and `failedMu` taken last, as leaves. The gates read atomics and copy the
 * ledger pointer under `mu`, so no ledger call runs under a lock. A failed persistence raises
 * `pendingUsageWrites`, which closes both `canAdmitUsage` and `acceptsNewAllocations` until
 * `setPersistenceFailedLocked(e, false)` lowers it.
 */
#include "relay/relayplane/relay_usage.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/control/control_protocol.hpp"
#include "relay/relayplane/relay_session_coordinator.hpp"
#include "relay/relayplane/relay_usage_ledger.hpp"
#include "relay/relayplane/relay_usage_username.hpp"

namespace relayplane {

namespace asio = boost::asio;

namespace {

// The default sleeper the constructor installs; the timer runs on the awaiting coroutine's own
// executor.
asio::awaitable<void> steadySleep(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Coordinator calls may each wait up to a node client's request time-out;
// a few threads keep one slow control node from holding every heartbeat.
constexpr std::size_t blockingCallThreads = 4;

}  // namespace

// ---------------------------------------------------------------- path slots

std::string_view normalisedRelayPath(std::string_view label) {
  // Only an exact match keeps the TCP label; any other label, including "", maps to the UDP label,
  // in step with `relayUsagePathSlots::operator[]`.
  return label == relayPathTCP ? std::string_view(relayPathTCP) : std::string_view(relayPathUDP);
}

relayUsagePathCounters& relayUsagePathSlots::operator[](std::string_view label) {
  // "tcp443Relay" sorts before "veltHarrowRelay".
  const std::size_t slot = label == relayPathTCP ? 0 : 1;
  // Marked even when the caller only reads the slot, so a slot that was looked up appears in
  // `used()` with zero counters.
  used_[slot] = true;
  return slots_[slot];
}

std::vector<std::pair<std::string, relayUsagePathCounters>> relayUsagePathSlots::used() const {
  std::vector<std::pair<std::string, relayUsagePathCounters>> out;
  // Slot 0 is pushed before slot 1, which gives the ascending label order. The result is empty
  // when neither slot was touched.
  if (used_[0]) out.emplace_back(relayPathTCP, slots_[0]);
  if (used_[1]) out.emplace_back(relayPathUDP, slots_[1]);
  return out;
}

// ---------------------------------------------------------------- construction

std::shared_ptr<relayUsageRegistry> newRelayUsageRegistry(control::controlStore* store, std::string region,
                                                          std::uint64_t budget, std::uint64_t warningPercent) {
  // Out-of-range values fall back to the default, e.g. 0 or 150 becomes 80, while 90 stays 90. The
  // cast cannot truncate because the value is at most 100 here.
  const std::uint8_t percent = warningPercent == 0 || warningPercent > 100
                                   ? relayUsageDefaultWarningPercent
                                   : static_cast<std::uint8_t>(warningPercent);
  // `new` is used because the constructor is private to the factory. The store is only joined
  // after a `shared_ptr` owns the registry, because the store keeps it weakly.
  std::shared_ptr<relayUsageRegistry> registry(new relayUsageRegistry(store, std::move(region), budget, percent));
  if (store) store->addRelayUsageRegistry(registry);
  return registry;
}

relayUsageRegistry::relayUsageRegistry(control::controlStore* store, std::string region, std::uint64_t budget,
                                       std::uint8_t warningPercent)
    : store(store),
      region(std::move(region)),
      maximumNodeForwarded(budget),
      warningPercent(warningPercent),
      clock([] { return std::chrono::system_clock::now(); }),
      sleeper(steadySleep) {}

// Tasks are cancelled first; `join` then waits for queued blocking calls to finish before members
// are destroyed. The pool is only joined if `blockingCalls` ever built it.
relayUsageRegistry::~relayUsageRegistry() {
  tasks.cancel();
  if (blockingPool) blockingPool->join();
}

void relayUsageRegistry::enableStatelessAllocations(const control::relayAllocationLimits& limits) {
  std::lock_guard lock(mu);
  allowStateless = true;
  statelessLimits = limits;
}

void relayUsageRegistry::setUsageLedger(relayUsageLedger* ledger) {
  std::lock_guard lock(mu);
  usageLedger = ledger;
}

void relayUsageRegistry::setSessionCoordinator(std::shared_ptr<relayCommercialSessionCoordinator> coordinator) {
  std::lock_guard lock(mu);
  sessionCoordinator = std::move(coordinator);
}

void relayUsageRegistry::setExecutor(asio::any_io_executor ex) { executor = std::move(ex); }
void relayUsageRegistry::setClock(relayUsageClock c) { clock = std::move(c); }
void relayUsageRegistry::setSleeper(relayUsageSleeper s) { sleeper = std::move(s); }

asio::thread_pool& relayUsageRegistry::blockingCalls() {
  // The pool is built lazily on first use, exactly once even when several threads race here.
  std::call_once(blockingPoolOnce, [this] { blockingPool = std::make_unique<asio::thread_pool>(blockingCallThreads); });
  return *blockingPool;
}

// ---------------------------------------------------------------- gates

bool relayUsageRegistry::canAdmitUsage() const {
  // Any entry in the failed persistence state closes admission until its record is written.
  if (pendingUsageWrites.load() > 0) return false;
  relayUsageLedger* ledger;
  {
    std::lock_guard lock(mu);
    // The pointer is copied under `mu` and used after the lock is released, so the ledger call
    // runs with no registry lock held.
    ledger = usageLedger;
  }
  // The ledger's count is a counter it keeps under its own lock and reads
  // without it, so this never waits behind an append's flush.
  return !ledger || ledger->retainedEventCount() < relayUsageMaximumLedgerEvents;
}

bool relayUsageRegistry::acceptsNewAllocations() const {
  if (!canAdmitUsage()) return false;
  // A budget of 0 means no limit. With a budget of 1000, a total of 999 still admits and a total
  // of 1000 refuses.
  return maximumNodeForwarded == 0 || totalForwardedBytes.load() < maximumNodeForwarded;
}

bool relayUsageRegistry::allowsCredentialContinuation(std::string_view username, relayUsageTime now) const {
  const auto id = turnUsernameAllocationID(username);
  // A username that yields no allocation ID never continues.
  if (!id) return false;
  std::shared_ptr<relayUsageEntry> e = entry(*id);
  // The entry lookup and `entryDeleted`, which takes the store's mutex, both run before `e->mu` is
  // taken, keeping the lock order.
  if (!e || entryDeleted(*e)) return false;
  std::lock_guard lock(e->mu);
  if (e->limits.maximumSessionSeconds == 0 || e->revoked || e->activeAllocations == 0 || e->completionLogged)
    return false;
  // The session length is capped at 28800 s; a limit of 36000 gives 28800. With a start at T, the
  // check fails from T+28800 s on.
  const auto seconds = std::min(e->limits.maximumSessionSeconds, relayUsageMaximumSessionSeconds);
  if (now >= e->startedAt + std::chrono::seconds(seconds)) return false;
  // The lease expiry is only checked when the entry needs a commercial lease.
  return !e->commercialLeaseRequired || now < e->commercialLeaseExpiresAt;
}

relayUsageAggregate relayUsageRegistry::aggregate() const {
  relayUsageAggregate out;
  out.region = region;
  out.activeSessions = activeEntries.load();
  out.forwardedBytes = totalForwardedBytes.load();
  out.droppedBytes = totalDroppedBytes.load();
  out.maximumNodeForwardedBytes = maximumNodeForwarded;
  out.acceptingNewAllocations = acceptsNewAllocations();
  return out;
}

bool relayUsageRegistry::allowsStatelessAllocations() const {
  std::lock_guard lock(mu);
  return allowStateless;
}

std::size_t relayUsageRegistry::entryCount() const {
  std::lock_guard lock(mu);
  return entries.size();
}

std::shared_ptr<relayUsageEntry> relayUsageRegistry::entry(std::string_view allocationID) const {
  std::lock_guard lock(mu);
  // Keys are lower-cased allocation IDs, so the caller's letter case does not matter.
  auto it = entries.find(control::lowerIdentifier(allocationID));
  return it == entries.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- indexes

void relayUsageRegistry::putEntryLocked(std::shared_ptr<relayUsageEntry> entry) {
  // Removing any old entry with the same ID first takes it out of both account sets, the active
  // count and the idle index. This keeps the indexes free of duplicates.
  removeEntryLocked(entry->allocationID);
  entriesByAccount[entry->accountKey].insert(entry.get());
  // When the two keys are equal, this insert into the same set changes nothing.
  entriesByAccount[entry->ownerAccountKey].insert(entry.get());
  {
    std::lock_guard entryLock(entry->mu);
    entry->inRegistry = true;
    entry->owner = weak_from_this();
    // Counted only when active, mirroring the decrement in `removeEntryLocked` and
    // `activeChangedLocked`.
    if (entry->activeAllocations > 0) activeEntries.fetch_add(1);
    noteIdleCandidateLocked(*entry);
  }
  entries.emplace(entry->allocationID, std::move(entry));
}

void relayUsageRegistry::removeEntryLocked(const std::string& allocationID) {
  auto it = entries.find(allocationID);
  if (it == entries.end()) return;
  relayUsageEntry* e = it->second.get();
  // If both keys are the same, the second pass finds the set already erased and skips it.
  for (const std::string* key : {&e->accountKey, &e->ownerAccountKey}) {
    auto listed = entriesByAccount.find(*key);
    if (listed == entriesByAccount.end()) continue;
    listed->second.erase(e);
    if (listed->second.empty()) entriesByAccount.erase(listed);
  }
  {
    std::lock_guard entryLock(e->mu);
    e->inRegistry = false;
    e->owner.reset();
    if (e->activeAllocations > 0) activeEntries.fetch_sub(1);
    std::lock_guard idleLock(idleMu);
    // The entry leaves the idle index here, so pruning can never reach a pointer to a removed
    // entry.
    if (e->idleKey) idleEntries.erase({*e->idleKey, e});
    e->idleKey.reset();
  }
  entries.erase(it);
}

std::vector<std::shared_ptr<relayUsageEntry>> relayUsageRegistry::accountEntriesLocked(
    const std::string& accountKey) const {
  std::vector<std::shared_ptr<relayUsageEntry>> out;
  auto listed = entriesByAccount.find(accountKey);
  if (listed == entriesByAccount.end()) return out;
  out.reserve(listed->second.size());
  // The sets hold raw pointers. The owning `shared_ptr` comes from `entries`, which keeps each
  // entry alive once `mu` is released; `at` requires every indexed pointer to still be in
  // `entries`.
  for (relayUsageEntry* e : listed->second) out.push_back(entries.at(e->allocationID));
  return out;
}

void relayUsageRegistry::activeChangedLocked(relayUsageEntry& e, std::uint8_t before) {
  if (!e.inRegistry) return;
  // Only changes that cross zero move the count: 2→1 changes nothing, and 1→0 decrements it.
  if (before == 0 && e.activeAllocations > 0) activeEntries.fetch_add(1);
  if (before > 0 && e.activeAllocations == 0) activeEntries.fetch_sub(1);
  if (e.activeAllocations == 0) noteIdleCandidateLocked(e);
}

void relayUsageRegistry::noteIdleCandidateLocked(relayUsageEntry& e) {
  // Listed with a key no later than its last activity: pruning checks the
  // entry itself when it reaches the key, so an entry listed early (or still
  // busy) is re-keyed or dropped there.
  if (!e.inRegistry) return;
  std::lock_guard idleLock(idleMu);
  // An existing key at or before the last activity is kept, and pruning re-keys it when reached.
  // For example, a key of 10:00 with activity at 10:05 stays, while a missing key or a key later
  // than the activity is replaced.
  if (e.idleKey && *e.idleKey <= e.lastActivityAt) return;
  if (e.idleKey) idleEntries.erase({*e.idleKey, &e});
  e.idleKey = e.lastActivityAt;
  idleEntries.emplace(e.lastActivityAt, &e);
}

void relayUsageRegistry::setPersistenceFailedLocked(relayUsageEntry& e, bool failed) {
  // Setting the same state twice is a no-op, so `pendingUsageWrites` counts each failed entry
  // once.
  if (e.usagePersistenceFailed == failed) return;
  e.usagePersistenceFailed = failed;
  {
    std::lock_guard failedLock(failedMu);
    if (failed) {
      // The map's `shared_ptr` keeps a failed entry alive for retries even after the registry
      // removes it.
      failedEntries.emplace(&e, e.shared_from_this());
    } else {
      failedEntries.erase(&e);
    }
  }
  if (failed) {
    pendingUsageWrites.fetch_add(1);
  } else {
    pendingUsageWrites.fetch_sub(1);
  }
}

}  // namespace relayplane
