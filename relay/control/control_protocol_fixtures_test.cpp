// Test vectors written by a second implementation (tools/make_fixtures.py):
// certificates, grants and requests signed elsewhere must verify here byte for
// byte, and what was tampered with must fail with the same text.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "relay/control/control_protocol.hpp"
#include "relay/platform/encoding.hpp"

namespace control {
namespace {

// One membership certificate vector: the certificate's claims must serialize to exactly
// `canonicalClaims`, and validating it for `account` at `nowMilliseconds` must give the text in
// `expect`, which is empty when the certificate must pass.
struct certificateCase {
  std::string name;
  accountProfile account;
  membershipCertificate certificate;
  std::uint64_t nowMilliseconds = 0;
  std::string canonicalClaims;
  std::string expect;
};
constexpr auto jsonFields(const certificateCase*) {
  using namespace platform::json;
  using c = certificateCase;
  return std::tuple{field("name", &c::name), field("account", &c::account),
                    field("certificate", &c::certificate),
                    field("nowMilliseconds", &c::nowMilliseconds),
                    field("canonicalClaims", &c::canonicalClaims), field("expect", &c::expect)};
}

// One grant vector: the grant's signing payload and both digests (compared as hex) must match byte
// for byte, and validating the whole authorization for `serviceID` at `nowMilliseconds` must give
// `expect`, empty for success.
struct grantCase {
  std::string name;
  std::string serviceID;
  std::uint64_t nowMilliseconds = 0;
  delegatedControlAuthorization authorization;
  std::string signingPayload;
  std::string bindingDigest;
  std::string authorizationDigest;
  std::string expect;
};
constexpr auto jsonFields(const grantCase*) {
  using namespace platform::json;
  using c = grantCase;
  return std::tuple{field("name", &c::name), field("serviceID", &c::serviceID),
                    field("nowMilliseconds", &c::nowMilliseconds),
                    field("authorization", &c::authorization),
                    field("signingPayload", &c::signingPayload),
                    field("bindingDigest", &c::bindingDigest),
                    field("authorizationDigest", &c::authorizationDigest), field("expect", &c::expect)};
}

// One request vector: `body` is the raw JSON as received, `signingPayload` the exact text the
// device signature covers, and `expect` the validation text at `nowMilliseconds`, empty for a
// request that passes.
struct requestCase {
  std::string name;
  std::uint64_t nowMilliseconds = 0;
  std::string body;
  std::string signingPayload;
  std::string expect;
};
constexpr auto jsonFields(const requestCase*) {
  using namespace platform::json;
  using c = requestCase;
  return std::tuple{field("name", &c::name), field("nowMilliseconds", &c::nowMilliseconds),
                    field("body", &c::body), field("signingPayload", &c::signingPayload),
                    field("expect", &c::expect)};
}

// One invitation code vector: `random` must hold exactly controlInvitationCodeLength bytes, which
// must turn into `code`, and the digest of that code under `serviceID` must equal `digest` as
// written.
struct codeCase {
  platform::bytes random;
  std::string serviceID;
  std::string code;
  std::string digest;
};
constexpr auto jsonFields(const codeCase*) {
  using namespace platform::json;
  return std::tuple{field("random", &codeCase::random), field("serviceID", &codeCase::serviceID),
                    field("code", &codeCase::code), field("digest", &codeCase::digest)};
}

// Failures here are EXPECT, not ASSERT, so a missing or malformed file marks the test failed yet
// still returns an empty vector, and the caller's loop then simply runs zero times.
template <class T>
std::vector<T> loadFixture(const std::string& fileName) {
  const char* root = std::getenv("RELAY_SOURCE_DIR");
  // With RELAY_SOURCE_DIR unset the path is relative to the working directory, so the tests then
  // only find their data when run from the source root.
  const std::string path = std::string(root ? root : ".") + "/relay/control/testdata/" + fileName;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::stringstream text;
  text << in.rdbuf();
  auto cases = platform::json::decode<std::vector<T>>(text.str(), 1 << 22);
  EXPECT_TRUE(cases) << path << ": " << (cases ? "" : cases.error().text());
  if (!cases) return {};
  // An empty array would let every loop below pass without checking anything, so it counts as a
  // failure.
  EXPECT_FALSE(cases->empty()) << path;
  return std::move(cases).value();
}

// Maps success to "" so that a passing case compares equal to a fixture whose `expect` is empty; a
// failure compares by its text alone.
std::string errorText(const platform::error& e) { return e ? e.text() : ""; }

// Fixture times are Unix milliseconds; system_clock counts from the Unix epoch (guaranteed since
// C++20), so 1000 becomes one second past the epoch, the inverse of unixMilliseconds.
controlClock::time_point atMilliseconds(std::uint64_t ms) {
  return controlClock::time_point(std::chrono::milliseconds(ms));
}

TEST(ControlFixtures, MembershipCertificatesVerifyOverTheSameCanonicalBytes) {
  for (const certificateCase& c : loadFixture<certificateCase>("membership_certificates.json")) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonicalMembershipClaims(c.certificate.claims), c.canonicalClaims);
    EXPECT_EQ(errorText(validateMembership(c.account, c.certificate, c.nowMilliseconds)), c.expect);
  }
}

