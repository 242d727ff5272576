/*
 * Table tests for the edge probe codec: address normalisation, DNS names, the list decoder's
 * result and each refusal's error, control URL hosts, and which health answers pass. Each row is
 * checked on its own and names its input when it fails.
 */
#include "relay/management/zellquarry_edge_probe_codec.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace management {
namespace {

TEST(EdgeProbeAddress, Table) {
  struct row {
    std::string in;
    std::string out;  // "" for refused
  };
  for (const row& r : {
           // The rows cover the default port, dropped leading zeros, the port bounds 1 and 65535,
           // IPv6 bracketing and bracket stripping, and host case kept as given. They also cover
           // refusals for URL delimiters, whitespace, bad labels, zone suffixes and embedded NULs.
           // The last two rows are 63+1+63+1+63+1+61 = 253 bytes, the limit, and one byte past it.
           row{"edge.example.com", "edge.example.com:443"},
           row{"Edge.Example.COM", "Edge.Example.COM:443"},
           row{"edge.example.com:8443", "edge.example.com:8443"},
           row{"edge.example.com:08443", "edge.example.com:8443"},
           row{"edge.example.com:1", "edge.example.com:1"},
           row{"edge.example.com:65535", "edge.example.com:65535"},
           row{"203.0.113.7", "203.0.113.7:443"},
           row{"203.0.113.7:444", "203.0.113.7:444"},
           row{"2001:db8::1", "[2001:db8::1]:443"},
           row{"[2001:db8::1]", "[2001:db8::1]:443"},
           row{"[2001:db8::1]:8443", "[2001:db8::1]:8443"},
           row{"[[2001:db8::1]]", "[2001:db8::1]:443"},
           row{"localhost", "localhost:443"},
           row{"a", "a:443"},
           row{"edge.example.com:0", ""},
           row{"edge.example.com:65536", ""},
           row{"edge.example.com:", ""},
           row{"edge.example.com:+443", ""},
           row{"edge.example.com:44a", ""},
           row{"user@edge.example.com", ""},
           row{"edge.example.com/healthz", ""},
           row{"edge.example.com?x", ""},
           row{"edge.example.com#x", ""},
           row{"edge\\example", ""},
           row{"edge example", ""},
           row{"edge.example.com\t", ""},
           row{"edge.example.com\n", ""},
           row{"edge.example.com.", ""},
           row{"-edge.example.com", ""},
           row{"edge-.example.com", ""},
           row{"edge..example.com", ""},
           row{"edge_1.example.com", ""},
           row{"fe80::1%eth0", ""},
           row{"[fe80::1%eth0]:443", ""},
           row{":443", ""},
           row{"[]:443", ""},
           row{"", ""},
           row{std::string("2001:db8::1\0x", 13), ""},
           row{std::string("[203.0.113.7\0]:443", 19), ""},
           row{std::string(261, 'a'), ""},
           row{std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                   std::string(61, 'd'),
               std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                   std::string(61, 'd') + ":443"},
           row{std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                   std::string(62, 'd'),
               ""},
       }) {
    auto got = normalizedEdgeProbeAddress(r.in);
    if (r.out.empty()) {
      // The message after ASSERT_FALSE is built only when the assertion fails, which is when got
      // holds a value, so *got then reads a value that exists.
      ASSERT_FALSE(got) << r.in << " gave " << *got;
      EXPECT_TRUE(got.error().is(errEdgeProbeAddress)) << r.in;
    } else {
      ASSERT_TRUE(got) << r.in;
      EXPECT_EQ(*got, r.out) << r.in;
    }
  }
}

TEST(EdgeProbeAddress, DNSNames) {
  // A punycode label like "xn--bcher-kva" passes as plain ASCII with inner hyphens, while
  // "ä.example" fails on its non-ASCII bytes.
  for (const char* good : {"a", "A-b.c", "xn--bcher-kva.example", "0.1.2.3.example", "a1-2b"}) EXPECT_TRUE(validDNSName(good)) << good;
  // 64 'a' is one byte over the label limit and 254 'a' one byte over the total; the 63-byte label
  // below is accepted.
  for (const std::string& bad : std::vector<std::string>{"", ".", "a.", ".a", "a..b", "-a", "a-", "a_b", "a b", "ä.example", std::string(64, 'a'),
                          std::string(254, 'a')})
    EXPECT_FALSE(validDNSName(bad)) << bad;
  EXPECT_TRUE(validDNSName(std::string(63, 'a')));
}

// The entry is built by formatting with no JSON escaping, so names and addresses here must hold no
// quote or backslash.
std::string entry(std::string name, std::string address) {
  return fmt::format(R"({{"name":"{}","address":"{}"}})", name, address);
}
std::string list(std::vector<std::string> entries) { return "[" + fmt::format("{}", fmt::join(entries, ",")) + "]"; }

// Addresses come back normalised, and entries keep their file order.
TEST(EdgeProbeList, DecodesAndNormalises) {
  auto got = decodeEdgeProbeTargets(list({entry("hk-1", "hk.example.com"), entry("sg", "[2001:db8::2]:8443")}));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (std::vector<edgeProbeTarget>{{"hk-1", "hk.example.com:443"}, {"sg", "[2001:db8::2]:8443"}}));
}

