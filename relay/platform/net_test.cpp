/*
 * Checks text parsing, printing and class tests of `ipAddress`, and parsing, masking and
 * containment of `ipPrefix`. Each case goes through the public parse functions and is judged by
 * `text()`, a class predicate or `contains`, so these expectations define the accepted syntax.
 */
#include "relay/platform/net.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(IPAddress, ParsesAndPrints) {
  struct row {
    const char* in;
    const char* text;  // nullptr: refused
  };
  // A `nullptr` text means `parse` must refuse the input; any other text is the exact output
  // `text()` must give.
  const row rows[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"010.0.0.1", nullptr},  // leading zeros are ambiguous
      {"1.2.3", nullptr},
      {"256.0.0.1", nullptr},
      {"2001:DB8::5", "2001:db8::5"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"fe80::1%", nullptr},
      {"192.0.2.1%eth0", nullptr},
      {"::ffff:192.0.2.10", "::ffff:192.0.2.10"},
      {"", nullptr},
      {"[::1]", nullptr},
      {"example.com", nullptr},
  };
  for (const auto& r : rows) {
    auto a = ipAddress::parse(r.in);
    if (!r.text) {
      EXPECT_FALSE(a) << r.in;
      continue;
    }
    ASSERT_TRUE(a) << r.in;
    EXPECT_EQ(a->text(), r.text) << r.in;
  }
  // The mapped form keeps its 16 bytes and prints as IPv6 until `unmapped()` turns it into the
  // 4-byte address.
  EXPECT_EQ(ipAddress::parse("::ffff:192.0.2.10")->unmapped().text(), "192.0.2.10");
}

TEST(IPAddress, Classes) {
  // Dereferences the parse result, so each literal here must parse.
  auto a = [](const char* s) { return *ipAddress::parse(s); };
  EXPECT_TRUE(a("127.9.9.9").isLoopback());
  EXPECT_TRUE(a("::1").isLoopback());
  EXPECT_TRUE(a("::ffff:127.0.0.1").isLoopback());
  EXPECT_FALSE(a("::2").isLoopback());
  for (const char* p : {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1", "fd00::1", "fc00::"})
    EXPECT_TRUE(a(p).isPrivate()) << p;
  for (const char* p : {"172.32.0.1", "192.169.0.1", "11.0.0.1", "fe80::1", "2001:db8::1"})
    EXPECT_FALSE(a(p).isPrivate()) << p;
  EXPECT_TRUE(a("224.0.0.1").isMulticast());
  EXPECT_TRUE(a("ff02::1").isMulticast());
  EXPECT_TRUE(a("0.0.0.0").isUnspecified());
  EXPECT_TRUE(a("::").isUnspecified());
  EXPECT_TRUE(a("169.254.1.1").isLinkLocalUnicast());
  EXPECT_TRUE(a("fe80::1").isLinkLocalUnicast());
}

TEST(IPPrefix, ParsesMasksAndContains) {
  auto p = ipPrefix::parse("10.0.5.7/16");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text(), "10.0.0.0/16");
  EXPECT_TRUE(p->contains(*ipAddress::parse("10.0.200.1")));
  // The address is unmapped before the family check, so a mapped IPv4 address can fall inside an
  // IPv4 prefix.
  EXPECT_TRUE(p->contains(*ipAddress::parse("::ffff:10.0.1.1")));
  EXPECT_FALSE(p->contains(*ipAddress::parse("10.1.0.1")));
  // An IPv6 address is outside an IPv4 prefix because the families differ.
  EXPECT_FALSE(p->contains(*ipAddress::parse("::1")));

  auto v6 = ipPrefix::parse("fd00::abcd/64");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->text(), "fd00::/64");
  EXPECT_TRUE(ipPrefix::parse("::1/128")->contains(*ipAddress::parse("::1")));
  // A mapped prefix becomes IPv4 with its length reduced by 96: 112 - 96 = 16.
  EXPECT_EQ(ipPrefix::parse("::ffff:10.0.0.0/112")->text(), "10.0.0.0/16");

  // Refused forms: a missing, out-of-range, empty, non-numeric or zero-padded length, a zone
  // anywhere, and a missing address.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/a", "10.0.0.0/016",
                          "fe80::/10%x", "fe80::%eth0/64", "::/129", "/8"})
    EXPECT_FALSE(ipPrefix::parse(bad)) << bad;
  // Length 0 is accepted.
  EXPECT_EQ(ipPrefix::parse("10.0.0.0/0")->length(), 0);
}

}  // namespace
}  // namespace platform
