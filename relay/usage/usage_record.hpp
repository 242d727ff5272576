// One usage ledger record: a controller-reported remote session
// ("clientSessionReport") or a relayed allocation window measured by a node's
// own data plane ("relayDataPlane"). The same record is a line of the ledger
// file and the `usage` member of a node-to-node "usageComplete" event, so its
// encoding must be the same bytes on every node. Plain data; the codec and the
// validation live beside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace usage {

inline constexpr std::string_view usageSourceClientSessionReport = "clientSessionReport";
inline constexpr std::string_view usageSourceRelayDataPlane = "relayDataPlane";

// Fields in the order of their JSON keys. Keys 6-16 and 18 are filled only in
// client records, 17 and 19-21 only in relay records.
struct usageLedgerEvent {
  std::uint16_t version = 0;                                // 1
  std::string eventID;                                      // 2, usage key
  std::string source;                                       // 3
  std::string accountKey;                                   // 4, usage key
  std::uint64_t endedAtMilliseconds = 0;                    // 5
  std::string result;                                       // 6
  bool experienceMeasured = false;                          // 7
  std::uint64_t firstFrameMilliseconds = 0;                 // 8
  std::uint16_t recoveryAttemptCount = 0;                   // 9
  std::vector<std::uint64_t> recoveryDurationsMilliseconds;  // 10
  std::string rolloutCohort;                                // 11
  std::uint64_t localDirectMilliseconds = 0;                // 12
  std::uint64_t internetDirectMilliseconds = 0;             // 13
  std::uint64_t legacyDirectMilliseconds = 0;               // 14
  std::uint64_t udpRelayMilliseconds = 0;                   // 15
  std::uint64_t tcpRelayMilliseconds = 0;                   // 16
  std::uint64_t authoritativeRelayMilliseconds = 0;         // 17
  std::uint64_t clientReportedRelayBytes = 0;               // 18
  std::uint64_t authoritativeUDPRelayBytes = 0;             // 19
  std::uint64_t authoritativeTCPRelayBytes = 0;             // 20
  std::uint64_t authoritativeOtherRelayBytes = 0;           // 21

  friend bool operator==(const usageLedgerEvent&, const usageLedgerEvent&) = default;
};

}  // namespace usage
