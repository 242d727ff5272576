/*
 * Tests the rendezvous wire layer: strict decoding of proof and reply records, and re-encoding to
 * the same compact text. It also covers frame length bounds, the exact role texts, and service
 * proofs and registrations checked against a JSON fixture made by another signer. Loose forms are
 * built by editing one substring of a known-good body, so each row differs from a decodable body
 * in exactly one way. Fixture tests read the file under RELAY_SOURCE_DIR, or the current directory
 * when that is unset.
 */
#include "relay/registration/pairing_rendezvous_wire.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/registration/pairing_rendezvous_store.hpp"

namespace registration {
namespace {

// A minimal valid claims record. The empty clientNonce checks that empty base64 decodes to no
// bytes, and issuedAt at 2^64-1 checks that the full unsigned range is accepted.
const std::string claimsBody =
    R"({"version":1,"serviceID":"s","serviceEpoch":"AAEC","role":"host","clientNonce":"","challenge":"/w==",)"
    R"("applicationProtocol":"p","invitationLifetimeMilliseconds":1,"sessionLifetimeMilliseconds":2,)"
    R"("maximumBytes":3,"issuedAtMilliseconds":18446744073709551615,"expiresAtMilliseconds":5})";

std::string proofBody(std::string claims = claimsBody) {
  return R"({"claims":)" + claims + R"(,"signingPublicKey":"AA==","signature":""})";
}

// Only the first occurrence is replaced. The EXPECT_NE flags a pattern that is absent, which would
// otherwise leave a row testing the unchanged, valid body.
std::string replace(std::string s, std::string_view from, std::string_view to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(RendezvousDecode, AcceptsTheCanonicalFormAndKeepsEveryField) {
  pairingRendezvousServiceProof proof;
  // The decoder returns an error that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(decodeBoundedPairingRendezvousJSON(proofBody(), &proof, 4096));
  EXPECT_EQ(proof.claims.serviceEpoch, (bytes{0, 1, 2}));
  EXPECT_EQ(proof.claims.challenge, (bytes{0xff}));
  EXPECT_TRUE(proof.claims.clientNonce.empty());
  EXPECT_EQ(proof.claims.issuedAtMilliseconds, 18446744073709551615u);
  EXPECT_EQ(proof.signingPublicKey, (bytes{0}));
  // The writer gives the same compact text back.
  EXPECT_EQ(encodePairingRendezvousJSON(proof), proofBody());
}

TEST(RendezvousDecode, RefusesEveryLooseForm) {
  const std::string reply = R"({"version":1,"status":"ready","requestID":"r","deadlineMilliseconds":7,"maximumBytes":0})";
  struct row {
    const char* name;
    std::string body;
  };
  // Every row must be refused with the shared unavailable error, whatever the cause.
  const row rows[] = {
      {"unknown key", replace(reply, R"("maximumBytes":0)", R"("maximumBytes":0,"extra":1)")},
      {"repeated key", replace(reply, R"("version":1,)", R"("version":1,"version":1,)")},
      {"key in other case", replace(reply, R"("status")", R"("Status")")},
      {"missing key", replace(reply, R"(,"maximumBytes":0)", "")},
      {"null", replace(reply, R"("requestID":"r")", R"("requestID":null)")},
      {"number as string", replace(reply, R"("deadlineMilliseconds":7)", R"("deadlineMilliseconds":"7")")},
      {"string as number", replace(reply, R"("status":"ready")", R"("status":5)")},
      {"negative", replace(reply, R"("deadlineMilliseconds":7)", R"("deadlineMilliseconds":-1)")},
      {"negative zero", replace(reply, R"("deadlineMilliseconds":7)", R"("deadlineMilliseconds":-0)")},
      {"16-bit overflow", replace(reply, R"("version":1)", R"("version":70000)")},
      {"fraction", replace(reply, R"("deadlineMilliseconds":7)", R"("deadlineMilliseconds":1.0)")},
      {"exponent", replace(reply, R"("deadlineMilliseconds":7)", R"("deadlineMilliseconds":1e3)")},
      {"above 2^64-1", replace(reply, R"("deadlineMilliseconds":7)", R"("deadlineMilliseconds":18446744073709551616)")},
      {"second value", reply + " {}"},
      {"trailing character", reply + "x"},
      {"not an object", "[1]"},
      {"empty", ""},
      {"invalid UTF-8", replace(reply, R"("r")", "\"\xc3\x28\"")},
      {"overlong UTF-8", replace(reply, R"("r")", "\"\xc0\xaf\"")},
      {"surrogate", replace(reply, R"("r")", "\"\xed\xa0\x80\"")},
      {"object for text", replace(reply, R"("r")", R"({})")},
      {"bool for number", replace(reply, R"("maximumBytes":0)", R"("maximumBytes":true)")},
  };
  for (const auto& r : rows) {
    pairingRendezvousReply out;
    EXPECT_TRUE(decodeBoundedPairingRendezvousJSON(r.body, &out, 4096).is(errPairingRendezvousUnavailable)) << r.name;
  }
  pairingRendezvousReply out;
  // White space after the value is accepted, and EXPECT_FALSE here means success.
  EXPECT_FALSE(decodeBoundedPairingRendezvousJSON(reply + " \n\t", &out, 4096)) << "trailing white space";
  EXPECT_TRUE(decodeBoundedPairingRendezvousJSON(reply, static_cast<pairingRendezvousReply*>(nullptr), 4096));
  // A bound one byte under the body's size is refused by the size check before any parsing.
  EXPECT_TRUE(decodeBoundedPairingRendezvousJSON(reply, &out, reply.size() - 1)) << "over the bound";
}

TEST(RendezvousDecode, BytesMustBeCanonicalPaddedBase64) {
  struct row {
    const char* text;
    bool ok;
  };
  // "AB==" has non-zero unused bits and "AA" lacks padding. The escaped line break and the
  // URL-safe "-_" alphabet are refused, while "" decodes to zero bytes.
  const row rows[] = {
      {"AA==", true},    {"AB==", false},  // non-zero unused bits
      {"AA", false},     {"AAE=", true},   {"AAF=", false}, {"AA\\nAA==", false}, {"", true},
      {"AAEC", true},    {"A-_=", false},
  };
  for (const auto& r : rows) {
    pairingRendezvousServiceProof proof;
    const std::string body = replace(proofBody(), R"("signingPublicKey":"AA==")",
                                     std::string(R"("signingPublicKey":")") + r.text + "\"");
    EXPECT_EQ(!decodeBoundedPairingRendezvousJSON(body, &proof, 4096), r.ok) << r.text;
  }
}

// A record nested four levels down, to reach the depth bound.
struct level3 {
  std::uint16_t v = 0;
};
constexpr auto jsonFields(const level3*) { return std::tuple{platform::json::field("v", &level3::v)}; }
struct level2 {
  level3 c;
};
constexpr auto jsonFields(const level2*) { return std::tuple{platform::json::field("c", &level2::c)}; }
struct level1 {
  level2 b;
};
constexpr auto jsonFields(const level1*) { return std::tuple{platform::json::field("b", &level1::b)}; }
// In level0 the field v sits at depth 4: the top object is depth 0, then a is 1, b is 2, c is 3
// and v is 4, which is over the bound of 3.
struct level0 {
  level1 a;
};
constexpr auto jsonFields(const level0*) { return std::tuple{platform::json::field("a", &level0::a)}; }

TEST(RendezvousDecode, RefusesNestingBeyondThreeLevels) {
  level1 shallow;
  // In level1 the same chain stops with v at depth 3, which is still allowed.
  EXPECT_FALSE(decodeBoundedPairingRendezvousJSON(R"({"b":{"c":{"v":1}}})", &shallow, 4096));
  EXPECT_EQ(shallow.b.c.v, 1);
  level0 deep;
  EXPECT_TRUE(decodeBoundedPairingRendezvousJSON(R"({"a":{"b":{"c":{"v":1}}}})", &deep, 4096)
                  .is(errPairingRendezvousUnavailable));
}

TEST(RendezvousWire, UnavailableReplyHasItsExactBytes) {
  auto frame = encodePairingRendezvousMessage(pairingRendezvousWireUnavailable());
  ASSERT_TRUE(frame);
  const std::string body = R"({"version":1,"status":"unavailable","requestID":"","deadlineMilliseconds":0,"maximumBytes":0})";
  // The body is shorter than 256 bytes, so the first three prefix bytes are zero.
  bytes expected = {0, 0, 0, static_cast<std::uint8_t>(body.size())};
  expected.insert(expected.end(), body.begin(), body.end());
  EXPECT_EQ(*frame, expected);
}

TEST(RendezvousWire, FrameBounds) {
  struct row {
    std::size_t length;
    std::size_t limit;
    bool ok;
  };
  // Length 0 is refused, a length equal to the limit is accepted and one byte over is refused. The
  // second pair shows that the limit comes from the caller, not the 4096 default.
  const row rows[] = {{0, 4096, false},      {1, 4096, true},        {4096, 4096, true},
                      {4097, 4096, false},   {147456, 147456, true}, {147457, 147456, false}};
  for (const auto& r : rows) {
    const bytes prefix = {static_cast<std::uint8_t>(r.length >> 24), static_cast<std::uint8_t>(r.length >> 16),
                          static_cast<std::uint8_t>(r.length >> 8), static_cast<std::uint8_t>(r.length)};
    EXPECT_EQ(pairingRendezvousFrameLength(prefix, r.limit).has_value(), r.ok) << r.length;
    // Framing applies the same bounds as reading the prefix.
    EXPECT_EQ(framePairingRendezvousBody(std::string(r.length, 'x'), r.limit).has_value(), r.ok) << r.length;
  }
  // A complete frame leaves the bytes behind it alone; a short one is refused.
  auto frame = framePairingRendezvousBody("{}", 4096);
  ASSERT_TRUE(frame);
  bytes data = *frame;
  data.push_back('z');
  auto parsed = parsePairingRendezvousFrame(data, 4096);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->body, "{}");
  // 6 is 4 prefix bytes plus the 2-byte body; the trailing 'z' is left unconsumed.
  EXPECT_EQ(parsed->consumed, 6u);
  // The prefix announces 2 body bytes but only 1 follows, so the frame is refused.
  EXPECT_FALSE(parsePairingRendezvousFrame(byteView(*frame).first(5), 4096));
}

TEST(RendezvousWire, WriterRefusesABodyOverTheLimit) {
  pairingRendezvousReply big;
  big.status = std::string(4096, 's');  // the record around it pushes it over 4096
  EXPECT_TRUE(encodePairingRendezvousMessage(big).error().is(errPairingRendezvousUnavailable));
  pairingRendezvousReply fits;
  // Subtracting the empty record's encoded size makes the body exactly 4096 bytes, which is at the
  // limit, so the frame is 4 + 4096 bytes.
  fits.status = std::string(4096 - encodePairingRendezvousJSON(pairingRendezvousReply{}).size(), 's');
  auto frame = encodePairingRendezvousMessage(fits);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), 4 + 4096u);
}

