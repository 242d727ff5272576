// The signed account-deletion request and receipt: validation at its bounds,
// strict decoding, the signed lines, and a frozen request and receipt that an
// independent Python signer made (testdata/account_deletion_vector.json).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/platform/json.hpp"
#include "relay/service/service_account_deletion.hpp"
#include "relay/service/service_account_deletion_test_support.hpp"

namespace service {
namespace {

using namespace deletionTesting;

// Has the shape of a valid service ID: 64 lower-case hex characters.
const std::string serviceID = std::string(64, 'a');

// The request's lines 5, 6 and 8 as sent, not lower-cased: what a client
// that forgot the rule would sign.
std::string payloadAsSent(const serviceAccountDeletionRequest& r) {
  std::string p = r.signingPayload();
  // Replaces only the first occurrence. An ID that is already lower case is replaced by itself,
  // leaving the payload unchanged. An ASSERT failure here returns only from the lambda.
  auto replace = [&](const std::string& lower, const std::string& sent) {
    const auto at = p.find(lower);
    ASSERT_NE(at, std::string::npos);
    p.replace(at, lower.size(), sent);
  };
  replace(control::lowerIdentifier(r.deviceCertificate.claims.deviceID), r.deviceCertificate.claims.deviceID);
  replace(control::lowerIdentifier(r.deviceCertificate.claims.serialNumber), r.deviceCertificate.claims.serialNumber);
  replace(control::lowerIdentifier(r.requestID), r.requestID);
  return p;
}

// Each char goes through unsigned char so toupper stays defined for bytes at or above 0x80.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Each case builds a fresh owner and request, applies its change, re-signs unless told not to, and
// validates at nowMs. The bounds traced here are a lifetime in (0, 60000] ms, an expiry strictly
// after the clock, and an issue time within 30000 ms of the clock on either side.
TEST(ServiceAccountDeletionRequest, ValidationChecksInOrderAtTheirBounds) {
  struct testCase {
    const char* name;
    std::function<void(serviceAccountDeletionRequest&, testOwner&)> change;  // then re-signed
    std::uint64_t nowMs = nowMS;
    platform::error want;
    // False for cases that set their own signature, which re-signing would overwrite.
    bool resign = true;
  };
  const testCase cases[] = {
      {"valid", [](auto&, auto&) {}, nowMS, {}},
      {"upper-case IDs signed in lower case",
       [](auto& r, auto& o) {
         // The account re-signs the certificate over the upper-case IDs. signRequest then signs
         // signingPayload, which lowers the IDs, so the request is valid.
         o.certificate.claims.deviceID = upper(o.certificate.claims.deviceID);
         o.certificate.claims.serialNumber = upper(o.certificate.claims.serialNumber);
         o.resign();
         r.deviceCertificate = o.certificate;
         r.requestID = upper(r.requestID);
       },
       nowMS, {}},
      {"upper-case IDs signed as sent",
       [](auto& r, auto& o) {
         // The same upper-case changes, but the device signs the as-sent payload, so the signature
         // fails.
         o.certificate.claims.deviceID = upper(o.certificate.claims.deviceID);
         o.certificate.claims.serialNumber = upper(o.certificate.claims.serialNumber);
         o.resign();
         r.deviceCertificate = o.certificate;
         r.requestID = upper(r.requestID);
         r.signature = platform::ed25519Sign(o.deviceKey.seed, platform::asBytes(payloadAsSent(r))).value();
       },
       nowMS, errServiceDeletionSignature, false},
      {"lifetime 60000", [](auto& r, auto&) { r.expiresAtMilliseconds = r.issuedAtMilliseconds + 60000; }, nowMS, {}},
      {"lifetime 60001", [](auto& r, auto&) { r.expiresAtMilliseconds = r.issuedAtMilliseconds + 60001; }, nowMS,
       errServiceDeletionLifetime},
      {"expiry equal to issue", [](auto& r, auto&) { r.expiresAtMilliseconds = r.issuedAtMilliseconds; }, nowMS,
       errServiceDeletionLifetime},
      {"expiry equal to the clock",
       [](auto& r, auto&) {
         // Issue is kept 1000 ms behind so only the expiry decides. Expiry equal to the clock is
         // refused, while one past it (next case) passes.
         r.issuedAtMilliseconds = nowMS - 1000;
         r.expiresAtMilliseconds = nowMS;
       },
       nowMS, errServiceDeletionLifetime},
      {"expiry one past the clock",
       [](auto& r, auto&) {
         r.issuedAtMilliseconds = nowMS - 1000;
         r.expiresAtMilliseconds = nowMS + 1;
       },
       nowMS, {}},
      {"issued 30000 ahead",
       [](auto& r, auto&) {
         // The lifetime is kept at 60000 so only the skew decides. Exactly 30000 ms ahead or
         // behind passes, and 30001 is refused.
         r.issuedAtMilliseconds = nowMS + 30000;
         r.expiresAtMilliseconds = r.issuedAtMilliseconds + 60000;
       },
       nowMS, {}},
      {"issued 30001 ahead",
       [](auto& r, auto&) {
         r.issuedAtMilliseconds = nowMS + 30001;
         r.expiresAtMilliseconds = r.issuedAtMilliseconds + 60000;
       },
       nowMS, errServiceDeletionLifetime},
      {"issued 30000 behind",
       [](auto& r, auto&) {
         r.issuedAtMilliseconds = nowMS - 30000;
         r.expiresAtMilliseconds = r.issuedAtMilliseconds + 60000;
       },
       nowMS, {}},
      {"issued 30001 behind",
       [](auto& r, auto&) {
         r.issuedAtMilliseconds = nowMS - 30001;
         r.expiresAtMilliseconds = r.issuedAtMilliseconds + 60000;
       },
       nowMS, errServiceDeletionLifetime},
      {"issued at 0",
       [](auto& r, auto&) {
         // Issue 0, expiry 100 and clock 50 meet every bound traced above, yet the request is
         // refused, so a zero issue time fails on its own.
         r.issuedAtMilliseconds = 0;
         r.expiresAtMilliseconds = 100;
       },
       50, errServiceDeletionLifetime},
      {"clock at 0", [](auto&, auto&) {}, 0, errServiceDeletionLifetime},
      {"nonce 31 bytes", [](auto& r, auto&) { r.nonce.resize(31); }, nowMS, errServiceDeletionScope},
      {"nonce 33 bytes", [](auto& r, auto&) { r.nonce.resize(33); }, nowMS, errServiceDeletionScope},
      {"version 2", [](auto& r, auto&) { r.version = 2; }, nowMS, errServiceDeletionScope},
      {"upper-case service ID", [](auto& r, auto&) { r.serviceID = upper(serviceID); }, nowMS,
       errServiceDeletionScope},
      {"another service", [](auto& r, auto&) { r.serviceID = std::string(64, 'b'); }, nowMS,
       errServiceDeletionScope},
      {"request ID not a UUID", [](auto& r, auto&) { r.requestID = "not-a-uuid"; }, nowMS, errServiceDeletionScope},
      // Scope is judged before the lifetime.
      {"bad nonce and expired", [](auto& r, auto&) { r.nonce.clear(); }, nowMS + 120000, errServiceDeletionScope},
      {"certificate of another account",
       [](auto& r, auto&) { r.account = newOwner().account; }, nowMS, errServiceDeletionOwner},
      {"certificate signature broken",
       [](auto& r, auto&) { r.deviceCertificate.accountSignature[0] ^= 1; }, nowMS, errServiceDeletionOwner},
      {"no enrollmentAuthority",
       [](auto& r, auto& o) {
         // The certificate stays validly signed by the account, so the refusal is NotOwner
         // (missing enrollmentAuthority), not Owner.
         o.certificate.claims.capabilities = std::vector<std::string>{"controllable"};
         o.resign();
         r.deviceCertificate = o.certificate;
       },
       nowMS, errServiceDeletionNotOwner},
      {"device ID not a UUID",
       [](auto& r, auto& o) {
         // The re-signed certificate is genuine, but a device ID that is not a UUID gives
         // NotOwner.
         o.certificate.claims.deviceID = "studio-mac";
         o.resign();
         r.deviceCertificate = o.certificate;
       },
       nowMS, errServiceDeletionNotOwner},
      {"signature 63 bytes", [](auto& r, auto&) { r.signature.resize(63); }, nowMS, errServiceDeletionSignature,
       false},
      {"signature byte changed", [](auto& r, auto&) { r.signature[10] ^= 0x40; }, nowMS,
       errServiceDeletionSignature, false},
      {"signed by the account key, not the device",
       [](auto& r, auto& o) {
         // A correct signature over the exact payload, but by the account key, is refused: only
         // the device key is accepted.
         r.signature = platform::ed25519Sign(o.accountKey.seed, platform::asBytes(r.signingPayload())).value();
       },
       nowMS, errServiceDeletionSignature, false},
  };
  // A fresh owner for every case keeps one case's changes from reaching the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testOwner owner = newOwner();
    auto r = newRequest(owner, serviceID);
    c.change(r, owner);
    if (c.resign) signRequest(r, owner);
    const platform::error got = r.validate(serviceID, at(c.nowMs));
    EXPECT_EQ(got, c.want) << got.text();
  }
}

// Size and trailing-content faults give errServiceDeletionEncoding. Shape faults surface as the
// JSON reader's own error text.
TEST(ServiceAccountDeletionRequest, DecodingIsStrictAtEveryLevel) {
  const testOwner owner = newOwner();
  const auto valid = newRequest(owner, serviceID);
  const std::string body = platform::json::encode(valid);
  // A key outside the format placed inside the object that `path` opens.
  auto withExtraKey = [&](std::string_view anchor) {
    // The key is inserted right after the first match of the anchor, so "extra" becomes the
    // object's first member. The trailing comma needs the object to have at least one member after
    // it.
    std::string s = body;
    const auto at = s.find(anchor);
    EXPECT_NE(at, std::string::npos) << anchor;
    s.insert(at + anchor.size(), "\"extra\":1,");
    return s;
  };
  struct testCase {
    const char* name;
    std::string body;
    platform::error want;       // a named error, or
    std::string wantJSONError;  // the JSON reader's own text
  };
  const testCase cases[] = {
      {"valid", body, {}, ""},
      {"trailing white space", body + " \n\t\r ", {}, ""},
      {"member names in another case", [&] {
         std::string s = body;
         // 11 is the length of "\"requestID\"". That the renamed member passes shows member names
         // are matched without regard to case.
         s.replace(s.find("\"requestID\""), 11, "\"REQUESTid\"");
         return s;
       }(), {}, ""},
      {"empty body", "", errServiceDeletionEncoding, ""},
      {"a second value", body + "{}", errServiceDeletionEncoding, ""},
      {"a second copy", body + body, errServiceDeletionEncoding, ""},
      {"trailing text", body + " x", errServiceDeletionEncoding, ""},
      {"over the bound", body + std::string(serviceAccountDeletionMaximumBytes + 1 - body.size(), ' '),
       errServiceDeletionEncoding, ""},
      {"malformed", body.substr(0, body.size() - 1), {}, "*"},
      {"extra key at the top", withExtraKey("{"), {}, "json: unknown field \"extra\""},
      {"extra key in account", withExtraKey("\"account\":{"), {}, "json: unknown field \"extra\""},
      {"extra key in the certificate", withExtraKey("\"deviceCertificate\":{"), {}, "json: unknown field \"extra\""},
      {"extra key in the claims", withExtraKey("\"claims\":{"), {}, "json: unknown field \"extra\""},
      {"nonce not base64", [&] {
         std::string s = body;
         // 9 is the length of "\"nonce\":\"", so the first character of the nonce value becomes
         // '*', which is outside the base64 alphabet.
         const auto at = s.find("\"nonce\":\"") + 9;
         s.replace(at, 1, "*");
         return s;
       }(), {}, "*"},
      {"version as text", [&] {
         std::string s = body;
         // 11 is the length of "\"version\":1". A quoted number is refused by the reader.
         s.replace(s.find("\"version\":1"), 11, "\"version\":\"1\"");
         return s;
       }(), {}, "*"},
  };
  // Named errors are compared exactly. A wantJSONError of "*" accepts any reader error whose text
  // starts with "json".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decodeServiceAccountDeletionRequest(c.body, serviceID, now);
    if (c.wantJSONError.empty()) {
      EXPECT_EQ(got.error, c.want) << got.error.text();
    } else {
      ASSERT_TRUE(got.error);
      EXPECT_TRUE(got.error.text().starts_with("json")) << got.error.text();
      if (c.wantJSONError != "*") {
        EXPECT_EQ(got.error.text(), c.wantJSONError);
      }
    }
  }
  // Exactly the bound is read (padded with white space after the value).
  const std::string full = body + std::string(serviceAccountDeletionMaximumBytes - body.size(), ' ');
  // With the over-the-bound case above, this makes the limit inclusive: the maximum decodes and
  // one byte more does not.
  EXPECT_FALSE(decodeServiceAccountDeletionRequest(full, serviceID, now).error);
  // A valid shape that fails validation still hands the request back.
  const auto late = decodeServiceAccountDeletionRequest(body, serviceID, now + std::chrono::minutes(5));
  EXPECT_EQ(late.error, errServiceDeletionLifetime);
  EXPECT_EQ(late.request.requestID, valid.requestID);
  EXPECT_EQ(late.request.account, valid.account);
}

