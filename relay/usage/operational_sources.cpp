/*
 * Joins the configured relay endpoints with the live node-health records and returns one row per
 * valid node ID, ordered by the bytes of the ID. The second function only fetches the health
 * registry's records at the given time and passes them, with that same time, to the first.
 */
#include "relay/usage/operational_sources.hpp"

#include <algorithm>

#include "relay/platform/stable_identifier.hpp"

namespace usage {

std::vector<relayNodeOperationalSnapshot> relayNodeOperationalSnapshots(
    const std::vector<control::relayEndpoint>& endpoints,
    const std::map<std::string, service::relayNodeHealthRecord>& liveRecords,
    std::chrono::system_clock::time_point now) {
  // Node ID -> region; byte order of the IDs is the order the text shows.
  std::map<std::string, std::string> configured;
  // A later endpoint with the same node ID overwrites the stored region, so the last one wins.
  // Invalid IDs are dropped here, before they can become rows.
  for (const auto& e : endpoints)
    if (platform::validRelayNodeID(e.nodeID)) configured[e.nodeID] = e.region;
  std::vector<relayNodeOperationalSnapshot> nodes;
  nodes.reserve(configured.size());
  for (const auto& [nodeID, region] : configured) {
    relayNodeOperationalSnapshot n{.nodeID = nodeID, .region = region};
    // Only node IDs named by an endpoint are looked up, so records of unconfigured nodes never
    // reach the output. A miss keeps the row's defaults: not fresh, zero age and zero counts.
    if (auto it = liveRecords.find(nodeID); it != liveRecords.end()) {
      const auto& r = it->second;
      n.fresh = true;
      // Clamped so that a record stamped after now gives an age of 0 rather than a negative value.
      // For example, a record 300 ms ahead would otherwise give -0.3.
      n.ageSeconds = std::max(0.0, std::chrono::duration<double>(now - r.receivedAt).count());
      n.activeSessions = r.snapshot.activeSessions;
      n.maximumSessions = r.snapshot.maximumSessions;
      n.forwardedBytes = r.snapshot.forwardedBytes;
      n.maximumForwardedBytes = r.snapshot.maximumForwardedBytes;
      n.acceptingNewAllocations = r.snapshot.acceptingNewAllocations;
      n.udpAvailable = r.snapshot.udpAvailable;
      n.tcpAvailable = r.snapshot.tcpAvailable;
    }
    nodes.push_back(std::move(n));
  }
  return nodes;
}

std::vector<relayNodeOperationalSnapshot> operationalSnapshot(const service::relayNodeHealthService& health,
                                                              const std::vector<control::relayEndpoint>& endpoints,
                                                              std::chrono::system_clock::time_point now) {
  // The registry is asked once, at the same instant that is used to compute ages.
  return relayNodeOperationalSnapshots(endpoints, health.operationalSnapshot(now), now);
}

}  // namespace usage
