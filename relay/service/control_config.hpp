// The relay control config file ("relay-control.json"): relay endpoints,
// allocation limits, the TURN shared secret and the optional client rollout
// configuration.
//
// This half reads and decodes the file once at start-up into a
// `relayControlConfig` (secret already base64-decoded). The rules on the
// endpoints and limits belong to the relay credential issuer, which is built
// from the record, and the rollout rules to `validateClientRolloutConfiguration`
// — start-up runs them in that order after this read (see
// `loadRelayCredentialIssuer` of the relay plane).
//
// Contract: pure functions of the file's contents, thread-safe; the file is
// read through the given `fileSystem` and closed on every way out. The record
// holds the TURN shared secret: copy it only where it is needed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "relay/control/control_response.hpp"
#include "relay/platform/bytes.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/filesystem.hpp"
#include "relay/platform/json.hpp"
#include "relay/service/client_rollout.hpp"

namespace service {

inline constexpr std::size_t relayControlConfigMaximumBytes = 32768;

// The file as written: keys in this order, none outside it at any level.
struct relayControlConfigFile {
  std::string turnSharedSecretBase64;
  std::vector<control::relayEndpoint> endpoints;
  control::relayAllocationLimits limits;
  std::optional<clientRolloutConfiguration> clientRollout;  // absent or null: no policy
};
constexpr auto jsonFields(const relayControlConfigFile*) {
  using namespace platform::json;
  using f = relayControlConfigFile;
  return std::tuple{field("turnSharedSecretBase64", &f::turnSharedSecretBase64),
                    field("endpoints", &f::endpoints), field("limits", &f::limits),
                    field("clientRollout", &f::clientRollout, omitEmpty)};
}

// The file as the issuer is built from it.
struct relayControlConfig {
  platform::bytes turnSharedSecret;
  std::vector<control::relayEndpoint> endpoints;
  control::relayAllocationLimits limits;
  std::optional<clientRolloutConfiguration> clientRollout;
};

// Reads the file at the trimmed `path`; a blank path gives none. In order:
// open (a symbolic link is followed; the system's error), metadata (its
// error), a regular file without permission bits for others ("relay control
// config must be a regular file unreadable by other users"), one JSON value
// within the first 32768 bytes ("decode relay control config: <decoder's
// error>"), nothing but white space after it within those bytes ("relay
// control config contains trailing data"), the secret in padded standard
// base64 ("TURN shared secret is not valid base64"). Bytes past the first
// 32768 are never read. Neither the endpoints, the limits nor the rollout
// object are judged here.
platform::result<std::optional<relayControlConfig>> readRelayControlConfig(
    std::string_view path, platform::fileSystem& fs = platform::realFileSystem());


}  // namespace service