TEST(ServiceAccountDeletionRequest, FingerprintCoversEverySignatureByte) {
  const testOwner owner = newOwner();
  const auto r = newRequest(owner, serviceID);
  const std::string base = r.fingerprint();
  EXPECT_TRUE(serviceDeletionDigest(base));
  // Flipping the low bit of each signature byte in turn must change the fingerprint every time.
  for (std::size_t i = 0; i < r.signature.size(); ++i) {
    auto changed = r;
    changed.signature[i] ^= 1;
    ASSERT_NE(changed.fingerprint(), base) << "signature byte " << i;
  }
}

// Only exactly 64 lower-case hex characters pass. Upper case, letters past 'f', 63 or 65
// characters and the empty string are refused.
TEST(ServiceDeletionDigest, ShapeOnly) {
  EXPECT_TRUE(serviceDeletionDigest(std::string(64, '0')));
  EXPECT_TRUE(serviceDeletionDigest(std::string(64, 'f')));
  EXPECT_FALSE(serviceDeletionDigest(std::string(64, 'F')));
  EXPECT_FALSE(serviceDeletionDigest(std::string(63, 'a')));
  EXPECT_FALSE(serviceDeletionDigest(std::string(65, 'a')));
  EXPECT_FALSE(serviceDeletionDigest(std::string(64, 'g')));
  EXPECT_FALSE(serviceDeletionDigest(""));
}

