/*
 * Defines the named errors the control HTTP service interfaces return by default; callers compare
 * them by identity, so each must stay one shared object.
 */
#include "relay/service/control_http_services.hpp"

namespace service {

const platform::error errControlServiceUnavailable = platform::namedError("control service component unavailable");
const platform::error errInvalidRelayNodeHealth = platform::namedError("invalid relay node health");
// The default refusal of relaySessionService::reserve, so a registry that overrides nothing
// refuses every reservation.
const platform::error errRelaySessionCapacity = platform::namedError("commercial relay session capacity reached");
const platform::error errRelaySessionUnknown = platform::namedError("commercial relay session is unknown");
const platform::error errRelaySessionWrongNode =
    platform::namedError("commercial relay session belongs to another node");

}  // namespace service