TEST(RendezvousWire, RolesAreTheSixExactTexts) {
  for (auto r : {"host", "controller", "code-publisher", "code-reader", "code-alias-publisher", "code-alias-reader"})
    EXPECT_TRUE(validPairingRendezvousRole(r)) << r;
  // The check is case-sensitive, with no trimming and no prefix matching.
  for (auto r : {"Host", "", "hosts", "code", "controller "}) EXPECT_FALSE(validPairingRendezvousRole(r)) << r;
}

struct payloadFixture {
  std::string serviceSeed, servicePublicKey, serviceID, challenge, controllerToken, proof, proofPayload,
      registration, registrationPayload;
};
constexpr auto jsonFields(const payloadFixture*) {
  using namespace platform::json;
  using f = payloadFixture;
  return std::tuple{field("serviceSeed", &f::serviceSeed),     field("servicePublicKey", &f::servicePublicKey),
                    field("serviceID", &f::serviceID),         field("challenge", &f::challenge),
                    field("controllerToken", &f::controllerToken), field("proof", &f::proof),
                    field("proofPayload", &f::proofPayload),   field("registration", &f::registration),
                    field("registrationPayload", &f::registrationPayload)};
}

// The fixture goes through the general JSON decoder with a 64 KiB bound. On failure the test
// records it and returns an empty fixture, so later checks fail on empty strings.
payloadFixture loadPayloads() {
  const char* root = std::getenv("RELAY_SOURCE_DIR");
  const std::string path = std::string(root ? root : ".") + "/relay/registration/testdata/rendezvous_payloads.json";
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  auto f = platform::json::decode<payloadFixture>(text.str(), 1 << 16);
  EXPECT_TRUE(f) << path;
  return f ? *f : payloadFixture{};
}

