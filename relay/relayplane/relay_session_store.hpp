// The relay session store: the registry's slots in one owner-only JSON file,
// so reservation caps, bound allocations (and with them the answers to
// retried "allocateRelay" requests) and active sessions survive a restart.
//
// The file is rewritten whole, through a temporary file and a rename, on
// every registry change that writes (under the registry's mutex), and read
// once while the registry is built. Compact JSON without a trailing newline;
// records sorted by "reservationKey" in byte order; leases are not stored.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "relay/control/control_response.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/filesystem.hpp"
#include "relay/platform/json.hpp"
#include "relay/relayplane/relay_session_registry.hpp"

namespace relayplane {

inline constexpr std::uint16_t commercialSessionStoreVersion = 1;
inline constexpr std::size_t commercialSessionStoreMaximumRecords = 100000;
inline constexpr std::size_t commercialSessionStoreMaximumBytes = 67108864;
inline constexpr std::uint32_t commercialSessionMaximumDurationSeconds = 28800;
inline constexpr std::string_view commercialSessionStorePattern = ".veltharrow-commercial-sessions-*";

extern const platform::error errCommercialSessionStoreCapacity;  // "commercial relay session store capacity reached"
extern const platform::error
    errCommercialSessionStoreTooLarge;  // "commercial relay session store exceeds maximum size"
extern const platform::error
    errCommercialSessionStoreTrailingData;  // "commercial relay session store contains trailing data"
extern const platform::error
    errCommercialSessionStoreUnsupported;  // "unsupported or oversized commercial relay session store"
extern const platform::error errInvalidCommercialSessionRecord;     // "invalid commercial relay session record"
extern const platform::error errInvalidCommercialAllocationRecord;  // "invalid commercial relay allocation record"
// A stored snapshot's refusal shares the text of bindAllocation's argument check.
extern const platform::error errInvalidCommercialSessionDuration;  // "invalid commercial relay session duration"
extern const platform::error errInconsistentCommercialSnapshot;  // "inconsistent commercial relay allocation snapshot"
extern const platform::error errInvalidActiveCommercialSession;  // "invalid active commercial relay session"
extern const platform::error
    errInactiveReservationActiveFields;                      // "inactive relay reservation has active-session fields"
extern const platform::error errBoundReservationNoDuration;  // "bound relay reservation has no duration"
extern const platform::error errDuplicateCommercialReservation;  // "duplicate commercial relay reservation"
extern const platform::error errDuplicateCommercialAllocation;   // "duplicate commercial relay allocation"

// One slot as stored; keys in this order, the optional ones left out when
// empty or 0. "allocationLimits" is written exactly for a slot with a request
// fingerprint.
struct persistedCommercialSessionRecord {
  std::string reservationKey;
  std::string requestFingerprint;
  std::string allocationID;
  std::uint64_t allocationExpiresAtMilliseconds = 0;
  std::optional<control::relayAllocationLimits> allocationLimits;
  std::string accountKey;
  std::string nodeID;
  std::uint8_t maximumSessions = 0;
  std::uint32_t maximumDurationSeconds = 0;
  std::uint64_t reservedUntilMilliseconds = 0;
  std::uint64_t sessionDeadlineMilliseconds = 0;
  bool active = false;

  friend bool operator==(const persistedCommercialSessionRecord&, const persistedCommercialSessionRecord&) = default;
};
constexpr auto jsonFields(const persistedCommercialSessionRecord*) {
  using namespace platform::json;
  using r = persistedCommercialSessionRecord;
  return std::tuple{field("reservationKey", &r::reservationKey),
                    field("requestFingerprint", &r::requestFingerprint, omitEmpty),
                    field("allocationID", &r::allocationID, omitEmpty),
                    field("allocationExpiresAtMilliseconds", &r::allocationExpiresAtMilliseconds, omitEmpty),
                    field("allocationLimits", &r::allocationLimits, omitEmpty),
                    field("accountKey", &r::accountKey),
                    field("nodeID", &r::nodeID, omitEmpty),
                    field("maximumSessions", &r::maximumSessions),
                    field("maximumDurationSeconds", &r::maximumDurationSeconds, omitEmpty),
                    field("reservedUntilMilliseconds", &r::reservedUntilMilliseconds),
                    field("sessionDeadlineMilliseconds", &r::sessionDeadlineMilliseconds, omitEmpty),
                    field("active", &r::active)};
}

// The whole file; "records" is null when the registry is empty.
struct persistedCommercialSessionState {
  std::uint16_t version = 0;
  std::vector<persistedCommercialSessionRecord> records;
};
constexpr auto jsonFields(const persistedCommercialSessionState*) {
  using namespace platform::json;
  using s = persistedCommercialSessionState;
  return std::tuple{field("version", &s::version), field("records", &s::records)};
}

// The stored form of a slot (times as Unix milliseconds, the zero time as 0,
// the duration in whole seconds, no lease).
persistedCommercialSessionRecord persistedCommercialSessionRecordOf(const commercialSessionRecord& slot);

// A stored record checked and turned back into a slot; `live` tells whether
// it is still in force at `now` (an active one then has a fresh lease of at
// most 90 s).
struct restoredCommercialSession {
  commercialSessionRecord record;
  bool live = false;
};
platform::result<restoredCommercialSession> restoredCommercialSessionRecord(
    std::chrono::system_clock::time_point now, const persistedCommercialSessionRecord& stored);

// The registry of start-up. `path` is trimmed; blank gives a memory-only
// registry that reads and writes no file. Otherwise the cleaned path's
// directory is made owner-only and the file loaded: a missing file is an
// empty registry, any other failure is returned. `now` defaults to the system
// clock; `accountDeleted` may be empty. `fs` must outlive the registry.
platform::result<std::unique_ptr<commercialSessionRegistry>> newPersistentCommercialSessionRegistry(
    std::string_view path, commercialSessionRegistry::clockFunction now = {},
    commercialSessionRegistry::accountDeletedFunction accountDeleted = {},
    platform::fileSystem& fs = platform::realFileSystem());

}  // namespace relayplane
