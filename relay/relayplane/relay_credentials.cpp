/*
 * Issues relay allocations: each one gets an allocation ID, an expiry, limits, endpoints, a signed
 * access token, and a TURN username and password. `newRelayCredentialIssuer` validates the secret,
 * the endpoints and the limits, then keeps only the non-draining endpoints.
 * `loadRelayCredentialIssuer` builds the issuer from the relay control config, and
 * `requireHealthyNodes` can then switch endpoint choice from hash ranking to the node health
 * registry. `issue` (a new allocation) and `reissue` (rebuilding one from a stored snapshot) both
 * finish in `issuePrepared`. The token, username and password there depend only on the secret and
 * the claims, so the same inputs give the same credentials.
 */
#include "relay/relayplane/relay_credentials.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <set>

#include "relay/platform/crypto.hpp"
#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/platform/stable_identifier.hpp"
#include "relay/platform/unicode.hpp"
#include "relay/service/control_config.hpp"
#include "relay/service/service_text.hpp"

namespace relayplane {

using platform::error;
using platform::makeError;
using platform::result;

// Callers test for this error with `is()`; `reissue` returns it for every snapshot check it fails.
const error errInvalidDurableRelayAllocation = platform::namedError("invalid durable relay allocation");
const error errRelayNodeCapacityUnavailable = platform::namedError("no healthy relay node capacity is available");

namespace {

// Text made only of spaces counts as blank, so a region or host of "  " is rejected like an empty
// one.
bool blank(std::string_view text) { return service::trimSpace(text).empty(); }

// The allocation ID given to the node health registry when only availability is asked.
constexpr std::string_view readinessAllocationID = "readiness";

}  // namespace

// Returns at the first failed check and builds no issuer; on success the issuer holds copies of
// everything it was given.
result<std::shared_ptr<relayCredentialIssuer>> newRelayCredentialIssuer(
    platform::byteView secret, const std::vector<control::relayEndpoint>& endpoints,
    const control::relayAllocationLimits& limits) {
  // A secret of 31 bytes is refused and one of 32 bytes passes.
  if (secret.size() < relayCredentialMinimumSecretBytes)
    return makeError("relay credential secret must contain at least 32 bytes");
  // Both an empty list and one longer than `relayCredentialMaximumEndpoints` (8) are refused here,
  // with the same message.
  if (endpoints.empty() || endpoints.size() > relayCredentialMaximumEndpoints)
    return makeError("at least one relay endpoint is required");

  std::vector<control::relayEndpoint> active;
  std::map<std::string, std::string> nodeLocations;  // node ID -> lower-cased "region|host"
  std::set<std::string> seen;
  // Taken by value because its weight may be rewritten and it is then moved into `active`, leaving
  // the caller's list unchanged.
  for (control::relayEndpoint endpoint : endpoints) {
    if (blank(endpoint.region) || blank(endpoint.host) || endpoint.port == 0 ||
        (endpoint.transport != relayTransportTURNUDP && endpoint.transport != relayTransportTCPTLS))
      return makeError("invalid relay endpoint");
    // Region and host are compared lower-cased, so "EU"/"A.net" and "eu"/"a.net" count as one
    // location.
    const std::string location =
        platform::lowerCase(endpoint.region) + "|" + platform::lowerCase(endpoint.host);
    if (!endpoint.nodeID.empty()) {
      if (!platform::validRelayNodeID(endpoint.nodeID)) return makeError("invalid relay endpoint node ID");
      // The first endpoint naming a node binds that node to its location; a later endpoint with
      // the same node ID must have the same region and host, though its port or transport may
      // differ.
      auto [bound, inserted] = nodeLocations.try_emplace(endpoint.nodeID, location);
      if (!inserted && bound->second != location)
        return makeError("relay node ID has inconsistent region or host");
    }
    // Port and transport are part of the identity, so one host may offer both "turn-udp" and
    // "tcp-tls", but not the same pair twice.
    std::string identity = location + "|" + std::to_string(endpoint.port) + "|" + endpoint.transport;
    // Draining endpoints also go through the checks above and the duplicate check, even though
    // they are not kept.
    if (!seen.insert(std::move(identity)).second) return makeError("duplicate relay endpoint");
    // A weight of 0 becomes `relayEndpointDefaultCapacityWeight` (100), so every stored endpoint
    // has a nonzero weight for `relayEndpointScore`.
    if (endpoint.capacityWeight == 0) endpoint.capacityWeight = relayEndpointDefaultCapacityWeight;
    if (!endpoint.draining) active.push_back(std::move(endpoint));
  }
  if (active.empty()) return makeError("at least one non-draining relay endpoint is required");
  if (!validRelayAllocationLimits(limits)) return makeError("invalid relay allocation limits");

  std::shared_ptr<relayCredentialIssuer> issuer(new relayCredentialIssuer());
  // Two keys are kept: a derived key signs access tokens, and the raw secret is used for TURN
  // passwords in `turnPassword`.
  issuer->accessTokenSecret_ = relayAccessTokenKey(secret);
  issuer->turnSharedSecret_.assign(secret.begin(), secret.end());
  issuer->endpoints_ = std::move(active);
  issuer->limits_ = limits;
  return issuer;
}

result<std::shared_ptr<relayCredentialIssuer>> loadRelayCredentialIssuer(std::string_view path,
                                                                         platform::fileSystem& fs) {
  auto config = service::readRelayControlConfig(path, fs);
  if (!config) return config.error();
  // When the reader returns success with no config, the result is a null issuer and no error.
  if (!*config) return std::shared_ptr<relayCredentialIssuer>();
  auto issuer =
      newRelayCredentialIssuer((*config)->turnSharedSecret, (*config)->endpoints, (*config)->limits);
  if (!issuer) return issuer.error();
  // The rollout is checked only after the issuer is built, so endpoint and secret errors are
  // reported first.
  if (const auto& rollout = (*config)->clientRollout) {
    if (error err = service::validateClientRolloutConfiguration(*rollout)) return err;
    (*issuer)->setClientRollout(*rollout);
  }
  return std::move(*issuer);
}

void relayCredentialIssuer::setClientRollout(service::clientRolloutConfiguration configuration) {
  clientRollout_ = std::move(configuration);
}

error requireHealthyNodes(relayCredentialIssuer* issuer, std::shared_ptr<const relayEndpointSelector> registry) {
  if (!issuer || !registry) return makeError("relay node health registry is required");
  // Only the kept (non-draining) endpoints are checked, so a draining endpoint without a node ID
  // is accepted.
  for (const auto& endpoint : issuer->endpoints_)
    if (!platform::validRelayNodeID(endpoint.nodeID)) return makeError("every relay endpoint requires a valid node ID");
  // This runs only after the registry and every node ID have passed, so a failed call leaves the
  // issuer on plain ranking.
  issuer->nodeHealth_ = std::move(registry);
  return {};
}

bool relayCredentialIssuer::allocationAvailable(clock::time_point now) const {
  if (!nodeHealth_) return true;
  // A fixed allocation ID is used here because this is only a probe for whether any endpoint would
  // be chosen.
  auto selected = nodeHealth_->selectEndpoints(endpoints_, readinessAllocationID, now);
  return selected && !selected->empty();
}

result<control::relayAllocation> relayCredentialIssuer::reissue(
    clock::time_point now, const control::controlRequest& request,
    const service::commercialAllocationSnapshot& snapshot) const {
  const control::relayAllocationLimits& limits = snapshot.Limits;
  // All the failures below give the same error, so the caller cannot tell which check failed.
  if (!control::isUUID(snapshot.AllocationID)) return errInvalidDurableRelayAllocation;
  if (!validRelayAllocationLimits(limits)) return errInvalidDurableRelayAllocation;
  // The fingerprint must be exactly 64 lower-case hex characters and equal the fingerprint of this
  // request; an upper-case copy of a correct fingerprint fails.
  if (!platform::isLowerHex(snapshot.RequestFingerprint, 64) ||
      snapshot.RequestFingerprint != control::controlRequestFingerprint(request))
    return errInvalidDurableRelayAllocation;
  const std::uint64_t expiresAt = service::unixMilliseconds(snapshot.ExpiresAt);
  // Refused when now is at or past the snapshot's expiry, or when the request expires before the
  // allocation does; a request that expires at the same millisecond is accepted.
  if (!(now < snapshot.ExpiresAt) || request.expiresAtMilliseconds < expiresAt)
    return errInvalidDurableRelayAllocation;
  // A snapshot from before the configured limits were lowered is not honoured.
  if (limits.maximumBitrateBitsPerSecond > limits_.maximumBitrateBitsPerSecond ||
      limits.maximumSessionSeconds > limits_.maximumSessionSeconds ||
      limits.maximumPacketsPerSecond > limits_.maximumPacketsPerSecond)
    return errInvalidDurableRelayAllocation;
  // The ID is lower-cased so the username, the token and the hash ranking come out as they did at
  // first issue; the snapshot's own limits are used, not the configured ones.
  return issuePrepared(control::lowerIdentifier(snapshot.AllocationID), expiresAt, limits, request, now);
}

result<control::relayAllocation> relayCredentialIssuer::issue(clock::time_point now,
                                                              const control::controlRequest& request) {
  const std::uint64_t nowMilliseconds = service::unixMilliseconds(now);
  // Example: now 1700000000000 ms with a 3600 s limit gives 1700003600000; a request expiring at
  // now + 600000 then lowers the expiry to 1700000600000.
  std::uint64_t expiresAt = nowMilliseconds + std::uint64_t{limits_.maximumSessionSeconds} * 1000;
  expiresAt = std::min(expiresAt, request.expiresAtMilliseconds);
  if (request.delegatedAuthorization) {
    if (const auto& grantExpiry = request.delegatedAuthorization->grant.claims.expiresAtMilliseconds)
      expiresAt = std::min(expiresAt, *grantExpiry);
  }
  // A fresh random ID for each call, so two calls for the same request give different allocations.
  return issuePrepared(platform::randomUUID(), expiresAt, limits_, request, now);
}

result<control::relayAllocation> relayCredentialIssuer::issuePrepared(
    std::string_view allocationID, std::uint64_t expiresAtMilliseconds,
    const control::relayAllocationLimits& limits, const control::controlRequest& request,
    clock::time_point now) const {
  std::vector<control::relayEndpoint> ranked;
  if (nodeHealth_) {
    // With a registry, its selection (order and weights) is used as it comes, and an error from it
    // is returned before any claims are built.
    auto selected = nodeHealth_->selectEndpoints(endpoints_, allocationID, now);
    if (!selected) return selected.error();
    ranked = std::move(*selected);
  } else {
    // Without a registry the ranking depends only on the allocation ID, so reissuing with the same
    // ID gives the same order.
    ranked = rankRelayEndpoints(endpoints_, allocationID);
  }
  // Node IDs are cleared from the copies handed out; the issuer's own `endpoints_` keep them.
  for (control::relayEndpoint& endpoint : ranked) endpoint.nodeID.clear();

  relayCredentialClaims claims;
  claims.version = relayCredentialClaimsVersion;
  claims.allocationID = std::string(allocationID);
  claims.accountID = request.account.accountID;
  claims.controllerDeviceID = control::lowerIdentifier(request.deviceCertificate.claims.deviceID);
  claims.hostDeviceID = control::lowerIdentifier(request.hostDeviceID);
  claims.exchangeID = control::lowerIdentifier(request.exchangeID);
  claims.expiresAtMilliseconds = expiresAtMilliseconds;
  claims.maximumBitrateBitsPerSecond = limits.maximumBitrateBitsPerSecond;
  claims.maximumSessionSeconds = limits.maximumSessionSeconds;
  claims.maximumPacketsPerSecond = limits.maximumPacketsPerSecond;
  // Signing is deterministic, so the same claims always give the same token.
  auto token = sign(claims);
  if (!token) return token.error();

  // Built from the claims, e.g. an expiry of 1700000600000 ms becomes 1700000600 as the first
  // field.
  std::string username = relayUsageUsername(claims);

  control::relayAllocation allocation;
  allocation.allocationID = std::string(allocationID);
  allocation.exchangeID = claims.exchangeID;
  // The password is computed before `username` is moved into the allocation; reversing these two
  // lines would hash an empty string.
  allocation.credential = turnPassword(username);
  allocation.username = std::move(username);
  allocation.accessToken = std::move(*token);
  allocation.endpoints = std::move(ranked);
  allocation.expiresAtMilliseconds = expiresAtMilliseconds;
  allocation.limits = limits;
  return allocation;
}

std::string relayCredentialIssuer::turnPassword(std::string_view username) const {
  // The MAC is keyed with the raw shared secret, not the derived token key.
  const auto mac = platform::hmacSha1(turnSharedSecret_, platform::asBytes(username));
  return platform::encodeBase64(mac);
}

result<std::string> relayCredentialIssuer::sign(const relayCredentialClaims& claims) const {
  return signRelayAccessToken(accessTokenSecret_, claims);
}

result<relayCredentialClaims> relayCredentialIssuer::verify(std::string_view token,
                                                            clock::time_point now) const {
  // The time is converted to Unix milliseconds, the same unit as the claims' expiry.
  return verifyRelayAccessToken(accessTokenSecret_, token, service::unixMilliseconds(now));
}

double relayEndpointScore(std::string_view allocationID, const control::relayEndpoint& endpoint) {
  std::string text(allocationID);
  text += '|';
  text += platform::lowerCase(endpoint.region);
  text += '|';
  text += platform::lowerCase(endpoint.host);
  text += '|';
  text += std::to_string(endpoint.port);
  text += '|';
  text += endpoint.transport;
  const auto digest = platform::sha256(platform::asBytes(text));
  std::uint64_t u = 0;
  // The first 8 digest bytes, read big-endian, become a 64-bit value u.
  for (std::size_t i = 0; i < 8; ++i) u = (u << 8) | digest[i];
  const double x = static_cast<double>(u);
  // A weight of 0 is treated as 1, so the division never divides by zero for endpoints that did
  // not pass through the issuer.
  const double w = endpoint.capacityWeight == 0 ? 1.0 : static_cast<double>(endpoint.capacityWeight);
  // (u + 1)·2^-64 lies in (0, 1], so the log is never of 0 and the score is at least 0. For u =
  // 2^63 − 1 the value is 0.5, giving 0.693; with weight 100 the score is 0.00693. A larger weight
  // lowers the score and so ranks that endpoint first more often.
  return -std::log((x + 1) * std::ldexp(1.0, -64)) / w;
}

std::vector<control::relayEndpoint> rankRelayEndpoints(const std::vector<control::relayEndpoint>& endpoints,
                                                       std::string_view allocationID) {
  std::vector<double> scores;
  scores.reserve(endpoints.size());
  // Each score is computed once, before sorting, so the comparator does not hash again.
  for (const auto& endpoint : endpoints) scores.push_back(relayEndpointScore(allocationID, endpoint));
  std::vector<std::size_t> order(endpoints.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Indices are sorted instead of endpoints so the scores stay aligned with their positions;
  // `stable_sort` keeps config order for equal keys.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& ea = endpoints[a];
    const auto& eb = endpoints[b];
    if (ea.priority != eb.priority) return ea.priority < eb.priority;
    // With only the two validated transports, a pair that differs puts "turn-udp" first.
    if (ea.transport != eb.transport) return ea.transport == relayTransportTURNUDP;
    return scores[a] < scores[b];
  });
  std::vector<control::relayEndpoint> ranked;
  ranked.reserve(endpoints.size());
  for (std::size_t i : order) ranked.push_back(endpoints[i]);
  return ranked;
}

std::string relayUsageUsername(const relayCredentialClaims& claims) {
  // The allocation ID lower-cased, as a client may send it in upper case.
  std::string allocationID = claims.allocationID;
  // ASCII-only lower-casing, so the result does not depend on the locale.
  for (char& c : allocationID)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Fields separated by ':': expiry in whole seconds, allocation ID, a hash of the account ID,
  // then bitrate, session seconds and packets per second.
  return std::to_string(claims.expiresAtMilliseconds / 1000) + ":" + allocationID + ":" +
         control::fullDiagnosticHash(claims.accountID) + ":" + std::to_string(claims.maximumBitrateBitsPerSecond) +
         ":" + std::to_string(claims.maximumSessionSeconds) + ":" + std::to_string(claims.maximumPacketsPerSecond);
}


}  // namespace relayplane
