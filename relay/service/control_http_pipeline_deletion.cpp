// The account-data deletion workflow. Every step is safe to repeat: a run
// that stops anywhere is finished by a later one, which keeps the first
// run's receipt ID and tombstone time. The steps before the tombstone refuse
// with nothing changed; errors are returned as the failing step gave them,
// because callers tell the pending and unattributed cases apart by identity.
// The steps wait on files (journal and revocation store fsyncs, the usage
// ledger) and on another process's database, so the control route runs the
// workflow through the store's `runBlocking`, never on a connection's thread.
#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/service/control_http.hpp"

namespace service {

const platform::error errServiceAccountDeletionPending =
    platform::namedError("temporary service data is still draining");

namespace {
inline constexpr std::chrono::seconds managementDeletionLimit{10};
}  // namespace

platform::result<control::accountDeletionReceipt> controlHTTPHandler::deleteAccountData(
    const std::string& accountID, std::chrono::system_clock::time_point now) {
  controlRequestStore* store = services_.requests;
  if (!store) return errControlServiceUnavailable;
  const std::string accountKey = control::fullDiagnosticHash(accountID);

  if (auto err = store->relayDeletionReady()) return err;
  if (auto err = store->registrationDeletionReady()) return err;
  auto tombstone = store->beginAccountDeletion(accountID, now);
  if (!tombstone) return tombstone.error();
  if (auto err = store->deleteRegistrationAccount(accountID)) return err;
  // The one step that may wait on another process's database: bounded.
  if (auto err = store->deleteManagementAccount(accountID, now_() + managementDeletionLimit)) return err;
  if (services_.commercialSessions) {
    if (auto err = services_.commercialSessions->revokeAccount(accountKey)) return err;
  }
  if (services_.usageLedger) {
    if (auto err = services_.usageLedger->deleteAccount(accountKey)) return err;
  }
  if (deletionReadiness && !deletionReadiness(*tombstone, now_())) return errServiceAccountDeletionPending;
  auto completed = store->completeAccountDeletion(accountID, now_());
  if (!completed) return completed.error();

  control::accountDeletionReceipt receipt;
  receipt.version = 1;
  receipt.receiptID = completed->receiptID;
  receipt.tombstoneAtMilliseconds = completed->tombstoneAtMilliseconds;
  receipt.completedAtMilliseconds = completed->completedAtMilliseconds;
  return receipt;
}

}  // namespace service
