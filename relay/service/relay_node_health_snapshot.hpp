// One relay node's report of its capacity, as a "healthUpdate" relay event
// carries it and the node health registry keeps it.
#pragma once

#include <chrono>
#include <cstdint>

namespace service {

struct relayNodeHealthSnapshot {
  std::uint32_t activeSessions = 0;
  std::uint32_t maximumSessions = 0;
  std::uint64_t forwardedBytes = 0;         // over the process lifetime
  std::uint64_t maximumForwardedBytes = 0;  // the node's forwarded-byte budget
  bool acceptingNewAllocations = false;
  bool udpAvailable = false;  // the TURN data plane runs
  bool tcpAvailable = false;  // the TCP-TLS data plane runs
  bool operator==(const relayNodeHealthSnapshot&) const = default;
};

// A stored report and the time it stands for (the reporter's observation).
struct relayNodeHealthRecord {
  relayNodeHealthSnapshot snapshot;
  std::chrono::system_clock::time_point receivedAt;
  bool operator==(const relayNodeHealthRecord&) const = default;
};

}  // namespace service
