// The registration inventory file: the durable device history of a
// registration service. Legacy records (written before devices were tied to
// accounts) and the records moved under their account keys, each with its
// first and last sighting in Unix seconds.
//
// Reading is strict and bounded (owner-only regular file, not a link, at most
// `maximumRegistrationInventoryBytes`, keys outside the format refused, one
// value); every rule has its own fixed text. Writing is always version 2,
// compact, keys `version`, `devices`, `accounts`, map keys in byte order, both
// maps present ({} when empty), no trailing newline. Pure and thread-safe
// apart from the file access, which goes through the file-system seam.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "relay/platform/error.hpp"
#include "relay/platform/filesystem.hpp"
#include "relay/platform/json.hpp"

namespace registration {

inline constexpr std::size_t maximumRegistrationInventoryBytes = 25165824;  // 24 MiB, read or written
// Most device records in the file (legacy and attributed together), most
// accounts in the file, most devices in the presence table.
inline constexpr std::size_t maximumRegistrationDevices = 100000;
inline constexpr std::chrono::hours registrationPresenceRetention{24};

// One device's sightings, Unix seconds; 0 < firstSeen <= lastSeen in a valid file.
struct registrationDeviceRecord {
  std::int64_t firstSeen = 0;
  std::int64_t lastSeen = 0;

  friend bool operator==(const registrationDeviceRecord&, const registrationDeviceRecord&) = default;
};
constexpr auto jsonFields(const registrationDeviceRecord*) {
  using namespace platform::json;
  return std::tuple{field("firstSeen", &registrationDeviceRecord::firstSeen),
                    field("lastSeen", &registrationDeviceRecord::lastSeen)};
}

// device key -> record; account key -> its devices.
using registrationDeviceMap = std::map<std::string, registrationDeviceRecord>;
using registrationAccountMap = std::map<std::string, registrationDeviceMap>;

// The file as decoded. The codec reads null like a missing key, so an absent
// map is nullopt and {} is an empty one.
struct registrationInventoryFile {
  std::int64_t version = 0;
  std::optional<registrationDeviceMap> devices;
  std::optional<registrationAccountMap> accounts;

  friend bool operator==(const registrationInventoryFile&, const registrationInventoryFile&) = default;
};
constexpr auto jsonFields(const registrationInventoryFile*) {
  using namespace platform::json;
  return std::tuple{field("version", &registrationInventoryFile::version),
                    field("devices", &registrationInventoryFile::devices),
                    field("accounts", &registrationInventoryFile::accounts)};
}

extern const platform::error errRegistrationInventoryFile;      // "invalid registration inventory file"
extern const platform::error errRegistrationInventoryRead;      // "cannot read bounded registration inventory"
extern const platform::error errRegistrationInventoryInvalid;   // "invalid registration inventory"
extern const platform::error errRegistrationInventoryRecord;    // "invalid registration inventory record"
extern const platform::error errRegistrationAccountIndex;       // "invalid registration account index"
extern const platform::error errRegistrationInventoryCapacity;  // "registration inventory capacity exceeded"
extern const platform::error errRegistrationInventoryFileBound; // "registration inventory exceeds file bound"

// The document rules in order: one object without unknown keys (the
// decoder's own error), nothing but white space after it, the version and
// map rules, then every legacy record and every account with its records.
// On success `devices` and `accounts` are both present (accounts empty for
// version 1).
platform::result<registrationInventoryFile> decodeRegistrationInventory(std::string_view text);

// The version 2 file of the two maps. Every account map must be non-empty
// for the result to read back.
std::string encodeRegistrationInventory(const registrationDeviceMap& devices,
                                        const registrationAccountMap& accounts);

struct registrationInventoryRead {
  registrationInventoryFile file;  // decoded; empty maps when there is no file
  bool exists = false;
};

// Opens `path` without following a link (a missing file is no file; any
// other open failure is the system's error), checks the descriptor, reads
// at most one byte over the bound and decodes.
platform::result<registrationInventoryRead> readRegistrationInventory(
    const std::string& path, platform::fileSystem& fs = platform::realFileSystem());

}  // namespace registration
