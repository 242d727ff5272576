/*
 * Keeps an in-memory copy of the revocation tables and writes the whole set to one file through
 * the platform file system. Callers stage changes cheaply under queueMu_ and get rising sequence
 * numbers. flush(upTo) takes writeMu_, folds all pending changes into the tables and persists
 * them. written_ records the highest sequence known to be on disk, so callers whose change was
 * already covered by another flush return at once.
 */
#include "relay/control/control_persistence_writer.hpp"

#include <utility>

namespace control {

revocationStoreWriter::revocationStoreWriter(std::string path, platform::fileSystem& fs)
    : path_(std::move(path)), fs_(fs) {}

void revocationStoreWriter::reset(const revocationTablesView& tables) {
  // When not enabled, every entry point is a no-op: stage returns 0 and flush returns no error.
  if (!enabled()) return;
  // Lock order is writeMu_ then queueMu_, as in flush; pending changes are discarded and counted
  // as applied because the given tables replace them, while written_ stays so a later flush still
  // writes.
  std::lock_guard write(writeMu_);
  {
    std::lock_guard queue(queueMu_);
    pending_.clear();
    applied_ = staged_;
  }
  tables_.revokedDevices = tables.revokedDevices;
  tables_.revokedSerials = tables.revokedSerials;
  tables_.revokedGrants = tables.revokedGrants;
  tables_.deletedAccounts = tables.deletedAccounts;
}

revocationStoreWriter::sequence revocationStoreWriter::stage(change c) {
  if (!enabled()) return 0;
  std::lock_guard queue(queueMu_);
  pending_.push_back(std::move(c));
  // Pre-increment makes the first sequence 1; three stages return 1, 2 and 3.
  return ++staged_;
}

revocationStoreWriter::sequence revocationStoreWriter::stageRevokedDevice(const std::string& accountID,
                                                                          const std::string& deviceID) {
  return stage({changeKind::device, accountID, deviceID, {}});
}

revocationStoreWriter::sequence revocationStoreWriter::stageRevokedSerial(const std::string& accountID,
                                                                          const std::string& serial) {
  return stage({changeKind::serial, accountID, serial, {}});
}

revocationStoreWriter::sequence revocationStoreWriter::stageRevokedGrant(const std::string& ownerAccountID,
                                                                         const std::string& grantID) {
  return stage({changeKind::grant, ownerAccountID, grantID, {}});
}

revocationStoreWriter::sequence revocationStoreWriter::stageDeletion(const std::string& accountID,
                                                                     const accountDeletionRecord& record) {
  return stage({changeKind::deletion, accountID, {}, record});
}

revocationStoreWriter::sequence revocationStoreWriter::stageDroppedRevocations(const std::string& accountID) {
  return stage({changeKind::dropRevocations, accountID, {}, {}});
}

// Stages an empty change so that a later flush rewrites the file from the current tables.
revocationStoreWriter::sequence revocationStoreWriter::stageRewrite() { return stage({}); }

void revocationStoreWriter::applyPendingLocked() {
  std::vector<change> changes;
  {
    std::lock_guard queue(queueMu_);
    // Swapping under queueMu_ lets staging continue while changes are applied, and applied_ then
    // matches exactly the swapped batch.
    changes.swap(pending_);
    applied_ = staged_;
  }
  // The file carries no revocation times; entries get the epoch, as loaded ones do.
  const controlClock::time_point epoch{};
  for (change& c : changes) {
    switch (c.kind) {
      case changeKind::device:
        tables_.revokedDevices[c.accountID][std::move(c.id)] = epoch;
        break;
      case changeKind::serial:
        tables_.revokedSerials[c.accountID][std::move(c.id)] = epoch;
        break;
      case changeKind::grant:
        tables_.revokedGrants[c.accountID][std::move(c.id)] = epoch;
        break;
      case changeKind::deletion:
        tables_.deletedAccounts[c.accountID] = std::move(c.record);
        break;
      case changeKind::dropRevocations:
        // Clears the account's revocations but keeps its deletion record.
        tables_.revokedDevices.erase(c.accountID);
        tables_.revokedSerials.erase(c.accountID);
        tables_.revokedGrants.erase(c.accountID);
        break;
      case changeKind::rewrite:
        break;
    }
  }
}

platform::error revocationStoreWriter::flush(sequence upTo) {
  if (!enabled()) return {};
  std::lock_guard write(writeMu_);
  // Written meanwhile by a rewrite that began after the change was staged.
  if (written_ >= upTo) return {};
  // After stages 1 to 3, flush(2) applies all three and sets written_ to 3, so flush(3) returns at
  // once.
  applyPendingLocked();
  if (platform::error e = persistRevocations(path_, viewOf(tables_), fs_)) return e;
  // On failure written_ stays behind while tables_ already hold the changes, so retrying with the
  // same upTo writes them again.
  written_ = applied_;
  return {};
}

std::size_t revocationStoreWriter::pendingChanges() const {
  std::lock_guard queue(queueMu_);
  return pending_.size();
}

revocationTables revocationStoreWriter::tablesForTest() {
  std::lock_guard write(writeMu_);
  // Pending changes are applied first, so the result matches what the next flush would write.
  applyPendingLocked();
  return tables_;
}

}  // namespace control
