// The relay credential issuer: turns an accepted "allocateRelay" into what a
// controller needs to reach a relay — a fresh allocation ID, a TURN
// REST-style username and password, a signed access token for the TCP-TLS
// relay, the limits and expiry, and the endpoints ranked for this allocation.
//
// Contract:
//   - Built once at start-up (`loadRelayCredentialIssuer`) and read-only from
//     then on, so every method may run on any thread at once without a lock.
//     `issue` runs under the control store's mutex and takes no lock itself.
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
#include "relay/service/client_rollout.hpp"
#include "relay/service/control_http_services.hpp"

namespace relayplane {

inline constexpr std::size_t relayCredentialMinimumSecretBytes = 32;
inline constexpr std::size_t relayCredentialMaximumEndpoints = 8;
inline constexpr std::uint32_t relayAllocationMaximumSessionSeconds = 28800;
inline constexpr std::uint8_t relayEndpointDefaultCapacityWeight = 100;
inline constexpr std::uint16_t relayCredentialClaimsVersion = 1;
inline constexpr std::string_view relayTransportTURNUDP = "turn-udp";
inline constexpr std::string_view relayTransportTCPTLS = "tcp-tls";

// Bitrate above 0, session seconds 1..28800, packet rate above 0: the one
// test wherever limits are accepted.
bool validRelayAllocationLimits(const control::relayAllocationLimits& limits);

// The signed content of a TCP-TLS access token; every key always written.
struct relayCredentialClaims {
  std::uint16_t version = 0;
  std::string allocationID;
  std::string accountID;
  std::string controllerDeviceID;
  std::string hostDeviceID;
  std::string exchangeID;
  std::uint64_t expiresAtMilliseconds = 0;
  std::uint64_t maximumBitrateBitsPerSecond = 0;
  std::uint32_t maximumSessionSeconds = 0;
  std::uint32_t maximumPacketsPerSecond = 0;

  friend bool operator==(const relayCredentialClaims&, const relayCredentialClaims&) = default;
};
constexpr auto jsonFields(const relayCredentialClaims*) {
  using namespace platform::json;
  using c = relayCredentialClaims;
  return std::tuple{field("version", &c::version),
                    field("allocationID", &c::allocationID),
                    field("accountID", &c::accountID),
                    field("controllerDeviceID", &c::controllerDeviceID),
                    field("hostDeviceID", &c::hostDeviceID),
                    field("exchangeID", &c::exchangeID),
                    field("expiresAtMilliseconds", &c::expiresAtMilliseconds),
                    field("maximumBitrateBitsPerSecond", &c::maximumBitrateBitsPerSecond),
                    field("maximumSessionSeconds", &c::maximumSessionSeconds),
                    field("maximumPacketsPerSecond", &c::maximumPacketsPerSecond)};
}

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

  // The common last step of issuing: ranked endpoints without node IDs,
  // claims, token, username and password.
  platform::result<control::relayAllocation> issuePrepared(std::string_view allocationID,
                                                           std::uint64_t expiresAtMilliseconds,
                                                           const control::relayAllocationLimits& limits,
                                                           const control::controlRequest& request,
                                                           clock::time_point now) const;

  // Without health routing an allocation can always be issued.
  bool allocationAvailable(clock::time_point now) const override;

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

  platform::bytes turnSharedSecret_;
  platform::bytes accessTokenSecret_;  // 32 bytes derived from the TURN shared secret
  std::vector<control::relayEndpoint> endpoints_;
  control::relayAllocationLimits limits_;
  std::optional<service::clientRolloutConfiguration> clientRollout_;
};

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
