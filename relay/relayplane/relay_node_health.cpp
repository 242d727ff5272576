/*
 * Keeps the latest health report per relay node and uses it to filter and weight relay endpoints.
 * update validates a report, turns acceptingNewAllocations off when the node is full or has no
 * transport, and stores the report twice: by node ID and in a multimap ordered by observed time.
 * pruneLocked trims that multimap from both ends against the registry's clock. selectEndpoints
 * drops endpoints whose node lacks a live, accepting report or cannot serve their transport,
 * reweights the rest by remaining capacity and passes them to rankRelayEndpoints.
 * relayNodeHealthFromUsage builds a snapshot from a local usage aggregate.
 */
#include "relay/relayplane/relay_node_health.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "relay/platform/stable_identifier.hpp"
#include "relay/relayplane/relay_credentials.hpp"
#include "relay/relayplane/relay_usage.hpp"

namespace relayplane {

using platform::error;
using service::relayNodeHealthRecord;
using service::relayNodeHealthSnapshot;

const error errRelayNodeHealthCapacity = platform::namedError("relay node health registry capacity reached");

// An empty clock function falls back to the system clock.
relayNodeHealthRegistry::relayNodeHealthRegistry(clockFunction clock)
    : clock_(clock ? std::move(clock) : clockFunction([] { return std::chrono::system_clock::now(); })) {}

// Drops records observed before now minus the lease duration and records observed after now plus
// the future limit, so a report stamped too far ahead is removed at the next prune.
void relayNodeHealthRegistry::pruneLocked(timePoint now) const {
  const timePoint oldest = now - relayNodeHealthLeaseDuration;
  const timePoint newest = now + relayNodeHealthFutureLimit;
  while (!nodesByReceivedAt_.empty() && nodesByReceivedAt_.begin()->first < oldest) {
    nodes_.erase(nodesByReceivedAt_.begin()->second);
    nodesByReceivedAt_.erase(nodesByReceivedAt_.begin());
  }
  // The newest end is trimmed separately, since far-future records sit at the back of the time
  // order.
  while (!nodesByReceivedAt_.empty() && std::prev(nodesByReceivedAt_.end())->first > newest) {
    auto last = std::prev(nodesByReceivedAt_.end());
    nodes_.erase(last->second);
    nodesByReceivedAt_.erase(last);
  }
}

error relayNodeHealthRegistry::update(std::string_view nodeID, timePoint observedAt,
                                      const relayNodeHealthSnapshot& snapshot) {
  // Zero maximums are rejected here because relayNodeHealthWeight divides by both of them.
  if (!platform::validRelayNodeID(nodeID) || snapshot.maximumSessions == 0 || snapshot.maximumForwardedBytes == 0)
    return service::errInvalidRelayNodeHealth;
  relayNodeHealthSnapshot stored = snapshot;
  // For example, 50 active of 50 maximum stores acceptingNewAllocations as false whatever the
  // report said.
  if (stored.activeSessions >= stored.maximumSessions || stored.forwardedBytes >= stored.maximumForwardedBytes ||
      (!stored.udpAvailable && !stored.tcpAvailable))
    stored.acceptingNewAllocations = false;

  // The registry's own time, not the report's: a reporter whose clock runs
  // ahead must not expire the other nodes' records early.
  const timePoint now = clock_();
  std::lock_guard lock(mu);
  pruneLocked(now);
  std::string key(nodeID);
  auto found = nodes_.find(key);
  if (found == nodes_.end()) {
    // The capacity limit applies only to new node IDs; a known node can always replace its record.
    if (nodes_.size() >= relayNodeHealthMaximumNodes) return errRelayNodeHealthCapacity;
    auto byTime = nodesByReceivedAt_.emplace(observedAt, key);
    nodes_.emplace(std::move(key), node{relayNodeHealthRecord{stored, observedAt}, byTime});
    return {};
  }
  // The old time entry is erased before the new one is inserted, so both views keep one entry per
  // node.
  nodesByReceivedAt_.erase(found->second.byTime);
  found->second.byTime = nodesByReceivedAt_.emplace(observedAt, std::move(key));
  found->second.record = relayNodeHealthRecord{stored, observedAt};
  return {};
}

// Weight = ceil(min(free session fraction, free byte fraction) × configured weight), clamped to
// 1..255, with a configured 0 counting as 100. For example, 2 of 50 sessions gives 0.96 and 1000
// of 100000 bytes gives 0.99, so the weight is ceil(0.96 × 100) = 96.
std::uint8_t relayNodeHealthWeight(const relayNodeHealthSnapshot& s, std::uint8_t configuredWeight) {
  const double sessions = static_cast<double>(s.maximumSessions);
  const double freeSessions =
      (sessions - static_cast<double>(std::min(s.activeSessions, s.maximumSessions))) / sessions;
  const double budget = static_cast<double>(s.maximumForwardedBytes);
  const double freeBytes =
      (budget - static_cast<double>(std::min(s.forwardedBytes, s.maximumForwardedBytes))) / budget;
  const double configured = configuredWeight == 0 ? 100.0 : static_cast<double>(configuredWeight);
  const double weight = std::ceil(std::min(freeSessions, freeBytes) * configured);
  // The clamp keeps a kept endpoint at weight 1 or more, even on a fully used node.
  return static_cast<std::uint8_t>(std::clamp(weight, 1.0, 255.0));
}

platform::result<std::vector<control::relayEndpoint>> relayNodeHealthRegistry::selectEndpoints(
    const std::vector<control::relayEndpoint>& endpoints, std::string_view allocationID, timePoint now) const {
  // Only the endpoints' nodes matter (at most 8 endpoints), so their records
  // are looked up under the lock instead of copying every record.
  std::vector<std::optional<relayNodeHealthSnapshot>> reports(endpoints.size());
  {
    std::lock_guard lock(mu);
    pruneLocked(now);
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
      auto found = nodes_.find(endpoints[i].nodeID);
      if (found != nodes_.end()) reports[i] = found->second.record.snapshot;
    }
  }
  std::vector<control::relayEndpoint> kept;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const auto& report = reports[i];
    // An endpoint is skipped when its node has no report, was pruned, or is not accepting new
    // allocations.
    if (!report || !report->acceptingNewAllocations) continue;
    const auto& endpoint = endpoints[i];
    // Transport names other than these two are not checked against the availability flags.
    if (endpoint.transport == "turn-udp" && !report->udpAvailable) continue;
    if (endpoint.transport == "tcp-tls" && !report->tcpAvailable) continue;
    control::relayEndpoint weighted = endpoint;
    weighted.capacityWeight = relayNodeHealthWeight(*report, endpoint.capacityWeight);
    kept.push_back(std::move(weighted));
  }
  // Returns an error instead of an empty list when no endpoint survives.
  if (kept.empty()) return errRelayNodeCapacityUnavailable;
  return rankRelayEndpoints(kept, allocationID);
}

