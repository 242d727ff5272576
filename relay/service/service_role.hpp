// Service roles and relay access keys.
//
// A `relay` process runs as "registration" (the account-facing control
// service), "relay" (an independent relay node) or "combined" (everything, for
// older deployments). This header holds the start-up rule of each role, the
// relay access key file an independent relay requires, the bearer check of
// that file, and the per-request rule of which control operations a role
// accepts.
//
// Contract:
//   - Every function keeps no state between calls and is thread-safe. The
//     bearer check reads the key file again on every call (a changed file
//     takes effect with the next request), on the caller's own thread, with
//     no lock; the file is bounded (32768 bytes, 128 keys).
//   - Files are read through the given `fileSystem` and closed on every way
//     out.
//   - `permitsServiceOperation` never fails: anything it cannot decode or
//     read makes the answer false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "relay/control/control_protocol.hpp"
#include "relay/control/control_store.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/filesystem.hpp"
#include "relay/platform/json.hpp"

namespace service {

// The role the control store holds; start-up parses the flag text into it.
using serviceRole = control::serviceRole;

inline constexpr std::string_view serviceRoleRegistration = "registration";
inline constexpr std::string_view serviceRoleRelay = "relay";
inline constexpr std::string_view serviceRoleCombined = "combined";

// The role named exactly (letter case counts), or none.
std::optional<serviceRole> parseServiceRole(std::string_view text);
std::string_view serviceRoleName(serviceRole role);

// The settings the role check looks at. A setting is given when its raw value
// is non-empty (a value of blanks counts as given).
struct serviceRoleSettings {
  std::string_view role;
  std::string_view controlListen;
  std::string_view serviceInfoConfig;
  std::string_view relayControlConfig;
  bool pairingRendezvous = false;
  std::string_view turnListen;
  std::string_view tcpRelayListen;
  std::string_view relayAccessKeys;
};

// The start-up rule of the role: the "relay" rule, then "combined", then
// "registration", else "unknown service role".
platform::error validateServiceRole(const serviceRoleSettings& settings);

inline constexpr std::size_t relayAccessKeyFileMaximumBytes = 32768;
inline constexpr std::size_t relayAccessKeyMaximumEntries = 128;
inline constexpr std::size_t relayAccessKeyIDMaximumBytes = 80;
inline constexpr std::size_t relayAccessKeyMinimumBytes = 32;
inline constexpr std::size_t relayAccessKeyMaximumBytes = 256;

// One entry of "relay-access-keys.json": the SHA-256 of an access key (hex,
// either letter case) under an operator's name for it.
struct relayAccessKey {
  std::string id;
  std::string sha256;
  bool enabled = false;

  friend bool operator==(const relayAccessKey&, const relayAccessKey&) = default;
};
constexpr auto jsonFields(const relayAccessKey*) {
  using namespace platform::json;
  return std::tuple{field("id", &relayAccessKey::id), field("sha256", &relayAccessKey::sha256),
                    field("enabled", &relayAccessKey::enabled)};
}

struct relayAccessKeyDocument {
  std::int64_t version = 0;
  std::vector<relayAccessKey> keys;  // missing or null: no keys
};
constexpr auto jsonFields(const relayAccessKeyDocument*) {
  using namespace platform::json;
  return std::tuple{field("version", &relayAccessKeyDocument::version),
                    field("keys", &relayAccessKeyDocument::keys)};
}

// Reads and validates the access key file; returns its keys in file order.
// The path is used as given and its last component is never followed as a
// symbolic link. Errors: the system's error (open, metadata), "relay access
// keys must be a bounded owner-only regular file", "invalid relay access key
// file", the JSON decoder's own error, "invalid relay access key document",
// "invalid or duplicate relay access key".
platform::result<std::vector<relayAccessKey>> readRelayAccessKeys(
    std::string_view path, platform::fileSystem& fs = platform::realFileSystem());

// The bearer check of one request: `authorization` is the request's first
// "Authorization" value ("" when absent). True only when it is "Bearer " and a
// well-formed access key whose digest matches an enabled key of the file as it
// reads now. Every entry is compared, in constant time, without stopping early.
bool relayAccessAllowed(std::string_view path, std::string_view authorization,
                        platform::fileSystem& fs = platform::realFileSystem());

// Whether the role accepts this validated control request. `role` is the
// control store's role text ("" when the store holds none, which counts as
// "combined"); `relayAccessKeyPath` is the store's key file path;
// `authorization` is the request's first "Authorization" value.
bool permitsServiceOperation(std::string_view role, std::string_view relayAccessKeyPath,
                             std::string_view authorization, const control::controlRequest& request,
                             platform::fileSystem& fs = platform::realFileSystem());

// The answer message of a refused request (status 403).
inline constexpr std::string_view serviceOperationRefusedMessage =
    "operation not authorized for this service";

}  // namespace service
