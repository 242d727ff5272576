/*
 * Tests the three checks of the request module with tables. goodHead builds one request that
 * passes every rule; each row of OneRowPerRule changes a fresh copy in one way and must be
 * refused, and its name begins with the number of the rule in validRequest it breaks. setHeader
 * edits a line in place so the header order stays put, which the rows that erase by index rely on.
 * The final assertions probe the exact header-size bound, the optional Content-Length, each
 * accepted role and the case folding of "Connection".
 */
#include "relay/registration/pairing_rendezvous_request.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace registration {
namespace {

// Canonical padded base64 of 32 bytes: 44 characters ending in one "=".
const std::string nonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31

pairingRendezvousRequestHead goodHead() {
  pairingRendezvousRequestHead h;
  h.method = "POST";
  h.target = "/v2/pairing-rendezvous/host";
  h.versionMajor = 1;
  h.versionMinor = 1;
  h.tls13 = true;
  // The order matters: rows erase index 0 (Host), 1 (Connection) and 3 (nonce), and pop_back
  // removes Content-Length.
  h.headers = {{"Host", "localhost:8443"},
               {"Connection", "Upgrade"},
               {"Upgrade", "veltharrow-pairing-rendezvous-v1"},
               {"X-VeltHarrow-Client-Nonce", nonce},
               {"Content-Length", "0"}};
  return h;
}

void setHeader(pairingRendezvousRequestHead& h, const std::string& name, const std::string& value) {
  // Names match case-sensitively and only the first matching line is replaced; with no match the
  // line is appended at the end.
  for (auto& [n, v] : h.headers)
    if (n == name) {
      v = value;
      return;
    }
  h.headers.emplace_back(name, value);
}

TEST(RendezvousAuthority, KeepsEveryPortButTheDefault) {
  struct row {
    const char* url;
    std::optional<std::string> authority;
  };
  // Port 443 is dropped and every other port kept, case and a trailing dot are folded, IPv6 keeps
  // its brackets, and a URL with no scheme gives nothing.
  const row rows[] = {
      {"https://localhost:8443/v2/control", "localhost:8443"},
      {"https://pair.example/v2/control", "pair.example"},
      {"https://pair.example:443/v2/control", "pair.example"},
      {"https://Pair.Example./v2/control", "pair.example"},
      {"https://[::1]:8443/v2/control", "[::1]:8443"},
      {"https://[2001:DB8::1]/v2/control", "[2001:db8::1]"},
      {"no-scheme", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(pairingRendezvousAuthority(r.url), r.authority) << r.url;
}

TEST(RendezvousRequest, HostMatchesTheAuthorityIgnoringCase) {
  struct row {
    const char* authority;
    const char* host;
    bool ok;
  };
  // The comparison is literal apart from case, so "pair.example:443" fails against "pair.example"
  // even though 443 is the default port.
  const row rows[] = {
      {"localhost:8443", "localhost:8443", true},  {"localhost:8443", "LOCALHOST:8443", true},
      {"localhost:8443", "localhost", false},      {"pair.example", "pair.example", true},
      {"pair.example", "Pair.Example", true},      {"pair.example", "pair.example:443", false},
      {"[::1]:8443", "[::1]:8443", true},          {"[::1]:8443", "[::1]", false},
  };
  for (const auto& r : rows) {
    auto h = goodHead();
    setHeader(h, "Host", r.host);
    EXPECT_EQ(validRequest(h, "host", r.authority).has_value(), r.ok) << r.authority << " / " << r.host;
  }
}

TEST(RendezvousRequest, OneRowPerRule) {
  using change = std::function<void(pairingRendezvousRequestHead&)>;
  struct row {
    const char* name;
    std::string role;
    change apply;
  };
  // The "admin" row sets a matching target, so only the role check (rule 1) can refuse it.
  const row rows[] = {
      {"1 unknown role", "admin", [](auto& h) { h.target = "/v2/pairing-rendezvous/admin"; }},
      {"2 GET", "host", [](auto& h) { h.method = "GET"; }},
      {"3 plaintext", "host", [](auto& h) { h.tls13 = false; }},
      {"3 HTTP/1.0", "host", [](auto& h) { h.versionMinor = 0; }},
      {"3 HTTP/2", "host", [](auto& h) { h.versionMajor = 2; h.versionMinor = 0; }},
      {"4 percent-encoded role", "host", [](auto& h) { h.target = "/v2/pairing-rendezvous/%68ost"; }},
      {"4 other role in the path", "host", [](auto& h) { h.target = "/v2/pairing-rendezvous/controller"; }},
      {"5 query", "host", [](auto& h) { h.target += "?x=1"; }},
      {"5 bare question mark", "host", [](auto& h) { h.target += "?"; }},
      {"5 fragment", "host", [](auto& h) { h.target += "#f"; }},
      {"5 absolute form", "host", [](auto& h) { h.target = "https://localhost:8443/v2/pairing-rendezvous/host"; }},
      {"6 missing Host", "host", [](auto& h) { h.headers.erase(h.headers.begin()); }},
      {"6 second Host", "host", [](auto& h) { h.headers.emplace_back("Host", "localhost:8443"); }},
      {"7 body", "host", [](auto& h) { setHeader(h, "Content-Length", "5"); }},
      {"7 transfer encoding", "host", [](auto& h) { h.headers.emplace_back("Transfer-Encoding", "chunked"); }},
      {"8 Origin", "host", [](auto& h) { h.headers.emplace_back("Origin", "https://evil.example"); }},
      {"8 Cookie", "host", [](auto& h) { h.headers.emplace_back("cookie", "a=b"); }},
      {"8 X-Forwarded-For", "host", [](auto& h) { h.headers.emplace_back("X-Forwarded-For", "1.2.3.4"); }},
      {"8 Expect", "host", [](auto& h) { h.headers.emplace_back("Expect", "100-continue"); }},
      {"9 keep-alive, Upgrade", "host", [](auto& h) { setHeader(h, "Connection", "keep-alive, Upgrade"); }},
      {"9 second Connection line", "host", [](auto& h) { h.headers.emplace_back("Connection", "upgrade"); }},
      {"9 missing Connection", "host", [](auto& h) { h.headers.erase(h.headers.begin() + 1); }},
      {"10 Upgrade in other case", "host", [](auto& h) { setHeader(h, "Upgrade", "VeltHarrow-Pairing-Rendezvous-v1"); }},
      {"10 second Upgrade line", "host",
       [](auto& h) { h.headers.emplace_back("Upgrade", "veltharrow-pairing-rendezvous-v1"); }},
      {"11 second nonce line", "host", [](auto& h) { h.headers.emplace_back("X-VeltHarrow-Client-Nonce", nonce); }},
      {"11 no nonce", "host", [](auto& h) { h.headers.erase(h.headers.begin() + 3); }},
      {"12 headers over 8192 bytes", "host", [](auto& h) { h.headers.emplace_back("X-Pad", std::string(8100, 'p')); }},
      {"13 nonce of 31 bytes", "host", [](auto& h) { setHeader(h, "X-VeltHarrow-Client-Nonce", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="); }},
      {"13 nonce of 33 bytes", "host", [](auto& h) { setHeader(h, "X-VeltHarrow-Client-Nonce", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g"); }},
      {"13 unpadded nonce", "host", [](auto& h) { setHeader(h, "X-VeltHarrow-Client-Nonce", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"); }},
  };
  for (const auto& r : rows) {
    auto h = goodHead();
    r.apply(h);
    // An empty optional converts to false, so each row must yield no nonce.
    EXPECT_FALSE(validRequest(h, r.role, "localhost:8443")) << r.name;
  }
  auto h = goodHead();
  auto accepted = validRequest(h, "host", "localhost:8443");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->size(), 32u);
  // The last decoded byte is 31, which shows the nonce decoded in order.
  EXPECT_EQ((*accepted)[31], 31);
  // Just within the header bound: every line counts, "Host" included.
  std::size_t used = 0;
  // For goodHead this sums 22 + 21 + 43 + 73 + 19 = 178 bytes.
  for (const auto& [n, v] : h.headers) used += n.size() + v.size() + 4;
  // The pad line costs 5 for "X-Pad" plus 4, so 8192 - 178 - 9 = 8005 'p' bytes bring the total to
  // exactly 8192, which passes because only a larger total is refused.
  h.headers.emplace_back("X-Pad", std::string(8192 - used - 5 - 4, 'p'));
  EXPECT_TRUE(validRequest(h, "host", "localhost:8443"));
  // One more byte gives 8193, over the bound.
  h.headers.back().second += "p";
  EXPECT_FALSE(validRequest(h, "host", "localhost:8443"));
  // Without a Content-Length line the declared length is 0 too; each role passes.
  auto plain = goodHead();
  // Drops the Content-Length line, the last one.
  plain.headers.pop_back();
  EXPECT_TRUE(validRequest(plain, "host", "localhost:8443"));
  // Each of these roles passes when the target carries the same role.
  for (auto role : {"controller", "code-publisher", "code-reader", "code-alias-publisher", "code-alias-reader"}) {
    auto other = goodHead();
    other.target = std::string("/v2/pairing-rendezvous/") + role;
    EXPECT_TRUE(validRequest(other, role, "localhost:8443")) << role;
  }
  auto lowerConnection = goodHead();
  // "UPGRADE" passes because the Connection value is compared ignoring case.
  setHeader(lowerConnection, "Connection", "UPGRADE");
  EXPECT_TRUE(validRequest(lowerConnection, "host", "localhost:8443"));
}

TEST(RendezvousConfiguration, NeedsTheDirectTLSListenerAndTheIdentity) {
  // A default error converts to false, so disabled or complete settings return no error.
  EXPECT_FALSE(validatePairingRendezvousConfiguration(false, "", "", "", ""));
  EXPECT_FALSE(validatePairingRendezvousConfiguration(true, ":8443", "c.pem", "k.pem", "s.json"));
  const std::string text =
      "pairing-rendezvous requires control-listen, direct control TLS certificate/key and service-info-config";
  // Whitespace-only values such as " " or "\t" count as missing, just like "".
  EXPECT_EQ(validatePairingRendezvousConfiguration(true, ":8443", "c.pem", " ", "s.json").text(), text);
  EXPECT_EQ(validatePairingRendezvousConfiguration(true, "", "c.pem", "k.pem", "s.json").text(), text);
  EXPECT_EQ(validatePairingRendezvousConfiguration(true, ":8443", "", "k.pem", "s.json").text(), text);
  EXPECT_EQ(validatePairingRendezvousConfiguration(true, ":8443", "c.pem", "k.pem", "\t").text(), text);
}

}  // namespace
}  // namespace registration
