#include "relay/relayplane/relay_usage.hpp"

#include "relay/control/control_protocol.hpp"
#include "relay/relayplane/relay_usage_ledger.hpp"

namespace relayplane {

std::shared_ptr<relayUsageRegistry> newRelayUsageRegistry(control::controlStore* store, std::string region,
                                                          std::uint64_t budget, std::uint64_t warningPercent) {
  const std::uint8_t percent = warningPercent == 0 || warningPercent > 100
                                   ? relayUsageDefaultWarningPercent
                                   : static_cast<std::uint8_t>(warningPercent);
  std::shared_ptr<relayUsageRegistry> registry(new relayUsageRegistry(store, std::move(region), budget, percent));
  if (store) store->addRelayUsageRegistry(registry);
  return registry;
}

relayUsageRegistry::relayUsageRegistry(control::controlStore* store, std::string region, std::uint64_t budget,
                                       std::uint8_t warningPercent)
    : store(store), region(std::move(region)), maximumNodeForwarded(budget), warningPercent(warningPercent) {}

void relayUsageRegistry::enableStatelessAllocations(const control::relayAllocationLimits& limits) {
  std::lock_guard lock(mu);
  allowStateless = true;
  statelessLimits = limits;
}

void relayUsageRegistry::setTaskRunner(relayTaskRunner run) {
  std::lock_guard lock(mu);
  runTask = std::move(run);
}

void relayUsageRegistry::setUsageLedger(relayUsageLedger* ledger) {
  std::lock_guard lock(mu);
  usageLedger = ledger;
}

bool relayUsageRegistry::canAdmitUsage() const {
  if (pendingUsageWrites.load() > 0) return false;
  relayUsageLedger* ledger;
  {
    std::lock_guard lock(mu);
    ledger = usageLedger;
  }
  return !ledger || ledger->retainedEventCount() < relayUsageMaximumLedgerEvents;
}

bool relayUsageRegistry::acceptsNewAllocations() const {
  if (!canAdmitUsage()) return false;
  return maximumNodeForwarded == 0 || totalForwardedBytes.load() < maximumNodeForwarded;
}

relayUsageAggregate relayUsageRegistry::aggregate() const {
  relayUsageAggregate out;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, e] : entries) {
      std::lock_guard entryLock(e->mu);
      if (e->activeAllocations > 0) ++out.activeSessions;
    }
  }
  out.region = region;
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
  auto it = entries.find(control::lowerIdentifier(allocationID));
  return it == entries.end() ? nullptr : it->second;
}

void relayUsageRegistry::putEntryLocked(std::shared_ptr<relayUsageEntry> entry) {
  removeEntryLocked(entry->allocationID);
  entriesByAccount[entry->accountKey].insert(entry.get());
  entriesByAccount[entry->ownerAccountKey].insert(entry.get());
  entries.emplace(entry->allocationID, std::move(entry));
}

void relayUsageRegistry::removeEntryLocked(const std::string& allocationID) {
  auto it = entries.find(allocationID);
  if (it == entries.end()) return;
  relayUsageEntry* e = it->second.get();
  for (const std::string* key : {&e->accountKey, &e->ownerAccountKey}) {
    auto listed = entriesByAccount.find(*key);
    if (listed == entriesByAccount.end()) continue;
    listed->second.erase(e);
    if (listed->second.empty()) entriesByAccount.erase(listed);
  }
  entries.erase(it);
}

std::vector<std::shared_ptr<relayUsageEntry>> relayUsageRegistry::accountEntriesLocked(
    const std::string& accountKey) const {
  std::vector<std::shared_ptr<relayUsageEntry>> out;
  auto listed = entriesByAccount.find(accountKey);
  if (listed == entriesByAccount.end()) return out;
  out.reserve(listed->second.size());
  for (relayUsageEntry* e : listed->second) out.push_back(entries.at(e->allocationID));
  return out;
}

}  // namespace relayplane
