/*
 * Table-driven tests of the setup checks: each row pairs an input with the expected verdict, and
 * the input is streamed into the failure message so that a broken row names itself.
 */
#include "relay/cmd/setup/checks.hpp"

#include <gtest/gtest.h>

namespace setup {
namespace {

TEST(SetupChecks, ControlURL) {
  struct row {
    const char* url;
    bool valid;
  };
  // The rows reach each exit of validControlURL: a case-folded scheme, a bare '?' or '#', a
  // bracketed IPv6 host and an empty port pass; user information, query or fragment text, a path
  // not exactly "/v2/control", a missing or unclosed host, and blanks or control bytes fail.
  const row rows[] = {
      {"https://localhost:8443/v2/control", true},
      {"https://relay.example/v2/control", true},
      {"HTTPS://relay.example/v2/control", true},
      {"hTtPs://relay.example/v2/control", true},
      {"https://relay.example/v2/control?", true},  // a bare "?" carries no query text
      {"https://relay.example/v2/control#", true},
      {"https://relay.example/v2/control?#", true},
      {"https://[2001:db8::1]:8443/v2/control", true},
      {"https://relay.example:/v2/control", true},
      {"https://relay.example/v2/control?a=1", false},
      {"https://relay.example/v2/control#top", false},
      {"https://user@relay.example/v2/control", false},
      {"https://user:pw@relay.example/v2/control", false},
      {"https://@relay.example/v2/control", false},
      {"https://relay.example/v2/other", false},
      {"https://relay.example/v2/control/", false},
      {"https://relay.example/v2/%63ontrol", false},  // compared as written
      {"https://relay.example/V2/control", false},
      {"https://relay.example", false},
      {"https://relay.example/", false},
      {"https:///v2/control", false},
      {"https://:8443/v2/control", false},
      {"https://relay.example:84a3/v2/control", false},
      {"https://[2001:db8::1/v2/control", false},
      {"https://a:b:1/v2/control", false},
      {"http://relay.example/v2/control", false},
      {"https:relay.example/v2/control", false},
      {"relay.example/v2/control", false},
      {"", false},
      {"https://relay example/v2/control", false},
      {"https://relay.example/v2/control\n", false},
      {" https://relay.example/v2/control", false},
  };
  for (const row& r : rows) EXPECT_EQ(validControlURL(r.url), r.valid) << r.url;
}

TEST(SetupChecks, RelayHost) {
  EXPECT_TRUE(validRelayHost("relay.example"));
  EXPECT_TRUE(validRelayHost("203.0.113.7"));
  for (const char* bad : {"", "relay example", "relay/example", "relay\texample", "relay\rexample", "relay\n"})
    EXPECT_FALSE(validRelayHost(bad)) << bad;
}

TEST(SetupChecks, STUNEntries) {
  struct row {
    const char* entry;
    bool valid;
    const char* host;
    std::uint16_t port;
  };
  // Host and port are compared only on rows marked valid; those rows show brackets removed and
  // leading zeros dropped.
  const row rows[] = {
      {"stun.example:3478", true, "stun.example", 3478},
      {"A:1", true, "A", 1},
      {"h:65535", true, "h", 65535},
      {"h:00080", true, "h", 80},
      {"[stun.example]:3478", true, "stun.example", 3478},
      {"h:0", false, "", 0},
      {"h:65536", false, "", 0},
      {"h:99999999999999999999", false, "", 0},
      {"h:+1", false, "", 0},
      {"h:-1", false, "", 0},
      {"h:", false, "", 0},
      {"h", false, "", 0},
      {":1", false, "", 0},
      {"", false, "", 0},
      {" b:2", false, "", 0},
      {"a b:2", false, "", 0},
      {"a/b:2", false, "", 0},
      {"a\tb:2", false, "", 0},
      {"a\r:2", false, "", 0},
      {"a\n:2", false, "", 0},
      {"1.2.3.4:1", false, "", 0},
      {"[::1]:1", false, "", 0},
      {"[1.2.3.4]:1", false, "", 0},
      {"[fe80::1%eth0]:1", false, "", 0},
      {"::1:1", false, "", 0},
      {"[::1]", false, "", 0},
      {"[h]x:1", false, "", 0},
      {"h]:1", false, "", 0},
      {"h:1]", false, "", 0},
  };
  for (const row& r : rows) {
    // A fresh endpoint for each row, so nothing parsed by an earlier row can satisfy a later one.
    stunEndpoint e;
    EXPECT_EQ(parseSTUNEntry(r.entry, e), r.valid) << r.entry;
    if (r.valid) {
      EXPECT_EQ(e.host, r.host);
      EXPECT_EQ(e.port, r.port);
    }
  }
}

TEST(SetupChecks, IPLiterals) {
  for (const char* ip : {"1.2.3.4", "::1", "2001:db8::1", "::ffff:1.2.3.4", "fe80::1%eth0"})
    EXPECT_TRUE(isIPLiteral(ip)) << ip;
  for (const char* name : {"stun.example", "1.2.3", "1.2.3.4.5", "01.2.3.4", "localhost"})
    EXPECT_FALSE(isIPLiteral(name)) << name;
}

// Pins that pieces keep their blanks, so " b:2" reaches parseSTUNEntry as written and is refused
// there, and that every comma, even a trailing one, adds a piece.
TEST(SetupChecks, STUNListSplitsAtEveryCommaWithoutTrimming) {
  using list = std::vector<std::string>;
  EXPECT_EQ(splitSTUNList(""), list{});
  EXPECT_EQ(splitSTUNList("a:1"), list{"a:1"});
  EXPECT_EQ(splitSTUNList("a:1, b:2"), (list{"a:1", " b:2"}));
  EXPECT_EQ(splitSTUNList(","), (list{"", ""}));
  EXPECT_EQ(splitSTUNList("a:1,,b:2,"), (list{"a:1", "", "b:2", ""}));
}

}  // namespace
}  // namespace setup