std::map<std::string, relayNodeHealthRecord> relayNodeHealthRegistry::operationalSnapshot(timePoint now) const {
  std::map<std::string, relayNodeHealthRecord> copy;
  std::lock_guard lock(mu);
  pruneLocked(now);
  // Records are copied under the lock, so callers get a map that later updates do not change.
  for (const auto& [id, n] : nodes_) copy.emplace(id, n.record);
  return copy;
}

// Does not prune, so the count can include records that have already expired.
std::size_t relayNodeHealthRegistry::nodeCount() const {
  std::lock_guard lock(mu);
  return nodes_.size();
}

relayNodeHealthSnapshot relayNodeHealthFromUsage(const relayUsageRegistry& usage, std::uint32_t maximumSessions,
                                                 bool udpAvailable, bool tcpAvailable) {
  const relayUsageAggregate summary = usage.aggregate();
  relayNodeHealthSnapshot s;
  // A negative active count becomes 0, and a value beyond 32 bits is capped at UINT32_MAX.
  const std::int64_t active = std::max<std::int64_t>(summary.activeSessions, 0);
  s.activeSessions = static_cast<std::uint32_t>(std::min<std::int64_t>(active, UINT32_MAX));
  s.maximumSessions = maximumSessions;
  s.forwardedBytes = summary.forwardedBytes;
  s.maximumForwardedBytes = summary.maximumNodeForwardedBytes;
  s.acceptingNewAllocations = s.activeSessions < maximumSessions && summary.acceptingNewAllocations;
  s.udpAvailable = udpAvailable;
  s.tcpAvailable = tcpAvailable;
  return s;
}

}  // namespace relayplane
