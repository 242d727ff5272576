// Stable identifiers (regions, node IDs): 1..64 bytes of ASCII letters, digits,
// "-", "." and "_", which rules out surrounding white space by construction.
#pragma once

#include <string_view>

namespace platform {

inline bool validEconomicsRegion(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Node IDs are stable identifiers of at least 3 bytes.
inline bool validRelayNodeID(std::string_view id) { return id.size() >= 3 && validEconomicsRegion(id); }

}  // namespace platform
