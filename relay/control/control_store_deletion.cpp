// The account deletion steps of the control store: the neighbours'
// preconditions and deletions, beginning and completing a deletion, and the
// purge of the account's control state.
#include "relay/control/control_store.hpp"

#include <algorithm>
#include <set>

#include "relay/control/control_store_internal.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/platform/encoding.hpp"

namespace control {

using platform::error;
using platform::result;
using namespace storeDetail;

const error errRegistrationInventoryUnattributed =
    platform::namedError("registration history requires verified device attribution");
const error errRelayDeletionUnattributed =
    platform::namedError("account deletion requires locally attributed relay allocations");

// ---------------------------------------------------------------- account deletion

std::vector<std::shared_ptr<controlRelayUsageRegistry>> controlStore::relayRegistries() const {
  std::vector<std::shared_ptr<controlRelayUsageRegistry>> out;
  std::lock_guard lock(mu_);
  out.reserve(relayUsageRegistries_.size());
  for (const auto& weak : relayUsageRegistries_)
    if (auto registry = weak.lock()) out.push_back(std::move(registry));
  return out;
}

bool controlStore::relayAccountKeysDeleted(std::string_view accountKey, std::string_view ownerAccountKey) const {
  std::lock_guard lock(mu_);
  return deletedAccountKeys_.contains(std::string(accountKey)) ||
         deletedAccountKeys_.contains(std::string(ownerAccountKey));
}

bool controlStore::insertUnlessRelayAccountsDeleted(std::string_view accountKey, std::string_view ownerAccountKey,
                                                   const std::function<void()>& insert) {
  std::lock_guard lock(mu_);
  if (deletedAccountKeys_.contains(std::string(accountKey)) ||
      deletedAccountKeys_.contains(std::string(ownerAccountKey)))
    return false;
  insert();
  return true;
}

error controlStore::relayDeletionReady() {
  // Each registry's flag is read under its own mutex, never under mu_.
  for (const auto& registry : relayRegistries())
    if (registry->allowsStatelessAllocations()) return errRelayDeletionUnattributed;
  return {};
}

error controlStore::registrationDeletionReady() {
  std::shared_ptr<controlRegistrationDeletion> inventory;
  {
    std::lock_guard lock(mu_);
    inventory = registrationDeletion_;
  }
  return inventory ? inventory->deletionReady() : error{};
}

error controlStore::deleteRegistrationAccount(const std::string& accountID) {
  std::shared_ptr<controlRegistrationDeletion> inventory;
  {
    std::lock_guard lock(mu_);
    inventory = registrationDeletion_;
  }
  return inventory ? inventory->deleteAccount(accountID) : error{};
}

error controlStore::deleteManagementAccount(const std::string& accountID,
                                            controlClock::time_point deadline) {
  std::shared_ptr<controlManagementDeletion> management;
  {
    std::lock_guard lock(mu_);
    management = managementDeletion_;
  }
  return management ? management->deleteAccount(accountID, deadline) : error{};
}

void controlStore::stopAccountRelay(const std::string& accountID) {
  const std::string accountKey = control::fullDiagnosticHash(accountID);
  if (!accountKeyDeleted(accountKey)) return;
  for (const auto& registry : relayRegistries()) registry->stopAccountEntries(accountKey);
}

namespace {

// Stops the account's relay traffic when it goes out of scope. Declared
// before the store's lock, so the lock is released first: the relay stop
// takes the relay usage registries' locks, which come before the store's.
class relayStopOnExit {
 public:
  relayStopOnExit(controlStore& store, std::string accountID)
      : store_(store), accountID_(std::move(accountID)) {}
  relayStopOnExit(const relayStopOnExit&) = delete;
  relayStopOnExit& operator=(const relayStopOnExit&) = delete;
  ~relayStopOnExit() { store_.stopAccountRelay(accountID_); }

 private:
  controlStore& store_;
  std::string accountID_;
};

}  // namespace

// Both steps hold mu_ only for their memory work: the journal append runs
// between two holds of it, under the journal's own lock, and the revocation
// store is rewritten after the last hold, from the writer's snapshot. The
// account is marked only once its journal line is on disk, and the step
// returns only once the rewrite that carries the mark is.

result<accountDeletionRecord> controlStore::beginAccountDeletion(std::string_view accountIDText,
                                                                 controlClock::time_point now) {
  if (!validControlAccountID(accountIDText) || unixMilliseconds(now) < 1) return errInvalidAccountDeletion;
  const std::string accountID(accountIDText);
  relayStopOnExit stop(*this, accountID);
  const bool journalled = !settings_.accountDeletionJournalPath.empty();

  accountDeletionRecord record;
  std::size_t reserved = 0;  // journal bytes held for this deletion's two lines
  bool fresh = false;        // no record yet: this call journals one
  revocationStoreWriter::sequence written = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = deletedAccounts_.find(accountID); it != deletedAccounts_.end()) {
      record = it->second;  // a repeat: same receipt and tombstone, nothing journalled
      written = revocations_.stageRewrite();
    } else {
      if (deletionsInFlight_.contains(accountID)) return errAccountDeletionInProgress;
      // Refused before a receipt is drawn or a line journalled: the
      // revocation store's record bound, then the journal's byte bound.
      if (error e = accountDeletionCapacityError(deletedAccounts_, accountID, deletionsInFlight_.size())) return e;
      record.tombstoneAtMilliseconds = unixMillisecondsOf(now);
      if (journalled) {
        reserved = accountDeletionJournalBytesToBegin(accountID, record.tombstoneAtMilliseconds);
        if (!journalHasRoomLocked(reserved)) return errAccountDeletionCapacity;
        journalCommittedBytes_ += reserved;
      }
      record.receiptID = platform::encodeHex(platform::randomBytes(32));
      deletionsInFlight_.insert(accountID);
      fresh = true;
    }
  }
  if (fresh) {
    const error appended = appendAccountDeletionJournal(accountID, record);
    std::lock_guard lock(mu_);
    deletionsInFlight_.erase(accountID);
    if (appended) {
      journalCommittedBytes_ -= reserved;
      return appended;
    }
    setAccountDeletionLocked(accountID, record);
    written = revocations_.stageRewrite();
  }
  // A failed rewrite leaves the mark (and the journal line) but no purge; a
  // retry finishes both.
  if (error e = revocations_.flush(written)) return e;
  std::lock_guard lock(mu_);
  purgeAccountControlStateLocked(accountID);
  return record;
}

