/*
 * Unit tests for membership validation and the canonical claims. A `pair` builds a valid account
 * profile and a certificate signed over its canonical claims, with keys derived deterministically
 * from labels. Table cases change a fresh pair and, when flagged, sign it again so that only the
 * rule under test can fail. Other tests pin the exact canonical bytes and show that every claim,
 * but not the profile's unsigned fields, is covered by the signature. They also check that
 * capability order and absent-versus-empty lists sign alike, and that JSON decoding still keeps
 * null and [] apart.
 */
#include "relay/control/control_membership.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"

namespace control {
namespace {

// A fixed verifier clock in Unix milliseconds; issue times below are set relative to it, so every
// run gives the same result.
constexpr std::uint64_t now = 1767225600000;

// The seed is the label's SHA-256, so the same label always yields the same key pair, and a
// different label gives a second key for the mismatch cases.
platform::ed25519KeyPair keyFrom(std::string_view label) {
  auto seed = platform::sha256(platform::asBytes(label));
  return *platform::ed25519KeyPairFromSeed(seed);
}

// A profile that passes every account rule: the current version, and the key's own hex digest as
// its ID.
accountProfile profileOf(const platform::ed25519KeyPair& key) {
  return {accountProfileVersion, platform::encodeHex(platform::sha256(key.publicKey)), key.publicKey,
          now - 1000, "registered"};
}

void signCertificate(const platform::ed25519KeyPair& accountKey, membershipCertificate& cert) {
  const std::string canonical = canonicalMembershipClaims(cert.claims);
  cert.accountSignature = *platform::ed25519Sign(accountKey.seed, platform::asBytes(canonical));
}

struct pair {
  platform::ed25519KeyPair accountKey = keyFrom("account");
  accountProfile account = profileOf(accountKey);
  membershipCertificate certificate;

