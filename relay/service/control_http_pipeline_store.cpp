/*
 * Adapts the control store to the pipeline's store interface. Nearly every method forwards one
 * call to the referenced controlStore, and process also passes along the relay issuer held since
 * construction. runBlocking is the exception: it moves a piece of blocking work onto the object's
 * own two-thread pool, caps how much may be in flight there, and resumes the caller once the work
 * is done. Its two counters are the only state the object changes after construction.
 */
#include "relay/service/control_http_pipeline_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/service/control_http_pipeline_locks.hpp"
#include "relay/service/service_role.hpp"

namespace service {

// Returned by runBlocking, without running the work, when the cap is reached.
const platform::error errControlWorkerBusy = platform::namedError("control store worker busy");

controlStoreRequests::controlStoreRequests(control::controlStore& store, control::controlRelayIssuer* issuer)
    : store_(store), issuer_(issuer) {}

std::string_view controlStoreRequests::serviceRoleText() const { return serviceRoleName(store_.settings().role); }

std::string_view controlStoreRequests::relayAccessKeyPath() const { return store_.settings().relayAccessKeyPath; }

boost::asio::awaitable<platform::result<controlAccountLockHold>> controlStoreRequests::lockAccountData(
    const control::controlRequest& request) {
  return lockControlAccountData(store_.accountLocks(), request);
}

std::optional<controlAccountLockHold> controlStoreRequests::tryLockAccountData(
    const control::controlRequest& request) {
  return tryLockControlAccountData(store_.accountLocks(), request);
}

bool controlStoreRequests::accountDeleted(const std::string& accountID) { return store_.accountDeleted(accountID); }

platform::error controlStoreRequests::authorizeControlRequest(const control::controlRequest& request, timePoint now) {
  return store_.authorizeControlRequest(request, now);
}

platform::result<control::controlResponse> controlStoreRequests::process(const control::controlRequest& request,
                                                                         timePoint now) {
  // The only forwarding call that adds an argument: the issuer, which may be null.
  return store_.process(request, now, issuer_);
}

platform::result<control::controlMailboxSnapshot> controlStoreRequests::mailboxSnapshot(
    const control::controlRequest& request, timePoint now) {
  return store_.mailboxSnapshot(request, now);
}

platform::result<std::optional<control::controlResponse>> controlStoreRequests::replayedResponse(
    const control::controlRequest& request, timePoint now) {
  return store_.replayedResponse(request, now);
}

platform::result<control::controlResponse> controlStoreRequests::restoreCommercialRelayReplay(
    const control::controlRequest& request, const control::relayAllocation& allocation, timePoint now) {
  return store_.restoreCommercialRelayReplay(request, allocation, now);
}

void controlStoreRequests::retainCommercialAllocations(const std::string& accountID,
                                                       const std::vector<std::string>& tracked) {
  store_.retainCommercialAllocations(accountID, tracked);
}

void controlStoreRequests::rollbackRelayAllocation(const control::controlRequest& request,
                                                   std::string_view allocationID) {
  store_.rollbackRelayAllocation(request, allocationID);
}

std::vector<std::string> controlStoreRequests::commercialAllocationsForSession(
    timePoint now, const control::controlRequest& request) {
  // The interface takes the time first while the store takes the request first, so the arguments
  // are swapped here.
  return store_.commercialAllocationsForSession(request, now);
}

void controlStoreRequests::releaseCommercialAllocation(std::string_view allocationID, std::string_view accountKey) {
  store_.releaseCommercialAllocation(allocationID, accountKey);
}

bool controlStoreRequests::accountKeyDeleted(std::string_view accountKey) { return store_.accountKeyDeleted(accountKey); }

bool controlStoreRequests::hasAccountDeletionJournal() const {
  // A deletion journal counts as configured exactly when its path in the store settings is
  // non-empty.
  return !store_.settings().accountDeletionJournalPath.empty();
}

platform::error controlStoreRequests::authorizeAccountDeletion(const std::string& accountID,
                                                               const control::membershipCertificate& certificate) {
  return store_.authorizeAccountDeletion(accountID, certificate);
}

platform::error controlStoreRequests::relayDeletionReady() { return store_.relayDeletionReady(); }

platform::error controlStoreRequests::registrationDeletionReady() { return store_.registrationDeletionReady(); }

platform::result<control::accountDeletionRecord> controlStoreRequests::beginAccountDeletion(
    const std::string& accountID, timePoint now) {
  return store_.beginAccountDeletion(accountID, now);
}

platform::error controlStoreRequests::deleteRegistrationAccount(const std::string& accountID) {
  return store_.deleteRegistrationAccount(accountID);
}

platform::error controlStoreRequests::deleteManagementAccount(const std::string& accountID, timePoint deadline) {
  return store_.deleteManagementAccount(accountID, deadline);
}

platform::result<control::accountDeletionRecord> controlStoreRequests::completeAccountDeletion(
    const std::string& accountID, timePoint now) {
  return store_.completeAccountDeletion(accountID, now);
}

boost::asio::awaitable<platform::error> controlStoreRequests::runBlocking(std::function<void()> work) {
  // fetch_add returns the count from before this call. With 64 already admitted, the 65th caller
  // sees 64, undoes its own increment and is refused, so at most controlMaximumBlockingWork pieces
  // pass. Relaxed order is enough because the counters only count and publish no other data.
  if (blockingWork_.fetch_add(1, std::memory_order_relaxed) >= controlMaximumBlockingWork) {
    blockingWork_.fetch_sub(1, std::memory_order_relaxed);
    refused_.fetch_add(1, std::memory_order_relaxed);
    co_return errControlWorkerBusy;
  }
  // Decrements in a destructor, so the slot is returned when the spawned coroutine ends, whether
  // work returns or throws.
  struct release {
    std::atomic<std::size_t>& count;
    ~release() { count.fetch_sub(1, std::memory_order_relaxed); }
  };
  // The completion comes back through this coroutine's own executor.
  co_await boost::asio::co_spawn(
      worker_,
      [&work, this]() -> boost::asio::awaitable<void> {
        // Created inside the worker coroutine, so the slot stays taken until the work there has
        // finished, not just until it was queued.
        release done{blockingWork_};
        // work is captured by reference. This holds because this coroutine stays suspended in the
        // co_await until the spawned one completes, which keeps its parameter alive.
        work();
        co_return;
      },
      boost::asio::use_awaitable);
  // An empty error means the work ran. An exception from work is rethrown into this coroutine by
  // use_awaitable and does not reach this line.
  co_return platform::error{};
}

}  // namespace service