result<accountDeletionRecord> controlStore::completeAccountDeletion(std::string_view accountIDText,
                                                                    controlClock::time_point now) {
  if (!validControlAccountID(accountIDText) || unixMilliseconds(now) < 1) {
    return errInvalidAccountDeletionCompletion;
  }
  const std::string accountID(accountIDText);
  const bool journalled = !settings_.accountDeletionJournalPath.empty();
  accountDeletionRecord record;
  bool fresh = false;  // not completed yet: this call journals the completion
  revocationStoreWriter::sequence written = 0;
  {
    std::lock_guard lock(mu_);
    auto it = deletedAccounts_.find(accountID);
    if (it == deletedAccounts_.end()) return errAccountDeletionTombstoneMissing;
    record = it->second;
    if (record.completedAtMilliseconds != 0) {
      written = revocations_.stageRewrite();  // completed already: only persisted again
    } else {
      if (deletionsInFlight_.contains(accountID)) return errAccountDeletionInProgress;
      // Never before the tombstone, even when the clock went back.
      record.completedAtMilliseconds = std::max(unixMillisecondsOf(now), record.tombstoneAtMilliseconds);
      deletionsInFlight_.insert(accountID);
      fresh = true;
    }
  }
  if (fresh) {
    const error appended = appendAccountDeletionJournal(accountID, record);
    std::lock_guard lock(mu_);
    deletionsInFlight_.erase(accountID);
    if (appended) return appended;  // the room kept for the line stays kept
    if (journalled) {
      // The line took part of the room its deletion kept for it.
      journalCommittedBytes_ -= accountDeletionJournalBytesToComplete(accountID, record) -
                                accountDeletionJournalLine(accountID, record).size();
    }
    setAccountDeletionLocked(accountID, record);
    written = revocations_.stageRewrite();
  }
  if (error e = revocations_.flush(written)) return e;
  return record;
}

void controlStore::purgeAccountControlStateLocked(const std::string& accountID) {
  // Members, leases, mailboxes and signals under the account's keys, also
  // mailboxes and signals without a member record.
  if (auto devices = devicesByAccount_.find(accountID); devices != devicesByAccount_.end()) {
    const auto ids = devices->second;  // a copy: the erasures below change the index
    for (const auto& device : ids) {
      const memberKey key{accountID, device};
      eraseMemberLocked(key);
      eraseLeaseLocked(key);
      eraseMailboxLocked(key);
      eraseSignalLocked(key);
    }
  }

  if (auto replays = replaysByAccount_.find(std::string_view(accountID)); replays != replaysByAccount_.end()) {
    // A copy: each erasure takes its record off the list (the last one drops it).
    const auto& listed = replays->second->replays;
    const std::vector<const replayNode*> nodes(listed.begin(), listed.end());
    for (const replayNode* node : nodes) eraseReplayLocked(*node);
  }

  std::set<std::string> allocations;
  for (const auto* index : {&allocationsByController_, &allocationsByHost_}) {
    forEachOfAccount(*index, accountID, [&](const memberKey&, const std::set<std::string>& ids) {
      allocations.insert(ids.begin(), ids.end());
    });
  }
  for (const auto& id : allocations) eraseAllocationLocked(id);

  // The deletion mark refuses the account's devices from now on; its
  // revocations are never written again.
  revokedDevices_.erase(accountID);
  revokedSerials_.erase(accountID);
  revokedGrants_.erase(accountID);
  revocations_.stageDroppedRevocations(accountID);

  // (Invitations and their codes join here when the store keeps them.)

  std::set<delegatedExchangeKey> exchanges;
  for (auto it = delegatedExchanges_.lower_bound(delegatedExchangeKey{accountID, {}, {}, {}});
       it != delegatedExchanges_.end() && it->first.ownerAccountID == accountID; ++it)
    exchanges.insert(it->first);
  if (auto it = exchangesByController_.find(accountID); it != exchangesByController_.end())
    exchanges.insert(it->second.begin(), it->second.end());
  for (const auto& key : exchanges) eraseDelegatedExchangeLocked(key);

  // Messages in other accounts' mailboxes delegated by or to the account;
  // the mailboxes stay, even when emptied.
  std::set<std::pair<memberKey, std::string>> messages;
  forEachOfAccount(delegatedMessages_, accountID, [&](const memberKey&, const auto& refs) {
    messages.insert(refs.begin(), refs.end());
  });
  eraseMessagesLocked(messages);
}

}  // namespace control
