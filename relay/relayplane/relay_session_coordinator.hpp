// The session coordinators: how a data plane's relay usage registry admits,
// keeps and ends the session of an allocation.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "relay/platform/error.hpp"
#include "relay/relayplane/relay_session_registry.hpp"
#include "relay/service/control_http_services.hpp"

namespace relayplane {

// The control store as the local coordinator uses it: only
// `releaseCommercialAllocation`, after a session ended.
using commercialAllocationStore = service::controlRequestStore;

// How a relay usage registry keeps the session of an allocation.
// Implementations are thread-safe.
class relayCommercialSessionCoordinator {
 public:
  using timePoint = std::chrono::system_clock::time_point;
  virtual ~relayCommercialSessionCoordinator() = default;
  // The lease expiry of the admitted session, or why it is refused.
  virtual platform::result<timePoint> admitSession(std::string_view allocationID, std::string_view accountKey,
                                                   timePoint now) = 0;
  virtual platform::error endSession(std::string_view allocationID, std::string_view accountKey, timePoint now) = 0;
  // The renewed lease expiry.
  virtual platform::result<timePoint> heartbeatSession(std::string_view allocationID, std::string_view accountKey,
                                                       timePoint now) = 0;
};

// The coordinator of data planes in the control node's own process: the
// registry's calls with this node's ID. `endSession` frees the control
// store's allocation record once the registry ended the slot, after the
// registry's mutex was released. Registry and store must outlive it.
class localRelaySessionCoordinator final : public relayCommercialSessionCoordinator {
 public:
  localRelaySessionCoordinator(commercialSessionRegistry& registry, commercialAllocationStore& store,
                               std::string nodeID)
      : registry_(registry), store_(store), nodeID_(std::move(nodeID)) {}

  platform::result<timePoint> admitSession(std::string_view allocationID, std::string_view accountKey,
                                           timePoint now) override;
  platform::error endSession(std::string_view allocationID, std::string_view accountKey, timePoint now) override;
  platform::result<timePoint> heartbeatSession(std::string_view allocationID, std::string_view accountKey,
                                               timePoint now) override;

  const std::string& nodeID() const { return nodeID_; }

 private:
  commercialSessionRegistry& registry_;
  commercialAllocationStore& store_;
  const std::string nodeID_;
};

}  // namespace relayplane
