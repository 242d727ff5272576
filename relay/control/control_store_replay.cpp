// Replay records and relay allocation records of the control store: their
// tables and the indexes that list them by account and by expiry.
#include "relay/control/control_store.hpp"

#include <algorithm>
#include <memory>

#include "relay/control/control_store_internal.hpp"

namespace control {

using platform::error;
using platform::result;
using namespace storeDetail;

// ---------------------------------------------------------------- replay records

controlStore::replayNodePtr controlStore::newReplayNode(std::string key, controlReplayRecord record) {
  auto node = std::make_unique<replayNode>();
  node->key = std::move(key);
  // The hash is computed once and kept on the node, so map keys and heap entries reuse it without
  // rehashing the string.
  node->keyHash = stringHash{}(node->key);
  node->record = std::move(record);
  return node;
}

void controlStore::putReplayLocked(std::string key, controlReplayRecord record) {
  putReplayLocked(newReplayNode(std::move(key), std::move(record)));
}

// Inserts the node or, when the key is already present, moves only the record into the stored
// node, so the map key and the index pointers to that node stay valid. Each put takes a fresh
// deadline sequence and pushes a new heap entry. The superseded entry is not removed from the
// heap; its sequence is marked dead instead.
void controlStore::putReplayLocked(replayNodePtr replay) {
  auto it = replays_.find(replayKeyOf(*replay));
  const bool inserted = it == replays_.end();
  if (inserted) {
    const replayKey key{replay.get(), replay->keyHash};
    it = replays_.emplace(key, std::move(replay)).first;
  }
  replayNode& node = *it->second;
  if (!inserted) {
    // The record under the key is replaced (the stored node and its key
    // stay); its heap entry dies.
    deadReplayDeadlines_.insert(node.deadline);
    // Indexes are derived from the record's accounts and grants, so the node is unlisted under the
    // old record before it is replaced and listed again under the new one.
    unlistReplayLocked(node);
    node.record = std::move(replay->record);
  }
  // For example, a node that held sequence 41 now gets 42, and the heap entry still carrying 41 is
  // among the dead ones.
  node.deadline = ++replaySequence_;
  replayDeadlines_.push_back(replayDeadline{node.record.expiresAt, node.deadline, &node, node.keyHash});
  std::push_heap(replayDeadlines_.begin(), replayDeadlines_.end(), laterDeadline{});
  listReplayLocked(node);
}

// Does nothing for a node that is not in the table. Otherwise its heap entry stays in place but is
// marked dead.
void controlStore::eraseReplayLocked(const replayNode& node, retiredReplays* retired) {
  auto it = replays_.find(replayKey{&node, node.keyHash});
  if (it == replays_.end()) return;
  deadReplayDeadlines_.insert(node.deadline);
  retireReplayLocked(it, retired);
}

void controlStore::retireReplayLocked(replayMap::iterator it, retiredReplays* retired) {
  // The node is moved out before the map entry is erased, because the map key points into the
  // node. With a null retired the node is destroyed on return; otherwise the caller frees it after
  // the lock.
  replayNodePtr node = std::move(it->second);
  replays_.erase(it);
  unlistReplayLocked(*node);
  if (retired) retired->push_back(std::move(node));
}

// Lists the node under every account and grant its record names. An account list is created on
// demand and keyed by a view of its own accountID string, so the key lives exactly as long as the
// list. node.accounts remembers the lists for unlisting.
void controlStore::listReplayLocked(replayNode& node) {
  forEachReplayAccount(node.record, [&](const std::string& account) {
    auto it = replaysByAccount_.find(std::string_view(account));
    if (it == replaysByAccount_.end()) {
      auto list = std::make_unique<accountReplays>();
      list->accountID = account;
      const std::string_view view = list->accountID;
      it = replaysByAccount_.emplace(view, std::move(list)).first;
    }
    // An account named twice is listed once.
    if (it->second->replays.insert(&node).second) node.accounts.push_back(it->second.get());
  });
  forEachReplayGrant(node.record, [&](const std::string& owner, const std::string& grantID) {
    addTo(replaysByGrant_, ownerGrant{owner, grantID}, &node);
  });
}

void controlStore::unlistReplayLocked(replayNode& node) {
  for (accountReplays* list : node.accounts) {
    list->replays.erase(&node);
    // An account list is dropped once its last replay leaves it.
    if (list->replays.empty())
      replaysByAccount_.erase(replaysByAccount_.find(std::string_view(list->accountID)));
  }
  node.accounts.clear();
  forEachReplayGrant(node.record, [&](const std::string& owner, const std::string& grantID) {
    removeFrom(replaysByGrant_, ownerGrant{owner, grantID}, &node);
  });
}

// ---------------------------------------------------------------- relay allocations

std::pair<controlAllocationRecord, bool> controlStore::allocationRecord(std::string_view allocationID,
                                                                        controlClock::time_point now) {
  std::lock_guard lock(mu_);
  pruneLocked(now);
  // An unknown ID yields an empty record and false. A found record is returned as a copy, together
  // with whether it is still unexpired at now.
  auto it = allocations_.find(lowerIdentifier(allocationID));
  if (it == allocations_.end()) return {controlAllocationRecord{}, false};
  return {it->second, it->second.expiresAt > now};
}

bool controlStore::allocationActive(std::string_view allocationID, controlClock::time_point now) {
  return allocationRecord(allocationID, now).second;
}

void controlStore::putAllocationLocked(const std::string& allocationID, controlAllocationRecord record) {
  // Any earlier record under the lower-cased ID is erased first so that its index entries do not
  // linger. The record is then indexed by expiry, host, controller and account and, when it has a
  // grant, by owner and grant.
  const std::string id = lowerIdentifier(allocationID);
  eraseAllocationLocked(id);
  auto [it, inserted] = allocations_.emplace(id, std::move(record));
  allocationExpiry_.emplace(it->second.expiresAt, id);
  addTo(allocationsByHost_, memberKey{it->second.hostAccount(), it->second.hostDeviceID}, id);
  addTo(allocationsByController_, memberKey{it->second.accountID, it->second.controllerDeviceID}, id);
  addTo(allocationsByAccount_, it->second.accountID, id);
  if (!it->second.grantID.empty()) addTo(allocationsByGrant_, ownerGrant{it->second.hostAccount(), it->second.grantID}, id);
}

void controlStore::eraseAllocationLocked(const std::string& allocationID) {
  // Expects an ID that is already lower-cased, as putAllocationLocked and the host index supply.
  // The indexes are cleared using the stored record's own fields, mirroring the put.
  auto it = allocations_.find(allocationID);
  if (it == allocations_.end()) return;
  allocationExpiry_.erase({it->second.expiresAt, allocationID});
  removeFrom(allocationsByHost_, memberKey{it->second.hostAccount(), it->second.hostDeviceID}, allocationID);
  removeFrom(allocationsByController_, memberKey{it->second.accountID, it->second.controllerDeviceID},
             allocationID);
  removeFrom(allocationsByAccount_, it->second.accountID, allocationID);
  if (!it->second.grantID.empty())
    removeFrom(allocationsByGrant_, ownerGrant{it->second.hostAccount(), it->second.grantID}, allocationID);
  allocations_.erase(it);
}

}  // namespace control
