// The client rollout policy: the operator's optional steering of how the apps
// connect (for a stable share of devices) and the minimum app version per
// platform, carried in the relay control config as "clientRollout".
//
// The configuration is read once at start, validated, and read-only from then
// on; every policy is computed afresh per request and none is stored, so any
// number of requests may compute policies at once without a lock. Every
// function here is pure and thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "relay/control/control_protocol.hpp"
#include "relay/control/control_response.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/json.hpp"

namespace service {

inline constexpr std::uint16_t clientRolloutPolicyVersion = 1;
inline constexpr std::uint32_t minimumClientPolicyTTL = 60;     // seconds
inline constexpr std::uint32_t maximumClientPolicyTTL = 86400;  // seconds
inline constexpr std::uint64_t maximumClientBuild = 2147483647;

inline constexpr std::string_view clientPlatformIPad = "ipad";
inline constexpr std::string_view clientPlatformMacHost = "mac-host";
inline constexpr std::string_view connectivityModeLegacyOnly = "legacyOnly";

// The request headers the client metadata comes from.
inline constexpr std::string_view clientPlatformHeader = "X-VeltHarrow-Client-Platform";
inline constexpr std::string_view clientVersionHeader = "X-VeltHarrow-Client-Version";
inline constexpr std::string_view clientBuildHeader = "X-VeltHarrow-Client-Build";

// What the client says (or what is inferred) about itself.
struct controlClientMetadata {
  std::string platform;        // "ipad" or "mac-host"
  std::string releaseVersion;  // "major.minor.patch"
  std::uint64_t build = 0;

  friend bool operator==(const controlClientMetadata&, const controlClientMetadata&) = default;
};

// The "clientRollout" object of the relay control config.
struct clientRolloutConfiguration {
  std::uint16_t version = 0;
  std::string rolloutID;
  std::string connectivityMode;
  std::uint8_t cohortPercentage = 0;
  std::string minimumIPadVersion;
  std::uint64_t minimumIPadBuild = 0;
  std::string minimumMacHostVersion;
  std::uint64_t minimumMacHostBuild = 0;
  std::uint32_t policyTTLSeconds = 0;

  // The device's policy: cohort by the signer's device ID, minimums of the
  // client's platform, expiry `now` + TTL. Never fails.
  control::clientRolloutPolicy policyFor(const control::controlRequest& request,
                                         const controlClientMetadata& metadata,
                                         std::chrono::system_clock::time_point now) const;

  friend bool operator==(const clientRolloutConfiguration&, const clientRolloutConfiguration&) = default;
};
constexpr auto jsonFields(const clientRolloutConfiguration*) {
  using namespace platform::json;
  using c = clientRolloutConfiguration;
  return std::tuple{field("version", &c::version),
                    field("rolloutID", &c::rolloutID),
                    field("connectivityMode", &c::connectivityMode),
                    field("cohortPercentage", &c::cohortPercentage),
                    field("minimumIPadVersion", &c::minimumIPadVersion),
                    field("minimumIPadBuild", &c::minimumIPadBuild),
                    field("minimumMacHostVersion", &c::minimumMacHostVersion),
                    field("minimumMacHostBuild", &c::minimumMacHostBuild),
                    field("policyTTLSeconds", &c::policyTTLSeconds)};
}

// The rules in the order an operator meets them: version, rolloutID,
// connectivityMode, cohortPercentage, the two minimum versions (iPad first),
// the two minimum builds, the TTL. Returns the first rule's text.
platform::error validateClientRolloutConfiguration(const clientRolloutConfiguration& configuration);

// Three "."-separated components of 1..5 decimal digits, no leading zero but
// "0" itself, each at most 65535. Errors: "release version must have three
// components", "invalid release version component", "invalid release version
// component: <number parser's error>". Callers show texts of their own.
platform::result<std::array<std::uint16_t, 3>> parseReleaseVersion(std::string_view text);

// The client's metadata from the three header values (trimmed here) and the
// validated request. With any header present all must be consistent with the
// signer's capabilities; with none the platform is inferred and the version is
// "0.0.0" build 0. Errors: "client metadata is incomplete or inconsistent",
// "client release version is invalid", "client build is invalid", "client
// platform cannot be inferred".
platform::result<controlClientMetadata> controlClientMetadataForRequest(
    std::string_view platformHeader, std::string_view versionHeader, std::string_view buildHeader,
    const control::controlRequest& request);

// Whether the device is in the rollout's cohort: a stable draw per rollout ID
// and (lower-cased) device ID; 0 never, 100 always.
bool rolloutCohortIncluded(std::string_view rolloutID, std::string_view deviceID, std::uint8_t percentage);

// True when the client is below the minimum: an unparsable version on either
// side, a smaller component in order, or equal versions and a smaller build.
bool clientVersionIsBelow(std::string_view releaseVersion, std::uint64_t build,
                          std::string_view minimumReleaseVersion, std::uint64_t minimumBuild);

}  // namespace service
