/*
 * Tests cover the service-info identity from input to HTTP route: URL and host normalisation,
 * building a signer from a config, loading that config from a file, the signed manifest, the
 * advertised STUN override, and the route that serves the manifest. Most tests are table-driven.
 * Each case changes one or two fields of the accepted baseline from validConfig and compares
 * either the normalised value or the exact error text. The manifest signature is checked with
 * ed25519Verify and, when a Python with the cryptography package is present, also by an external
 * verifier script run on the encoded manifest.
 */
#include "relay/service/service_info.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/service/service_test_support.hpp"

namespace service {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;
using testing::tempDirectory;

// RFC 8032, test 1.
const std::string seedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public key that pairs with seedHex; derived keys and the service ID are compared against it.
const std::string publicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Callers pass only well-formed hex literals, so the decode result is used directly.
platform::bytes hex(const std::string& s) { return *platform::decodeHex(s); }
std::string base64(const platform::bytes& b) { return platform::encodeBase64(b); }

serviceInfoConfig validConfig() {
  serviceInfoConfig c;
  c.role = "registration";
  c.version = 1;
  c.providerName = "  Example Remote  ";
  c.controlURL = "https://Control.Example.COM./v2/control";
  c.stunServers = {{"STUN.example.com.", 3478}, {"2001:db8::7", 19302}};
  c.signingPrivateKeyBase64 = base64(hex(seedHex));
  return c;
}

// ---------------------------------------------------------------- URL rule

TEST(NormalizedServiceURL, ControlURL) {
  struct testCase {
    std::string raw;
    std::string want;  // empty: refused
  };
  // The path must equal "/v2/control" byte for byte: no trailing slash, percent-decoding or case
  // folding. Query, fragment and user info are refused. A default ":443" is dropped, but ":0443"
  // is kept as written. IPv6 hosts must be bracketed, are lowercased and may not carry a zone.
  // Ports 0, 65536, empty and non-digit are refused.
  const testCase cases[] = {
      {"https://control.example.com/v2/control", "https://control.example.com/v2/control"},
      {"  https://control.example.com/v2/control\t", "https://control.example.com/v2/control"},
      {"HTTPS://Control.Example.COM./v2/control", "https://control.example.com/v2/control"},
      {"https://control.example.com:443/v2/control", "https://control.example.com/v2/control"},
      {"https://control.example.com:0443/v2/control", "https://control.example.com:0443/v2/control"},
      {"https://control.example.com:8443/v2/control", "https://control.example.com:8443/v2/control"},
      {"https://[2001:DB8::1]/v2/control", "https://[2001:db8::1]/v2/control"},
      {"https://[2001:db8::1]:443/v2/control", "https://[2001:db8::1]/v2/control"},
      {"https://[2001:db8::1]:9443/v2/control", "https://[2001:db8::1]:9443/v2/control"},
      {"https://192.0.2.10/v2/control", "https://192.0.2.10/v2/control"},
      {"https://control.example.com/v2/control/", ""},
      {"https://control.example.com/v2/control?x=1", ""},
      {"https://control.example.com/v2/control#top", ""},
      {"https://user@control.example.com/v2/control", ""},
      {"https://user:pw@control.example.com/v2/control", ""},
      {"https://control.example.com/v2/%63ontrol", ""},
      {"https://control.example.com/V2/control", ""},
      {"https://control.example.com", ""},
      {"http://control.example.com/v2/control", ""},
      {"tcp://control.example.com:443/v2/control", ""},
      {"https:control.example.com/v2/control", ""},
      {"https://control.example.com:0/v2/control", ""},
      {"https://control.example.com:65536/v2/control", ""},
      {"https://control.example.com:/v2/control", ""},
      {"https://control.example.com:44a/v2/control", ""},
      {"https://contr ol.example.com/v2/control", ""},
      {"https://123.456/v2/control", ""},
      {"https://[control.example.com]/v2/control", ""},
      {"https://[192.0.2.1]/v2/control", ""},
      {"https://[fe80::1%25en0]/v2/control", ""},
      {"https://2001:db8::1/v2/control", ""},
      {"https:///v2/control", ""},
      {"", ""},
  };
  for (const auto& tc : cases) {
    // The last argument is false here and true in the relay test below, where a URL with no port
    // is refused.
    auto got = normalizedServiceURL(tc.raw, "https", "/v2/control", false);
    if (tc.want.empty()) {
      // The streamed message is only evaluated when the assertion fails, that is when got holds a
      // value, so dereferencing it there is sound.
      ASSERT_FALSE(got) << tc.raw << " gave " << *got;
      // Every refusal gives the same text, whatever part of the URL was wrong.
      EXPECT_EQ(got.error().text(), "invalid service-info endpoint") << tc.raw;
    } else {
      ASSERT_TRUE(got) << tc.raw;
      EXPECT_EQ(*got, tc.want) << tc.raw;
    }
  }
}

TEST(NormalizedServiceURL, MigrationRelayURL) {
  const std::pair<std::string, std::string> cases[] = {
      {"tcp://relay.example.com:443", "tcp://relay.example.com:443"},
      {"TCP://Relay.Example.com.:0443", "tcp://relay.example.com:0443"},
      {"tcp://[2001:db8::2]:8443", "tcp://[2001:db8::2]:8443"},
      {"tcp://relay.example.com", ""},
      {"tcp://relay.example.com:443/", ""},
      {"tcp://relay.example.com:443/x", ""},
      {"tcp://relay.example.com:0", ""},
      {"https://relay.example.com:443", ""},
  };
  for (const auto& [raw, want] : cases) {
    auto got = normalizedServiceURL(raw, "tcp", "", true);
    if (want.empty()) {
      EXPECT_FALSE(got) << raw;
    } else {
      ASSERT_TRUE(got) << raw;
      EXPECT_EQ(*got, want) << raw;
    }
  }
}

TEST(ValidServiceInfoHost, HostRule) {
  const std::string label63(63, 'a');
  std::string long254;
  while (long254.size() < 254) long254 += "abcdefghi.";
  long254.resize(254);
  // A trailing dot is accepted as the root dot, so a string ending in one would not test the total
  // length. With the numbers above the last byte is 'd' and this guard does not fire.
  if (long254.back() == '.') long254.back() = 'x';
  // Labels are at most 63 bytes, may not start or end with '-', and allow only ASCII letters,
  // digits and hyphens, so punycode passes and raw non-ASCII does not. All-numeric names pass only
  // as four-part IPv4. IPv6 passes only unbracketed and without a zone.
  const std::pair<std::string, bool> cases[] = {
      {"example.com", true},
      {" Example.COM. ", true},
      {"a", true},
      {"xn--bcher-kva.example", true},
      {"a-b.c0", true},
      {"192.0.2.1", true},
      {"2001:db8::1", true},
      {"::ffff:192.0.2.1", true},
      {label63 + ".com", true},
      {std::string(64, 'a') + ".com", false},
      {"12345", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"a..b", false},
      {".a", false},
      {"-a.com", false},
      {"a-.com", false},
      {"a_b.com", false},
      {"b\u00fccher.example", false},
      {"exa%6dple.com", false},
      {"fe80::1%eth0", false},
      {"[2001:db8::1]", false},
      {"", false},
      {".", false},
      {long254, false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(validServiceInfoHost(host), want) << host;
  // 253 bytes pass.
  std::string exact253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(exact253.size(), 253u);
  EXPECT_TRUE(validServiceInfoHost(exact253));
  // Adding one byte makes 254; the last label is still only 62 bytes, so the refusal comes from
  // the total length.
  EXPECT_FALSE(validServiceInfoHost(exact253 + "c"));
}

// ---------------------------------------------------------------- identity

TEST(NewServiceInfoSigner, BuildsTheNormalisedIdentityFromASeed) {
  auto signer = newServiceInfoSigner(validConfig());
  ASSERT_TRUE(signer) << signer.error().text();
  EXPECT_EQ(signer->role, "registration");
  EXPECT_EQ(signer->providerName, "Example Remote");
  EXPECT_EQ(signer->controlURL, "https://control.example.com/v2/control");
  // No migration URL in the config stays empty, not "none".
  EXPECT_EQ(signer->migrationRelayURL, "");
  const std::vector<serviceInfoSTUNServer> stun{{"stun.example.com", 3478}, {"2001:db8::7", 19302}};
  EXPECT_EQ(signer->stunServers, stun);
  EXPECT_EQ(platform::encodeHex(signer->publicKey), publicHex);
  // The stored private key is 64 bytes: the 32-byte seed followed by the derived public key.
  EXPECT_EQ(platform::encodeHex(signer->privateKey), seedHex + publicHex);
  // The service ID is the hex SHA-256 of the public key bytes, so it depends on the key alone.
  EXPECT_EQ(signer->serviceID, platform::encodeHex(platform::sha256(hex(publicHex))));
}

TEST(NewServiceInfoSigner, AcceptsAConsistentSixtyFourByteKey) {
  auto c = validConfig();
  // The 64-byte seed-plus-public-key form is accepted when its second half is the public key
  // derived from its first.
  c.signingPrivateKeyBase64 = base64(hex(seedHex + publicHex));
  auto signer = newServiceInfoSigner(c);
  ASSERT_TRUE(signer) << signer.error().text();
  EXPECT_EQ(platform::encodeHex(signer->publicKey), publicHex);
}

TEST(NewServiceInfoSigner, RefusesASixtyFourByteKeyWhoseHalvesDisagree) {
  // Its second half would be published as the service key, and no manifest
  // signature would verify under it.
  auto other = platform::generateEd25519KeyPair();
  ASSERT_TRUE(other);
  auto c = validConfig();
  platform::bytes mismatched = hex(seedHex);
  // Appends another key pair's public half to the known seed, so the two halves disagree.
  mismatched.insert(mismatched.end(), other->publicKey.begin(), other->publicKey.end());
  c.signingPrivateKeyBase64 = base64(mismatched);
  auto signer = newServiceInfoSigner(c);
  ASSERT_FALSE(signer);
  EXPECT_EQ(signer.error().text(), "invalid service-info signing key");
}

// Several cases set two faults at once so the test pins which check runs first. The order is:
// role, then config fields (version, provider name, STUN count), then control URL, migration URL,
// each STUN entry, and finally the signing key.
TEST(NewServiceInfoSigner, ChecksRunInOrderAndGiveTheirTexts) {
  struct testCase {
    std::string name;
    std::function<void(serviceInfoConfig&)> change;
    std::string want;
  };
  // Nine distinct ports on one host, so only the count is at fault, not duplication; the
  // eight-port variant below passes.
  const auto nineServers = [](serviceInfoConfig& c) {
    c.stunServers.clear();
    for (std::uint16_t p = 1; p <= 9; ++p) c.stunServers.push_back({"stun.example.com", p});
  };
  const testCase cases[] = {
      {"role case", [](auto& c) { c.role = "Registration"; }, "invalid service role"},
      {"role unknown, before version", [](auto& c) { c.role = "edge"; c.version = 7; }, "invalid service role"},
      {"version", [](auto& c) { c.version = 2; }, "invalid service-info config"},
      {"blank provider", [](auto& c) { c.providerName = " \t "; }, "invalid service-info config"},
      {"provider with line feed", [](auto& c) { c.providerName = "a\nb"; }, "invalid service-info config"},
      {"provider with carriage return", [](auto& c) { c.providerName = "a\rb"; }, "invalid service-info config"},
      {"provider with NUL", [](auto& c) { c.providerName = std::string("a\0b", 3); }, "invalid service-info config"},
      {"nine STUN entries before the URL",
       [&](auto& c) { nineServers(c); c.controlURL = "ftp://x"; }, "invalid service-info config"},
      {"control URL", [](auto& c) { c.controlURL = "https://x.example/v2/control/"; }, "invalid service-info endpoint"},
      {"control URL before migration", [](auto& c) { c.controlURL = "x"; c.migrationRelayURL = "y"; },
       "invalid service-info endpoint"},
      {"migration without port", [](auto& c) { c.migrationRelayURL = "tcp://relay.example.com"; },
       "invalid service-info endpoint"},
      {"migration URL before STUN",
       [](auto& c) { c.migrationRelayURL = "tcp://r.example:1/"; c.stunServers = {{"", 0}}; },
       "invalid service-info endpoint"},
      {"STUN port 0", [](auto& c) { c.stunServers = {{"stun.example.com", 0}}; }, "invalid service-info STUN server"},
      {"STUN bad host", [](auto& c) { c.stunServers = {{"stun_1.example.com", 3478}}; },
       "invalid service-info STUN server"},
      {"STUN bracketed IPv6", [](auto& c) { c.stunServers = {{"[2001:db8::1]", 3478}}; },
       "invalid service-info STUN server"},
      {"STUN duplicate by case and dot",
       [](auto& c) { c.stunServers = {{"stun.example.com", 3478}, {"STUN.Example.com.", 3478}}; },
       "duplicate service-info STUN server"},
      {"STUN before key", [](auto& c) { c.stunServers = {{"", 1}}; c.signingPrivateKeyBase64 = "!"; },
       "invalid service-info STUN server"},
      {"key not base64", [](auto& c) { c.signingPrivateKeyBase64 = "not base64"; }, "invalid service-info signing key"},
      {"key unpadded", [](auto& c) { c.signingPrivateKeyBase64.pop_back(); }, "invalid service-info signing key"},
      {"key 31 bytes", [](auto& c) { c.signingPrivateKeyBase64 = base64(platform::bytes(31, 1)); },
       "invalid service-info signing key"},
      {"key 33 bytes", [](auto& c) { c.signingPrivateKeyBase64 = base64(platform::bytes(33, 1)); },
       "invalid service-info signing key"},
      {"key absent", [](auto& c) { c.signingPrivateKeyBase64.clear(); }, "invalid service-info signing key"},
  };
  for (const auto& tc : cases) {
    auto c = validConfig();
    // Each case starts from a fresh baseline, so faults never carry over between cases.
    tc.change(c);
    auto signer = newServiceInfoSigner(c);
    ASSERT_FALSE(signer) << tc.name;
    EXPECT_EQ(signer.error().text(), tc.want) << tc.name;
  }
}

TEST(NewServiceInfoSigner, ProviderNameCountsCodePointsAfterTrimming) {
  // Eighty copies of this character are 160 bytes but 80 code points. The limit is therefore
  // counted in code points, not bytes.
  const std::string e = "\u00e9";  // two bytes, one code point
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += e;
  auto c = validConfig();
  // U+00A0 and U+3000 around the name are trimmed as well as ASCII spaces.
  c.providerName = "\u00a0 " + eighty + " \u3000";
  auto ok = newServiceInfoSigner(c);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->providerName, eighty);
  // Eighty-one code points is one past the limit and is refused.
  c.providerName = eighty + e;
  EXPECT_FALSE(newServiceInfoSigner(c));
}

TEST(NewServiceInfoSigner, EightSTUNServersPassAndBlankMigrationIsNone) {
  auto c = validConfig();
  c.stunServers.clear();
  for (std::uint16_t p = 1; p <= 8; ++p) c.stunServers.push_back({"stun.example.com", p});
  // A whitespace-only migration URL is trimmed to empty and means no migration, rather than an
  // invalid endpoint.
  c.migrationRelayURL = "   ";
  auto signer = newServiceInfoSigner(c);
  ASSERT_TRUE(signer) << signer.error().text();
  EXPECT_EQ(signer->stunServers.size(), 8u);
  EXPECT_EQ(signer->migrationRelayURL, "");
}

// ---------------------------------------------------------------- loading

std::string configText(const std::string& extra = "") {
  // The extra text is spliced in before the closing brace, so callers start it with a comma. The
  // "role":"edge" case repeats an existing key and yields "invalid service role", so for a
  // repeated key the later value is the one that is validated.
  return R"({"role":"registration","version":1,"providerName":"Example","controlURL":"https://c.example/v2/control",)"
         R"("stunServers":[{"host":"stun.example","port":3478}],"signingPrivateKeyBase64":")" +
         base64(hex(seedHex)) + "\"" + extra + "}";
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  // The temporary stream flushes and closes at the end of this statement, before chmod runs.
  std::ofstream(path, std::ios::binary) << text;
  // chmod sets the exact mode after writing, so the umask cannot change what the test checks.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(LoadServiceInfoSigner, BlankPathGivesNoIdentity) {
  // A whitespace-only path succeeds with an empty optional, meaning no identity, not an error.
  auto r = loadServiceInfoSigner("  ");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

TEST(LoadServiceInfoSigner, LoadsAnOwnerOnlyFile) {
  tempDirectory dir;
  const std::string path = dir.file("service-info.json");
  writeFile(path, configText(), 0600);
  // Surrounding spaces in the path are trimmed before opening.
  auto r = loadServiceInfoSigner(" " + path + " ");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->providerName, "Example");
  EXPECT_EQ(platform::encodeHex((*r)->publicKey), publicHex);
}

TEST(LoadServiceInfoSigner, RefusesFilesAndContentsWithTheirTexts) {
  tempDirectory dir;
  struct testCase {
    std::string name;
    std::function<std::string()> make;  // returns the path to load
    std::string want;
  };
  // One byte over the maximum, so any file with this padding exceeds the limit whatever
  // configText's length.
  const std::string big(serviceInfoMaximumSize + 1, ' ');
  const testCase cases[] = {
      {"missing", [&] { return dir.file("missing.json"); },
       "service-info config: No such file or directory"},
      {"group readable", [&] { writeFile(dir.file("g.json"), configText(), 0640); return dir.file("g.json"); },
       "service-info config must be a regular owner-only file"},
      {"other writable", [&] { writeFile(dir.file("o.json"), configText(), 0602); return dir.file("o.json"); },
       "service-info config must be a regular owner-only file"},
      {"symbolic link to a good file",
       [&] {
         writeFile(dir.file("target.json"), configText(), 0600);
         std::filesystem::create_symlink(dir.file("target.json"), dir.file("link.json"));
         // A link to a valid 0600 file is still refused, so the final path component is not
         // followed.
         return dir.file("link.json");
       },
       "service-info config must be a regular owner-only file"},
      {"directory", [&] { std::filesystem::create_directory(dir.file("d")); ::chmod(dir.file("d").c_str(), 0700);
                          // Mode 0700 passes the owner-only test, leaving "not a regular file" as
                          // the only reason for refusal.
                          return dir.file("d"); },
       "service-info config must be a regular owner-only file"},
      {"empty", [&] { writeFile(dir.file("e.json"), "", 0600); return dir.file("e.json"); },
       "invalid service-info config"},
      {"too large", [&] { writeFile(dir.file("big.json"), configText() + big, 0600); return dir.file("big.json"); },
       "invalid service-info config"},
      {"unknown key", [&] { writeFile(dir.file("u.json"), configText(",\"extra\":1"), 0600); return dir.file("u.json"); },
       "invalid service-info config"},
      {"unknown STUN key",
       [&] {
         std::string t = configText();
         // `"port":3478` is 11 characters, replaced by the same key plus an unknown one.
         t.replace(t.find("\"port\":3478"), 11, "\"port\":3478,\"weight\":1");
         writeFile(dir.file("s.json"), t, 0600);
         return dir.file("s.json");
       },
       "invalid service-info config"},
      {"port above 16 bits",
       [&] {
         std::string t = configText();
         // The first "3478" in configText is the STUN port, because the base64 key comes after it.
         t.replace(t.find("3478"), 4, "65536");
         writeFile(dir.file("p.json"), t, 0600);
         return dir.file("p.json");
       },
       "invalid service-info config"},
      {"second value", [&] { writeFile(dir.file("2.json"), configText() + " {}", 0600); return dir.file("2.json"); },
       "invalid service-info config"},
      {"wrong type", [&] { writeFile(dir.file("t.json"), configText(",\"version\":\"1\""), 0600); return dir.file("t.json"); },
       "invalid service-info config"},
      {"validation text passes through",
       [&] { writeFile(dir.file("r.json"), configText(",\"role\":\"edge\""), 0600); return dir.file("r.json"); },
       "invalid service role"},
  };
  for (const auto& tc : cases) {
    auto r = loadServiceInfoSigner(tc.make());
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().text(), tc.want) << tc.name;
  }
}

