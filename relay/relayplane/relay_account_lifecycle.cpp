// The relay account lifecycle: data-plane resources registered with usage
// entries, and the stop of every entry of a deleted account. Traffic that
// races with a deletion is either registered before the account is marked
// (and then stopped by the deletion) or refused by `attachResource`.
#include <condition_variable>
#include <thread>

#include "relay/relayplane/relay_usage.hpp"

namespace relayplane {

void relayUsageEntry::detachResource(relayAccountResource* resource) {
  std::lock_guard lock(mu);
  resources.erase(resource);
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

void relayUsageRegistry::stopDeletedEntry(const std::shared_ptr<relayUsageEntry>& e) {
  std::call_once(e->deletionOnce, [&] {
    std::set<relayAccountResource*> stopping;
    {
      std::lock_guard lock(e->mu);
      e->revoked = true;
      e->deleted.set();
      e->leaseMonitorRunning = false;
      stopping = e->resources;
    }
    // No lock held: a resource's stop may take the data plane's locks and
    // detach itself.
    for (relayAccountResource* r : stopping) r->stop();
    for (relayAccountResource* r : stopping) r->wait();
    {
      std::lock_guard persisting(e->persistenceMu);
      std::lock_guard lock(e->mu);
      e->pendingUsage.reset();
      if (e->usagePersistenceFailed) {
        e->usagePersistenceFailed = false;
        pendingUsageWrites.fetch_sub(1);
      }
      e->activeAllocations = 0;
      e->completionLogged = true;
      e->pathCounters.clear();
      e->resources.clear();
    }
    std::lock_guard lock(mu);
    auto it = entries.find(e->allocationID);
    if (it != entries.end() && it->second == e) removeEntryLocked(e->allocationID);
  });
}

void relayUsageRegistry::stopAccountEntries(const std::string& accountKey) {
  std::vector<std::shared_ptr<relayUsageEntry>> collected;
  relayTaskRunner run;
  {
    std::lock_guard lock(mu);
    collected = accountEntriesLocked(accountKey);
    run = runTask;
  }
  if (collected.empty()) return;

  // The caller waits here until every stop has finished; the stops run
  // elsewhere, because a resource's wait needs the data planes' threads.
  struct countdown {
    std::mutex mu;
    std::condition_variable finished;
    std::size_t left;  // guarded by mu
  };
  auto state = std::make_shared<countdown>();
  state->left = collected.size();
  auto self = shared_from_this();
  for (auto& e : collected) {
    auto task = [self, e = std::move(e), state] {
      self->stopDeletedEntry(e);
      std::lock_guard lock(state->mu);
      if (--state->left == 0) state->finished.notify_all();
    };
    if (run) {
      run(std::move(task));
    } else {
      std::thread(std::move(task)).detach();
    }
  }
  std::unique_lock lock(state->mu);
  state->finished.wait(lock, [&] { return state->left == 0; });
}

}  // namespace relayplane
