// The relay credential issuer: turns an accepted "allocateRelay" into what a
// controller needs to reach a relay — a fresh allocation ID, a TURN
// REST-style username and password, a signed access token for the TCP-TLS
// relay, the limits and expiry, and the endpoints ranked for this allocation.
//
// Contract:
//   - Built once at start-up (`loadRelayCredentialIssuer`, then at most one
//     `requireHealthyNodes` and `setClientRollout`, all before serving) and
//     read-only from then on, so every method may run on any thread at once
//     without a lock. `issue` runs under the control store's mutex; with
//     health routing it takes only the node health registry's lock inside
//     `selectEndpoints`, which therefore comes after the store's mutex.
//   - Every node given the same relay control config issues and accepts the
//     same credentials: username, password and token depend only on the TURN
//     shared secret and the allocation's fields.
//   - The issuer keeps its own copy of the secret, the endpoints, the limits
//     and the client rollout configuration.
//   - Not copyable; start-up owns it (shared with the store and the handlers)
//     for the whole process.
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

#include "relay/control/control_protocol.hpp"
#include "relay/control/control_response.hpp"
#include "relay/control/control_store.hpp"
#include "relay/platform/bytes.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/filesystem.hpp"
#include "relay/platform/json.hpp"
#include "relay/relayplane/relay_access_token.hpp"
#include "relay/relayplane/relay_endpoint_selection.hpp"
#include "relay/service/client_rollout.hpp"
#include "relay/service/control_http_services.hpp"

namespace relayplane {

inline constexpr std::size_t relayCredentialMinimumSecretBytes = 32;
inline constexpr std::size_t relayCredentialMaximumEndpoints = 8;
inline constexpr std::uint8_t relayEndpointDefaultCapacityWeight = 100;
inline constexpr std::string_view relayTransportTURNUDP = "turn-udp";
inline constexpr std::string_view relayTransportTCPTLS = "tcp-tls";

// A retried request's snapshot that does not fit it or the configuration.
extern const platform::error errInvalidDurableRelayAllocation;  // "invalid durable relay allocation"

class relayCredentialIssuer final : public control::controlRelayIssuer, public service::relayIssuerService {
 public:
  using clock = std::chrono::system_clock;

  relayCredentialIssuer(const relayCredentialIssuer&) = delete;
  relayCredentialIssuer& operator=(const relayCredentialIssuer&) = delete;

  // A new allocation for a verified "allocateRelay": a random allocation ID,
  // the configured limits, and the earliest of now + session limit, the
  // request's expiry and a delegated grant's expiry.
  platform::result<control::relayAllocation> issue(clock::time_point now,
                                                   const control::controlRequest& request) override;

  // The allocation `issue` gave the request before, rebuilt from the relay
  // session registry's snapshot: its ID (lower-cased), expiry and limits.
  // errInvalidDurableRelayAllocation unless the snapshot's ID is a UUID, its
  // limits are valid, its fingerprint is the request's, it is live at `now`
  // and the request does not expire before it, and no limit exceeds the
  // configured one.
  platform::result<control::relayAllocation> reissue(clock::time_point now, const control::controlRequest& request,
                                                     const service::commercialAllocationSnapshot& snapshot) const override;

  // The common last step of issuing: endpoints (ranked, or chosen by the node
  // health registry, whose error is returned at once) without node IDs,
  // claims, token, username and password.
  platform::result<control::relayAllocation> issuePrepared(std::string_view allocationID,
                                                           std::uint64_t expiresAtMilliseconds,
                                                           const control::relayAllocationLimits& limits,
                                                           const control::controlRequest& request,
                                                           clock::time_point now) const;

  // Without health routing an allocation can always be issued; with it, when
  // the node health registry selects at least one endpoint.
  bool allocationAvailable(clock::time_point now) const override;
  bool requiresNodeHealth() const { return nodeHealth_ != nullptr; }

