// Release records: their validation, the one notes encoding, and the
// embedded release history's format and parsing. The history's import into
// the database is a store operation (managementStore::importReleaseHistory).
// Pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "relay/platform/error.hpp"
#include "relay/platform/json.hpp"

namespace management {

struct managementRelease {
  std::string id, platform, version, channel, revision;
  std::vector<std::string> notes;
  std::int64_t releasedAt = 0;  // Unix milliseconds
  std::int64_t createdAt = 0;   // 0 in records parsed from the history
  std::string source;           // "history" or "admin"
  friend bool operator==(const managementRelease&, const managementRelease&) = default;
};

// The earliest accepted `releasedAt` is one millisecond after this.
inline constexpr std::int64_t releaseEarliestExcluded = 1577836799999;
inline constexpr std::int64_t releaseFutureSlackMilliseconds = 24LL * 3600 * 1000;

// Not empty, untrimmed-free, valid UTF-8, at most `maximum` code points, no
// C0 or C1 control characters.
bool releaseLine(std::string_view text, std::size_t maximum);
// Platform, channel, version (80), revision, 1..12 notes, releasedAt, then
// each note (500); id, createdAt and source are not examined.
bool validRelease(std::int64_t nowMilliseconds, const managementRelease& release);
// The notes as the JSON text stored in the table: the same text every time.
std::string encodeReleaseNotes(const std::vector<std::string>& notes);

// One entry of the embedded history, keys in the shipped order.
struct releaseHistoryEntry {
  std::string id, platform, version, channel, revision, releasedAt;
  std::vector<std::string> notes;
};
constexpr auto jsonFields(const releaseHistoryEntry*) {
  using namespace platform::json;
  using e = releaseHistoryEntry;
  return std::tuple{field("id", &e::id),           field("platform", &e::platform),
                    field("version", &e::version), field("channel", &e::channel),
                    field("revision", &e::revision), field("releasedAt", &e::releasedAt),
                    field("notes", &e::notes)};
}

inline constexpr std::size_t releaseHistoryMaximumBytes = 4 << 20;

// The history's records in file order, or "release history: <decoder>",
// "release history is empty" or "invalid release history entry \"<id>\"".
platform::result<std::vector<managementRelease>> parseReleaseHistory(std::string_view data,
                                                                     std::int64_t nowMilliseconds);

}  // namespace management
