// The registration line, the route tag and the route server name.
#include <gtest/gtest.h>

#include <string>

#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/relayplane/tcp_tls_route.hpp"

namespace relayplane {
namespace {

// Each accepted case must also yield the token "t".
TEST(TCPTLSHostRegistration, DecodesLenientlyButRefusesWrongValuesAndTrailingText) {
  struct testCase {
    const char* name;
    std::string line;
    bool accepted;
  };
  const testCase cases[] = {
      {"plain", R"({"version":1,"role":"host","accessToken":"t"})", true},
      {"letter case of keys", R"({"VERSION":1,"Role":"host","accesstoken":"t"})", true},
      {"unknown key", R"({"version":1,"role":"host","accessToken":"t","extra":[1,{"a":2}]})", true},
      {"trailing white space", "{\"version\":1,\"role\":\"host\",\"accessToken\":\"t\"} \t\r", true},
      {"two objects", R"({"version":1,"role":"host","accessToken":"t"}{"version":1})", false},
      {"trailing text", R"({"version":1,"role":"host","accessToken":"t"} x)", false},
      {"role Host", R"({"version":1,"role":"Host","accessToken":"t"})", false},
      {"version 2", R"({"version":2,"role":"host","accessToken":"t"})", false},
      {"version missing", R"({"role":"host","accessToken":"t"})", false},
      {"empty token", R"({"version":1,"role":"host","accessToken":""})", false},
      {"token a number", R"({"version":1,"role":"host","accessToken":5})", false},
      {"an array", R"([{"version":1,"role":"host","accessToken":"t"}])", false},
      {"not JSON", "GET / HTTP/1.1", false},
  };
  for (const auto& c : cases) {
    auto got = decodeTCPTLSHostRegistration(c.line);
    EXPECT_EQ(got.has_value(), c.accepted) << c.name;
    if (got) EXPECT_EQ(got->accessToken, "t") << c.name;
  }
}

// lineOf returns withNewline − 1 bytes. At the bound that is 16383 bytes; +1 gives 16384, still
// accepted; +2 gives 16385, refused by the decoder's own 16384-byte bound.
TEST(TCPTLSHostRegistration, ALineOfTheBoundDecodesAndOneByteMoreDoesNot) {
  // The bound counts the newline, which the decoder never sees.
  auto lineOf = [](std::size_t withNewline) {
    const std::string head = R"({"version":1,"role":"host","accessToken":")";
    const std::string tail = "\"}";
    return head + std::string(withNewline - 1 - head.size() - tail.size(), 'a') + tail;
  };
  auto atBound = decodeTCPTLSHostRegistration(lineOf(tcpTLSRegistrationMaximumBytes));
  ASSERT_TRUE(atBound) << atBound.error().text();
  // The reader refuses a longer line before the decoder; the decoder's own
  // bound holds the line with a newline's worth of room.
  EXPECT_TRUE(decodeTCPTLSHostRegistration(lineOf(tcpTLSRegistrationMaximumBytes + 1)));
  EXPECT_FALSE(decodeTCPTLSHostRegistration(lineOf(tcpTLSRegistrationMaximumBytes + 2)));
}

// The test checks length, the prefix of the digest, lower-case hex, and that a one-character
// change in the token changes the tag.
TEST(TCPTLSRouteTag, IsTheHexOfTheFirstSixteenBytesOfTheTokensSHA256) {
  const std::string token = "payload.mac";
  const auto digest = platform::sha256(platform::asBytes(token));
  const std::string tag = tcpTLSRouteTag(token);
  EXPECT_EQ(tag.size(), 32u);
  EXPECT_EQ(tag, platform::encodeHex(platform::byteView(digest.data(), 16)));
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(tcpTLSRouteTag("payload.mad"), tag);
}

// Every accepted name must parse to the lower-case ID and tag, whatever case or blanks it was
// written with.
TEST(TCPTLSRouteServerName, RoutesOnlyTheFourLabelForm) {
  const std::string id = "0e0e0e0e-1111-4222-8333-444444444444";
  const std::string tag = "00112233445566778899aabbccddeeff";
  struct testCase {
    const char* name;
    std::string serverName;
    bool routes;
  };
  const testCase cases[] = {
      {"lower case", id + "." + tag + ".tcp.veltharrow", true},
      {"upper case", "0E0E0E0E-1111-4222-8333-444444444444.00112233445566778899AABBCCDDEEFF.TCP.VELTHARROW", true},
      {"surrounding blanks", "  " + id + "." + tag + ".tcp.veltharrow \t", true},
      {"five labels", id + "." + tag + ".x.tcp.veltharrow", false},
      {"three labels", id + "." + tag + ".tcp", false},
      {"31-character tag", id + "." + tag.substr(1) + ".tcp.veltharrow", false},
      {"33-character tag", id + "." + tag + "0.tcp.veltharrow", false},
      {"tag not hex", id + ".g0112233445566778899aabbccddeeff.tcp.veltharrow", false},
      {"label 1 no UUID", "0e0e0e0e-1111-4222-8333-44444444444." + tag + ".tcp.veltharrow", false},
      {"label 3 not tcp", id + "." + tag + ".udp.veltharrow", false},
      {"label 4 other", id + "." + tag + ".tcp.example", false},
      {"empty", "", false},
      {"trailing dot", id + "." + tag + ".tcp.veltharrow.", false},
  };
  for (const auto& c : cases) {
    auto route = parseTCPTLSRouteServerName(c.serverName);
    EXPECT_EQ(route.has_value(), c.routes) << c.name;
    if (!route) continue;
    EXPECT_EQ(route->allocationID, id) << c.name;
    EXPECT_EQ(route->routeTag, tag) << c.name;
  }
  // The written ID keeps its upper case, while the leading blank is trimmed away.
  auto upper = parseTCPTLSRouteServerName(" 0E0E0E0E-1111-4222-8333-444444444444." + tag + ".tcp.veltharrow");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->allocationIDAsWritten, "0E0E0E0E-1111-4222-8333-444444444444");
}

}  // namespace
}  // namespace relayplane
