// What the relay plane (usage registry, usage persistence, forwarder) calls
// of the usage ledger. The usage subsystem implements it; start-up hands the
// relay plane one object whether or not a ledger file is configured, and
// that object answers for an absent ledger (recording succeeds storing
// nothing, the snapshot is empty, the outbox calls are refused). Every method
// is thread-safe; the recording and outbox calls block on file writes and
// flushes, so they never run on a connection's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "relay/platform/error.hpp"
#include "relay/relayplane/relay_usage_log_event.hpp"
#include "relay/usage/usage_record.hpp"

namespace relayplane {

class relayUsageLedger {
 public:
  virtual ~relayUsageLedger() = default;

  virtual bool present() const = 0;
  // Durably keeps one finished window as a "relayDataPlane" record.
  virtual platform::error recordRelay(const relayUsageLogEvent& window) = 0;
  // Retained records (the node admits no new relay session at the maximum).
  // Never waits for the ledger's lock: admission asks on every request.
  virtual std::size_t retainedEventCount() = 0;
  // The ledger's clock and retention.
  virtual std::chrono::system_clock::time_point now() const = 0;
  virtual std::chrono::milliseconds retention() const = 0;

  // The outbox of a data-plane-only node.
  virtual std::vector<usage::usageLedgerEvent> relayEventsSnapshot() = 0;
  virtual platform::error removeDeliveredRelayEvents(const std::vector<usage::usageLedgerEvent>& delivered) = 0;
  virtual platform::error expireRelayOutbox() = 0;
  // One outbox record refused by the control node as older than its window.
  virtual void countCollectorRetentionRejected() = 0;
};

}  // namespace relayplane
