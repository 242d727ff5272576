// Revocations and deletion marks in the control store: revoking a
// membership and dropping the state it covers, the marks of deleted
// accounts, and the writes of the revocation store and the journal.
#include "relay/control/control_store.hpp"

#include <set>

#include "relay/control/control_store_internal.hpp"
#include "relay/control/control_diagnostic_hash.hpp"

namespace control {

using platform::error;
using platform::result;
using namespace storeDetail;

// ---------------------------------------------------------------- revocation

error controlStore::revokeMembershipLocked(const controlRequest& request, const memberKey& signer,
                                           controlClock::time_point now, controlResponse& answer,
                                           revocationStoreWriter::sequence& written) {
  // Always under the signer's own account.
  const std::string& accountID = signer.accountID;
  const std::string device = lowerIdentifier(request.targetDeviceID);
  const std::string serial = lowerIdentifier(request.targetMembershipSerialNumber);
  auto holds = [&](const revocationTable& table, const std::string& id) {
    auto it = table.find(accountID);
    return it != table.end() && it->second.contains(id);
  };
  const bool newDevice = !holds(revokedDevices_, device);
  const bool newSerial = !serial.empty() && !holds(revokedSerials_, serial);
  // Refused before anything changes, so the store never holds what its file
  // could not carry to the next start.
  if (error e = revocationCapacityError(revocationViewLocked(), accountID, newDevice, newSerial, false)) {
    return e;
  }
  recordRevokedDeviceLocked(accountID, device, now);
  if (!serial.empty()) recordRevokedSerialLocked(accountID, serial, now);
  removeRevokedStateLocked(accountID, device, serial);
  postSignalLocked(memberKey{accountID, device});  // its long poll wakes and is refused
  // The file is rewritten even when nothing new was revoked: a repeat after
  // a failed write writes it then. A failed write keeps the revocation in
  // force in memory.
  written = revocations_.stageRewrite();
  answer.message = "membership revoked";
  return {};
}

void controlStore::recordRevokedDeviceLocked(const std::string& accountID, const std::string& deviceID,
                                             controlClock::time_point now) {
  revokedDevices_[accountID][deviceID] = now;
  revocations_.stageRevokedDevice(accountID, deviceID);
  noteRevocationsChangedLocked();
}

void controlStore::recordRevokedSerialLocked(const std::string& accountID, const std::string& serial,
                                             controlClock::time_point now) {
  revokedSerials_[accountID][serial] = now;
  revocations_.stageRevokedSerial(accountID, serial);
  noteRevocationsChangedLocked();
}

void controlStore::recordRevokedGrantLocked(const std::string& ownerAccountID, const std::string& grantID,
                                            controlClock::time_point now) {
  revokedGrants_[ownerAccountID][grantID] = now;
  revocations_.stageRevokedGrant(ownerAccountID, grantID);
  noteRevocationsChangedLocked();
}

void controlStore::removeRevokedStateLocked(const std::string& accountID, const std::string& deviceID,
                                            const std::string& serial) {
  // Only devices with a member record count; the others keep what they have.
  std::set<std::string> removed;
  if (members_.contains(memberKey{accountID, deviceID})) removed.insert(deviceID);
  if (!serial.empty()) {
    if (auto it = membersBySerial_.find(memberKey{accountID, serial}); it != membersBySerial_.end())
      removed.insert(it->second.begin(), it->second.end());
  }

  for (const auto& device : removed) {
    const memberKey key{accountID, device};
    eraseMemberLocked(key);
    eraseLeaseLocked(key);
    eraseMailboxLocked(key);
  }

  // Device IDs are chosen by each account's own certificates, so only the
  // revoking account's messages go: those in its own mailboxes, and those its
  // removed devices sent elsewhere under a delegation naming the account.
  std::set<std::pair<memberKey, std::string>> messages;
  for (const auto& device : removed) {
    if (auto it = messagesBySender_.find(memberKeyView{accountID, device}); it != messagesBySender_.end()) {
      for (const messageRef& ref : it->second) messages.emplace(ref.box->first, ref.message->messageID);
    }
    if (auto it = delegatedMessages_.find(memberKey{accountID, device}); it != delegatedMessages_.end())
      messages.insert(it->second.begin(), it->second.end());
  }
  eraseMessagesLocked(messages);
  for (const auto& [key, messageID] : messages) {
    if (auto box = mailboxes_.find(key); box != mailboxes_.end() && box->second.empty())
      eraseMailboxLocked(key);
  }

  std::set<std::string> allocations;
  for (const auto& device : removed) {
    for (const auto* index : {&allocationsByController_, &allocationsByHost_}) {
      if (auto it = index->find(memberKey{accountID, device}); it != index->end())
        allocations.insert(it->second.begin(), it->second.end());
    }
  }
  for (const auto& id : allocations) eraseAllocationLocked(id);
}

// ---------------------------------------------------------------- deletion marks

void controlStore::setAccountDeletionLocked(const std::string& accountID,
                                            const accountDeletionRecord& record) {
  deletedAccounts_[accountID] = record;
  deletedAccountKeys_.insert(control::fullDiagnosticHash(accountID));
  revocations_.stageDeletion(accountID, record);
  noteRevocationsChangedLocked();
}

bool controlStore::accountDeleted(std::string_view accountID) const {
  if (!validControlAccountID(accountID)) return true;
  std::lock_guard lock(mu_);
  return deletedAccounts_.contains(std::string(accountID));
}

bool controlStore::accountKeyDeleted(std::string_view accountKey) const {
  std::lock_guard lock(mu_);
  return deletedAccountKeys_.contains(std::string(accountKey));
}

std::set<std::string> controlStore::deletedAccountKeySnapshot() const {
  std::lock_guard lock(mu_);
  return deletedAccountKeys_;
}

error controlStore::authorizeAccountDeletion(std::string_view accountID,
                                             const membershipCertificate& certificate) const {
  std::lock_guard lock(mu_);
  if (!accountDeletionAuthorized(accountID, certificate, revokedDevices_, revokedSerials_)) {
    return errControlRevoked;
  }
  return {};
}

std::vector<bool> controlStore::revokedPairings(const std::vector<pairingParties>& pairings) const {
  std::vector<bool> out;
  out.reserve(pairings.size());
  std::lock_guard lock(mu_);
  for (const pairingParties& p : pairings) {
    bool revoked = false;
    if (auto grants = revokedGrants_.find(p.ownerAccountID); grants != revokedGrants_.end())
      revoked = grants->second.contains(lowerIdentifier(p.grantID));
    revoked = revoked || isRevokedLocked(p.ownerAccountID, p.hostDeviceID, "") ||
              isRevokedLocked(p.controllerAccountID, p.controllerDeviceID, "");
    out.push_back(revoked);
  }
  return out;
}

error controlStore::appendAccountDeletionJournal(const std::string& accountID,
                                                 const accountDeletionRecord& record) {
  std::lock_guard journal(journalMu_);
  return control::appendAccountDeletionJournal(settings_.accountDeletionJournalPath, accountID, record, fs_);
}

}  // namespace control
