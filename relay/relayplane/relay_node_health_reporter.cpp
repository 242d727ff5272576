/*
 * Builds this node's capacity report from its usage registry and delivers it through the relay
 * node client or, when no client is set, into the local health registry, then repeats after each
 * 30 s pause. Each report reads the clock once, so the snapshot and its observation time go
 * together. The loop logs failures and carries on, and the settings' clock and sleep hooks replace
 * the system clock and platform::sleepFor when set.
 */
#include "relay/relayplane/relay_node_health_reporter.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/platform/async/timers.hpp"
#include "relay/platform/log.hpp"
#include "relay/relayplane/relay_usage.hpp"

namespace relayplane {

namespace asio = boost::asio;
using platform::error;

asio::awaitable<error> reportRelayNodeHealthOnce(const relayNodeHealthReporterSettings& settings) {
  const auto now = settings.clock ? settings.clock() : std::chrono::system_clock::now();
  const auto snapshot = relayNodeHealthFromUsage(*settings.usage, settings.maximumSessions, settings.udpAvailable,
                                                 settings.tcpAvailable);
  // A client takes precedence; the local registry is used only when the client is null.
  if (settings.client) {
    // The send runs as a task of its own with no cancellation slot, so
    // shutdown does not cut a report off halfway; the reporter ends after it.
    auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::co_spawn(executor, settings.client->reportHealth(snapshot, now),
                                      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  }
  co_return settings.local->update(settings.nodeID, now, snapshot);
}

asio::awaitable<void> runRelayNodeHealthReporter(relayNodeHealthReporterSettings settings) {
  if (!settings.usage || (!settings.client && !settings.local)) co_return;
  for (;;) {
    if (error err = co_await reportRelayNodeHealthOnce(settings))
      platform::logf("relay node health report failed node={}", settings.nodeID);
    // Checked after the report and before the pause: a cancel that arrives during a send lets the
    // send finish, then ends the loop here.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    if (settings.sleep)
      co_await settings.sleep(relayNodeHealthReportingInterval);
    else
      co_await platform::sleepFor(relayNodeHealthReportingInterval);
  }
}

}  // namespace relayplane