TEST(LoadServiceInfoSigner, ExactlyTheMaximumSizeIsRead) {
  tempDirectory dir;
  std::string text = configText();
  // Trailing spaces pad the file to exactly serviceInfoMaximumSize. This shows the limit is
  // inclusive and that whitespace after the JSON value is accepted.
  text += std::string(serviceInfoMaximumSize - text.size(), ' ');
  writeFile(dir.file("max.json"), text, 0600);
  auto r = loadServiceInfoSigner(dir.file("max.json"));
  EXPECT_TRUE(r) << r.error().text();
}

// ---------------------------------------------------------------- manifest

std::vector<std::string> lines(const std::string& s) {
  // Splits on '\n'. A string with n newlines gives n+1 elements, including an empty last one if it
  // ends in a newline.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

TEST(ServiceManifestSigningPayload, NineOrTenLines) {
  serviceManifestClaims claims;
  claims.version = 1;
  claims.providerName = "Example Remote";
  claims.serviceID = std::string(64, 'a');
  claims.controlURL = "https://c.example/v2/control";
  claims.issuedAtMilliseconds = 1700000000000;
  claims.expiresAtMilliseconds = 1700000900000;
  // Field order is fixed: a header line, version, provider, service ID, control URL, migration
  // URL, STUN list, issued and expiry times. An absent migration URL and an empty STUN list are
  // each written as "none". With no role set there are nine lines.
  EXPECT_EQ(serviceManifestSigningPayload(claims),
            "VeltHarrowServiceManifest/v1\n1\nExample Remote\n" + std::string(64, 'a') +
                "\nhttps://c.example/v2/control\nnone\nnone\n1700000000000\n1700000900000");

  claims.role = "combined";
  claims.migrationRelayURL = "tcp://[2001:db8::2]:443";
  claims.stunServers = std::vector<serviceInfoSTUNServer>{{"stun.example", 3478}, {"2001:db8::7", 19302}};
  // Setting a role adds it as a tenth line.
  auto l = lines(serviceManifestSigningPayload(claims));
  ASSERT_EQ(l.size(), 10u);
  EXPECT_EQ(l[5], "tcp://[2001:db8::2]:443");
  // STUN entries are comma-joined as host:port, with an IPv6 host written unbracketed.
  EXPECT_EQ(l[6], "stun.example:3478,2001:db8::7:19302");  // no brackets for IPv6
  EXPECT_EQ(l[9], "combined");
}

TEST(ServiceInfoManifest, ClaimsAndSignature) {
  auto c = validConfig();
  c.role.clear();
  c.stunServers.clear();
  auto signer = newServiceInfoSigner(c);
  ASSERT_TRUE(signer);
  // 1700000000123 ms after the epoch; the manifest keeps millisecond precision.
  const auto now = std::chrono::system_clock::time_point{} + 1700000000123ms;
  auto m = signer->manifest(now);
  EXPECT_EQ(m.claims.issuedAtMilliseconds, 1700000000123u);
  // The manifest lifetime is 900000 ms, fifteen minutes after issue.
  EXPECT_EQ(m.claims.expiresAtMilliseconds - m.claims.issuedAtMilliseconds, 900000u);
  const std::string payload = serviceManifestSigningPayload(m.claims);
  // Clearing the role gives the nine-line form.
  EXPECT_EQ(lines(payload).size(), 9u);
  // The signature covers exactly the text from serviceManifestSigningPayload.
  EXPECT_TRUE(platform::ed25519Verify(m.signingPublicKey, platform::asBytes(payload), m.signature));

  const std::string json = platform::json::encode(m);
  // rfind(prefix, 0) == 0 is a starts-with test, so only the part up to the signature value is
  // fixed. Claims appear in a fixed order, an empty role and migration URL are left out, and an
  // empty STUN list is still written as [].
  EXPECT_EQ(json.rfind(R"({"claims":{"version":1,"providerName":"Example Remote","serviceID":")" +
                           signer->serviceID +
                           R"(","controlURL":"https://control.example.com/v2/control","stunServers":[],)"
                           R"("issuedAtMilliseconds":1700000000123,"expiresAtMilliseconds":1700000900123},)"
                           R"("signingPublicKey":")" + base64(hex(publicHex)) + R"(","signature":")",
                       0),
            0u)
      << json;
}