TEST(RendezvousFixtures, ProofFromAnIndependentSignerDecodesVerifiesAndMatchesOurs) {
  const auto f = loadPayloads();
  pairingRendezvousServiceProof proof;
  ASSERT_FALSE(decodeBoundedPairingRendezvousJSON(f.proof, &proof, 4096));
  // Decoding, then re-encoding, must reproduce the fixture's text byte for byte.
  EXPECT_EQ(encodePairingRendezvousJSON(proof), f.proof);
  EXPECT_EQ(pairingRendezvousServicePayload(proof.claims), f.proofPayload);
  EXPECT_TRUE(platform::ed25519Verify(proof.signingPublicKey, platform::asBytes(f.proofPayload), proof.signature));
  // The same claims signed here give the same (deterministic) signature.
  auto seed = platform::decodeBase64(f.serviceSeed);
  ASSERT_TRUE(seed);
  // Ed25519 signatures are deterministic, so signing with the fixture's seed gives the same bytes
  // only if the payload text here matches the other signer's.
  auto ours = platform::ed25519Sign(*seed, platform::asBytes(pairingRendezvousServicePayload(proof.claims)));
  ASSERT_TRUE(ours);
  EXPECT_EQ(*ours, proof.signature);
}

TEST(RendezvousFixtures, RegistrationFromAnIndependentSignerVerifiesOverOurPayload) {
  const auto f = loadPayloads();
  pairingRendezvousRegistration reg;
  ASSERT_FALSE(decodeBoundedPairingRendezvousJSON(f.registration, &reg, 4096));
  EXPECT_EQ(encodePairingRendezvousJSON(reg), f.registration);
  auto challenge = platform::decodeBase64(f.challenge);
  ASSERT_TRUE(challenge);
  EXPECT_EQ(pairingRendezvousSigningPayload(reg.binding, *challenge), f.registrationPayload);
  EXPECT_TRUE(platform::ed25519Verify(reg.binding.hostSigningPublicKey,
                                      platform::asBytes(pairingRendezvousSigningPayload(reg.binding, *challenge)),
                                      reg.signature));
  // Another challenge (another connection) does not verify.
  bytes other = *challenge;
  // Flipping one bit of the challenge changes the payload, so the signature must fail to verify;
  // this ties a registration to one connection's challenge.
  other[0] ^= 1;
  EXPECT_FALSE(platform::ed25519Verify(reg.binding.hostSigningPublicKey,
                                       platform::asBytes(pairingRendezvousSigningPayload(reg.binding, other)),
                                       reg.signature));
}

