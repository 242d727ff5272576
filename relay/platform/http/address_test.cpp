/*
 * Table tests for the address functions. Accepted inputs are listed with their expected fields.
 * Malformed inputs are listed in flat arrays, and each must produce no value.
 */
#include "relay/platform/http/address.hpp"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(SplitHostPort, AcceptsTheListenerForms) {
  struct row {
    const char* in;
    const char* host;
    const char* port;
  };
  // The rows cover an empty host, an empty port, port 0 and an IPv6 zone, which stays part of the
  // host.
  for (const row& r : {row{"127.0.0.1:8443", "127.0.0.1", "8443"}, row{":443", "", "443"},
                       row{"[::1]:0", "::1", "0"}, row{"localhost:80", "localhost", "80"},
                       row{"[fe80::1%eth0]:9", "fe80::1%eth0", "9"}, row{"host:", "host", ""}}) {
    auto got = splitHostPort(r.in);
    ASSERT_TRUE(got.has_value()) << r.in << ": " << got.error().text();
    EXPECT_EQ(got->host, r.host) << r.in;
    EXPECT_EQ(got->port, r.port) << r.in;
  }
}

TEST(SplitHostPort, RefusesMalformedText) {
  // Each entry breaks one rule: no colon, an unbracketed IPv6 literal, no port after ']', a
  // missing ']', text between ']' and the colon, a stray ']', empty input, and too many colons.
  for (const char* in : {"localhost", "::1:80", "[::1]", "[::1:80", "[::1]x:80", "a]:80", "", "a:b:c"}) {
    EXPECT_FALSE(splitHostPort(in).has_value()) << in;
  }
}

TEST(JoinHostPort, BracketsIpv6) {
  EXPECT_EQ(joinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(joinHostPort("10.0.0.1", "80"), "10.0.0.1:80");
}

TEST(ParsePort, Bounds) {
  EXPECT_EQ(parsePort("0").value(), 0);
  EXPECT_EQ(parsePort("65535").value(), 65535);
  // Besides the range, the refusals here come from the digit test (sign, blank, letter) and the
  // length test ("123456").
  for (const char* in : {"65536", "", "-1", "+80", " 80", "8o", "123456"}) EXPECT_FALSE(parsePort(in)) << in;
}

TEST(ParseHttpUrl, Forms) {
  struct row {
    const char* in;
    const char* scheme;
    const char* host;
    int port;
    const char* target;
    const char* authority;
  };
  // The rows check the default ports, lowercasing of the scheme, bracket removal, authority() with
  // and without an explicit port, and a "/" added before a query.
  for (const row& r : {row{"https://example.test/healthz", "https", "example.test", 443, "/healthz", "example.test"},
                       row{"HTTP://h:8080", "http", "h", 8080, "/", "h:8080"},
                       row{"https://[::1]:9443/a?b=c", "https", "::1", 9443, "/a?b=c", "[::1]:9443"},
                       row{"https://[::1]/", "https", "::1", 443, "/", "[::1]"},
                       row{"http://h?x=1", "http", "h", 80, "/?x=1", "h"}}) {
    auto got = parseHttpUrl(r.in);
    ASSERT_TRUE(got.has_value()) << r.in << ": " << got.error().text();
    EXPECT_EQ(got->scheme, r.scheme) << r.in;
    EXPECT_EQ(got->host, r.host) << r.in;
    EXPECT_EQ(got->port, r.port) << r.in;
    EXPECT_EQ(got->target, r.target) << r.in;
    EXPECT_EQ(got->authority(), r.authority) << r.in;
  }
  // Refused: a foreign scheme, user information, an empty authority, port 0, a port over 65535, a
  // fragment, an unbracketed IPv6 literal, a missing scheme and a space.
  for (const char* in : {"ftp://h/", "https://user@h/", "https:///x", "https://h:0/", "https://h:99999/",
                         "https://h/#frag", "https://::1/", "//h/", "https://h/a b"}) {
    EXPECT_FALSE(parseHttpUrl(in).has_value()) << in;
  }
}

TEST(PercentDecode, PathAndQueryRules) {
  EXPECT_EQ(percentDecode("/a%20b+c", false).value(), "/a b+c");
  EXPECT_EQ(percentDecode("a+b%2B", true).value(), "a b+");
  for (const char* in : {"%", "%2", "%zz", "a%g1"}) EXPECT_FALSE(percentDecode(in, false)) << in;
}

}  // namespace
}  // namespace platform::http