// Fields in order: version 1, a 64-character receipt ID, then tombstone and completion times in
// ms.
control::accountDeletionReceipt completedAt(std::uint64_t tombstone, std::uint64_t completed) {
  return {1, std::string(64, 'e'), tombstone, completed};
}

TEST(ServiceAccountDeletionReceipt, RefusalsInOrder) {
  const testOwner owner = newOwner();
  const auto identity = newIdentity();
  const auto r = newRequest(owner, identity.serviceID);
  auto changed = [&](std::function<void(serviceDeletionSigningIdentity&)> f) {
    auto id = identity;
    f(id);
    return id;
  };
  // Identity variants, each differing from the valid identity in one field.
  const auto noPublic = changed([](auto& id) { id.publicKey.clear(); });
  const auto shortPrivate = changed([](auto& id) { id.privateKey.resize(32); });
  // A well-shaped ID that is not the hash of this key.
  const auto otherServiceID = changed([](auto& id) { id.serviceID = std::string(64, 'a'); });
  // Byte 40 lies in the public-key half, bytes 32 to 63 after the 32-byte seed, so the seed and
  // the embedded public key no longer agree.
  const auto otherHalf = changed([](auto& id) { id.privateKey[40] ^= 1; });
  struct testCase {
    const char* name;
    const serviceDeletionSigningIdentity* signer;
    control::accountDeletionReceipt completed;
    std::uint64_t nowMs;
    platform::error want;
  };
  // Tombstone 10 ms and completion 5 ms before the clock.
  const auto good = completedAt(nowMS - 10, nowMS - 5);
  // A completion passes only with version 1, a lower-case ID, non-zero tombstone and completion
  // times, and tombstone <= completion <= clock; equality with the clock passes. At nowMS + 60000
  // the request, issued at nowMS with at most 60000 ms of life and an expiry that must lie after
  // the clock, has expired.
  const testCase cases[] = {
      {"made", &identity, good, nowMS, {}},
      {"no identity", nullptr, good, nowMS, errServiceDeletionIdentityRequired},
      {"no public key", &noPublic, good, nowMS, errServiceDeletionIdentityRequired},
      {"32-byte private key", &shortPrivate, good, nowMS, errServiceDeletionIdentityRequired},
      {"service ID of another key", &otherServiceID, good, nowMS, errServiceDeletionIdentityMismatch},
      {"halves that disagree", &otherHalf, good, nowMS, errServiceDeletionIdentityMismatch},
      {"request expired while the deletion ran", &identity, good, nowMS + 60000, errServiceDeletionLifetime},
      {"version 0", &identity, {0, good.receiptID, nowMS - 10, nowMS - 5}, nowMS, errServiceDeletionIncomplete},
      {"receipt ID upper-case", &identity, {1, std::string(64, 'E'), nowMS - 10, nowMS - 5}, nowMS,
       errServiceDeletionIncomplete},
      {"no tombstone", &identity, completedAt(0, nowMS - 5), nowMS, errServiceDeletionIncomplete},
      {"not completed", &identity, completedAt(nowMS - 10, 0), nowMS, errServiceDeletionIncomplete},
      {"completed before the tombstone", &identity, completedAt(nowMS - 10, nowMS - 11), nowMS,
       errServiceDeletionIncomplete},
      {"completed after the clock", &identity, completedAt(nowMS - 10, nowMS + 1), nowMS,
       errServiceDeletionIncomplete},
      {"completed at the clock", &identity, completedAt(nowMS - 10, nowMS), nowMS, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = newServiceAccountDeletionReceipt(r, c.signer, c.completed, at(c.nowMs));
    if (!c.want) {
      ASSERT_TRUE(got) << got.error().text();
      // On success the receipt's issue time is the clock passed in, it carries the request's
      // fingerprint and the completion unchanged, and its signature verifies under the identity's
      // public key.
      EXPECT_EQ(got->issuedAtMilliseconds, c.nowMs);
      EXPECT_EQ(got->requestFingerprint, r.fingerprint());
      EXPECT_EQ(got->receipt, c.completed);
      EXPECT_TRUE(platform::ed25519Verify(identity.publicKey, platform::asBytes(got->signingPayload()),
                                          got->signature));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.want) << got.error().text();
    }
  }
}

