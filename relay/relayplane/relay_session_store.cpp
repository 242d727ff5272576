/*
 * Converts registry slots to and from the records kept in the session store file, and reads and
 * writes that file for the registry. A restored record is checked step by step and marked live or
 * not. An active session stays live until its deadline and gets a fresh lease; an inactive slot
 * stays live until its reservation ends. Writing rebuilds the whole JSON text, but records still
 * fresh since the last write are copied as byte runs from the previous buffer using their stored
 * offsets, and only the others are encoded again. The factory gives an in-memory registry for a
 * blank path, otherwise one loaded from the file.
 */
#include "relay/relayplane/relay_session_store.hpp"

#include <algorithm>
#include <cerrno>

#include "relay/control/control_protocol.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/platform/stable_identifier.hpp"
#include "relay/platform/state_files.hpp"
#include "relay/platform/unicode.hpp"
#include "relay/relayplane/relay_credentials.hpp"

namespace relayplane {

using platform::error;
using timePoint = std::chrono::system_clock::time_point;
namespace json = platform::json;

// Named errors, so callers and tests can match them with is() regardless of wording.
const error errCommercialSessionStoreCapacity = platform::namedError("commercial relay session store capacity reached");
const error errCommercialSessionStoreTooLarge =
    platform::namedError("commercial relay session store exceeds maximum size");
const error errCommercialSessionStoreTrailingData =
    platform::namedError("commercial relay session store contains trailing data");
const error errCommercialSessionStoreUnsupported =
    platform::namedError("unsupported or oversized commercial relay session store");
const error errInvalidCommercialSessionRecord = platform::namedError("invalid commercial relay session record");
const error errInvalidCommercialAllocationRecord = platform::namedError("invalid commercial relay allocation record");
const error errInvalidCommercialSessionDuration = platform::namedError("invalid commercial relay session duration");
const error errInconsistentCommercialSnapshot =
    platform::namedError("inconsistent commercial relay allocation snapshot");
const error errInvalidActiveCommercialSession = platform::namedError("invalid active commercial relay session");
const error errInactiveReservationActiveFields =
    platform::namedError("inactive relay reservation has active-session fields");
const error errBoundReservationNoDuration = platform::namedError("bound relay reservation has no duration");
const error errDuplicateCommercialReservation = platform::namedError("duplicate commercial relay reservation");
const error errDuplicateCommercialAllocation = platform::namedError("duplicate commercial relay allocation");

namespace {

// Exactly 64 lower-case hex characters; reservation keys, account keys and request fingerprints
// must all have this form.
bool validUsageKey(std::string_view text) { return platform::isLowerHex(text, 64); }

// What the writer puts around the records; "records" is null when there are none.
constexpr std::string_view filePrefix = R"({"version":1,"records":)";

}  // namespace

// Limits are written only with a fingerprint, which marks a bound snapshot, so restore sees no
// snapshot in an unbound slot's record.
persistedCommercialSessionRecord persistedCommercialSessionRecordOf(const commercialSessionRecord& slot) {
  persistedCommercialSessionRecord out;
  out.reservationKey = slot.reservationKey;
  out.requestFingerprint = slot.requestFingerprint;
  out.allocationID = slot.allocationID;
  out.allocationExpiresAtMilliseconds = sessionUnixMilliseconds(slot.allocationExpiresAt);
  if (!slot.requestFingerprint.empty()) out.allocationLimits = slot.allocationLimits;
  out.accountKey = slot.accountKey;
  out.nodeID = slot.nodeID;
  out.maximumSessions = slot.maximumSessions;
  // The session length is stored in whole seconds; restore rejects values above
  // commercialSessionMaximumDurationSeconds.
  out.maximumDurationSeconds = static_cast<std::uint32_t>(slot.maximumDuration.count());
  out.reservedUntilMilliseconds = sessionUnixMilliseconds(slot.reservedUntil);
  out.sessionDeadlineMilliseconds = sessionUnixMilliseconds(slot.sessionDeadline);
  out.active = slot.active;
  return out;
}

// A valid but expired record is returned with live false, so load can drop it and rewrite the
// file; any broken rule rejects the record with its named error.
platform::result<restoredCommercialSession> restoredCommercialSessionRecord(
    timePoint now, const persistedCommercialSessionRecord& stored) {
  // 1. The slot itself.
  if (!validUsageKey(stored.reservationKey) || !validUsageKey(stored.accountKey) || stored.maximumSessions < 1 ||
      stored.maximumSessions > commercialSessionMaximumCap || stored.reservedUntilMilliseconds == 0) {
    return errInvalidCommercialSessionRecord;
  }
  restoredCommercialSession out;
  commercialSessionRecord& r = out.record;
  r.reservationKey = stored.reservationKey;
  r.requestFingerprint = stored.requestFingerprint;
  r.accountKey = stored.accountKey;
  r.maximumSessions = stored.maximumSessions;
  r.reservedUntil = sessionTimeFromUnixMilliseconds(stored.reservedUntilMilliseconds);
  r.active = stored.active;
  // 2. The allocation ID, kept lower-cased.
  if (!stored.allocationID.empty()) {
    if (!control::isUUID(stored.allocationID)) return errInvalidCommercialAllocationRecord;
    r.allocationID = control::lowerIdentifier(stored.allocationID);
  }
  // 3. The allocation snapshot a retried request is answered from.
  const bool snapshot = !stored.requestFingerprint.empty() || stored.allocationExpiresAtMilliseconds != 0 ||
                        stored.allocationLimits.has_value();
  // Any one snapshot field makes the record a snapshot, and then every field must be valid, so a
  // half-filled snapshot is rejected rather than ignored.
  if (snapshot) {
    if (r.allocationID.empty() || !validUsageKey(stored.requestFingerprint) ||
        stored.allocationExpiresAtMilliseconds == 0 || !stored.allocationLimits ||
        !validRelayAllocationLimits(*stored.allocationLimits)) {
      return errInvalidCommercialRelayAllocationSnapshot;
    }
    r.allocationExpiresAt = sessionTimeFromUnixMilliseconds(stored.allocationExpiresAtMilliseconds);
    r.allocationLimits = *stored.allocationLimits;
  }
  // 4. The session limit.
  if (stored.maximumDurationSeconds > commercialSessionMaximumDurationSeconds) {
    return errInvalidCommercialSessionDuration;
  }
  r.maximumDuration = std::chrono::seconds(stored.maximumDurationSeconds);
  // 5. A snapshot agrees with the slot.
  if (snapshot && (stored.allocationExpiresAtMilliseconds > stored.reservedUntilMilliseconds ||
                   stored.allocationLimits->maximumSessionSeconds != stored.maximumDurationSeconds)) {
    // Example: a snapshot expiring after the reservation ends, or a 3600 s snapshot session in a
    // slot limited to 100 s, fails here.
    return errInconsistentCommercialSnapshot;
  }
  // 6. An active session gets the restart grace: a fresh lease of at most 90 s.
  if (stored.active) {
    // An active session needs its allocation, a session length, a valid node ID and a deadline.
    if (r.allocationID.empty() || stored.maximumDurationSeconds == 0 || !platform::validRelayNodeID(stored.nodeID) ||
        stored.sessionDeadlineMilliseconds == 0) {
      return errInvalidActiveCommercialSession;
    }
    r.nodeID = stored.nodeID;
    r.sessionDeadline = sessionTimeFromUnixMilliseconds(stored.sessionDeadlineMilliseconds);
    // A session whose deadline is at or before now is not live, and load drops it.
    out.live = now < r.sessionDeadline;
    // Example: with the deadline 30 s after now, the lease is 30 s rather than the full lease
    // duration; a lease never passes the deadline.
    if (out.live) r.leaseExpiresAt = std::min(now + commercialSessionLeaseDuration, r.sessionDeadline);
    return out;
  }
  // 7. An inactive slot lives until its reservation ends.
  if (!stored.nodeID.empty() || stored.sessionDeadlineMilliseconds != 0) return errInactiveReservationActiveFields;
  if (!r.allocationID.empty() && stored.maximumDurationSeconds == 0) return errBoundReservationNoDuration;
  // At the reservation's end instant the slot is already not live.
  out.live = now < r.reservedUntil;
  return out;
}

error commercialSessionRegistry::persistLocked() {
  if (path_.empty()) return {};
  // Refused before any bookkeeping changes, so the dirty marks stay for a later try.
  if (byReservation_.size() > commercialSessionStoreMaximumRecords) return errCommercialSessionStoreCapacity;
  // A dirty slot loses its fresh mark so its bytes are encoded again below. The mark stays on
  // stored_ even if the size check then fails, so the next write still re-encodes it.
  for (slotNode* node : dirty_) {
    storedPositionLocked(node->record.reservationKey)->fresh = false;
    node->dirty = false;
  }
  dirty_.clear();
  // Encode what changed, and learn the file's size before building it.
  std::vector<std::string> encoded;
  // Fixed bytes are the prefix and the closing brace, plus either "null" (4) or two brackets and
  // n-1 commas, n+1 in all: 3 records add 4.
  std::size_t size = filePrefix.size() + 1 + (stored_.empty() ? 4 : stored_.size() + 1);
  // encoded keeps the records to rewrite in stored_ order, which the build loop consumes with
  // nextEncoded.
  for (const storedRecord& s : stored_) {
    if (s.fresh) {
      size += s.length;
      continue;
    }
    encoded.push_back(json::encode(persistedCommercialSessionRecordOf(s.node->record)));
    size += encoded.back().size();
  }
  // Refused before the buffer is touched, so fileBuffer_ and the offsets still describe the last
  // file.
  if (size > commercialSessionStoreMaximumBytes) return errCommercialSessionStoreTooLarge;
  // Records that did not change sit in the last file in runs, commas
  // included; each run is copied whole.
  std::string& out = nextBuffer_;
  // nextBuffer_ is reused from earlier writes instead of being allocated again.
  out.assign(filePrefix);
  if (stored_.empty()) out += "null";
  if (!stored_.empty()) out += '[';
  std::size_t nextEncoded = 0;
  for (std::size_t i = 0; i < stored_.size();) {
    if (i > 0) out += ',';
    storedRecord& first = stored_[i];
    // A changed record is appended and takes its new offset and length, becoming fresh for the
    // next write.
    if (!first.fresh) {
      first.offset = out.size();
      first.length = encoded[nextEncoded].size();
      first.fresh = true;
      out += encoded[nextEncoded++];
      ++i;
      continue;
    }
    // The run grows while the next fresh record started one byte (its comma) after the previous
    // one ended in the old buffer. Example: records at 30 with length 49 and at 80 with length 20
    // form one run, copied as bytes 30 to 100 with the comma.
    std::size_t j = i + 1;
    while (j < stored_.size() && stored_[j].fresh &&
           stored_[j].offset == stored_[j - 1].offset + stored_[j - 1].length + 1) {
      ++j;
    }
    const std::size_t from = first.offset, to = stored_[j - 1].offset + stored_[j - 1].length;
    const std::size_t base = out.size();
    out.append(fileBuffer_, from, to - from);
    // Rebase into the new buffer: if that run lands at 25, offsets 30 and 80 become 25 and 75.
    for (std::size_t k = i; k < j; ++k) stored_[k].offset = stored_[k].offset - from + base;
    i = j;
  }
  if (!stored_.empty()) out += ']';
  out += '}';
  // The offsets now name the new buffer, whatever the write does: after a
  // failed one the registry undoes its change, which marks the slot dirty.
  std::swap(fileBuffer_, nextBuffer_);
  return platform::writePrivateStateFile(path_, platform::asBytes(fileBuffer_),
                                         std::string(commercialSessionStorePattern), fs_);
}

error commercialSessionRegistry::load() {
  std::lock_guard lock(mu_);
  // Reads at most the store's byte limit.
  auto data = platform::readPrivateStateFile(path_, commercialSessionStoreMaximumBytes, fs_);
  if (!data) {
    // A missing file is an empty store, not an error.
    if (data.error().osCode() == ENOENT) return {};
    return data.error();
  }
  bool trailing = false;
  auto state = json::decodeFirst<persistedCommercialSessionState>(platform::asText(*data),
                                                                  commercialSessionStoreMaximumBytes, trailing);
  if (!state) return state.error();
  if (trailing) return errCommercialSessionStoreTrailingData;
  if (state->version != commercialSessionStoreVersion || state->records.size() > commercialSessionStoreMaximumRecords) {
    return errCommercialSessionStoreUnsupported;
  }
  const timePoint now = now_();
  bool dropped = false;
  // One invalid record fails the whole load. Expired slots and slots of deleted accounts are
  // skipped and noted so the file is rewritten.
  for (const persistedCommercialSessionRecord& stored : state->records) {
    auto restored = restoredCommercialSessionRecord(now, stored);
    if (!restored) return restored.error();
    commercialSessionRecord& r = restored->record;
    if (!restored->live || (accountDeleted_ && accountDeleted_(r.accountKey))) {
      dropped = true;
      continue;
    }
    // Duplicates are checked only among kept records, so an expired copy never clashes with a live
    // one.
    if (byReservation_.contains(r.reservationKey)) return errDuplicateCommercialReservation;
    if (!r.allocationID.empty() && byAllocation_.contains(r.allocationID)) return errDuplicateCommercialAllocation;
    insertLocked(std::move(r), true);
  }
  // A file this registry wrote is in order already; one edited by hand may not be.
  const auto byKey = [](const storedRecord& a, const storedRecord& b) {
    return a.node->record.reservationKey < b.node->record.reservationKey;
  };
  if (!std::is_sorted(stored_.begin(), stored_.end(), byKey)) std::sort(stored_.begin(), stored_.end(), byKey);
  // The rewrite removes the dropped records from the file, so the next load does not read them
  // again.
  if (dropped) return persistLocked();
  return {};
}

platform::result<std::unique_ptr<commercialSessionRegistry>> newPersistentCommercialSessionRegistry(
    std::string_view path, commercialSessionRegistry::clockFunction now,
    commercialSessionRegistry::accountDeletedFunction accountDeleted, platform::fileSystem& fs) {
  // Without a clock function the registry uses the system clock.
  if (!now) now = [] { return std::chrono::system_clock::now(); };
  const std::string_view trimmed = platform::trimSpace(path);
  // A blank or all-space path gives an in-memory registry: no directory is created and nothing is
  // loaded.
  if (trimmed.empty()) {
    return std::unique_ptr<commercialSessionRegistry>(
        new commercialSessionRegistry("", std::move(now), std::move(accountDeleted), fs));
  }
  std::string cleaned = platform::cleanPath(trimmed);
  if (error err = platform::ensurePrivateStateDirectory(cleaned, fs)) return err;
  std::unique_ptr<commercialSessionRegistry> registry(
      new commercialSessionRegistry(std::move(cleaned), std::move(now), std::move(accountDeleted), fs));
  // A load failure fails creation, and the unique_ptr destroys the partly filled registry.
  if (error err = registry->load()) return err;
  return registry;
}

}  // namespace relayplane