TEST(ControlFixtures, GrantsGivePayloadsDigestsAndVerdicts) {
  for (const grantCase& c : loadFixture<grantCase>("control_grants.json")) {
    SCOPED_TRACE(c.name);
    // The payload and both digests are checked for every case, including those expected to fail,
    // so a tampered vector still proves both sides derive identical bytes before the verdict is
    // compared.
    EXPECT_EQ(controlGrantSigningPayload(c.authorization.grant.claims), c.signingPayload);
    EXPECT_EQ(platform::encodeHex(controlGrantBindingDigest(c.authorization.grant)), c.bindingDigest);
    EXPECT_EQ(platform::encodeHex(delegatedAuthorizationDigest(c.authorization)),
              c.authorizationDigest);
    EXPECT_EQ(errorText(validateDelegatedAuthorization(c.authorization, c.serviceID,
                                                       c.nowMilliseconds)),
              c.expect);
  }
}

TEST(ControlFixtures, RequestsDecodeSignAndValidate) {
  for (const requestCase& c : loadFixture<requestCase>("control_requests.json")) {
    SCOPED_TRACE(c.name);
    auto request = decodeControlRequest(c.body);
    // Every request fixture, tampered or not, must decode; ASSERT inside the loop ends the whole
    // test, so the cases after an undecodable body are not run.
    ASSERT_TRUE(request) << request.error().text();
    // Compared before validation, so a case meant to fail on its signature still shows that both
    // sides sign the same text.
    EXPECT_EQ(controlRequestSigningPayload(*request), c.signingPayload);
    EXPECT_EQ(errorText(validateControlRequest(*request, atMilliseconds(c.nowMilliseconds))),
              c.expect);
    // What the system writes (into a mailbox, say) must read back unchanged.
    auto again = decodeControlRequest(encodeControlRequest(*request));
    // This round trip holds only because the writer leaves out empty optional members and the
    // decoder fills them back with the same empty values.
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(*again == *request);
  }
}

TEST(ControlFixtures, RespelledRequestDecodesToTheSameRecord) {
  const auto cases = loadFixture<requestCase>("control_requests.json");
  const requestCase* plain = nullptr;
  const requestCase* respelled = nullptr;
  for (const requestCase& c : cases) {
    // If several names start with this prefix, the last one in the file is used.
    if (c.name.starts_with("delegated controller offer")) plain = &c;
    if (c.name == "the same offer respelled") respelled = &c;
  }
  ASSERT_TRUE(plain && respelled);
  // The bodies must differ as text, otherwise equal records below would prove nothing about
  // decoding different spellings.
  EXPECT_NE(plain->body, respelled->body);
  auto a = decodeControlRequest(plain->body);
  auto b = decodeControlRequest(respelled->body);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(*a == *b);
}

TEST(ControlFixtures, InvitationCodesAndDigests) {
  for (const codeCase& c : loadFixture<codeCase>("invitation_codes.json")) {
    // Checked first so that the fixed-extent span below never covers more bytes than the vector
    // holds.
    ASSERT_EQ(c.random.size(), controlInvitationCodeLength);
    std::span<const std::uint8_t, controlInvitationCodeLength> random(c.random.data(),
                                                                      controlInvitationCodeLength);
    EXPECT_EQ(controlInvitationCodeFromBytes(random), c.code);
    EXPECT_EQ(controlInvitationCodeDigest(c.serviceID, c.code), c.digest);
  }
}

}  // namespace
}  // namespace control