  // HMAC-SHA1 of the username under the TURN shared secret, padded base64.
  std::string turnPassword(std::string_view username) const;

  // "<payload>.<mac>": compact claims JSON and HMAC-SHA256 of the payload
  // text, both URL-safe base64 without padding. Deterministic.
  platform::result<std::string> sign(const relayCredentialClaims& claims) const;

  // Checks a token at `now`. Errors: "invalid relay credential", "invalid
  // relay credential signature", "invalid relay credential payload",
  // "expired or invalid relay credential".
  platform::result<relayCredentialClaims> verify(std::string_view token, clock::time_point now) const;

  // The non-draining endpoints in config order, weights of 0 made 100.
  const std::vector<control::relayEndpoint>& endpoints() const { return endpoints_; }
  const control::relayAllocationLimits& limits() const { return limits_; }
  // Present when the relay control config carries a client rollout object.
  const std::optional<service::clientRolloutConfiguration>& clientRollout() const { return clientRollout_; }

  // Attached by the loader once the configuration validated, before serving.
  void setClientRollout(service::clientRolloutConfiguration configuration);

 private:
  relayCredentialIssuer() = default;
  friend platform::result<std::shared_ptr<relayCredentialIssuer>> newRelayCredentialIssuer(
      platform::byteView, const std::vector<control::relayEndpoint>&, const control::relayAllocationLimits&);
  friend platform::error requireHealthyNodes(relayCredentialIssuer*, std::shared_ptr<const relayEndpointSelector>);

  platform::bytes turnSharedSecret_;
  platform::bytes accessTokenSecret_;  // 32 bytes derived from the TURN shared secret
  std::vector<control::relayEndpoint> endpoints_;
  control::relayAllocationLimits limits_;
  std::optional<service::clientRolloutConfiguration> clientRollout_;
  // Set only by requireHealthyNodes, before serving; null: plain ranking.
  std::shared_ptr<const relayEndpointSelector> nodeHealth_;
};

// The relay usage username of an allocation's claims: the TURN username the
// issuer hands out, which both data planes and the usage registry parse, so
// one allocation's TURN and TCP-TLS use share one usage entry.
std::string relayUsageUsername(const relayCredentialClaims& claims);

// Turns on health routing: "relay node health registry is required" without
// an issuer or a registry, "every relay endpoint requires a valid node ID"
// when an active endpoint lacks one. Start-up only, before serving.
platform::error requireHealthyNodes(relayCredentialIssuer* issuer,
                                    std::shared_ptr<const relayEndpointSelector> registry);

// Checks, in order: secret length, 1..8 endpoints, each endpoint (fields,
// node ID, node ID binding, duplicates), an active endpoint, the limits; the
// first failure's text is returned and no issuer.
platform::result<std::shared_ptr<relayCredentialIssuer>> newRelayCredentialIssuer(
    platform::byteView secret, const std::vector<control::relayEndpoint>& endpoints,
    const control::relayAllocationLimits& limits);

// Reads the relay control config (`service::readRelayControlConfig`), builds
// the issuer from it and then validates and attaches the client rollout
// configuration; every error is returned unchanged. A blank path gives a null
// issuer and no error.
platform::result<std::shared_ptr<relayCredentialIssuer>> loadRelayCredentialIssuer(
    std::string_view path, platform::fileSystem& fs = platform::realFileSystem());

// A ranked copy: lower priority first, then "turn-udp" before "tcp-tls", then
// the lower score for this allocation; stable, the input is left unchanged.
std::vector<control::relayEndpoint> rankRelayEndpoints(const std::vector<control::relayEndpoint>& endpoints,
                                                       std::string_view allocationID);

// Weighted rendezvous hashing: -ln((u + 1) * 2^-64) / weight, u from the
// SHA-256 of the allocation and the endpoint.
double relayEndpointScore(std::string_view allocationID, const control::relayEndpoint& endpoint);

}  // namespace relayplane
