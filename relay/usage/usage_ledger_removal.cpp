// Records leaving the ledger: account deletion and the relay outbox.
#include <unordered_set>

#include "relay/usage/usage_ledger.hpp"

namespace usage {

// Caller holds mu_. Each record is erased from memory but kept, then the file is compacted. If the
// rewrite fails, the kept records are put back and a write error is counted, so memory and file
// still agree. An empty list returns before any rewrite, so a call that matches nothing never
// touches the file.
platform::error usageLedger::removeAndRewriteLocked(const std::vector<std::string>& eventIDs) {
  if (eventIDs.empty()) return {};
  std::vector<entry> removed;
  removed.reserve(eventIDs.size());
  for (const std::string& id : eventIDs) removed.push_back(eraseLocked(id));
  if (platform::error err = compactLocked()) {
    restoreLocked(std::move(removed));
    ++writeErrors_;
    return err;
  }
  return {};
}

platform::error usageLedger::deleteAccount(std::string_view accountKey) {
  // The key is checked before the lock is taken; the tests show that an uppercase form of a valid
  // key, and an empty key, are both refused.
  if (!validUsageKey(accountKey)) return errUsageAccountDeletion;
  std::lock_guard<std::mutex> lock(mu_);
  auto account = byAccount_.find(std::string(accountKey));
  // An account with no retained records is a successful no-op with no rewrite.
  if (account == byAccount_.end()) return {};
  std::vector<std::string> ids;
  // The account index holds sequence numbers, which order_ maps back to event IDs.
  for (std::uint64_t sequence : account->second) ids.push_back(order_.at(sequence));
  return removeAndRewriteLocked(ids);
}

std::vector<usageLedgerEvent> usageLedger::relayEventsSnapshot() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<usageLedgerEvent> out;
  out.reserve(relayByEnd_.size());
  // relayByEnd_ is ordered by end time and then event ID, so the snapshot comes out in that order.
  for (const auto& [ended, id] : relayByEnd_) out.push_back(events_.at(id).event);
  return out;
}

platform::error usageLedger::removeDeliveredRelayEvents(const std::vector<usageLedgerEvent>& delivered) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> matched;
  std::unordered_set<std::string> seen;
  // Every listed copy is checked before anything is removed. One changed record refuses the whole
  // batch, while IDs no longer retained are skipped.
  for (const usageLedgerEvent& copy : delivered) {
    auto it = events_.find(copy.eventID);
    if (it == events_.end()) continue;
    // Comparing the stored encoding catches any changed field. A retained record from another
    // source is refused too.
    if (it->second.event.source != usageSourceRelayDataPlane || it->second.encoding != encodeUsageLedgerEvent(copy))
      return errRelayUsageChanged;
    // The same record listed twice is removed once.
    if (seen.insert(copy.eventID).second) matched.push_back(copy.eventID);
  }
  return removeAndRewriteLocked(matched);
}

platform::error usageLedger::expireRelayOutbox() {
  std::lock_guard<std::mutex> lock(mu_);
  const std::int64_t cutoff = cutoffLocked(nowMillisecondsLocked());
  std::vector<std::string> expired;
  // A cutoff at or below zero expires nothing.
  if (cutoff > 0) {
    // The index is sorted by end time, so the walk stops at the first record not before the
    // cutoff. A record ending exactly at the cutoff is kept.
    for (auto it = relayByEnd_.begin(); it != relayByEnd_.end() && it->first < static_cast<std::uint64_t>(cutoff);
         ++it)
      expired.push_back(it->second);
  }
  return removeAndRewriteLocked(expired);
}

}  // namespace usage
