// A uniform random delay for the console's background tasks, so that
// services started together do not poll in step.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>

#include "relay/platform/crypto.hpp"

namespace management {

// A uniform draw in [0, bound); 0 for a bound of 0 or less.
inline std::chrono::steady_clock::duration uniformDelayBelow(std::chrono::steady_clock::duration bound) {
  if (bound.count() <= 0) return {};
  const platform::bytes raw = platform::randomBytes(8);
  std::uint64_t n = 0;
  std::memcpy(&n, raw.data(), sizeof n);
  return std::chrono::steady_clock::duration(static_cast<std::int64_t>(n % static_cast<std::uint64_t>(bound.count())));
}

}  // namespace management
