// Pending relay usage: the durable write of a finished window, the retry of
// failed writes (during which the whole registry fails closed), and the last
// tries at shutdown.
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "relay/platform/log.hpp"
#include "relay/relayplane/relay_usage.hpp"
#include "relay/relayplane/relay_usage_internal.hpp"
#include "relay/relayplane/relay_usage_ledger.hpp"

namespace relayplane {

namespace asio = boost::asio;
using platform::error;

const error errPendingUsageNoLedger = platform::namedError("pending usage has no durable ledger");
const error errUnpersistedUsageAtShutdown = platform::namedError("unpersisted relay usage remains at shutdown");
const error errUsagePassCancelled = platform::namedError("relay usage persistence cancelled");

// A null entry or ledger, a revoked entry, no pending window, or a write already under way returns
// a default result that counts as not attempted. persistenceMu is held across the blocking ledger
// write, while mu is taken only briefly, so forwarding on the entry is not held up by the file.
relayUsagePersistAttempt relayUsageRegistry::persistPendingUsageEntry(const std::shared_ptr<relayUsageEntry>& e,
                                                                      relayUsageLedger* ledger) {
  if (!e || !ledger) return {};
  std::lock_guard persisting(e->persistenceMu);
  relayUsageLogEvent record;
  {
    std::lock_guard lock(e->mu);
    if (e->revoked || !e->pendingUsage || e->usagePersistenceBusy) return {};
    record = *e->pendingUsage;
    e->usagePersistenceBusy = true;
  }
  // The ledger's own clock and retention decide the age.
  const auto cutoff = std::chrono::duration_cast<std::chrono::milliseconds>(
                          (ledger->now() - ledger->retention()).time_since_epoch())
                          .count();
  // Example: a ledger time of 10,000,000 ms and a retention of 3,600,000 ms give a cutoff of
  // 6,400,000. A window that ended at 6,399,999 is not written but is cleared as if it had been,
  // so it stops keeping writes pending.
  const bool expired = static_cast<std::int64_t>(record.endedAtMilliseconds) < cutoff;
  error err;
  if (!expired) err = ledger->recordRelay(record);
  {
    std::lock_guard lock(e->mu);
    e->usagePersistenceBusy = false;
    if (err) {
      // A failure marks the entry, and the retry pass acts only on marked entries.
      setPersistenceFailedLocked(*e, true);
    } else {
      e->pendingUsage.reset();
      setPersistenceFailedLocked(*e, false);
      if (expired) expiredPendingUsage.fetch_add(1);
      if (e->activeAllocations == 0 && e->resources.empty()) noteIdleCandidateLocked(*e);
    }
  }
  if (err) platform::logLine("relay usage persistence failed; admission and forwarding paused");
  if (expired) platform::logLine("unpersisted relay usage reached retention limit");
  return {true, err};
}

relayUsageRetryPass relayUsageRegistry::retryPendingUsage(std::stop_token stop) {
  relayUsageRetryPass pass;
  // With no write pending, the pass returns at once with zero attempts and no error.
  if (pendingUsageWrites.load() == 0) return pass;
  relayUsageLedger* ledger;
  std::vector<std::shared_ptr<relayUsageEntry>> failed;
  {
    // mu is taken before failedMu. Shared pointers are copied so each entry outlives the locks
    // while the slow writes run.
    std::lock_guard lock(mu);
    ledger = usageLedger;
    std::lock_guard failedLock(failedMu);
    failed.reserve(failedEntries.size());
    for (auto& [raw, e] : failedEntries) failed.push_back(e);
  }
  if (!ledger) {
    pass.err = errPendingUsageNoLedger;
    return pass;
  }
  for (auto& e : failed) {
    if (stop.stop_requested()) {
      pass.err = errUsagePassCancelled;
      return pass;
    }
    {
      std::lock_guard lock(e->mu);
      // An entry whose failure was cleared after the snapshot is skipped without counting an
      // attempt.
      if (!e->usagePersistenceFailed) continue;
    }
    auto attempt = persistPendingUsageEntry(e, ledger);
    if (attempt.attempted) ++pass.attempts;
    // The first error ends the pass, so a failing ledger costs one write per pass.
    if (attempt.err) {
      pass.err = attempt.err;
      return pass;
    }
    if (pass.attempts >= maximumUsageAcknowledgementBatch) break;
  }
  return pass;
}

asio::awaitable<void> relayUsageRegistry::runUsagePersistence(std::stop_token stop) {
  while (!stop.stop_requested()) {
    relayUsageRetryPass pass;
    // The retry blocks on file writes, so it runs on the blocking-call pool. pass lives in this
    // frame, which outlives the call.
    co_await usageDetail::offload(blockingCalls(), [&] { pass = retryPendingUsage(stop); });
    if (stop.stop_requested()) break;
    // A full pass goes on at once; otherwise the task pauses.
    if (pass.err || pass.attempts < maximumUsageAcknowledgementBatch)
      co_await sleeper(relayUsagePersistenceRetryInterval);
  }
}

namespace {

asio::awaitable<void> persistenceTask(std::shared_ptr<relayUsageRegistry> self, std::stop_token stop,
                                      std::promise<void>* done) {
  // Catching everything makes sure done is set even when the coroutine ends by an exception.
  try {
    co_await self->runUsagePersistence(stop);
  } catch (...) {
    // Cancelled at shutdown; the flush that follows tries once more.
  }
  done->set_value();
}

}  // namespace

void relayUsageRegistry::startUsagePersistence() {
  // Without an executor nothing runs, and the exchange starts the task at most once. The task
  // holds a shared_ptr, so the registry lives until the task ends.
  if (!executor || persistenceStarted.exchange(true)) return;
  tasks.spawn(*executor, persistenceTask(shared_from_this(), taskStop.get_token(), &usagePersistenceDone));
}

void relayUsageRegistry::waitUsagePersistenceEnded() {
  if (persistenceStarted.load()) usagePersistenceEnded.wait();
}

void relayUsageRegistry::stopBackgroundTasks() {
  // Stop is requested before cancelling, so a loop that resumes sees it and exits.
  taskStop.request_stop();
  tasks.cancel();
}

error relayUsageRegistry::flushPendingUsageAtShutdown() {
  while (pendingUsageWrites.load() > 0) {
    // A default stop_token never reports stop, so these passes cannot be cancelled. A pass that
    // tries nothing while writes remain pending would repeat forever, so it returns
    // errUnpersistedUsageAtShutdown instead.
    const relayUsageRetryPass pass = retryPendingUsage(std::stop_token{});
    if (pass.err) return pass.err;
    if (pass.attempts == 0) return errUnpersistedUsageAtShutdown;
  }
  return {};
}

}  // namespace relayplane
