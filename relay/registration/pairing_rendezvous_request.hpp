// The rendezvous front's checks that need no connection: the start-up
// configuration, the accepted "Host" authority and the upgrade request check.
// Plain C++ (fuzzed): the front fills a `pairingRendezvousRequestHead` from
// the request it serves.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/platform/bytes.hpp"
#include "relay/platform/error.hpp"

namespace registration {

inline constexpr std::string_view pairingRendezvousPathPrefix = "/v2/pairing-rendezvous";
inline constexpr std::string_view pairingRendezvousUpgradeToken = "veltharrow-pairing-rendezvous-v1";
inline constexpr std::string_view pairingRendezvousNonceHeader = "X-VeltHarrow-Client-Nonce";
inline constexpr std::size_t pairingRendezvousMaximumHeaderBytes = 8192;

// "pairing-rendezvous requires control-listen, direct control TLS
// certificate/key and service-info-config" when enabled with one of them blank.
platform::error validatePairingRendezvousConfiguration(bool enabled, std::string_view listen,
                                                       std::string_view certificate, std::string_view key,
                                                       std::string_view serviceInfo);

// The only "Host" the front accepts, from a normalized control URL
// ("https://host[:port]/path"): the lower-case host (IPv6 in brackets, no
// trailing dot) and ":port" unless the port is 443. Nothing for a URL without
// an authority.
std::optional<std::string> pairingRendezvousAuthority(std::string_view normalizedURL);

// An upgrade request as the check sees it.
struct pairingRendezvousRequestHead {
  std::string method;
  std::string target;  // as sent
  int versionMajor = 0;
  int versionMinor = 0;
  bool tls13 = false;  // over TLS 1.3 or later, handshake complete
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
};

// The client nonce (32 bytes) when every rule of the upgrade request holds
// for `role` and `authority`; nothing otherwise.
std::optional<platform::bytes> validRequest(const pairingRendezvousRequestHead& head, std::string_view role,
                                            std::string_view authority);

}  // namespace registration
