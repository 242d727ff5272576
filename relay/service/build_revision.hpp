// The source revision the program was built from.
#pragma once

#include <string_view>

namespace service {

// 40 hex characters, fixed at build time through RELAY_BUILD_REVISION; 40
// zeros when the build did not supply one.
std::string_view buildRevision();

}  // namespace service