  // The claims start out valid and are signed at once, with an issue time five seconds before
  // `now`.
  pair() {
    certificate.claims = {membershipClaimsVersion,
                          account.accountID,
                          "0f8fad5b-d9cb-469f-a165-70867728950e",
                          "Work Mac",
                          keyFrom("device").publicKey,
                          std::vector<std::string>{"controller"},
                          now - 5000,
                          "7c9e6679-7425-40de-944b-e07fc1f90ae7"};
    signCertificate(accountKey, certificate);
  }
};

std::string errorText(const platform::error& e) { return e ? e.text() : ""; }

TEST(Membership, RulesInOrderWithTheirTexts) {
  struct testCase {
    const char* name;
    std::function<void(pair&)> change;
    bool resign;  // sign the changed claims again, so only the rule can fail
    std::string expect;
  };
  const std::string eightyBytes(40, 'x');
  // Profile cases are not signed again because the profile fails before the claims are read.
  // Claims cases are signed again so the signature stays valid and only the rule can fail.
  const std::vector<testCase> cases = {
      {"valid", [](pair&) {}, false, ""},
      {"profile version 2", [](pair& p) { p.account.version = 2; }, false, "invalid account"},
      {"profile key of 31 bytes", [](pair& p) { p.account.signingPublicKey.pop_back(); }, false,
       "invalid account"},
      {"upper-case account ID",
       [](pair& p) {
         for (char& c : p.account.accountID) c = static_cast<char>(std::toupper(c));
       },
       false, "invalid account identifier"},
      {"account ID of another key",
       [](pair& p) { p.account.accountID = profileOf(keyFrom("other")).accountID; }, false,
       "invalid account identifier"},
      {"claims version 0", [](pair& p) { p.certificate.claims.version = 0; }, true,
       "invalid membership"},
      {"claims name the account in upper case",
       [](pair& p) {
         // The profile stays valid, so only the claims' copy of the account ID fails to match.
         for (char& c : p.certificate.claims.accountID) c = static_cast<char>(std::toupper(c));
       },
       true, "invalid membership"},
      {"empty device ID", [](pair& p) { p.certificate.claims.deviceID.clear(); }, true,
       "invalid membership"},
      {"device name of spaces", [](pair& p) { p.certificate.claims.deviceName = "   "; }, true,
       "invalid membership"},
      {"device name of Unicode white space",
       [](pair& p) { p.certificate.claims.deviceName = "\t\xE3\x80\x80\xC2\xA0\xE2\x80\xA8"; }, true,
       "invalid membership"},
      {"device name of 80 bytes (40 two-byte letters)",
       [](pair& p) {
         // Forty two-byte characters make exactly the 80-byte limit, which passes.
         p.certificate.claims.deviceName.clear();
         for (int i = 0; i < 40; ++i) p.certificate.claims.deviceName += "\xC3\xA9";
       },
       true, ""},
      {"device name of 81 bytes",
       [](pair& p) {
         p.certificate.claims.deviceName.clear();
         for (int i = 0; i < 40; ++i) p.certificate.claims.deviceName += "\xC3\xA9";
         // One more byte takes the name to 81 and over the limit.
         p.certificate.claims.deviceName += "x";
       },
       true, "invalid membership"},
      {"device key of 33 bytes", [](pair& p) { p.certificate.claims.deviceSigningPublicKey.push_back(0); },
       true, "invalid membership"},
      {"issued exactly 300 s ahead",
       [](pair& p) { p.certificate.claims.issuedAtMilliseconds = now + 300000; }, true, ""},
      {"issued 300001 ms ahead",
       [](pair& p) { p.certificate.claims.issuedAtMilliseconds = now + 300001; }, true,
       "invalid membership"},
      {"issued years ago", [](pair& p) { p.certificate.claims.issuedAtMilliseconds = 1; }, true, ""},
      {"account signature of 63 bytes", [](pair& p) { p.certificate.accountSignature.pop_back(); },
       false, "invalid membership"},
      {"signed by another account key",
       [](pair& p) { signCertificate(keyFrom("other"), p.certificate); }, false,
       "invalid membership signature"},
      {"creation time and state are not signed",
       [](pair& p) {
         // These fields are outside the signed claims, so the certificate stays valid without
         // being signed again.
         p.account.createdAtMilliseconds = 0;
         p.account.registrationState = "<anything>";
       },
       false, ""},
  };
  // Each case gets a fresh pair, so no change leaks into the next case.
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    pair p;
    c.change(p);
    if (c.resign) signCertificate(p.accountKey, p.certificate);
    EXPECT_EQ(errorText(validateMembership(p.account, p.certificate, now)), c.expect);
  }
}

// Each lambda changes one claim; if the canonical bytes differ, the old signature can no longer
// match.
TEST(Membership, EveryClaimIsCoveredBySignature) {
  const std::vector<std::function<void(membershipClaims&)>> changes = {
      [](membershipClaims& c) { c.version = 2; },
      [](membershipClaims& c) { c.accountID += "0"; },
      [](membershipClaims& c) { c.deviceID[0] = 'a'; },
      [](membershipClaims& c) { c.deviceName += " "; },
      [](membershipClaims& c) { c.deviceSigningPublicKey[0] ^= 1; },
      [](membershipClaims& c) { c.capabilities->push_back("controllable"); },
      [](membershipClaims& c) { c.issuedAtMilliseconds -= 1; },
      [](membershipClaims& c) { c.serialNumber[0] = '8'; },
  };
  const pair p;
  for (std::size_t k = 0; k < changes.size(); ++k) {
    SCOPED_TRACE(k);
    membershipClaims changed = p.certificate.claims;
    changes[k](changed);
    EXPECT_NE(canonicalMembershipClaims(changed), canonicalMembershipClaims(p.certificate.claims));
  }
  // Through the whole check, a changed name (still valid) breaks the signature.
  pair q;
  // The name is not signed again and still passes the claims rules, so the failure can only come
  // from signature verification.
  q.certificate.claims.deviceName = "Work Mac 2";
  EXPECT_EQ(errorText(validateMembership(q.account, q.certificate, now)),
            "invalid membership signature");
}

// Pins the canonical form byte for byte, because client apps build the same bytes.
TEST(Membership, CanonicalClaimsExactBytes) {
  membershipClaims claims;
  claims.version = 1;
  claims.accountID = "AcC";
  claims.deviceID = "Dev/1";
  // Quote, backslash, the five short escapes, other C0 controls, DEL, HTML
  // characters, U+2028/U+2029, a stray byte, a truncated sequence and a
  // UTF-8-encoded surrogate (both invalid, one U+FFFD per byte).
  claims.deviceName = std::string("a\"b\\c\b\t\n\f\r\x01\x1f\x7f<>&\xE2\x80\xA8\xE2\x80\xA9|\xFF|\xE2\x82|\xED\xA0\x80|\xC3\xA9/");
  claims.deviceSigningPublicKey = {0xFB, 0xFF, 0xBF};  // base64 "+/+/"
  // The bytewise sort puts "B" before "a", and the duplicate "b" is kept.
  claims.capabilities = std::vector<std::string>{"b", "B", "a", "b"};
  claims.issuedAtMilliseconds = 0;
  claims.serialNumber = "";
  // Each invalid byte becomes its own replacement character, so the stray byte gives one, the
  // truncated sequence two and the surrogate three.
  const std::string expected =
      R"({"accountID":"AcC","capabilities":["B","a","b","b"],"deviceID":"Dev\/1",)"
      R"("deviceName":"a\"b\\c\b\t\n\f\r\u0001\u001f)"
      "\x7f<>&"
      R"(\u2028\u2029|)"
      "\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|\xC3\xA9"
      R"(\/","deviceSigningPublicKey":"+\/+\/","issuedAtMilliseconds":0,"serialNumber":"","version":1})";
  EXPECT_EQ(canonicalMembershipClaims(claims), expected);
}