TEST(ServiceInfoManifest, VerifiedByAnIndependentVerifier) {
  if (!testing::pythonWithCryptography()) GTEST_SKIP() << "no /usr/bin/python3 with cryptography";
  tempDirectory dir;
  std::ofstream(dir.file("verify.py")) << testing::pythonManifestVerifier;

  auto c = validConfig();
  c.role = "combined";
  // Non-ASCII and markup characters in the name show that the JSON the verifier reads matches the
  // bytes that were signed.
  c.providerName = "Caf\u00e9 <Remote> & Co";
  c.migrationRelayURL = "tcp://Relay.Example.com:443";
  auto signer = newServiceInfoSigner(c);
  ASSERT_TRUE(signer);
  // Also a generated key, so the check does not rest on one test vector.
  auto generated = platform::generateEd25519KeyPair();
  ASSERT_TRUE(generated);
  auto c2 = validConfig();
  c2.role.clear();
  c2.stunServers.clear();
  c2.signingPrivateKeyBase64 = base64(generated->seed);
  auto signer2 = newServiceInfoSigner(c2);
  ASSERT_TRUE(signer2);

  int index = 0;
  for (const serviceInfoSigner* s : {&*signer, &*signer2}) {
    const std::string path = dir.file("manifest" + std::to_string(index++) + ".json");
    // Writes the same encoding the route returns, one JSON line.
    std::ofstream(path, std::ios::binary) << platform::json::encodeLine(s->manifest(std::chrono::system_clock::now()));
    auto run = testing::runCommand("/usr/bin/python3 " + dir.file("verify.py") + " " + path);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "verified\n");
  }
}

