// The service identity and its signed manifest.
//
// The identity (`serviceInfoSigner`) is the control node's long-term Ed25519
// key pair plus the public facts clients pin: role, provider name, control
// URL, optional migration relay URL and advertised STUN servers. It is loaded
// once at start-up from the owner-only "service-info.json", optionally given a
// STUN override, and read-only from then on, so request tasks share it
// without a lock. Everything here but `withServiceInfo` is plain C++.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "relay/platform/bytes.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/filesystem.hpp"
#include "relay/platform/http/message.hpp"
#include "relay/platform/json.hpp"

namespace service {

using platform::result;

inline constexpr std::uint16_t serviceInfoVersion = 1;
inline constexpr std::size_t serviceInfoMaximumSize = 32768;
inline constexpr std::chrono::milliseconds serviceInfoLifetime{900000};
inline constexpr std::size_t serviceInfoMaximumSTUNServers = 8;
inline constexpr std::size_t serviceInfoMaximumProviderName = 80;  // code points
inline constexpr std::string_view serviceManifestDomain = "VeltHarrowServiceManifest/v1";
inline constexpr std::string_view serviceInfoPath = "/v2/service-info";

// One advertised STUN endpoint: a lower-case host name without a trailing dot
// or an IP literal without brackets, and a port 1..65535. Also the form of a
// `stunServers` entry of the config file and of the manifest claims.
struct serviceInfoSTUNServer {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const serviceInfoSTUNServer&, const serviceInfoSTUNServer&) = default;
};
constexpr auto jsonFields(const serviceInfoSTUNServer*) {
  using namespace platform::json;
  return std::tuple{field("host", &serviceInfoSTUNServer::host),
                    field("port", &serviceInfoSTUNServer::port)};
}

// "service-info.json" as the service reads it.
struct serviceInfoConfig {
  std::string role;
  std::uint16_t version = 0;
  std::string providerName;
  std::string controlURL;
  std::string migrationRelayURL;
  std::vector<serviceInfoSTUNServer> stunServers;
  std::string signingPrivateKeyBase64;
};
constexpr auto jsonFields(const serviceInfoConfig*) {
  using namespace platform::json;
  return std::tuple{field("role", &serviceInfoConfig::role, omitEmpty),
                    field("version", &serviceInfoConfig::version),
                    field("providerName", &serviceInfoConfig::providerName),
                    field("controlURL", &serviceInfoConfig::controlURL),
                    field("migrationRelayURL", &serviceInfoConfig::migrationRelayURL, omitEmpty),
                    field("stunServers", &serviceInfoConfig::stunServers, omitEmpty),
                    field("signingPrivateKeyBase64", &serviceInfoConfig::signingPrivateKeyBase64)};
}

struct serviceManifestClaims {
  std::string role;  // omitted when empty
  std::uint16_t version = serviceInfoVersion;
  std::string providerName;
  std::string serviceID;
  std::string controlURL;
  std::string migrationRelayURL;  // omitted when none
  // Always written, [] when there are none.
  std::optional<std::vector<serviceInfoSTUNServer>> stunServers = std::vector<serviceInfoSTUNServer>{};
  std::uint64_t issuedAtMilliseconds = 0;
  std::uint64_t expiresAtMilliseconds = 0;
};
constexpr auto jsonFields(const serviceManifestClaims*) {
  using namespace platform::json;
  return std::tuple{field("role", &serviceManifestClaims::role, omitEmpty),
                    field("version", &serviceManifestClaims::version),
                    field("providerName", &serviceManifestClaims::providerName),
                    field("serviceID", &serviceManifestClaims::serviceID),
                    field("controlURL", &serviceManifestClaims::controlURL),
                    field("migrationRelayURL", &serviceManifestClaims::migrationRelayURL, omitEmpty),
                    field("stunServers", &serviceManifestClaims::stunServers),
                    field("issuedAtMilliseconds", &serviceManifestClaims::issuedAtMilliseconds),
                    field("expiresAtMilliseconds", &serviceManifestClaims::expiresAtMilliseconds)};
}

// The body of GET "/v2/service-info".
struct signedServiceManifest {
  serviceManifestClaims claims;
  platform::bytes signingPublicKey;  // 32 bytes
  platform::bytes signature;         // 64 bytes, over serviceManifestSigningPayload(claims)
};
constexpr auto jsonFields(const signedServiceManifest*) {
  using namespace platform::json;
  return std::tuple{field("claims", &signedServiceManifest::claims),
                    field("signingPublicKey", &signedServiceManifest::signingPublicKey),
                    field("signature", &signedServiceManifest::signature)};
}

class serviceInfoSigner {
 public:
  std::string role;  // possibly empty
  std::string providerName;
  std::string controlURL;
  std::string migrationRelayURL;  // empty when none
  std::vector<serviceInfoSTUNServer> stunServers;
  platform::bytes privateKey;  // 64 bytes: seed, then public key
  platform::bytes publicKey;   // 32 bytes
  std::string serviceID;       // lower-case hex SHA-256 of publicKey

  // A freshly signed manifest for the clock reading `now`.
  signedServiceManifest manifest(std::chrono::system_clock::time_point now) const;
};

// The lines the manifest signature covers, joined by "\n", no trailing newline.
std::string serviceManifestSigningPayload(const serviceManifestClaims& claims);

// Reads and validates the owner-only config file. A blank path gives no
// identity and no error. The file is never opened through a symbolic link.
result<std::optional<serviceInfoSigner>> loadServiceInfoSigner(
    std::string_view path, platform::fileSystem& fs = platform::realFileSystem());

result<serviceInfoSigner> newServiceInfoSigner(const serviceInfoConfig& config);

// The normalised URL, or "invalid service-info endpoint". An empty
// `expectedPath` means the URL must have no path at all.
result<std::string> normalizedServiceURL(std::string_view raw, std::string_view expectedScheme,
                                         std::string_view expectedPath, bool requirePort);

// The host rule of URLs and STUN servers.
bool validServiceInfoHost(std::string_view host);

// Replaces the identity's STUN list from the flag text `raw` in a process of
// role `role`. Runs before any request is served.
platform::error configureAdvertisedSTUN(serviceInfoSigner* signer, std::string_view role, std::string_view raw);

// Answers GET "/v2/service-info" with a freshly signed manifest and passes
// every other request to `next`. `signer` must outlive the handler.
platform::http::handler withServiceInfo(platform::http::handler next,
                                        std::shared_ptr<const serviceInfoSigner> signer,
                                        std::function<std::chrono::system_clock::time_point()> now);

}  // namespace service
