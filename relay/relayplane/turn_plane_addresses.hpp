// Address rules of the TURN plane: the advertised public IP, the peers a
// client may reach, and the host the relay sockets bind on.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "relay/platform/error.hpp"
#include "relay/platform/net.hpp"

namespace relayplane {

extern const platform::error errTURNPublicIP;  // "TURN public IP must be an IPv4 address"

// The trimmed text as a 4-byte IPv4 address (IPv4-mapped IPv6 accepted).
platform::result<platform::ipAddress> parseTURNPublicIP(std::string_view text);

// False for a missing, unspecified, loopback, private, link-local or
// multicast address (IPv4-mapped ones unmapped first); true otherwise.
bool isPublicRelayPeerIP(const platform::ipAddress& ip);
platform::ipAddress toPlatformAddress(const boost::asio::ip::address& a);

// The host part of a listen address, "0.0.0.0" when it has none or cannot
// be split.
std::string listenHost(std::string_view address);

}  // namespace relayplane
