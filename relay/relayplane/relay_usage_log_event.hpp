// The usage record of one finished window of a relay usage entry: logged as
// the "relay_session_usage" line and kept by the usage ledger as a
// "relayDataPlane" record. Plain data; the account's hashed key travels in
// memory for the ledger and is never written into the line.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "relay/platform/json.hpp"

namespace relayplane {

inline constexpr const char* relayPathUDP = "veltHarrowRelay";
inline constexpr const char* relayPathTCP = "tcp443Relay";

struct relayUsagePathLog {
  std::string path;
  std::uint64_t bytesFromPeers = 0;
  std::uint64_t bytesToPeers = 0;
  std::uint64_t packetsFromPeers = 0;
  std::uint64_t packetsToPeers = 0;
  std::uint64_t droppedBytes = 0;
  std::uint64_t droppedPackets = 0;

  friend bool operator==(const relayUsagePathLog&, const relayUsagePathLog&) = default;
};
constexpr auto jsonFields(const relayUsagePathLog*) {
  using namespace platform::json;
  using p = relayUsagePathLog;
  return std::tuple{field("path", &p::path),
                    field("bytesFromPeers", &p::bytesFromPeers),
                    field("bytesToPeers", &p::bytesToPeers),
                    field("packetsFromPeers", &p::packetsFromPeers),
                    field("packetsToPeers", &p::packetsToPeers),
                    field("droppedBytes", &p::droppedBytes),
                    field("droppedPackets", &p::droppedPackets)};
}

struct relayUsageLogEvent {
  std::string event = "relay_session_usage";
  std::string eventID;  // usage key
  std::string allocationHash;
  std::string accountHash;
  std::string controllerHash;
  std::string hostHash;
  std::string accountKey;  // usage key; never written
  std::string region;
  std::string path;  // the single label, "relay" for none, "mixedRelay" for several
  std::uint64_t endedAtMilliseconds = 0;
  std::string endedDayUTC;
  std::int64_t sessionSeconds = 0;
  std::uint64_t bytesFromPeers = 0;
  std::uint64_t bytesToPeers = 0;
  std::uint64_t packetsFromPeers = 0;
  std::uint64_t packetsToPeers = 0;
  std::uint64_t droppedBytes = 0;
  std::uint64_t droppedPackets = 0;
  // One per label in ascending byte order; written as [] when empty.
  std::vector<relayUsagePathLog> paths;

  friend bool operator==(const relayUsageLogEvent&, const relayUsageLogEvent&) = default;
};
constexpr auto jsonFields(const relayUsageLogEvent*) {
  using namespace platform::json;
  using e = relayUsageLogEvent;
  return std::tuple{field("event", &e::event),
                    field("eventID", &e::eventID),
                    field("allocationHash", &e::allocationHash),
                    field("accountHash", &e::accountHash),
                    field("controllerHash", &e::controllerHash),
                    field("hostHash", &e::hostHash),
                    field("region", &e::region),
                    field("path", &e::path),
                    field("endedAtMilliseconds", &e::endedAtMilliseconds),
                    field("endedDayUTC", &e::endedDayUTC),
                    field("sessionSeconds", &e::sessionSeconds),
                    field("bytesFromPeers", &e::bytesFromPeers),
                    field("bytesToPeers", &e::bytesToPeers),
                    field("packetsFromPeers", &e::packetsFromPeers),
                    field("packetsToPeers", &e::packetsToPeers),
                    field("droppedBytes", &e::droppedBytes),
                    field("droppedPackets", &e::droppedPackets),
                    field("paths", &e::paths)};
}

}  // namespace relayplane