TEST(EdgeProbeList, Refusals) {
  std::vector<std::string> sixteen, seventeen;
  // Both lists share e0..e15, and only seventeen gets e16 on the last pass; sixteen is the largest
  // count accepted.
  for (int i = 0; i < 17; ++i) {
    (i < 16 ? sixteen : seventeen).push_back(entry("e" + std::to_string(i), "e.example.com"));
    if (i < 16) seventeen.push_back(sixteen.back());
  }
  EXPECT_TRUE(decodeEdgeProbeTargets(list(sixteen)));
  struct row {
    const char* name;
    std::string data;
    // A reference to the named error, matched with is() against the decoder's error.
    const platform::error& err;
  };
  for (const row& r : {
           // "null" decodes to no entries and so fails on the count; a file over
           // edgeProbeMaximumFile is a format error, not a count error.
           row{"17 entries", list(seventeen), errEdgeProbeListCount},
           row{"empty array", "[]", errEdgeProbeListCount},
           row{"null", "null", errEdgeProbeListCount},
           row{"extra key", R"([{"name":"a","address":"a.example","port":443}])", errEdgeProbeListFormat},
           row{"an object", R"({"name":"a","address":"a.example"})", errEdgeProbeListFormat},
           row{"trailing value", list({entry("a", "a.example")}) + "[]", errEdgeProbeListFormat},
           row{"name of another type", R"([{"name":1,"address":"a.example"}])", errEdgeProbeListFormat},
           row{"upper-case name", list({entry("Hk", "a.example")}), errEdgeProbeListNames},
           row{"name starting with -", list({entry("-hk", "a.example")}), errEdgeProbeListNames},
           row{"33 characters", list({entry(std::string(33, 'a'), "a.example")}), errEdgeProbeListNames},
           row{"empty name", list({entry("", "a.example")}), errEdgeProbeListNames},
           row{"repeated name", list({entry("hk", "a.example"), entry("hk", "b.example")}), errEdgeProbeListNames},
           // Every name is checked before any address.
           row{"names before addresses", list({entry("hk", "bad address"), entry("Bad", "b.example")}),
               errEdgeProbeListNames},
           row{"bad address", list({entry("hk", "a.example"), entry("sg", "a.example:0")}), errEdgeProbeAddress},
           row{"too large", list({entry("hk", "a.example" + std::string(edgeProbeMaximumFile, ' '))}),
               errEdgeProbeListFormat},
       }) {
    // Each row must fail with its own named error, and the error text is printed to show a
    // mismatch.
    auto got = decodeEdgeProbeTargets(r.data);
    ASSERT_FALSE(got) << r.name;
    EXPECT_TRUE(got.error().is(r.err)) << r.name << ": " << got.error().text();
  }
  // Together with the 33-character row, this pins the name length bound at 32.
  EXPECT_TRUE(decodeEdgeProbeTargets(list({entry(std::string(32, 'a'), "a.example")})));
}

TEST(EdgeProbeControlURL, Table) {
  struct row {
    std::string url;
    std::string host;  // "" for refused
  };
  // The host comes back without port or brackets and with userinfo dropped. Other schemes, an
  // empty host, an unclosed bracket, a non-digit port and a space are refused.
  for (const row& r : {
           row{"https://control.example.com/v2/control", "control.example.com"},
           row{"https://control.example.com:8443/v2/control", "control.example.com"},
           row{"HTTPS://control.example.com/v2/control", "control.example.com"},
           row{"https://[2001:db8::5]:443/v2/control", "2001:db8::5"},
           row{"https://[2001:db8::5]/v2/control", "2001:db8::5"},
           row{"https://203.0.113.9", "203.0.113.9"},
           row{"https://user@control.example.com/", "control.example.com"},
           row{"http://control.example.com/v2/control", ""},
           row{"control.example.com/v2/control", ""},
           row{"https:///v2/control", ""},
           row{"https://:443/v2/control", ""},
           row{"https://[]/x", ""},
           row{"https://[2001:db8::5/x", ""},
           row{"https://control.example.com:44x/", ""},
           row{"https://control example.com/", ""},
           row{"", ""},
       }) {
    auto got = parseControlURL(r.url);
    if (r.host.empty()) {
      EXPECT_FALSE(got) << r.url;
      // EXPECT_FALSE does not stop the test, so the error is read only when got really failed.
      if (!got) {
        EXPECT_TRUE(got.error().is(errEdgeProbeControlURL)) << r.url;
      }
    } else {
      ASSERT_TRUE(got) << r.url;
      EXPECT_EQ(*got, r.host) << r.url;
    }
  }
}

TEST(EdgeProbeAnswer, Table) {
  // The extra keys "revision" and "stores" are ignored by the answer check.
  const std::string good = R"({"ok":true,"role":"registration","revision":"abc","stores":{"x":1}})";
  struct row {
    const char* name;
    std::string body;
    bool ok;
  };
  for (const row& r : {
           // Only the first JSON value counts, so text or a cut object after it still passes. The
           // last row pads the object so that the first 4096 bytes end inside the "pad" string,
           // and no complete object is read.
           row{"the registration service", good, true},
           row{"keys in another case", R"({"OK":true,"Role":"registration"})", true},
           row{"a longer body whose object ends early", good + std::string(10000, 'x'), true},
           row{"the object then a truncated one", good + R"({"ok":tr)", true},
           row{"a relay", R"({"ok":true,"role":"relay"})", false},
           row{"not ok", R"({"ok":false,"role":"registration"})", false},
           row{"role in another case", R"({"ok":true,"role":"Registration"})", false},
           row{"ok as text", R"({"ok":"true","role":"registration"})", false},
           row{"no role", R"({"ok":true})", false},
           row{"an array", R"([{"ok":true,"role":"registration"}])", false},
           row{"null", "null", false},
           row{"empty", "", false},
           row{"html", "<html>ok</html>", false},
           row{"object past the first 4096 bytes",
               R"({"pad":")" + std::string(4100, 'p') + R"(","ok":true,"role":"registration"})", false},
       }) {
    // The check returns a plain bool, so every refused row is simply false with no reason given.
    EXPECT_EQ(registrationHealthAnswer(r.body), r.ok) << r.name;
  }
}

}  // namespace
}  // namespace management
