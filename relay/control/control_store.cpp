// The control store's state: construction, the neighbours it reports to,
// pruning, and the bookkeeping that keeps every index in step with its map.
// The operations live beside it, one file per family.
#include "relay/control/control_store.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "relay/control/control_store_internal.hpp"
#include "relay/platform/async/signal.hpp"

namespace control {

using platform::error;
using platform::result;
using namespace storeDetail;

const error errControlReplay = platform::namedError("request replayed");
const error errControlAccountDeleted = platform::namedError("account deleted");
const error errControlRevoked = platform::namedError("membership revoked");
const error errControlHostOffline = platform::namedError("host offline");
const error errControlRecipientUnknown = platform::namedError("recipient unavailable");
const error errControlMailboxFull = platform::namedError("mailbox full");
const error errControlAllocationCapacity =
    platform::namedError("relay allocation capacity reached");
const error errControlInvitationCapacity = platform::namedError("invitation capacity reached");
const error errInvalidAccountDeletion = platform::namedError("invalid account deletion");
const error errInvalidAccountDeletionCompletion =
    platform::namedError("invalid account deletion completion");
const error errAccountDeletionTombstoneMissing =
    platform::namedError("account deletion tombstone missing");
const error errAccountDeletionInProgress = platform::namedError("account deletion in progress");

namespace {

// Clears both persistence paths, so a store built through the one-argument constructor is given
// neither a revocation file nor a deletion journal path.
controlStoreSettings inMemoryOnly(controlStoreSettings settings) {
  settings.revocationPath.clear();
  settings.accountDeletionJournalPath.clear();
  return settings;
}

}  // namespace

// Mixes the device hash with the account hash and its shifts before the XOR, so swapping account
// and device usually changes the result. It hashes string_views, so a lookup can use a view
// without building a memberKey.
std::size_t storeState::memberKeyLookupHash::operator()(const memberKeyView& key) const noexcept {
  const std::size_t a = std::hash<std::string_view>{}(key.accountID);
  const std::size_t d = std::hash<std::string_view>{}(key.deviceID);
  return a ^ (d + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

// Uses the same combination as memberKeyLookupHash; std::hash gives equal values for a std::string
// and a std::string_view with the same characters, so both hashes agree on equal keys.
std::size_t controlMemberKeyHash::operator()(const controlMemberKey& key) const {
  const std::size_t a = std::hash<std::string>{}(key.accountID);
  const std::size_t d = std::hash<std::string>{}(key.deviceID);
  return a ^ (d + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

controlStore::controlStore(controlStoreSettings settings)
    : controlStore(inMemoryOnly(std::move(settings)), platform::realFileSystem()) {}

// revocations_ is given settings_.revocationPath after the move, so settings_ must be declared
// before revocations_ for the path to be filled in by then.
controlStore::controlStore(controlStoreSettings settings, platform::fileSystem& fs)
    : settings_(std::move(settings)), fs_(fs), revocations_(settings_.revocationPath, fs) {}

controlStore::~controlStore() = default;

result<std::unique_ptr<controlStore>> newPersistentControlStoreWithDeletionJournal(
    std::string_view revocationPath, std::string_view accountDeletionJournalPath,
    controlStoreSettings settings, platform::fileSystem& fs) {
  // The persisted tables are loaded before any store exists; on failure the loader's error is
  // returned and nothing is built. On success the paths the loader returns replace those in
  // settings.
  auto state = loadPersistentControlState(revocationPath, accountDeletionJournalPath, fs);
  if (!state) return state.error();
  settings.revocationPath = state->revocationPath;
  settings.accountDeletionJournalPath = state->accountDeletionJournalPath;
  std::unique_ptr<controlStore> store(new controlStore(std::move(settings), fs));
  controlStore& s = *store;
  revocationStoreWriter::sequence rewrite = 0;
  {
    std::lock_guard lock(s.mu_);
    s.revokedDevices_ = std::move(state->tables.revokedDevices);
    s.revokedSerials_ = std::move(state->tables.revokedSerials);
    s.revokedGrants_ = std::move(state->tables.revokedGrants);
    // Deletions are replayed against the control state only when a journal path is set; without
    // one, the records are stored but nothing is purged or reserved.
    const bool journalled = !s.settings_.accountDeletionJournalPath.empty();
    s.journalCommittedBytes_ = state->accountDeletionJournalBytes;
    for (const auto& [accountID, record] : state->tables.deletedAccounts) {
      s.setAccountDeletionLocked(accountID, record);
      if (journalled) s.purgeAccountControlStateLocked(accountID);
      // A begun deletion keeps room for its completion line.
      if (journalled && record.completedAtMilliseconds == 0)
        s.journalCommittedBytes_ += accountDeletionJournalBytesToComplete(accountID, record);
    }
    // Called once after every table has been moved in, rather than once per table.
    s.noteRevocationsChangedLocked();
    // The writer starts from the tables as they now are.
    s.revocations_.reset(s.revocationViewLocked());
    // A sequence of 0 means no rewrite was staged. The flush below runs after the lock block ends,
    // so the disk write does not hold mu_; if it fails, the store is destroyed and the error is
    // returned.
    if (state->rewriteRevocationStore) rewrite = s.revocations_.stageRewrite();
  }
  if (rewrite != 0) {
    if (error e = s.revocations_.flush(rewrite)) return e;
  }
  return store;
}

// Each setter swaps its shared_ptr under mu_, so code holding the lock sees either the old
// neighbour or the new one.
void controlStore::setDeviceObserver(std::shared_ptr<controlDeviceObserver> observer) {
  std::lock_guard lock(mu_);
  deviceObserver_ = std::move(observer);
}

void controlStore::setManagementObserver(std::shared_ptr<controlManagementObserver> observer) {
  std::lock_guard lock(mu_);
  management_ = std::move(observer);
}

void controlStore::setRegistrationDeletion(std::shared_ptr<controlRegistrationDeletion> inventory) {
  std::lock_guard lock(mu_);
  registrationDeletion_ = std::move(inventory);
}

void controlStore::setManagementDeletion(std::shared_ptr<controlManagementDeletion> management) {
  std::lock_guard lock(mu_);
  managementDeletion_ = std::move(management);
}

void controlStore::addRelayUsageRegistry(const std::shared_ptr<controlRelayUsageRegistry>& registry) {
  std::lock_guard lock(mu_);
  // Registries are held weakly; expired ones are dropped on each add, so the list holds at most
  // the live ones plus this one. The same registry added twice is stored twice.
  std::erase_if(relayUsageRegistries_, [](const auto& r) { return r.expired(); });
  relayUsageRegistries_.push_back(registry);
}


// All counts are read under one lock, so they describe the same moment; messages come from
// messageCount_ rather than a walk over every mailbox.
controlStore::sizes controlStore::stateSizes() const {
  std::lock_guard lock(mu_);
  sizes s;
  s.members = members_.size();
  s.leases = leases_.size();
  s.mailboxes = mailboxes_.size();
  s.messages = messageCount_;
  s.signals = mailboxSignals_.size();
  s.replays = replays_.size();
  s.allocations = allocations_.size();
  s.delegatedExchanges = delegatedExchanges_.size();
  return s;
}

// ---------------------------------------------------------------- pruning

void controlStore::pruneLocked(controlClock::time_point now, retiredReplays* retired) {
  // Message expiries are kept in milliseconds, so that loop compares against this value rather
  // than against now.
  const std::uint64_t nowMS = unixMillisecondsOf(now);

  pruneInvitationsLocked(now);
  // Delegated exchanges.
  while (!exchangeExpiry_.empty() && exchangeExpiry_.begin()->first <= now) {
    // Each erasure removes the earliest entry from exchangeExpiry_, so the loop ends once the
    // first entry lies after now.
    eraseDelegatedExchangeLocked(exchangeExpiry_.begin()->second);
  }
  if (exchangesNeedRevocationSweep_) {
    // Bounded by the exchange cap, and run only after revocations changed.
    for (auto it = delegatedExchanges_.begin(); it != delegatedExchanges_.end();) {
      // The successor is taken before the erasure, which invalidates it; the erasure removes only
      // this exchange, so next stays valid.
      auto next = std::next(it);
      if (delegatedExchangeRevokedLocked(it->first, it->second)) eraseDelegatedExchangeLocked(it->first);
      it = next;
    }
    exchangesNeedRevocationSweep_ = false;
  }

  // Keys are used where they are stored (no copies): an erasure takes the
  // index entry out first and keeps it until it is done.
  while (!leaseExpiry_.empty() && leaseExpiry_.begin()->first <= now) {
    auto first = leaseExpiry_.begin();
    // Every leaseExpiry_ entry names a live lease, since setLeaseLocked adds the entry and
    // eraseLeaseLocked extracts it. The find is therefore not checked against end.
    auto lease = leases_.find(first->second);
    // Later expiries leave the index entry trailing. Example: a lease is placed to expire at 10
    // and renewed to 30. At now = 12 the entry at 10 is reached, the record says 30, and the entry
    // moves to 30 instead of the lease being erased.
    if (lease->second.record.expiresAt > now) {
      // Renewed since the entry was placed: it catches up.
      moveTimedEntry(leaseExpiry_, lease->second.expiry, lease->second.record.expiresAt);
      continue;
    }
    eraseLeaseLocked(lease);
  }

  while (!messageExpiry_.empty() && messageExpiry_.begin()->expiresAtMilliseconds <= nowMS) {
    // ref.box points at the mailbox slot stored in mailboxes_, and ref.message at the message
    // inside it, so no key lookup is needed to find them.
    mailboxSlot& box = *messageExpiry_.begin()->ref.box;
    // The erasure takes the entry out too.
    eraseMessageLocked(box, box.second.find(messageExpiry_.begin()->ref.message->messageID));
  }
  while (!emptyMailboxes_.empty()) eraseMailboxLocked(**emptyMailboxes_.begin());

  // Equal expiries leave in any order; none of them is seen by anyone after
  // this pruning.
  while (!replayDeadlines_.empty() && replayDeadlines_.front().expiresAt <= now) {
    // replayDeadlines_ is a heap whose front is the earliest deadline under laterDeadline;
    // pop_heap moves that entry to the back.
    std::pop_heap(replayDeadlines_.begin(), replayDeadlines_.end(), laterDeadline{});
    // Copied because pop_back destroys the back element.
    const replayDeadline entry = replayDeadlines_.back();
    replayDeadlines_.pop_back();
    // Replays removed elsewhere leave their heap entry in place and record its sequence in
    // deadReplayDeadlines_. Such a stale entry is dropped here, and its sequence is forgotten. The
    // empty() test skips the set lookup in the common case.
    if (!deadReplayDeadlines_.empty() && deadReplayDeadlines_.erase(entry.sequence) > 0) continue;
    // A live entry: its node is stored (and read next).
    __builtin_prefetch(entry.node);
    auto fit = replays_.find(replayKey{entry.node, entry.keyHash});
    retireReplayLocked(fit, retired);
  }
  while (!allocationExpiry_.empty() && allocationExpiry_.begin()->first <= now) {
    // A copy is passed because the erasure takes out the very expiry entry the key is read from.
    eraseAllocationLocked(std::string(allocationExpiry_.begin()->second));
  }

  // A member idle since forgetBefore or earlier has been idle for controlMemberRetention and is
  // forgotten.
  const auto forgetBefore = now - controlMemberRetention;
  while (!idleMembers_.empty() && idleMembers_.begin()->first <= forgetBefore) {
    auto member = members_.find(idleMembers_.begin()->second);
    memberEntry& entry = member->second;
    // Like leases, idle entries trail: touchMemberLocked moves an entry only to an earlier time,
    // so a later lastSeen is caught up here.
    if (entry.record.lastSeen > forgetBefore) {
      // Seen since the entry was placed: it catches up.
      moveTimedEntry(idleMembers_, entry.idleEntry, entry.record.lastSeen);
      continue;
    }
    // Taken out first, so the key stays alive for both erasures.
    const auto taken = idleMembers_.extract(entry.idleEntry.at);
    // Cleared so that eraseMemberLocked does not try to erase the idle entry already extracted
    // above.
    entry.idle = false;
    const memberKey& key = taken.value().second;
    // An idle member has no lease and no mailbox, so only its member record and its signal remain
    // to erase.
    eraseMemberLocked(key);
    eraseSignalLocked(key);
  }
}

// ---------------------------------------------------------------- bookkeeping

controlStore::memberEntry& controlStore::touchMemberLocked(const memberKey& key, const std::string& serial,
                                                           const membershipClaims& claims,
                                                           controlClock::time_point now) {
  // A new key gets a default entry, which the branch below fills in; an existing key keeps its
  // record and indexes.
  auto [it, inserted] = members_.try_emplace(key);
  memberEntry& entry = it->second;
  controlMemberRecord& record = entry.record;
  // Only what changed is written: the serial index moves with a new serial only.
  if (inserted) {
    // A new member links to any lease or signal its device already has, so later operations reach
    // them through the entry without another lookup.
    if (auto lease = leases_.find(key); lease != leases_.end()) entry.lease = &lease->second;
    auto signal = mailboxSignals_.find(key);
    if (signal != mailboxSignals_.end()) entry.signal = &signal->second;
    // The device is listed already when it has a mailbox or a signal.
    if (signal == mailboxSignals_.end() && !mailboxes_.contains(key))
      addTo(devicesByAccount_, key.accountID, key.deviceID);
    record.serialNumber = serial;
    addTo(membersBySerial_, memberKey{key.accountID, serial}, key.deviceID);
  } else if (record.serialNumber != serial) {
    removeFrom(membersBySerial_, memberKey{key.accountID, record.serialNumber}, key.deviceID);
    record.serialNumber = serial;
    addTo(membersBySerial_, memberKey{key.accountID, serial}, key.deviceID);
  }
  if (record.deviceName != claims.deviceName) record.deviceName = claims.deviceName;
  // A request without capabilities clears the stored ones rather than keeping the old set.
  if (!claims.capabilities) {
    record.capabilities.clear();
  } else if (record.capabilities != *claims.capabilities) {
    record.capabilities = *claims.capabilities;
  }
  if (inserted) {
    record.lastSeen = now;
    // A new member's idle state is decided here from its lease and mailbox, with lastSeen already
    // set as its idle time.
    refreshMemberIndexLocked(key);
    return entry;
  }
  // A request changes no lease or mailbox, so an idle member stays idle; its
  // entry trails and moves only when it would come after the new time.
  if (entry.idle && now < entry.idleEntry.time) moveTimedEntry(idleMembers_, entry.idleEntry, now);
  record.lastSeen = now;
  return entry;
}

// A missing key is a no-op. The serial index entry is removed using the record's current serial,
// and the device stays listed if it still has a mailbox or signal.
void controlStore::eraseMemberLocked(const memberKey& key) {
  auto it = members_.find(key);
  if (it == members_.end()) return;
  if (it->second.idle) idleMembers_.erase(it->second.idleEntry.at);
  removeFrom(membersBySerial_, memberKey{key.accountID, it->second.record.serialNumber}, key.deviceID);
  members_.erase(it);
  forgetDeviceIfGoneLocked(key);
}

// devicesByAccount_ lists a device as long as it has any of a member record, a mailbox or a
// signal; only when all three are gone is it removed.
void controlStore::forgetDeviceIfGoneLocked(const memberKey& key) {
  if (members_.contains(key) || mailboxes_.contains(key) || mailboxSignals_.contains(key)) return;
  removeFrom(devicesByAccount_, key.accountID, key.deviceID);
}

void controlStore::refreshMemberIndexLocked(const memberKey& key) {
  auto it = members_.find(key);
  if (it == members_.end()) return;
  // A member is idle exactly when it has neither a lease nor a mailbox; its idle entry is placed
  // at lastSeen.
  const bool idle = !it->second.lease && !mailboxes_.contains(key);
  // No change means no index work, so an idle member is never added to idleMembers_ twice.
  if (idle == it->second.idle) return;
  if (idle) {
    addTimedEntry(idleMembers_, it->second.idleEntry, it->second.record.lastSeen, key);
  } else {
    idleMembers_.erase(it->second.idleEntry.at);
  }
  it->second.idle = idle;
}

controlStore::leaseEntry& controlStore::setLeaseLocked(const memberKey& key, controlLeaseRecord lease) {
  auto [it, inserted] = leases_.try_emplace(key);
  leaseEntry& stored = it->second;
  if (!inserted) {
    // The expiry index is updated before the record is overwritten; the moved-in record then
    // carries the same expiresAt.
    setLeaseExpiryLocked(stored, lease.expiresAt);
    stored.record = std::move(lease);
    return stored;
  }
  stored.record = std::move(lease);
  // A new lease is indexed, linked from its member if any, and takes the member out of the idle
  // index.
  addTimedEntry(leaseExpiry_, stored.expiry, stored.record.expiresAt, key);
  if (auto member = members_.find(key); member != members_.end()) member->second.lease = &stored;
  markMemberBusyLocked(key);
  return stored;
}

void controlStore::markMemberBusyLocked(const memberKey& key) {
  auto it = members_.find(key);
  // No-op for an unknown key or for a member that is already busy.
  if (it == members_.end() || !it->second.idle) return;
  idleMembers_.erase(it->second.idleEntry.at);
  it->second.idle = false;
}

void controlStore::setLeaseExpiryLocked(leaseEntry& lease, controlClock::time_point expiresAt) {
  // A later expiry leaves the entry trailing; an earlier one must move it.
  if (expiresAt < lease.expiry.time) moveTimedEntry(leaseExpiry_, lease.expiry, expiresAt);
  lease.record.expiresAt = expiresAt;
}

void controlStore::eraseLeaseLocked(const memberKey& key) {
  auto it = leases_.find(key);
  if (it != leases_.end()) eraseLeaseLocked(it);
}

void controlStore::eraseLeaseLocked(memberMap<leaseEntry>::iterator lease) {
  // Taken out first: the caller's key may be the entry's own.
  const auto entry = leaseExpiry_.extract(lease->second.expiry.at);
  const memberKey& key = entry.value().second;
  leases_.erase(lease);
  // The member's pointer is cleared before the refresh, so a member left without a mailbox becomes
  // idle from its lastSeen.
  if (auto member = members_.find(key); member != members_.end()) member->second.lease = nullptr;
  refreshMemberIndexLocked(key);
}

controlStore::mailboxSlot& controlStore::mailboxLocked(const memberKey& key) {
  auto [it, inserted] = mailboxes_.try_emplace(key);
  if (inserted) {
    // A new mailbox starts out listed as empty, so if no message is put in it, the next prune
    // erases it.
    emptyMailboxes_.insert(&it->first);
    // The device is listed already when it has a member record or a signal.
    if (!members_.contains(key) && !mailboxSignals_.contains(key))
      addTo(devicesByAccount_, key.accountID, key.deviceID);
    markMemberBusyLocked(key);
  }
  return *it;
}

// Builds the node in a throwaway mailbox and extracts it, giving a node_type that the node
// overload of putMessageLocked inserts as it is.
controlStore::mailbox::node_type controlStore::newMessageNode(controlDescriptionEnvelope message) {
  mailbox staging;
  staging.try_emplace(message.messageID, std::move(message));
  return staging.extract(staging.begin());
}

void controlStore::putMessageLocked(mailboxSlot& slot, controlDescriptionEnvelope message) {
  putMessageLocked(slot, newMessageNode(std::move(message)));
}

void controlStore::putMessageLocked(mailboxSlot& slot, mailbox::node_type message) {
  const memberKey& key = slot.first;
  mailbox& box = slot.second;
  // The mailbox stops being empty before the insert, whether the message turns out new or a
  // replacement.
  if (box.empty()) emptyMailboxes_.erase(&key);
  auto placed = box.insert(std::move(message));
  // A new message ID adds to the count. A repeated ID is not inserted; the node comes back in
  // placed, the old indexes are removed, and the stored value is replaced, leaving the count
  // unchanged.
  if (placed.inserted) {
    ++messageCount_;
  } else {
    unindexMessageLocked(slot, placed.position->second);
    placed.position->second = std::move(placed.node.mapped());
  }
  // Indexed afresh at the stored message's address, which the expiry and sender entries refer to.
  indexMessageLocked(slot, placed.position->second);
}

void controlStore::eraseMessageLocked(mailboxSlot& slot, mailbox::iterator message, retiredMessages* retired) {
  const memberKey& key = slot.first;
  mailbox& box = slot.second;
  unindexMessageLocked(slot, message->second);
  // With retired, the node is handed to the caller instead of being destroyed here.
  if (retired) {
    retired->push_back(box.extract(message));
  } else {
    box.erase(message);
  }
  --messageCount_;
  // A mailbox left empty is queued, and the next prune erases it.
  if (box.empty()) emptyMailboxes_.insert(&key);
}

void controlStore::indexMessageLocked(mailboxSlot& box, const controlDescriptionEnvelope& message) {
  const memberKey& key = box.first;
  const messageRef ref{&box, &message};
  // The entries refer to the message where it is stored: no key is copied.
  messageExpiry_.emplace_hint(messageExpiry_.end(), messageDeadline{message.expiresAtMilliseconds, ref});
  const memberKeyView sender{key.accountID, message.senderDeviceID};
  // The lookup uses a view; a memberKey is built only when the sender has no set yet.
  auto sent = messagesBySender_.find(sender);
  if (sent == messagesBySender_.end())
    sent = messagesBySender_.try_emplace(memberKey{key.accountID, message.senderDeviceID}).first;
  sent->second.insert(ref);
  // Only messages with a delegated owner or controller enter the grant and delegation indexes.
  if (message.delegatedOwnerAccountID.empty() && message.delegatedControllerAccountID.empty()) return;
  const std::pair<memberKey, std::string> stored{key, message.messageID};
  if (!message.delegatedGrantID.empty())
    addTo(messagesByGrant_, ownerGrant{message.delegatedOwnerAccountID, message.delegatedGrantID}, stored);
  forEachDelegationAccount(message, [&](const std::string& account) {
    addTo(delegatedMessages_, memberKey{account, message.senderDeviceID}, stored);
  });
}

void controlStore::unindexMessageLocked(mailboxSlot& box, const controlDescriptionEnvelope& message) {
  const memberKey& key = box.first;
  const messageRef ref{&box, &message};
  // Entries are found by the message's address and its current expiresAtMilliseconds, so this must
  // run before the message is moved or changed.
  eraseEntry(messageExpiry_, messageDeadline{message.expiresAtMilliseconds, ref});
  if (auto sent = messagesBySender_.find(memberKeyView{key.accountID, message.senderDeviceID});
      sent != messagesBySender_.end()) {
    sent->second.erase(ref);
    // A sender with no messages left loses its set, so messagesBySender_ holds only senders with
    // messages.
    if (sent->second.empty()) messagesBySender_.erase(sent);
  }
  if (message.delegatedOwnerAccountID.empty() && message.delegatedControllerAccountID.empty()) return;
  const std::pair<memberKey, std::string> stored{key, message.messageID};
  if (!message.delegatedGrantID.empty())
    removeFrom(messagesByGrant_, ownerGrant{message.delegatedOwnerAccountID, message.delegatedGrantID}, stored);
  forEachDelegationAccount(message, [&](const std::string& account) {
    removeFrom(delegatedMessages_, memberKey{account, message.senderDeviceID}, stored);
  });
}

void controlStore::eraseMessagesLocked(const std::set<std::pair<memberKey, std::string>>& messages) {
  // Pairs whose mailbox or message is already gone are skipped, so stale pairs do no harm.
  for (const auto& [key, messageID] : messages) {
    auto box = mailboxes_.find(key);
    if (box == mailboxes_.end()) continue;
    if (auto message = box->second.find(messageID); message != box->second.end())
      eraseMessageLocked(*box, message);
  }
}

void controlStore::eraseMailboxLocked(const memberKey& key) {
  auto it = mailboxes_.find(key);
  if (it == mailboxes_.end()) return;
  // Every message is unindexed and the count is reduced by the mailbox's size before the mailbox
  // is removed.
  for (const auto& [id, message] : it->second) unindexMessageLocked(*it, message);
  messageCount_ -= it->second.size();
  emptyMailboxes_.erase(&it->first);
  // Taken out first: the caller's key may be the mailbox's own.
  const auto node = mailboxes_.extract(it);
  // With its mailbox gone, a member without a lease becomes idle.
  refreshMemberIndexLocked(node.key());
  forgetDeviceIfGoneLocked(node.key());
}

std::shared_ptr<platform::signal> controlStore::signalLocked(const memberKey& key) {
  // Returns a copy of the shared_ptr, so the caller keeps the signal even if it is erased from the
  // map.
  return signalSlotLocked(key);
}

const std::shared_ptr<platform::signal>& controlStore::signalSlotLocked(const memberKey& key) {
  // operator[] inserts an empty slot for a new key, which the branch below fills in.
  auto& slot = mailboxSignals_[key];
  if (!slot) {
    slot = std::make_shared<platform::signal>();
    auto member = members_.find(key);
    if (member != members_.end()) member->second.signal = &slot;
    // The device is listed already when it has a member record or a mailbox.
    if (member == members_.end() && !mailboxes_.contains(key))
      addTo(devicesByAccount_, key.accountID, key.deviceID);
  }
  return slot;
}

void controlStore::eraseSignalLocked(const memberKey& key) {
  // Neither closed nor posted: a long poll holding it ends at its timer.
  if (mailboxSignals_.erase(key) == 0) return;
  if (auto member = members_.find(key); member != members_.end()) member->second.signal = nullptr;
  forgetDeviceIfGoneLocked(key);
}

void controlStore::postSignalLocked(const memberKey& key, memberEntry& member) {
  // The member's cached pointer avoids a map lookup when the signal already exists.
  if (member.signal) {
    (*member.signal)->post();
  } else {
    signalSlotLocked(key)->post();  // sets member.signal
  }
}

void controlStore::postSignalLocked(const memberKey& key) { signalSlotLocked(key)->post(); }

void controlStore::putDelegatedExchangeLocked(const delegatedExchangeKey& key,
                                              delegatedExchangeRecord record) {
  auto [it, inserted] = delegatedExchanges_.try_emplace(key);
  // A replaced exchange is taken out of the expiry, controller and grant indexes under its old
  // values, since the new record may change any of them.
  if (!inserted) {
    exchangeExpiry_.erase({it->second.expiresAt, key});
    removeFrom(exchangesByController_, it->second.controllerAccountID, key);
  }
  if (!inserted) removeFrom(exchangesByGrant_, ownerGrant{key.ownerAccountID, it->second.grantID}, key);
  it->second = std::move(record);
  exchangeExpiry_.emplace(it->second.expiresAt, key);
  addTo(exchangesByController_, it->second.controllerAccountID, key);
  addTo(exchangesByGrant_, ownerGrant{key.ownerAccountID, it->second.grantID}, key);
}

// A missing key is a no-op; otherwise all three indexes are cleared before the exchange itself is
// erased.
void controlStore::eraseDelegatedExchangeLocked(const delegatedExchangeKey& key) {
  auto it = delegatedExchanges_.find(key);
  if (it == delegatedExchanges_.end()) return;
  exchangeExpiry_.erase({it->second.expiresAt, key});
  removeFrom(exchangesByController_, it->second.controllerAccountID, key);
  removeFrom(exchangesByGrant_, ownerGrant{key.ownerAccountID, it->second.grantID}, key);
  delegatedExchanges_.erase(it);
}

}  // namespace control
