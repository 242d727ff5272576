// The optional sources of the Prometheus text besides the relay usage
// registry and the ledger, each a small read interface of the subsystem that
// owns it, and the node-health view of the configured relay nodes.
//
// Every pointer may be null (the source is absent); what is given must
// outlive every render.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "relay/control/control_response.hpp"
#include "relay/relayplane/relay_plane_metrics.hpp"
#include "relay/service/control_http_services.hpp"
#include "relay/usage/operational_metrics.hpp"

namespace relayplane {
class relayCredentialIssuer;
}

namespace usage {

class relayEconomicsMetricsCache;

// The registration inventory's device counts over the last 24 hours.
struct registrationCounts {
  std::uint64_t registered = 0;
  std::uint64_t online = 0;  // with a live heartbeat lease
  std::uint64_t activeDay = 0;
};

// Implemented by the registration inventory; may drop expired entries.
class registrationCountsSource {
 public:
  virtual ~registrationCountsSource() = default;
  virtual registrationCounts counts(std::chrono::system_clock::time_point now) = 0;
};

struct relayOperationalSources {
  registrationCountsSource* registration = nullptr;
  const controlHTTPMetrics* control = nullptr;
  const service::relayNodeHealthService* health = nullptr;
  const relayplane::relayCredentialIssuer* issuer = nullptr;
  const relayplane::turnDataPlaneMetrics* turn = nullptr;
  const relayplane::tcpDataPlaneMetrics* tcp = nullptr;
  relayEconomicsMetricsCache* economicsCache = nullptr;
};

// One configured relay node as the node-health families show it.
struct relayNodeOperationalSnapshot {
  std::string nodeID;
  std::string region;
  bool fresh = false;
  double ageSeconds = 0;
  std::uint32_t activeSessions = 0;
  std::uint32_t maximumSessions = 0;
  std::uint64_t forwardedBytes = 0;
  std::uint64_t maximumForwardedBytes = 0;
  bool acceptingNewAllocations = false;
  bool udpAvailable = false;
  bool tcpAvailable = false;
  friend bool operator==(const relayNodeOperationalSnapshot&, const relayNodeOperationalSnapshot&) = default;
};

// The configured nodes (endpoints whose node ID is a stable identifier of
// 3..64 bytes; the last endpoint of a node ID gives its region) with their
// live records, sorted by node ID bytes. A node without a record is not
// fresh and shows zeros; records of nodes no endpoint names are left out.
std::vector<relayNodeOperationalSnapshot> relayNodeOperationalSnapshots(
    const std::vector<control::relayEndpoint>& endpoints,
    const std::map<std::string, service::relayNodeHealthRecord>& liveRecords,
    std::chrono::system_clock::time_point now);

// The same over the registry's pruned copy of its records.
std::vector<relayNodeOperationalSnapshot> operationalSnapshot(const service::relayNodeHealthService& health,
                                                              const std::vector<control::relayEndpoint>& endpoints,
                                                              std::chrono::system_clock::time_point now);

}  // namespace usage
