// The relay node health registry: the latest capacity report of each relay
// node under a 90 s lease, the health-aware endpoint selection the credential
// issuer routes with, and the snapshot a node builds of its own usage.
//
// Contract:
//   - Thread-safe. One lock (`mu`) guards the records; it is a leaf: nothing
//     else is taken while it is held, and callers may hold the control
//     store's mutex when they reach it (the issuer selects under it).
//   - Pruning uses the registry's own clock on `update` (a reporter's skewed
//     observation time moves only that reporter's record) and the caller's
//     `now` on selection and snapshots.
//   - Start-up owns the registry for the whole process; it is not copyable.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "relay/control/control_response.hpp"
#include "relay/platform/error.hpp"
#include "relay/relayplane/relay_endpoint_selection.hpp"
#include "relay/service/control_http_services.hpp"
#include "relay/service/relay_node_health_snapshot.hpp"

namespace relayplane {

class relayUsageRegistry;

inline constexpr std::size_t relayNodeHealthMaximumNodes = 4096;
inline constexpr std::chrono::seconds relayNodeHealthLeaseDuration{90};
inline constexpr std::chrono::seconds relayNodeHealthFutureLimit{120};
inline constexpr std::chrono::seconds relayNodeHealthReportingInterval{30};

// A report from a node the full registry does not know yet.
extern const platform::error errRelayNodeHealthCapacity;  // "relay node health registry capacity reached"

class relayNodeHealthRegistry final : public relayEndpointSelector, public service::relayNodeHealthService {
 public:
  using timePoint = std::chrono::system_clock::time_point;
  using clockFunction = std::function<timePoint()>;

  // `clock` is the registry's own current time (the system clock by default).
  explicit relayNodeHealthRegistry(clockFunction clock = {});
  relayNodeHealthRegistry(const relayNodeHealthRegistry&) = delete;
  relayNodeHealthRegistry& operator=(const relayNodeHealthRegistry&) = delete;

  // Stores the node's report as standing for `observedAt`: "invalid relay
  // node health" for a bad node ID or a zero maximum; `acceptingNew-
  // Allocations` is forced false for a full, spent or transport-less node.
  platform::error update(std::string_view nodeID, timePoint observedAt,
                         const service::relayNodeHealthSnapshot& snapshot) override;

  // The endpoints whose node has a live record that accepts new allocations
  // and offers their transport, weighted by the node's free capacity and
  // ranked for `allocationID`; errRelayNodeCapacityUnavailable when none.
  platform::result<std::vector<control::relayEndpoint>> selectEndpoints(
      const std::vector<control::relayEndpoint>& endpoints, std::string_view allocationID,
      timePoint now) const override;

  // Every live record by node ID, pruned with `now` under the lock.
  std::map<std::string, service::relayNodeHealthRecord> operationalSnapshot(timePoint now) const override;

  std::size_t nodeCount() const;

 private:
  struct node {
    service::relayNodeHealthRecord record;
    std::multimap<timePoint, std::string>::iterator byTime;
  };

  // Removes the records received more than 90 s before `now` or standing
  // more than 120 s after it. Walks only what it removes.
  void pruneLocked(timePoint now) const;

  const clockFunction clock_;
  mutable std::mutex mu;
  // Pruning changes what is held, also from const readers.
  mutable std::unordered_map<std::string, node> nodes_;              // guarded by mu; at most 4096
  mutable std::multimap<timePoint, std::string> nodesByReceivedAt_;  // guarded by mu; mirrors nodes_
};

// Free fraction times the configured weight (0 meaning 100), rounded up and
// held within 1..255. The snapshot must accept new allocations.
std::uint8_t relayNodeHealthWeight(const service::relayNodeHealthSnapshot& snapshot, std::uint8_t configuredWeight);

// This node's own report, from its usage registry's summary.
service::relayNodeHealthSnapshot relayNodeHealthFromUsage(const relayUsageRegistry& usage,
                                                          std::uint32_t maximumSessions, bool udpAvailable,
                                                          bool tcpAvailable);

}  // namespace relayplane
