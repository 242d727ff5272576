// The relay usage forwarder of a data-plane-only node: it delivers the relay
// records of the node's usage ledger (its outbox) to the control node as
// "usageComplete" relay events that require a receipt, and removes each
// record the control node acknowledged with the matching receipt. Records
// the control node refuses as older than its retention stay until the local
// retention expires them.
//
// Contract: one task of its own; passes never overlap. The forwarder holds
// no lock: each ledger call takes the ledger's lock for its duration (and may
// block on the ledger file, so the task runs on the shared pool), and every
// submission runs with no lock held. The ledger and the client must outlive
// the forwarder.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "relay/platform/error.hpp"
#include "relay/relayplane/relay_node_client.hpp"
#include "relay/relayplane/relay_usage_ledger.hpp"

namespace relayplane {

inline constexpr std::size_t relayUsageAcknowledgementBatch = 128;
inline constexpr std::chrono::seconds relayUsageForwardInterval{30};

// A pass ended by the cancellation of its coroutine.
extern const platform::error errRelayUsageForwardCancelled;  // "context canceled"

// Several errors of one pass as one: their texts joined by "\n", in order;
// one error alone is returned as it is.
platform::error joinErrors(const std::vector<platform::error>& errors);

class relayUsageForwarder {
 public:
  using clockFunction = std::function<std::chrono::system_clock::time_point()>;

  // Either may be null: the forwarder then sends nothing.
  relayUsageForwarder(relayUsageLedger* ledger, relayNodeEvents* client, clockFunction clock = {});

  // One delivery pass; its cancellation is the awaiting coroutine's. The
  // errors of the pass in this order, absent ones left out: the most recent
  // retention refusal, the error that ended the walk, the error of the last
  // removal.
  boost::asio::awaitable<platform::error> forwardOnce();

  // A pass at once, then one every 30 s until cancelled; a pass's error is
  // ignored. Returns at once without ledger or client.
  boost::asio::awaitable<void> run();

 private:
  relayUsageLedger* const ledger_;
  relayNodeEvents* const client_;
  const clockFunction clock_;
};

}  // namespace relayplane