// ---------------------------------------------------------------- STUN override

TEST(ConfigureAdvertisedSTUN, Rules) {
  struct testCase {
    std::string name;
    std::string processRole;
    std::string identityRole;
    std::string raw;
    std::string wantError;  // empty: success
    std::vector<serviceInfoSTUNServer> want;
  };
  const std::vector<serviceInfoSTUNServer> original{{"stun.example.com", 3478}, {"2001:db8::7", 19302}};
  // An empty override changes nothing, even for a combined process. A non-empty one needs both
  // process and identity roles to be registration and two to eight distinct endpoints. IPv6 must
  // be bracketed here, unlike in the config. Hosts compare case-insensitively without a trailing
  // dot, and ports compare by value, so "03478" duplicates "3478".
  const testCase cases[] = {
      {"empty changes nothing anywhere", "combined", "", "", "", original},
      {"two endpoints", "registration", "registration", " a.example:3478 , [2001:DB8::9]:19302",
       "", {{"a.example", 3478}, {"2001:db8::9", 19302}}},
      {"leading zeros collapse in the stored port", "registration", "registration", "a.example:03478,b.example:1",
       "", {{"a.example", 3478}, {"b.example", 1}}},
      {"combined process", "combined", "registration", "a.example:1,b.example:2",
       "advertised STUN override requires the registration identity", original},
      {"relay identity", "registration", "relay", "a.example:1,b.example:2",
       "advertised STUN override requires the registration identity", original},
      {"single item", "registration", "registration", "a.example:3478",
       "advertised STUN requires two to eight distinct endpoints", original},
      {"nine items", "registration", "registration", "a:1,a:2,a:3,a:4,a:5,a:6,a:7,a:8,a:9",
       "advertised STUN requires two to eight distinct endpoints", original},
      {"trailing dot duplicate", "registration", "registration", "a.example:3478,A.example.:3478",
       "invalid or duplicate advertised STUN endpoint", original},
      {"leading zero duplicate", "registration", "registration", "a.example:3478,a.example:003478",
       "invalid or duplicate advertised STUN endpoint", original},
      {"missing port", "registration", "registration", "a.example,b.example:1",
       "invalid or duplicate advertised STUN endpoint", original},
      {"port zero", "registration", "registration", "a.example:0,b.example:1",
       "invalid or duplicate advertised STUN endpoint", original},
      {"port too large", "registration", "registration", "a.example:65536,b.example:1",
       "invalid or duplicate advertised STUN endpoint", original},
      {"bare IPv6", "registration", "registration", "2001:db8::1:3478,b.example:1",
       "invalid or duplicate advertised STUN endpoint", original},
      {"empty item", "registration", "registration", "a.example:1,",
       "invalid or duplicate advertised STUN endpoint", original},
      {"bad host", "registration", "registration", "a_b.example:1,b.example:1",
       "invalid or duplicate advertised STUN endpoint", original},
  };
  for (const auto& tc : cases) {
    auto c = validConfig();
    c.role = tc.identityRole;
    auto signer = newServiceInfoSigner(c);
    ASSERT_TRUE(signer);
    const std::string id = signer->serviceID;
    platform::error err = configureAdvertisedSTUN(&*signer, tc.processRole, tc.raw);
    EXPECT_EQ(err ? err.text() : "", tc.wantError) << tc.name;
    // Every refusal leaves the previously configured STUN list untouched.
    EXPECT_EQ(signer->stunServers, tc.want) << tc.name;
    // The service ID never changes, so the STUN list is not part of it.
    EXPECT_EQ(signer->serviceID, id) << tc.name;
  }
  // With no signer, an empty override is a no-op, but any non-empty one is refused with the
  // identity text.
  EXPECT_TRUE(configureAdvertisedSTUN(nullptr, "registration", "").ok());
  EXPECT_EQ(configureAdvertisedSTUN(nullptr, "registration", "a:1,b:2").text(),
            "advertised STUN override requires the registration identity");
}

