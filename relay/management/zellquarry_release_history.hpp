// The release history shipped inside the program (ZellQuarry/release-history.json,
// turned into bytes at build time).
#pragma once

#include <string_view>

namespace management {

std::string_view embeddedReleaseHistory();

}  // namespace management