TEST(Membership, CapabilityOrderAndEmptinessDoNotChangeSignedBytes) {
  membershipClaims claims = pair().certificate.claims;
  claims.capabilities = std::vector<std::string>{"enrollmentAuthority", "controller", "controllable"};
  // Two orders of the same list print the same bytes because the list is sorted first.
  const std::string forward = canonicalMembershipClaims(claims);
  claims.capabilities = std::vector<std::string>{"controllable", "enrollmentAuthority", "controller"};
  EXPECT_EQ(canonicalMembershipClaims(claims), forward);

  claims.capabilities.reset();
  const std::string absent = canonicalMembershipClaims(claims);
  EXPECT_NE(absent.find(R"("capabilities":null,)"), std::string::npos);
  claims.capabilities = std::vector<std::string>{};
  EXPECT_EQ(canonicalMembershipClaims(claims), absent);

  // One signature serves both spellings of "no capabilities".
  pair p;
  p.certificate.claims.capabilities.reset();
  signCertificate(p.accountKey, p.certificate);
  // No error means the pair is valid, and the same signature then passes again with an empty list.
  EXPECT_FALSE(validateMembership(p.account, p.certificate, now));
  p.certificate.claims.capabilities = std::vector<std::string>{};
  EXPECT_FALSE(validateMembership(p.account, p.certificate, now));
  // An empty list holds no capability.
  EXPECT_FALSE(hasCapability(p.certificate.claims, capabilityController));
}

TEST(Membership, CapabilityTestIsExact) {
  membershipClaims claims;
  // Neither entry matches: one differs in case, the other has a trailing space.
  claims.capabilities = std::vector<std::string>{"Controller", "controllable "};
  EXPECT_FALSE(hasCapability(claims, capabilityController));
  EXPECT_FALSE(hasCapability(claims, capabilityControllable));
  claims.capabilities->push_back("controller");
  EXPECT_TRUE(hasCapability(claims, capabilityController));
}

TEST(Membership, DecodedRecordKeepsAbsentAndEmptyCapabilitiesApart) {
  // Both texts decode, and the record keeps them distinct both in its value and under equality;
  // encoding then writes the empty list back as [].
  auto absent = platform::json::decode<membershipClaims>(R"({"capabilities":null})", 1024);
  auto empty = platform::json::decode<membershipClaims>(R"({"capabilities":[]})", 1024);
  ASSERT_TRUE(absent && empty);
  EXPECT_FALSE(absent->capabilities.has_value());
  ASSERT_TRUE(empty->capabilities.has_value());
  EXPECT_FALSE(*absent == *empty);
  EXPECT_NE(platform::json::encode(*empty).find(R"("capabilities":[])"), std::string::npos);
}

}  // namespace
}  // namespace control
