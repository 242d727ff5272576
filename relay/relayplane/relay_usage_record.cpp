// The usage record of a finished window and its log line.
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/platform/json.hpp"
#include "relay/platform/log.hpp"
#include "relay/relayplane/relay_usage.hpp"

namespace relayplane {

namespace {

// Floors the time to whole days, which rounds times before the epoch down rather than toward zero,
// and formats the UTC civil date as zero-padded year-month-day.
std::string dayUTC(relayUsageTime when) {
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(when)};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

}  // namespace

// Hashes "relay", the allocation ID, the region and the start in nanoseconds as newline-joined
// lines, so one window keeps one ID and a window with a different start gets a different one.
std::string relayUsageEventID(std::string_view allocationID, std::string_view region, relayUsageTime startedAt) {
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(startedAt.time_since_epoch()).count();
  return control::fullDiagnosticHash(fmt::format("relay\n{}\n{}\n{}", allocationID, region, nanoseconds));
}

// The caller holds mu. Each used path counter becomes one path entry in the order used() yields
// them.
relayUsageLogEvent relayUsageEntry::snapshotLocked(relayUsageTime now) const {
  using namespace std::chrono;
  relayUsageLogEvent out;
  for (auto& [label, c] : pathCounters.used())
    out.paths.push_back(relayUsagePathLog{.path = label,
                                          .bytesFromPeers = c.bytesFromPeers,
                                          .bytesToPeers = c.bytesToPeers,
                                          .packetsFromPeers = c.packetsFromPeers,
                                          .packetsToPeers = c.packetsToPeers,
                                          .droppedBytes = c.droppedBytes,
                                          .droppedPackets = c.droppedPackets});
  // No used path gives "relay", exactly one gives that path's label, and two or more give
  // "mixedRelay".
  out.path = out.paths.empty() ? "relay" : out.paths.size() == 1 ? out.paths[0].path : "mixedRelay";
  out.eventID = relayUsageEventID(allocationID, region, startedAt);
  const auto endedAt = duration_cast<milliseconds>(now.time_since_epoch()).count();
  // An end before the epoch is clamped to 0 milliseconds.
  out.endedAtMilliseconds = endedAt > 0 ? static_cast<std::uint64_t>(endedAt) : 0;
  out.endedDayUTC = dayUTC(now);
  // duration_cast truncates (61.999 s gives 61), and a start after now gives 0 rather than a
  // negative count.
  out.sessionSeconds = std::max<std::int64_t>(0, duration_cast<seconds>(now - startedAt).count());
  out.bytesFromPeers = bytesFromPeers;
  out.bytesToPeers = bytesToPeers;
  out.packetsFromPeers = packetsFromPeers;
  out.packetsToPeers = packetsToPeers;
  out.droppedBytes = droppedBytes;
  out.droppedPackets = droppedPackets;
  // The allocation ID appears only as its short hash.
  out.allocationHash = control::shortDiagnosticHash(allocationID);
  out.accountHash = accountHash;
  out.accountKey = accountKey;
  out.controllerHash = controllerHash;
  out.hostHash = hostHash;
  out.region = region;
  return out;
}

std::string encodeRelayUsageLogEvent(const relayUsageLogEvent& record) {
  // Any exception while encoding yields an empty string, and logRelayUsage writes nothing for an
  // empty string.
  try {
    return platform::json::encode(record);
  } catch (...) {
    return {};
  }
}

std::string encodeRelayUsageAggregate(const relayUsageAggregate& aggregate) {
  return platform::json::encode(aggregate);
}

void logRelayUsage(const relayUsageLogEvent& record) {
  const std::string line = encodeRelayUsageLogEvent(record);
  if (!line.empty()) platform::logLine(line);
}

}  // namespace relayplane
