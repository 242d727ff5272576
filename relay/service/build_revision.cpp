/*
 * Returns the source revision fixed at compile time through RELAY_BUILD_REVISION, or a fixed
 * fallback.
 */
#include "relay/service/build_revision.hpp"

#ifndef RELAY_BUILD_REVISION
#define RELAY_BUILD_REVISION "0000000000000000000000000000000000000000"
#endif

namespace service {

std::string_view buildRevision() { return RELAY_BUILD_REVISION; }

}  // namespace service
