/*
 * Table-driven GoogleTest cases for the invitation codec: code normalisation, generation and
 * digest, strict payload decoding, the shape rules of each invitation operation, and the JSON form
 * of the invitation record. Each row runs under SCOPED_TRACE with its input or name, so a failure
 * names the row. Shape rows build one valid controller request with invitationRequest, apply the
 * row's change, and compare the error text.
 */
#include "relay/control/control_invitation_codec.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "relay/control/control_protocol.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"

namespace control {
namespace {

// Maps success to the empty string, so shape rows can expect "" for an accepted request.
std::string errorText(const platform::error& e) { return e ? e.text() : ""; }

TEST(InvitationCode, Normalisation) {
  struct codeCase {
    std::string input;
    std::string want;  // empty: refused
  };
  const std::vector<codeCase> cases = {
      {"ABCDEFGHJKMN", "ABCDEFGHJKMN"},
      {"abcd-efgh-jkmn", "ABCDEFGHJKMN"},
      {" abcd efgh\tjkmn\n", "ABCDEFGHJKMN"},
      {"abcd\xE3\x80\x80" "efgh\xC2\xA0jk-mn", "ABCDEFGHJKMN"},  // ideographic space, no-break space
      {"\xC5\xBF" "bcdefghjkmn", "SBCDEFGHJKMN"},                 // LONG S upper-cases to S
      {"--------abcdefghjkmn", "ABCDEFGHJKMN"},
      {"ABCDEFGHJKM0", ""},
      {"ABCDEFGHJKM1", ""},
      {"ABCDEFGHJKMI", ""},
      {"ABCDEFGHJKMO", ""},
      {"ABCDEFGHJKM", ""},
      {"ABCDEFGHJKMNP", ""},
      {"ABCDEF_GHJKMN", ""},
      {"", ""},
      {"ABCDEFGHJKM\xFF", ""},
      {"ABCDEFGHJKM\xC3\x89", ""},  // É is no alphabet letter
  };
  for (const codeCase& c : cases) {
    SCOPED_TRACE(c.input);
    auto code = normalizeControlInvitationCode(c.input);
    // An empty want means the code must be refused with errControlInvitationUnavailable
    // specifically.
    if (c.want.empty()) {
      ASSERT_FALSE(code);
      EXPECT_TRUE(code.error().is(errControlInvitationUnavailable));
    } else {
      ASSERT_TRUE(code);
      EXPECT_EQ(*code, c.want);
    }
  }
}

TEST(InvitationCode, GeneratedFromRandomBytes) {
  // Each byte picks alphabet[b & 0x1F]: 0x00, 0x20 and 0xE0 give "2", while 0x1F and 0xFF give
  // "Z". 0x01 and 0x21 give "3", 0x08 gives "A", 0x0A "C", 0x10 "J", 0x11 "K" and 0x1E "Y", hence
  // "2Z2Z33ACJKY2".
  std::array<std::uint8_t, 12> random{0x00, 0x1F, 0x20, 0xFF, 0x01, 0x21, 0x08, 0x0A,
                                      0x10, 0x11, 0x1E, 0xE0};
  const std::string code = controlInvitationCodeFromBytes(random);
  EXPECT_EQ(code, "2Z2Z33AC" "JKY2");
  // A generated code is already normal, so normalising it returns it unchanged.
  EXPECT_EQ(*normalizeControlInvitationCode(code), code);
  // Hex SHA-256 is 64 characters whatever the input length, and a different service ID changes the
  // digest for the same code.
  EXPECT_EQ(controlInvitationCodeDigest("s", "C").size(), 64u);
  EXPECT_NE(controlInvitationCodeDigest("s", "CODE"), controlInvitationCodeDigest("t", "CODE"));
}

TEST(InvitationPayload, StrictDecoding) {
  struct payloadCase {
    std::string text;
    bool valid;
  };
  // The 9 bytes of {"code":" plus the 2 of "} plus 65525 letters make exactly the 65536-byte
  // limit.
  const std::string big = R"({"code":")" + std::string(65536 - 11, 'A') + R"("})";
  ASSERT_EQ(big.size(), 65536u);
  // The rows expect a key in other letter case and trailing white space to be accepted. Refused
  // are empty input, an unknown key, two values, an array, and the limit plus one space.
  const std::vector<payloadCase> cases = {
      {R"({"code":"abc"})", true},
      {R"({"CODE":"abc"} )", true},
      {"", false},
      {R"({"code":"abc","extra":1})", false},
      {R"({"code":"abc"}{"code":"abc"})", false},
      {R"(["abc"])", false},
      {big, true},
      {big + " ", false},
  };
  for (const payloadCase& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    controlInvitationCodeRequest value;
    const platform::error e = decodeControlInvitationPayload(platform::asBytes(c.text), value);
    // Whatever the decoder itself reported, every failure must surface as
    // errControlInvitationUnavailable.
    EXPECT_EQ(!e, c.valid);
    if (e) {
      EXPECT_TRUE(e.is(errControlInvitationUnavailable));
    }
  }
}

// A request of an invitation operation from a controller naming itself as host.
controlRequest invitationRequest(std::string_view operation, std::string payload) {
  // The defaults meet every common rule: controller and enrollmentAuthority capabilities, and a
  // host ID equal to the device ID in other letter case. There are no extra keys, and the lifetime
  // is exactly 120000 ms, the largest allowed.
  controlRequest r;
  r.version = controlProtocolVersion;
  r.operation = operation;
  r.deviceCertificate.claims.deviceID = "7A1E5C33-2B9D-4F60-A8C4-19E2D7B05C6F";
  r.deviceCertificate.claims.capabilities =
      std::vector<std::string>{"controller", "enrollmentAuthority"};
  r.hostDeviceID = "7a1e5c33-2b9d-4f60-a8c4-19e2d7b05c6f";
  r.issuedAtMilliseconds = 1000;
  r.expiresAtMilliseconds = 1000 + 120000;
  r.payload = platform::toBytes(payload);
  return r;
}

// Builds a redemption payload with count entries. Entry k has grant ID ABCDEF00+k and host k in
// the first group, except where a repeat is requested.
std::string redemption(int count, bool repeatGrant = false, bool repeatHost = false) {
  controlInvitationRedemptionRequest value;
  value.code = "abcd-efgh-jkmn";
  for (int k = 0; k < count; ++k) {
    delegatedControlAuthorization a;
    char id[40];
    // A repeated grant ID comes back in the other letter case.
    if (repeatGrant && k) std::snprintf(id, sizeof id, "abcdef00-0000-4000-8000-00000000000a");
    else std::snprintf(id, sizeof id, "%08X-0000-4000-8000-00000000000A", 0xABCDEF00 + k);
    a.grant.claims.grantID = id;
    // With repeatHost, every entry after the first gets host 00000000-1111-…, the same as entry 0.
    std::snprintf(id, sizeof id, "%08x-1111-4000-8000-000000000000", (repeatHost && k) ? 0 : k);
    a.grant.claims.targetHostDeviceID = id;
    value.authorizations.push_back(a);
  }
  return platform::json::encode(value);
}

TEST(InvitationShape, Rules) {
  using change = std::function<void(controlRequest&)>;
  struct shapeCase {
    const char* name;
    const char* operation;
    std::string payload;
    change apply;
    std::string expect;
  };
  const auto none = [](controlRequest&) {};
  const std::string uuid = "5d0c1b2a-3e4f-4a5b-8c6d-7e8f9a0b1c2d";
  // Each row changes one thing in the valid request. Lifetime 120000 passes and 120001 fails; an
  // expiry equal to the issue time passes, and one before it wraps and fails. 16 entries pass,
  // while 17 and 0 fail.
  const std::vector<shapeCase> cases = {
      {"create", "createInvitation", "", none, ""},
      {"create with a payload", "createInvitation", "{}", none, "invitation unavailable"},
      {"delegated", "createInvitation", "",
       [](controlRequest& r) { r.delegatedAuthorization.emplace(); }, "invitation unavailable"},
      {"host is another device", "createInvitation", "",
       [&](controlRequest& r) { r.hostDeviceID = uuid; }, "invitation unavailable"},
      {"signer without controller", "createInvitation", "",
       [](controlRequest& r) { r.deviceCertificate.claims.capabilities = std::vector<std::string>{"controllable"}; },
       "invitation unavailable"},
      {"exchange ID", "createInvitation", "", [&](controlRequest& r) { r.exchangeID = uuid; },
       "invitation unavailable"},
      {"target serial", "createInvitation", "",
       [&](controlRequest& r) { r.targetMembershipSerialNumber = uuid; }, "invitation unavailable"},
      {"probe count", "createInvitation", "", [](controlRequest& r) { r.directProbeCount = 1; },
       "invitation unavailable"},
      {"lifetime 120001", "createInvitation", "",
       [](controlRequest& r) { r.expiresAtMilliseconds += 1; }, "invitation unavailable"},
      {"expiry at the issue time", "createInvitation", "",
       [](controlRequest& r) { r.expiresAtMilliseconds = r.issuedAtMilliseconds; }, ""},
      {"expiry before the issue time", "createInvitation", "",
       [](controlRequest& r) { r.expiresAtMilliseconds = r.issuedAtMilliseconds - 1; },
       "invitation unavailable"},
      {"fetch", "fetchInvitation", R"({"invitationID":")" + uuid + R"("})", none, ""},
      {"fetch without UUID", "fetchInvitation", R"({"invitationID":"x"})", none, "invitation unavailable"},
      {"fetch with another record", "fetchInvitation", R"({"code":"x"})", none, "invitation unavailable"},
      {"inspect", "inspectInvitation", R"({"code":"abcd efgh jkmn"})", none, ""},
      {"reject with a bad code", "rejectInvitation", R"({"code":"abcd efgh jkm0"})", none,
       "invitation unavailable"},
      {"inspect without payload", "inspectInvitation", "", none, "invitation unavailable"},
      {"redeem one", "redeemInvitation", redemption(1), none, ""},
      {"redeem sixteen", "redeemInvitation", redemption(16), none, ""},
      {"redeem seventeen", "redeemInvitation", redemption(17), none, "invitation unavailable"},
      {"redeem none", "redeemInvitation", redemption(0), none, "invitation unavailable"},
      {"redeem by a plain controller", "redeemInvitation", redemption(1),
       [](controlRequest& r) { r.deviceCertificate.claims.capabilities = std::vector<std::string>{"controller"}; },
       "invitation unavailable"},
      {"redeem by a controllable controller", "redeemInvitation", redemption(1),
       [](controlRequest& r) {
         // Controllable is enough for the right to grant, even without enrollmentAuthority.
         r.deviceCertificate.claims.capabilities = std::vector<std::string>{"controller", "controllable"};
       },
       ""},
      {"redeem a repeated grant ID (other case)", "redeemInvitation", redemption(2, true), none,
       "invalid delegated authorization"},
      {"redeem a repeated target host", "redeemInvitation", redemption(3, false, true), none,
       "invalid delegated authorization"},
      {"redeem a grant ID that is no UUID", "redeemInvitation",
       R"({"code":"ABCDEFGHJKMN","authorizations":[{"grant":{"claims":{"grantID":"g","targetHostDeviceID":")" +
           uuid + R"("}}}]})",
       none, "invalid delegated authorization"},
      {"redeem with a bad code", "redeemInvitation",
       R"({"code":"ABC","authorizations":[{"grant":{"claims":{"grantID":")" + uuid +
           R"(","targetHostDeviceID":")" + uuid + R"("}}}]})",
       none, "invitation unavailable"},
      {"revoke", "revokeControlGrant", R"({"grantID":")" + uuid + R"("})", none, ""},
      {"revoke with an authorization", "revokeControlGrant",
       R"({"grantID":")" + uuid + R"(","authorization":{}})", none, ""},
      {"revoke without UUID", "revokeControlGrant", R"({"grantID":"g"})", none,
       "invalid delegated authorization"},
      {"revoke by a plain controller", "revokeControlGrant", R"({"grantID":")" + uuid + R"("})",
       [](controlRequest& r) { r.deviceCertificate.claims.capabilities = std::vector<std::string>{"controller"}; },
       "invalid delegated authorization"},
      {"revoke with an unknown key", "revokeControlGrant", R"({"grantID":")" + uuid + R"(","x":1})", none,
       "invitation unavailable"},
      {"not an invitation operation", "leaseUpsert", "", none, "invitation unavailable"},
  };
  for (const shapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    controlRequest r = invitationRequest(c.operation, c.payload);
    c.apply(r);
    EXPECT_EQ(errorText(validateControlInvitationRequestShape(r)), c.expect);
  }
}

// The stored form lacks code and authorizations; once both are set, the encoded form carries them
// and decodes back to an equal record.
TEST(InvitationRecord, WriterLeavesOutCodeAndAuthorizationsWhenEmpty) {
  controlInvitation invitation;
  invitation.version = 1;
  invitation.invitationID = "id";
  invitation.status = "pending";
  const std::string stored = platform::json::encode(invitation);
  EXPECT_EQ(stored.find("\"code\""), std::string::npos);
  EXPECT_EQ(stored.find("\"authorizations\""), std::string::npos);
  // Fields come in jsonFields order, and an empty serviceID is still written; only the omitEmpty
  // fields disappear.
  EXPECT_TRUE(stored.starts_with(R"({"version":1,"invitationID":"id","serviceID":"","controllerAccount":{)"));
  invitation.code = "ABCDEFGHJKMN";
  invitation.authorizations.emplace_back();
  const std::string answered = platform::json::encode(invitation);
  // 1 << 16 is the 65536-byte decode limit.
  auto back = platform::json::decode<controlInvitation>(answered, 1 << 16);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == invitation);
  EXPECT_NE(answered.find(R"("code":"ABCDEFGHJKMN","authorizations":[{)"), std::string::npos);
}

}  // namespace
}  // namespace control
