/*
 * Validates the operator's rollout configuration, derives each request's client platform, release
 * version and build from three headers or from the signer's capabilities, and assembles the
 * per-device policy. parseReleaseVersion and parseDigits serve validation, header parsing and the
 * version comparison alike, so all three accept the same syntax. policyFor combines a hash-based
 * cohort draw with the platform's minimums and an expiry taken from the caller's clock. It keeps
 * no state and performs no checks of its own.
 */
#include "relay/service/client_rollout.hpp"

#include <string>
#include <vector>

#include "relay/control/control_membership.hpp"
#include "relay/platform/bytes.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/unicode.hpp"
#include "relay/service/service_text.hpp"

namespace service {

using platform::error;
using platform::makeError;
using platform::result;

namespace {

// Domain prefix of every hashed cohort input; changing it redraws every device in every rollout.
constexpr std::string_view cohortDomain = "VeltHarrowClientRollout/v1";

// Accepts 3 to 64 bytes of lower-case ASCII letters, digits, '-', '.' and '_'. Only '-' is barred
// from the ends, so "._x_." passes while "-abc" and "Spring" fail.
bool validRolloutID(std::string_view id) {
  if (id.size() < 3 || id.size() > 64) return false;
  if (id.front() == '-' || id.back() == '-') return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Exact, case-sensitive match against four modes, so "PreferDirect" and the empty string fail.
bool validConnectivityMode(std::string_view mode) {
  return mode == "observe" || mode == connectivityModeLegacyOnly || mode == "preferDirect" ||
         mode == "preferVeltHarrow";
}

// Decimal digits only (leading zeros allowed), saturating far above any
// bound a caller tests, so an endless run of digits cannot wrap around.
std::optional<std::uint64_t> parseDigits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  // 2^40 lies above both 65535 and maximumClientBuild, so a saturated value such as 26 nines still
  // fails those range checks instead of wrapping back into range.
  constexpr std::uint64_t ceiling = std::uint64_t{1} << 40;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > ceiling) value = ceiling;
  }
  return value;
}

// Splits on every '.' and keeps empty pieces. "" gives one empty part, "1..3" gives "1", "" and
// "3", and a trailing dot gives an empty last part, which the component checks then refuse.
std::vector<std::string_view> splitDots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace

result<std::array<std::uint16_t, 3>> parseReleaseVersion(std::string_view text) {
  const std::vector<std::string_view> parts = splitDots(text);
  if (parts.size() != 3) return makeError("release version must have three components");
  std::array<std::uint16_t, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string_view part = parts[i];
    // Length and leading-zero checks come first and return the bare text, so "1.2.123456" and
    // "1.02.3" never reach parseDigits. Only a 1 to 5 character part with a non-digit ("x", "+2",
    // " 3") or a value above 65535 gets the wrapped parser text.
    if (part.empty() || part.size() > 5 || (part.size() > 1 && part.front() == '0'))
      return makeError("invalid release version component");
    const auto number = parseDigits(part);
    if (!number)
      return platform::wrap(makeError("parsing \"" + std::string(part) + "\": invalid syntax"),
                            "invalid release version component");
    if (*number > 65535)
      return platform::wrap(makeError("parsing \"" + std::string(part) + "\": value out of range"),
                            "invalid release version component");
    out[i] = static_cast<std::uint16_t>(*number);
  }
  return out;
}

error validateClientRolloutConfiguration(const clientRolloutConfiguration& c) {
  if (c.version != clientRolloutPolicyVersion) return makeError("client rollout policy version must be 1");
  if (!validRolloutID(c.rolloutID)) return makeError("client rollout ID is invalid");
  if (!validConnectivityMode(c.connectivityMode))
    return makeError("client connectivity rollout mode is invalid");
  if (c.cohortPercentage > 100) return makeError("client rollout percentage must be between 0 and 100");
  if (!parseReleaseVersion(c.minimumIPadVersion) || !parseReleaseVersion(c.minimumMacHostVersion))
    return makeError("minimum client release version is invalid");
  if (c.minimumIPadBuild > maximumClientBuild || c.minimumMacHostBuild > maximumClientBuild)
    return makeError("minimum client build is invalid");
  if (c.policyTTLSeconds < minimumClientPolicyTTL || c.policyTTLSeconds > maximumClientPolicyTTL)
    return makeError("client rollout policy TTL must be between 60 and 86400 seconds");
  return {};
}

