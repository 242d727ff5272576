// What the two data planes show the metrics listener. The planes own and
// update these; the metrics side only reads them.
//
// Thread safety: the TURN counters are atomics, read and written without a
// lock. A TCP-TLS plane answers `sizes` under its own lock and
// `pendingHandshakes` without it; neither call may take another lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace relayplane {

// The TURN data plane's process-lifetime counters.
struct turnDataPlaneMetrics {
  std::atomic<std::uint64_t> authenticationRejected{0};
  std::atomic<std::uint64_t> allocationsCreated{0};
  std::atomic<std::uint64_t> allocationsDeleted{0};
  std::atomic<std::uint64_t> bytesFromPeers{0};
  std::atomic<std::uint64_t> bytesToPeers{0};
  std::atomic<std::uint64_t> packetsFromPeers{0};
  std::atomic<std::uint64_t> packetsToPeers{0};
};

// The TCP-TLS data plane's sizes, read together under the plane's lock.
struct tcpDataPlaneSizes {
  std::uint64_t hostSlots = 0;
  std::uint64_t maximumHostSlots = 0;
  std::uint64_t activeConnections = 0;
  std::uint64_t maximumActiveConnections = 0;
};

class tcpDataPlaneMetrics {
 public:
  virtual ~tcpDataPlaneMetrics() = default;
  virtual tcpDataPlaneSizes sizes() const = 0;
  // Pending-handshake tokens in use (at most 1024).
  virtual std::uint64_t pendingHandshakes() const = 0;
};

}  // namespace relayplane
