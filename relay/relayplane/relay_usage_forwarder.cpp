/*
 * Delivers the relay records of a usage ledger to the control node one at a time through the node
 * events client, and removes the acknowledged ones in batches. forwardOnce first expires the
 * outbox, then walks a snapshot of it. A retention refusal records a cutoff for that account,
 * which skips the account's older records for the rest of the pass. The first refusal also moves
 * the records the control node still accepts ahead of the others. joinErrors merges the errors of
 * a pass, and run repeats passes on a fixed interval.
 */
#include "relay/relayplane/relay_usage_forwarder.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <map>
#include <string>

#include "relay/platform/async/timers.hpp"
#include "relay/usage/usage_record.hpp"

namespace relayplane {

namespace asio = boost::asio;
using platform::error;

const error errRelayUsageForwardCancelled = platform::namedError("context canceled");

// Empty errors are skipped. With none present the result is an empty error. With exactly one it is
// that error itself, so its kind and retention cutoff survive: {none, refusal, none} gives the
// refusal unchanged.
error joinErrors(const std::vector<error>& errors) {
  std::vector<const error*> present;
  for (const auto& e : errors)
    if (e) present.push_back(&e);
  if (present.empty()) return {};
  if (present.size() == 1) return *present.front();
  std::string text;
  for (const error* e : present) {
    if (!text.empty()) text += "\n";
    text += e->text();
  }
  return platform::makeError(std::move(text));
}

relayUsageForwarder::relayUsageForwarder(relayUsageLedger* ledger, relayNodeEvents* client, clockFunction clock)
    : ledger_(ledger),
      client_(client),
      clock_(clock ? std::move(clock) : clockFunction([] { return std::chrono::system_clock::now(); })) {}

namespace {

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<error> relayUsageForwarder::forwardOnce() {
  // Without a ledger or a client the pass is a no-op and reports no error.
  if (!ledger_ || !client_) co_return error{};
  if (co_await cancelled()) co_return errRelayUsageForwardCancelled;
  if (error err = ledger_->expireRelayOutbox()) co_return err;
  std::vector<usage::usageLedgerEvent> records = ledger_->relayEventsSnapshot();

  std::vector<usage::usageLedgerEvent> acknowledged;
  std::map<std::string, std::int64_t> cutoffs;  // account key -> this pass's latest cutoff
  error refusal;                                // the most recent retention refusal
  error walkError;
  bool reordered = false;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (co_await cancelled()) {
      walkError = errRelayUsageForwardCancelled;
      break;
    }
    const usage::usageLedgerEvent& record = records[i];
    const auto ended = static_cast<std::int64_t>(record.endedAtMilliseconds);
    // A record of an account refused earlier in this pass is not sent if it ended before that
    // account's cutoff. It stays in the outbox and is only counted: with cutoff 3000, a record
    // that ended at 2000 is skipped.
    if (auto c = cutoffs.find(record.accountKey); c != cutoffs.end() && ended < c->second) {
      ledger_->countCollectorRetentionRejected();
      continue;
    }
    error err = co_await client_->submitUsageWithContext(clock_(), record);
    if (auto cutoff = usage::usageLedgerRetentionCutoff(err)) {
      // On the first refusal the records the control node still accepts go
      // first, so an old account's backlog does not hold up the rest.
      if (!reordered) {
        // Partitioning starts after i, so the refused record keeps its place. The partition is
        // stable, so each group keeps the snapshot's order. It uses this first refusal's cutoff
        // for every account.
        std::stable_partition(records.begin() + static_cast<std::ptrdiff_t>(i) + 1, records.end(),
                              [c = *cutoff](const usage::usageLedgerEvent& r) {
                                return static_cast<std::int64_t>(r.endedAtMilliseconds) >= c;
                              });
        reordered = true;
      }
      // A later refusal of the same account replaces its cutoff. Records already walked are not
      // revisited.
      cutoffs[records[i].accountKey] = *cutoff;
      ledger_->countCollectorRetentionRejected();
      refusal = err;
      continue;
    }
    if (err) {
      walkError = err;
      break;
    }
    acknowledged.push_back(records[i]);
    if (acknowledged.size() == relayUsageAcknowledgementBatch) {
      // A failed batch removal ends the pass at once. Its acknowledged records stay in the outbox
      // and are resent in a later pass.
      if (error removal = ledger_->removeDeliveredRelayEvents(acknowledged)) co_return joinErrors({refusal, removal});
      acknowledged.clear();
    }
  }
  error removal;
  // Removes the remainder smaller than a full batch, and also runs after a walk error so that what
  // was acknowledged before it is removed.
  if (!acknowledged.empty()) removal = ledger_->removeDeliveredRelayEvents(acknowledged);
  co_return joinErrors({refusal, walkError, removal});
}

asio::awaitable<void> relayUsageForwarder::run() {
  if (!ledger_ || !client_) co_return;
  for (;;) {
    (void)co_await forwardOnce();
    co_await platform::sleepFor(relayUsageForwardInterval);
  }
}

}  // namespace relayplane