// ---------------------------------------------------------------- route

TEST(WithServiceInfo, AnswersOnlyGetOnTheExactPath) {
  auto signer = newServiceInfoSigner(validConfig());
  ASSERT_TRUE(signer);
  auto shared = std::make_shared<const serviceInfoSigner>(*signer);
  // A fixed clock lets the body be compared to a second manifest call. This works because Ed25519
  // signatures are deterministic for the same input.
  const auto now = std::chrono::system_clock::time_point{} + 1700000000000ms;
  // A distinct 418 status marks requests that fell through to the next handler.
  http::handler next = [](http::request&) -> boost::asio::awaitable<http::response> {
    co_return http::response::text(418, "next\n");
  };
  auto h = withServiceInfo(next, shared, [now] { return now; });

  // Only the path is matched, so any query string, even empty, still reaches the manifest.
  for (std::string target : {"/v2/service-info", "/v2/service-info?x=1&y", "/v2/service-info?"}) {
    auto r = testing::call(h, "GET", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.headers.value("Content-Type"), "application/json");
    EXPECT_EQ(r.headers.value("Cache-Control"), "no-store");
    EXPECT_EQ(r.headers.value("Content-Security-Policy"), "default-src 'none'; frame-ancestors 'none'");
    EXPECT_EQ(r.headers.value("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.headers.value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.body, platform::json::encodeLine(shared->manifest(now))) << target;
  }
  // The method is compared case-sensitively and only GET is answered. The path must match exactly,
  // without a trailing slash or case change.
  const std::pair<std::string, std::string> passed[] = {
      {"HEAD", "/v2/service-info"}, {"POST", "/v2/service-info"}, {"get", "/v2/service-info"},
      {"GET", "/v2/service-info/"}, {"GET", "/v2/Service-info"},  {"GET", "/healthz"},
  };
  for (const auto& [method, target] : passed) {
    auto r = testing::call(h, method, target);
    EXPECT_EQ(r.status, 418) << method << " " << target;
  }
}

}  // namespace
}  // namespace service
