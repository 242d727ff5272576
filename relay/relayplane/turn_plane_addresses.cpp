/*
 * Applies the TURN plane's address rules. The advertised public IP must reduce to a zone-free IPv4
 * address, and relay peers are refused when they are unspecified, loopback, private, link-local or
 * multicast. Boost addresses are converted to the platform type, and a listen address yields its
 * host part.
 */
#include "relay/relayplane/turn_plane_addresses.hpp"

#include "relay/platform/http/address.hpp"
#include "relay/service/service_text.hpp"

namespace relayplane {

const platform::error errTURNPublicIP = platform::namedError("TURN public IP must be an IPv4 address");

platform::result<platform::ipAddress> parseTURNPublicIP(std::string_view text) {
  const auto parsed = platform::ipAddress::parse(service::trimSpace(text));
  // A zone, as in "fe80::1%eth0", is refused even before the family is checked.
  if (!parsed || !parsed->zone().empty()) return errTURNPublicIP;
  const platform::ipAddress v4 = parsed->unmapped();
  if (!v4.is4()) return errTURNPublicIP;
  return v4;
}

bool isPublicRelayPeerIP(const platform::ipAddress& ip) {
  if (!ip.valid()) return false;
  const platform::ipAddress a = ip.unmapped();
  // Link-local multicast (224.0.0.0/24, ff02::/16) lies inside multicast.
  return !a.isUnspecified() && !a.isLoopback() && !a.isPrivate() && !a.isLinkLocalUnicast() && !a.isMulticast();
}

platform::ipAddress toPlatformAddress(const boost::asio::ip::address& a) {
  if (a.is_v4()) return platform::ipAddress::v4(a.to_v4().to_bytes());
  if (a.is_v6()) return platform::ipAddress::v6(a.to_v6().to_bytes());
  // An address that is neither v4 nor v6 becomes the default, invalid address, which
  // isPublicRelayPeerIP refuses.
  return {};
}

std::string listenHost(std::string_view address) {
  auto split = platform::http::splitHostPort(address);
  // "no port" cannot be split and ":3478" has an empty host. Both fall back to every interface.
  if (!split || split->host.empty()) return "0.0.0.0";
  return split->host;
}

}  // namespace relayplane
