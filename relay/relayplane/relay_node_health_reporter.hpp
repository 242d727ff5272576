// The node health reporter: a relay node with a data plane reports its own
// capacity at once and then every 30 s, to the control node through the
// relay node client or, in the control node's own process, straight into the
// local health registry.
//
// Contract: one task per process, on the shared pool. It ends when its
// coroutine is cancelled (shutdown cancels the task group it runs in); a
// report already being sent is not cancelled and finishes first. The usage
// registry, the client and the local registry must outlive the task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "relay/platform/error.hpp"
#include "relay/relayplane/relay_node_client.hpp"
#include "relay/relayplane/relay_node_health.hpp"
#include "relay/service/relay_node_health_snapshot.hpp"

namespace relayplane {

class relayUsageRegistry;

struct relayNodeHealthReporterSettings {
  relayNodeEvents* client = nullptr;         // the relay node client; none without one
  relayNodeHealthRegistry* local = nullptr;  // used only without a client
  std::string nodeID;
  const relayUsageRegistry* usage = nullptr;
  std::uint32_t maximumSessions = 0;
  bool udpAvailable = false;
  bool tcpAvailable = false;
  // The current time (the system clock when empty).
  std::function<std::chrono::system_clock::time_point()> clock;
  // The pause between reports (platform::sleepFor when empty).
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep;
};

// One report: read the clock, build the snapshot, send or store it. The
// error is returned unlogged.
boost::asio::awaitable<platform::error> reportRelayNodeHealthOnce(const relayNodeHealthReporterSettings& settings);

// Reports once at once, then every 30 s until cancelled; a failed report is
// logged as "relay node health report failed node=%s". Returns at once
// without a usage registry, or without both a client and a local registry.
boost::asio::awaitable<void> runRelayNodeHealthReporter(relayNodeHealthReporterSettings settings);

}  // namespace relayplane
