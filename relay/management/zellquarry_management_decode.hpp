// The console's strict decoder: one JSON value of the target's format (keys
// outside it refused) and only white space after it, else "trailing data".
#pragma once

#include <cstddef>
#include <string_view>

#include "relay/platform/error.hpp"
#include "relay/platform/json.hpp"

namespace management {

template <class T>
platform::error managementDecode(std::string_view text, std::size_t maximumBytes, T& target) {
  bool trailing = false;
  auto decoded = platform::json::decodeFirst<T>(text, maximumBytes, trailing);
  if (!decoded) return decoded.error();
  if (trailing) return platform::makeError("trailing data");
  target = std::move(*decoded);
  return {};
}

}  // namespace management