std::string readFile(const std::string& path) {
  // Reads the whole file as raw bytes.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The frozen vector: made by tests/e2e/account_deletion_client.py from fixed
// keys, its own way. The same bytes must come out here.
TEST(ServiceAccountDeletionVector, IndependentSignerAgrees) {
  // RELAY_SOURCE_DIR must point at the source tree; the test fails without it.
  const char* src = std::getenv("RELAY_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const std::string text = readFile(std::string(src) + "/relay/service/testdata/account_deletion_vector.json");
  auto tree = platform::json::parse(text, 1 << 16);
  ASSERT_TRUE(tree) << tree.error().text();
  auto member = [&](std::string_view key) -> const platform::json::value& {
    const auto* v = tree->find(key);
    EXPECT_NE(v, nullptr) << key;
    return *v;
  };
  serviceAccountDeletionRequest request;
  // decodeValue returns an error value, so false means the decode succeeded.
  ASSERT_FALSE(platform::json::decodeValue(member("request"), request));
  serviceAccountDeletionReceipt want;
  ASSERT_FALSE(platform::json::decodeValue(member("receipt"), want));

  // Text comparisons against the bytes the independent signer wrote: any change to line order,
  // case or encoding shows up here.
  EXPECT_EQ(request.signingPayload(), member("requestPayload").text);
  EXPECT_EQ(request.fingerprint(), member("requestFingerprint").text);
  // Valid at its issue time, for exactly this service.
  EXPECT_FALSE(request.validate(member("serviceID").text, at(request.issuedAtMilliseconds)));

  // The service identity is rebuilt in the same layout as newSigner: seed, then public key.
  auto seed = platform::decodeBase64(member("serviceSeed").text);
  ASSERT_TRUE(seed);
  auto pair = platform::ed25519KeyPairFromSeed(*seed).value();
  serviceDeletionSigningIdentity identity;
  identity.privateKey = pair.seed;
  identity.privateKey.insert(identity.privateKey.end(), pair.publicKey.begin(), pair.publicKey.end());
  identity.publicKey = pair.publicKey;
  identity.serviceID = member("serviceID").text;
  // The receipt is made at the vector's own issue time, so the issue time, and with it the signed
  // bytes, match.
  auto made = newServiceAccountDeletionReceipt(request, &identity, want.receipt, at(want.issuedAtMilliseconds));
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->signingPayload(), want.signingPayload());
  EXPECT_EQ(made->signature, want.signature);  // Ed25519 is deterministic
  // The wire form: seven keys in order, the receipt's four always present.
  EXPECT_EQ(platform::json::encode(*made), platform::json::encode(want));
  // The wire form begins with version, then serviceID, then accountID.
  EXPECT_TRUE(platform::json::encode(*made).starts_with(
      "{\"version\":1,\"serviceID\":\"" + identity.serviceID + "\",\"accountID\":"));
}

}  // namespace
}  // namespace service