TEST(RendezvousProof, SignsFreshChallengesWithTheFixedLifetimes) {
  const auto f = loadPayloads();
  auto seed = platform::decodeBase64(f.serviceSeed);
  ASSERT_TRUE(seed);
  auto pair = platform::ed25519KeyPairFromSeed(*seed);
  ASSERT_TRUE(pair);
  pairingRendezvousSigner signer{.serviceID = f.serviceID, .privateKey = *seed, .publicKey = pair->publicKey};
  // The seed followed by the public key gives the 64-byte private key layout that the proof
  // builder checks.
  signer.privateKey.insert(signer.privateKey.end(), pair->publicKey.begin(), pair->publicKey.end());
  const bytes epoch(32, 7), nonce(32, 9);
  auto a = newPairingRendezvousServiceProof(signer, epoch, "controller", nonce, 1767225600123);
  auto b = newPairingRendezvousServiceProof(signer, epoch, "controller", nonce, 1767225600123);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  // Identical inputs still give different challenges because each proof draws a fresh random one.
  EXPECT_NE(a->claims.challenge, b->claims.challenge);
  EXPECT_EQ(a->claims.challenge.size(), 32u);
  EXPECT_EQ(a->claims.expiresAtMilliseconds, a->claims.issuedAtMilliseconds + 5000);
  EXPECT_EQ(a->claims.serviceEpoch, epoch);
  EXPECT_EQ(a->claims.clientNonce, nonce);
  EXPECT_EQ(a->claims.invitationLifetimeMilliseconds, 120000u);
  EXPECT_EQ(a->claims.sessionLifetimeMilliseconds, 60000u);
  EXPECT_EQ(a->claims.maximumBytes, 262144u);
  EXPECT_EQ(a->claims.applicationProtocol, "veltharrow-v2-pairing");
  EXPECT_TRUE(platform::ed25519Verify(a->signingPublicKey, platform::asBytes(pairingRendezvousServicePayload(a->claims)),
                                      a->signature));
  // Each call breaks one precondition: a 31-byte epoch, a 33-byte nonce, an unknown role and a
  // time of 0.
  EXPECT_FALSE(newPairingRendezvousServiceProof(signer, bytes(31, 7), "host", nonce, 1));
  EXPECT_FALSE(newPairingRendezvousServiceProof(signer, epoch, "host", bytes(33, 9), 1));
  EXPECT_FALSE(newPairingRendezvousServiceProof(signer, epoch, "admin", nonce, 1));
  EXPECT_FALSE(newPairingRendezvousServiceProof(signer, epoch, "host", nonce, 0));
}

}  // namespace
}  // namespace registration
