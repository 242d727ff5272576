// The churn mode of the control API load driver: a few busy keep-alive TLS
// connections that are replaced as real clients replace theirs, each new one
// from another loopback source address, with a per-second timeline.
#pragma once

#include <cstdint>

#include "bench/control_api_load_support.hpp"

namespace loadbench {

struct churnOptions {
  std::uint64_t connections = 64;      // in flight at any time
  std::uint64_t accounts = 3000;       // each a host and two controllers
  std::uint64_t presigned = 100000;    // requests signed before the load starts
  double seconds = 60;                 // length of the load
  std::uint64_t answersPerConnection = 50;  // a connection closes after this many; 0: never for that
  double lowTokens = 0;        // also replace when the address's bucket falls below this; 0: never for that
  bool resume = true;          // new connections resume a TLS session of the one they replace
  std::uint64_t addresses = 4096;  // source addresses taken in turn (least recently used first)
  double verifySeconds = 2;
};

int runChurn(const commonOptions& o, const churnOptions& c);

}  // namespace loadbench
