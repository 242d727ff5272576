#include "relay/relayplane/relay_session_coordinator.hpp"

namespace relayplane {

platform::result<localRelaySessionCoordinator::timePoint> localRelaySessionCoordinator::admitSession(
    std::string_view allocationID, std::string_view accountKey, timePoint now) {
  return registry_.admit(nodeID_, allocationID, accountKey, now);
}

platform::error localRelaySessionCoordinator::endSession(std::string_view allocationID, std::string_view accountKey,
                                                         timePoint now) {
  // `end` has released the registry's mutex when it returns: the control
  // store's mutex is never taken inside it.
  if (platform::error err = registry_.end(nodeID_, allocationID, accountKey, now)) return err;
  store_.releaseCommercialAllocation(allocationID, accountKey);
  return {};
}

platform::result<localRelaySessionCoordinator::timePoint> localRelaySessionCoordinator::heartbeatSession(
    std::string_view allocationID, std::string_view accountKey, timePoint now) {
  return registry_.heartbeat(nodeID_, allocationID, accountKey, now);
}

}  // namespace relayplane