result<controlClientMetadata> controlClientMetadataForRequest(std::string_view platformHeader,
                                                              std::string_view versionHeader,
                                                              std::string_view buildHeader,
                                                              const control::controlRequest& request) {
  const std::string_view platformText = trimSpace(platformHeader);
  const std::string_view version = trimSpace(versionHeader);
  const std::string_view build = trimSpace(buildHeader);
  const control::membershipClaims& claims = request.deviceCertificate.claims;
  const bool controller = control::hasCapability(claims, control::capabilityController);
  const bool controllable = control::hasCapability(claims, control::capabilityControllable);

  // Trimming above makes whitespace-only headers count as absent. Any non-empty header selects
  // strict mode: all three must be present, and the platform must match, case-sensitively, a
  // capability the certificate holds, so "iPad", or "ipad" without the controller capability, is
  // refused.
  if (!platformText.empty() || !version.empty() || !build.empty()) {
    const bool platformMatches = (platformText == clientPlatformIPad && controller) ||
                                 (platformText == clientPlatformMacHost && controllable);
    if (!platformMatches || version.empty() || build.empty())
      return makeError("client metadata is incomplete or inconsistent");
    if (!parseReleaseVersion(version)) return makeError("client release version is invalid");
    // Leading zeros are allowed ("0042" gives 42), but unlike version components the build must
    // lie in 1..maximumClientBuild.
    const auto buildNumber = parseDigits(build);
    if (!buildNumber || *buildNumber < 1 || *buildNumber > maximumClientBuild)
      return makeError("client build is invalid");
    return controlClientMetadata{std::string(platformText), std::string(version), *buildNumber};
  }

  // Older apps send no headers; they are judged as the lowest version of the
  // platform their certificate (and, for a host's lease, the operation) implies.
  const std::string_view operation = request.operation;
  const bool leaseOperation =
      operation == "leaseUpsert" || operation == "leaseHeartbeat" || operation == "leaseRelease";
  std::string_view inferred;
  // Lease operations are tested first, so a certificate with both capabilities is a Mac host when
  // leasing and an iPad otherwise. With neither capability there is nothing to infer.
  if (leaseOperation && controllable) {
    inferred = clientPlatformMacHost;
  } else if (controller) {
    inferred = clientPlatformIPad;
  } else if (controllable) {
    inferred = clientPlatformMacHost;
  } else {
    return makeError("client platform cannot be inferred");
  }
  // Version "0.0.0" with build 0 is below every minimum except "0.0.0" with build 0, so these
  // clients get updateRequired whenever a real minimum is set.
  return controlClientMetadata{std::string(inferred), "0.0.0", 0};
}

bool rolloutCohortIncluded(std::string_view rolloutID, std::string_view deviceID, std::uint8_t percentage) {
  if (percentage == 0) return false;
  if (percentage >= 100) return true;
  std::string input(cohortDomain);
  input += '\n';
  input += rolloutID;
  input += '\n';
  input += platform::lowerCase(deviceID);
  const auto digest = platform::sha256(platform::asBytes(input));
  // The first four digest bytes, read big-endian, give n, and the device is included when n mod
  // 100 is below the percentage. A residue of 51 is excluded at 51 and included at 52, and raising
  // the percentage only ever adds devices.
  const std::uint32_t n = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                          (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  return n % 100 < percentage;
}

bool clientVersionIsBelow(std::string_view releaseVersion, std::uint64_t build,
                          std::string_view minimumReleaseVersion, std::uint64_t minimumBuild) {
  const auto client = parseReleaseVersion(releaseVersion);
  const auto minimum = parseReleaseVersion(minimumReleaseVersion);
  // An unparsable version on either side counts as below, so a malformed client or minimum always
  // asks for an update.
  if (!client || !minimum) return true;
  // The comparison is numeric and stops at the first differing component: 1.10.0 against 1.9.9
  // stops at 10 > 9. Only fully equal versions fall through to the build.
  for (std::size_t i = 0; i < 3; ++i)
    if ((*client)[i] != (*minimum)[i]) return (*client)[i] < (*minimum)[i];
  return build < minimumBuild;
}

control::clientRolloutPolicy clientRolloutConfiguration::policyFor(
    const control::controlRequest& request, const controlClientMetadata& metadata,
    std::chrono::system_clock::time_point now) const {
  const bool macHost = metadata.platform == clientPlatformMacHost;
  const std::string& minimumVersion = macHost ? minimumMacHostVersion : minimumIPadVersion;
  const std::uint64_t minimumBuild = macHost ? minimumMacHostBuild : minimumIPadBuild;
  const bool included =
      rolloutCohortIncluded(rolloutID, request.deviceCertificate.claims.deviceID, cohortPercentage);

  control::clientRolloutPolicy policy;
  policy.version = clientRolloutPolicyVersion;
  policy.rolloutID = rolloutID;
  // Devices outside the cohort always get legacyOnly; included devices get the configured mode,
  // which may itself be legacyOnly.
  policy.connectivityMode = included ? connectivityMode : std::string(connectivityModeLegacyOnly);
  policy.cohortIncluded = included;
  policy.minimumReleaseVersion = minimumVersion;
  policy.minimumBuild = minimumBuild;
  policy.updateRequired =
      clientVersionIsBelow(metadata.releaseVersion, metadata.build, minimumVersion, minimumBuild);
  // With TTL 3600 and now at 1700000000123 ms, the policy expires at 1700003600123 ms.
  policy.expiresAtMilliseconds = unixMilliseconds(now) + std::uint64_t{policyTTLSeconds} * 1000;
  return policy;
}

}  // namespace service
