// The TURN plane's address rules over tables: the public IP, the peers a
// client may reach (IPv4-mapped forms included) and the relay bind host.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "relay/relayplane/turn_plane_addresses.hpp"

namespace relayplane {
namespace {

TEST(TURNPlaneAddresses, PublicIPIsAnIPv4AddressInItsFourByteForm) {
  struct testCase {
    std::string text;
    std::optional<std::string> ip;
  };
  const testCase cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"  203.0.113.7\n", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"127.0.0.1", "127.0.0.1"},
      {"2001:db8::1", std::nullopt},
      {"::1", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"relay.example.net", std::nullopt},
      {"203.0.113", std::nullopt},
      {"203.0.113.7:3478", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseTURNPublicIP(c.text);
    ASSERT_EQ(got.has_value(), c.ip.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->size(), 4u) << c.text;
      EXPECT_EQ(got->text(), *c.ip) << c.text;
    } else {
      EXPECT_EQ(got.error().text(), "TURN public IP must be an IPv4 address") << c.text;
    }
  }
}

TEST(TURNPlaneAddresses, OnlyPublicPeersAreRelayed) {
  struct testCase {
    std::string ip;
    bool publicPeer;
  };
  const testCase cases[] = {
      {"203.0.113.7", true},        {"8.8.8.8", true},           {"172.32.0.1", true},
      {"2001:db8::1", true},        {"::ffff:203.0.113.7", true},
      {"0.0.0.0", false},           {"::", false},               {"127.0.0.1", false},
      {"127.255.0.9", false},       {"::1", false},              {"10.0.0.5", false},
      {"172.16.0.1", false},        {"172.31.255.255", false},   {"192.168.1.1", false},
      {"fc00::1", false},           {"fd12::1", false},          {"169.254.1.1", false},
      {"fe80::1", false},           {"224.0.0.1", false},        {"ff02::1", false},
      {"239.1.2.3", false},         {"ff0e::1", false},          {"::ffff:10.0.0.5", false},
      {"::ffff:127.0.0.1", false},  {"::ffff:169.254.1.1", false}, {"::ffff:224.0.0.251", false},
  };
  for (const auto& c : cases) {
    auto ip = platform::ipAddress::parse(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(isPublicRelayPeerIP(*ip), c.publicPeer) << c.ip;
    // The Boost path (make_address, then toPlatformAddress) must give the same answer as the
    // platform parser.
    EXPECT_EQ(isPublicRelayPeerIP(toPlatformAddress(boost::asio::ip::make_address(c.ip))), c.publicPeer) << c.ip;
  }
  // A default-constructed address is invalid, so it is refused.
  EXPECT_FALSE(isPublicRelayPeerIP(platform::ipAddress())) << "a missing address";
}

TEST(TURNPlaneAddresses, ListenHostIsTheHostPartOrEveryInterface) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:3478", "127.0.0.1"}, {":3478", "0.0.0.0"}, {"203.0.113.7:0", "203.0.113.7"},
      {"no port", "0.0.0.0"},          {"", "0.0.0.0"},
  };
  for (const auto& [address, host] : cases) EXPECT_EQ(listenHost(address), host) << address;
}

}  // namespace
}  // namespace relayplane
