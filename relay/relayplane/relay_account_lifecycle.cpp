// The relay account lifecycle: data-plane resources registered with usage
// entries, and the stop of every entry of a deleted account. Traffic that
// races with a deletion is either registered before the account is marked
// (and then stopped by the deletion) or refused by `attachResource`.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <latch>
#include <thread>

#include "relay/relayplane/relay_usage.hpp"

namespace relayplane {

namespace asio = boost::asio;

void relayUsageEntry::detachResource(relayAccountResource* resource) {
  std::lock_guard lock(mu);
  if (resources.erase(resource) == 0 || !resources.empty()) return;
  // The last resource gone may make the entry prunable.
  if (auto registry = owner.lock(); registry && activeAllocations == 0 && !pendingUsage)
    registry->noteIdleCandidateLocked(*this);
}

bool relayUsageRegistry::entryDeleted(const relayUsageEntry& e) const {
  return store && store->relayAccountKeysDeleted(e.accountKey, e.ownerAccountKey);
}

bool relayUsageRegistry::attachResource(const std::shared_ptr<relayUsageEntry>& e, relayAccountResource* resource) {
  if (!e || !resource) return false;
  std::lock_guard registryLock(mu);
  auto it = entries.find(e->allocationID);
  if (it == entries.end() || it->second != e || entryDeleted(*e)) return false;
  std::lock_guard entryLock(e->mu);
  if (e->revoked || e->resources.size() >= relayUsageMaximumResources) return false;
  e->resources.insert(resource);
  return true;
}

asio::awaitable<void> relayUsageRegistry::stopDeletedEntry(std::shared_ptr<relayUsageEntry> e) {
  if (e->deletionOnce.exchange(true)) {
    co_await e->deletionFinished.wait();
    co_return;
  }
  std::set<relayAccountResource*> stopping;
  {
    std::lock_guard lock(e->mu);
    e->revoked = true;
    e->deleted.set();
    e->leaseMonitorRunning = false;
    stopping = e->resources;
  }
  // No lock held: a resource's stop may take the data plane's locks and
  // detach itself; its wait needs the data plane's threads.
  for (relayAccountResource* r : stopping) r->stop();
  for (relayAccountResource* r : stopping) {
    try {
      co_await r->wait();
    } catch (...) {
      // A wait cut short still leaves a stopped resource; go on.
    }
  }
  {
    std::lock_guard persisting(e->persistenceMu);
    std::lock_guard lock(e->mu);
    e->pendingUsage.reset();
    setPersistenceFailedLocked(*e, false);
    const std::uint8_t before = e->activeAllocations;
    e->activeAllocations = 0;
    activeChangedLocked(*e, before);
    e->completionLogged = true;
    e->pathCounters.clear();
    e->resources.clear();
  }
  {
    std::lock_guard lock(mu);
    auto it = entries.find(e->allocationID);
    if (it != entries.end() && it->second == e) removeEntryLocked(e->allocationID);
  }
  e->deletionFinished.set();
}

void relayUsageRegistry::stopAccountEntries(const std::string& accountKey) {
  std::vector<std::shared_ptr<relayUsageEntry>> collected;
  {
    std::lock_guard lock(mu);
    collected = accountEntriesLocked(accountKey);
  }
  if (collected.empty()) return;

  // The stops run as coroutines on the shared pool (a resource's wait needs
  // the data planes' threads); the calling thread waits on a latch. Without
  // a pool, a context of their own on one thread serves them.
  std::optional<asio::io_context> own;
  asio::any_io_executor ex;
  if (executor) {
    ex = *executor;
  } else {
    own.emplace();
    ex = own->get_executor();
  }
  std::latch finished(static_cast<std::ptrdiff_t>(collected.size()));
  auto self = shared_from_this();
  for (auto& e : collected)
    asio::co_spawn(ex, stopDeletedEntry(std::move(e)), [&finished, self](std::exception_ptr) { finished.count_down(); });
  if (own) {
    std::thread runner([&] { own->run(); });
    runner.join();
  }
  finished.wait();
}

}  // namespace relayplane
