// Building ledger records from the control API's session reports and the
// relay plane's usage windows.
#include "relay/usage/usage_ledger.hpp"

namespace usage {

// Copies the identity, result and experience fields unchanged, then adds each segment's duration
// to the sum for its path. Only the two relay paths also add sent plus received bytes to
// clientReportedRelayBytes, so direct traffic never counts toward relay bytes.
usageLedgerEvent clientUsageRecord(const service::sessionUsageLogEvent& session) {
  usageLedgerEvent e;
  e.version = usageLedgerVersion;
  e.eventID = session.eventID;
  e.source = std::string(usageSourceClientSessionReport);
  e.accountKey = session.accountKey;
  e.endedAtMilliseconds = session.endedAtMilliseconds;
  e.result = session.result;
  e.experienceMeasured = session.experienceMeasured;
  e.firstFrameMilliseconds = session.firstFrameMilliseconds;
  e.recoveryAttemptCount = session.recoveryAttemptCount;
  e.recoveryDurationsMilliseconds = session.recoveryDurationsMilliseconds;
  e.rolloutCohort = session.rolloutCohort;
  // An absent list returns with every per-path sum still zero. The tests expect this record to
  // equal the one built from an empty list.
  if (!session.segments) return e;
  for (const auto& segment : *session.segments) {
    // Paths are matched as exact strings. A segment whose path matches none of the names is
    // dropped, so neither its duration nor its bytes are counted anywhere.
    const std::string& path = segment.path;
    // Sums wrap as unsigned 64-bit integers do.
    if (path == "localDirect") {
      e.localDirectMilliseconds += segment.durationMilliseconds;
    } else if (path == "internetDirect") {
      e.internetDirectMilliseconds += segment.durationMilliseconds;
    } else if (path == "legacyTailscale") {
      e.legacyDirectMilliseconds += segment.durationMilliseconds;
    } else if (path == relayplane::relayPathUDP) {
      e.udpRelayMilliseconds += segment.durationMilliseconds;
      e.clientReportedRelayBytes += segment.bytesSent + segment.bytesReceived;
    } else if (path == relayplane::relayPathTCP) {
      e.tcpRelayMilliseconds += segment.durationMilliseconds;
      e.clientReportedRelayBytes += segment.bytesSent + segment.bytesReceived;
    }
  }
  return e;
}

// Sets authoritativeRelayMilliseconds only from a positive session length, and splits the relay
// bytes by transport. No client-side field is filled.
usageLedgerEvent relayUsageRecord(const relayplane::relayUsageLogEvent& window) {
  usageLedgerEvent e;
  e.version = usageLedgerVersion;
  e.eventID = window.eventID;
  e.source = std::string(usageSourceRelayDataPlane);
  e.accountKey = window.accountKey;
  e.endedAtMilliseconds = window.endedAtMilliseconds;
  // The sign is checked before the cast, so a negative count never becomes a huge unsigned value.
  // For example, 61 seconds gives 61000, while -3 leaves the field at zero.
  if (window.sessionSeconds > 0) e.authoritativeRelayMilliseconds = static_cast<std::uint64_t>(window.sessionSeconds) * 1000;
  // With no per-path entries the transport is unknown, so the window's totals go to the other
  // bucket as a whole.
  if (window.paths.empty()) {
    e.authoritativeOtherRelayBytes = window.bytesFromPeers + window.bytesToPeers;
    return e;
  }
  // Once per-path entries exist, the window totals are not read at all. A path that is neither TCP
  // nor UDP adds to the other bucket: for example, "mystery" with 11 and 12 bytes adds 23.
  for (const auto& p : window.paths) {
    // The addition wraps at 2^64, so a maximum value plus one gives zero.
    const std::uint64_t bytes = p.bytesFromPeers + p.bytesToPeers;
    if (p.path == relayplane::relayPathTCP)
      e.authoritativeTCPRelayBytes += bytes;
    else if (p.path == relayplane::relayPathUDP)
      e.authoritativeUDPRelayBytes += bytes;
    else
      e.authoritativeOtherRelayBytes += bytes;
  }
  return e;
}

// Builds the record first and then stores it, so any error from record is returned unchanged.
platform::error usageLedger::recordSession(const service::sessionUsageLogEvent& session) {
  return record(clientUsageRecord(session));
}

platform::error usageLedger::recordRelay(const relayplane::relayUsageLogEvent& window) {
  return record(relayUsageRecord(window));
}

// The relay plane's view; an absent ledger answers here and nowhere else.
platform::error relayPlaneUsageLedger::recordRelay(const relayplane::relayUsageLogEvent& window) {
  // An empty error means success, so a window given to an absent ledger is dropped without the
  // caller seeing a failure.
  return ledger_ ? ledger_->recordRelay(window) : platform::error{};
}
// An absent ledger reports zero retained records.
std::size_t relayPlaneUsageLedger::retainedEventCount() { return ledger_ ? ledger_->retainedEventCount() : 0; }
std::chrono::system_clock::time_point relayPlaneUsageLedger::now() const {
  // Falls back to the system clock when there is no ledger to supply its own.
  return ledger_ ? ledger_->now() : std::chrono::system_clock::now();
}
std::chrono::milliseconds relayPlaneUsageLedger::retention() const {
  return ledger_ ? ledger_->retention() : defaultUsageRetention;
}
std::vector<usageLedgerEvent> relayPlaneUsageLedger::relayEventsSnapshot() {
  return ledger_ ? ledger_->relayEventsSnapshot() : std::vector<usageLedgerEvent>{};
}
platform::error relayPlaneUsageLedger::removeDeliveredRelayEvents(const std::vector<usageLedgerEvent>& delivered) {
  // With no ledger the caller gets an error, not success, so nothing counts as acknowledged.
  return ledger_ ? ledger_->removeDeliveredRelayEvents(delivered) : errUsageLedgerDisabled;
}
platform::error relayPlaneUsageLedger::expireRelayOutbox() {
  return ledger_ ? ledger_->expireRelayOutbox() : errUsageLedgerDisabled;
}
void relayPlaneUsageLedger::countCollectorRetentionRejected() {
  // With no ledger the rejection is counted nowhere.
  if (ledger_) ledger_->countCollectorRetentionRejected();
}

}  // namespace usage
