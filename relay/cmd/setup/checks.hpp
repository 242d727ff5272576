// The setup tool's checks of its command-line values, each a pure function
// of the text as given. None of them trims or normalises: what passes is
// written unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace setup {

inline constexpr std::string_view roleRegistration = "registration";
inline constexpr std::string_view roleRelay = "relay";

struct stunEndpoint {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const stunEndpoint&, const stunEndpoint&) = default;
};

// An https URL (scheme compared without regard to case) with a non-empty
// host, no user information, the path exactly "/v2/control" as written, and
// nothing after a "?" or a "#" (the bare characters are allowed).
bool validControlURL(std::string_view url);

// Non-empty, without "/", blank, tab, CR or LF.
bool validRelayHost(std::string_view host);

// "host:port" or "[host]:port"; false when the text does not split so.
bool splitHostPort(std::string_view text, std::string& host, std::string& port);

// Decimal digits only, 1..65535.
bool parseEndpointPort(std::string_view text, std::uint16_t& out);

// An IPv4 or IPv6 address literal, an IPv6 one with a zone included.
bool isIPLiteral(std::string_view host);

// One STUN entry: host:port with a DNS-like host (not an IP literal, none of
// "/", blank, tab, CR, LF) and a port 1..65535.
bool parseSTUNEntry(std::string_view entry, stunEndpoint& out);

// The "stun-servers" value split at every ",", pieces untrimmed; an empty
// value gives no entries.
std::vector<std::string> splitSTUNList(std::string_view value);

}  // namespace setup
