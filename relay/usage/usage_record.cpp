/*
 * Defines the named refusals, the validation, the codec and the receipt of one usage ledger
 * record. Validation checks the fields every record shares, then the rules of its source. Encoding
 * and decoding go through platform::json with the header's field table. The receipt hashes a fixed
 * prefix with the compact encoding, so any change to the encoding changes every receipt.
 */
#include "relay/usage/usage_record.hpp"

#include <tuple>

#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/platform/json.hpp"

namespace usage {

const platform::error errInvalidUsageLedgerEvent = platform::namedError("invalid usage ledger event");
const platform::error errInvalidClientUsageLedgerEvent = platform::namedError("invalid client usage ledger event");
const platform::error errInvalidClientRolloutCohort = platform::namedError("invalid client rollout cohort");
const platform::error errInvalidClientExperienceEvent =
    platform::namedError("invalid client experience ledger event");
const platform::error errInvalidRelayUsageLedgerEvent = platform::namedError("invalid relay usage ledger event");
const platform::error errUsageLedgerRetention =
    platform::namedError("usage ledger event is older than the collector retention window");

// The refusal carries the cutoff as its detail, and usageLedgerRetentionCutoff reads it back.
platform::error usageLedgerRetentionError(std::int64_t cutoffMilliseconds) {
  return platform::error::withDetail(errUsageLedgerRetention, cutoffMilliseconds);
}

std::optional<std::int64_t> usageLedgerRetentionCutoff(const platform::error& err) {
  if (!err.is(errUsageLedgerRetention)) return std::nullopt;
  return err.detail();
}

bool validUsageKey(std::string_view text) { return platform::isLowerHex(text, 64); }

platform::error validateUsageLedgerEvent(const usageLedgerEvent& e) {
  // The largest signed 64-bit value, so an accepted end time converts to int64 without wrapping.
  constexpr std::uint64_t maximumEnd = (std::uint64_t{1} << 63) - 1;
  const bool client = e.source == usageSourceClientSessionReport;
  // Only the two known sources pass. An end time of 0 is refused, so any valid record has an end
  // of at least 1.
  if (e.version != usageLedgerVersion || !validUsageKey(e.eventID) || !validUsageKey(e.accountKey) ||
      (!client && e.source != usageSourceRelayDataPlane) || e.endedAtMilliseconds < 1 ||
      e.endedAtMilliseconds > maximumEnd)
    return errInvalidUsageLedgerEvent;
  if (client) {
    if (e.result != "completed" && e.result != "userEnded" && e.result != "failed")
      return errInvalidClientUsageLedgerEvent;
    if (!e.rolloutCohort.empty() && e.rolloutCohort != "included" && e.rolloutCohort != "excluded")
      return errInvalidClientRolloutCohort;
    if (!e.experienceMeasured) {
      // Without a measured experience, every experience field must be zero or empty.
      if (e.firstFrameMilliseconds != 0 || e.recoveryAttemptCount != 0 || !e.recoveryDurationsMilliseconds.empty())
        return errInvalidClientExperienceEvent;
    } else {
      // Only a failed session with no recovery attempts may lack a first frame. Example: failed
      // with 0 attempts and a first frame of 0 passes; completed with a first frame of 0 is
      // refused. More durations than attempts, or more than 32 attempts, is refused too.
      const bool failedWithoutRecovery = e.result == "failed" && e.recoveryAttemptCount == 0;
      if (e.recoveryDurationsMilliseconds.size() > e.recoveryAttemptCount || e.recoveryAttemptCount > 32 ||
          (e.firstFrameMilliseconds == 0 && !failedWithoutRecovery))
        return errInvalidClientExperienceEvent;
    }
    return {};
  }
  // Relay records carry neither a result nor a cohort.
  if (!e.result.empty() || !e.rolloutCohort.empty()) return errInvalidRelayUsageLedgerEvent;
  return {};
}

std::string encodeUsageLedgerEvent(const usageLedgerEvent& event) { return platform::json::encode(event); }

std::string encodeUsageLedgerLine(const usageLedgerEvent& event) { return platform::json::encodeLine(event); }

platform::result<usageLedgerEvent> decodeUsageLedgerEvent(std::string_view text) {
  // One object only: the codec would take an array or a scalar as an error
  // of its own, but say it plainly.
  std::size_t first = text.find_first_not_of(" \t\r\n");
  // Empty or whitespace-only text is refused here as well.
  if (first == std::string_view::npos || text[first] != '{')
    return platform::makeError("usage record must be one JSON object");
  return platform::json::decode<usageLedgerEvent>(text, maximumUsageRecordBytes);
}

// SHA-256 over the prefix followed by the given bytes, returned as 64 hex characters. It matches
// relayUsageReceipt only when `encoding` is the compact encoding.
std::string relayUsageReceiptOfEncoding(std::string_view encoding) {
  std::string input(usageReceiptPrefix);
  input += encoding;
  auto digest = platform::sha256(platform::asBytes(input));
  return platform::encodeHex(digest);
}

std::string relayUsageReceipt(const usageLedgerEvent& event) {
  return relayUsageReceiptOfEncoding(encodeUsageLedgerEvent(event));
}

}  // namespace usage
