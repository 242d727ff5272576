// How the credential issuer routes by relay node health: the node health
// registry picks, for one allocation, the endpoints whose node has a live
// health record that accepts new allocations and offers the endpoint's
// transport, sets their weights from the node's free capacity and ranks them
// (`rankRelayEndpoints`).
//
// Contract: thread-safe. `selectEndpoints` is called while the control
// store's mutex is held (the issuer runs under it), so an implementation's
// own lock always comes after that mutex and must never wait for it.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "relay/control/control_response.hpp"
#include "relay/platform/error.hpp"

namespace relayplane {

// No configured endpoint has a node that can take the allocation now.
extern const platform::error errRelayNodeCapacityUnavailable;  // "no healthy relay node capacity is available"

class relayEndpointSelector {
 public:
  virtual ~relayEndpointSelector() = default;
  // The chosen endpoints of `endpoints`, ranked for `allocationID` (the text
  // "readiness" when only availability is asked), or
  // errRelayNodeCapacityUnavailable.
  virtual platform::result<std::vector<control::relayEndpoint>> selectEndpoints(
      const std::vector<control::relayEndpoint>& endpoints, std::string_view allocationID,
      std::chrono::system_clock::time_point now) const = 0;
};

}  // namespace relayplane
