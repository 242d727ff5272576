/*
 * Tests the checks on delegated control grants. A fixed set of keys, profiles and certificates
 * builds one valid cross-account grant and one valid same-account grant. Table-driven cases change
 * one thing, re-sign as chosen, and expect either acceptance or errControlDelegationInvalid from
 * validateDelegatedAuthorization. Further tests pin down the signing payload's layout and what the
 * binding and proof digests cover. The last test checks that validateControlDelegatedShape ties a
 * request's operation, account, certificate and host to the proof it carries. Every time value
 * derives from one fixed clock value, so the signatures and lifetimes are the same on every run.
 */
#include "relay/control/control_delegation.hpp"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "relay/control/control_protocol.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"

namespace control {
namespace {

// The fixed "current time" in milliseconds. Issue, expiry and creation times are all offsets from
// it, and both validators are called with it.
constexpr std::uint64_t nowMS = 1767225600000;

// The seed is the SHA-256 of the label, so each label always yields the same key pair and the
// signatures built from it are the same on every run.
platform::ed25519KeyPair keyFrom(std::string_view label) {
  return *platform::ed25519KeyPairFromSeed(platform::sha256(platform::asBytes(label)));
}

// The account ID is the lower-case hex SHA-256 of the public key. The profile is created 86400000
// ms (24 hours) before nowMS with state "registered".
accountProfile profileOf(const platform::ed25519KeyPair& key) {
  return {accountProfileVersion, platform::encodeHex(platform::sha256(key.publicKey)), key.publicKey,
          nowMS - 86400000, "registered"};
}

// Builds a device certificate issued 3600000 ms (one hour) before nowMS and signs it with the
// account key's seed. Later edits to cert.claims are no longer covered by the signature unless
// certify runs again.
membershipCertificate certify(const platform::ed25519KeyPair& accountKey, const accountProfile& account,
                              const platform::ed25519KeyPair& deviceKey, std::string id,
                              std::string serial, std::vector<std::string> capabilities) {
  membershipCertificate cert;
  cert.claims = {membershipClaimsVersion, account.accountID, std::move(id), "device",
                 deviceKey.publicKey, std::move(capabilities), nowMS - 3600000, std::move(serial)};
  // The signature covers this canonical text, not the struct, so both sides must produce the same
  // canonical form.
  const std::string canonical = canonicalMembershipClaims(cert.claims);
  cert.accountSignature = *platform::ed25519Sign(accountKey.seed, platform::asBytes(canonical));
  return cert;
}

// The service the grants name. It is 64 lower-case hex characters, and the tests pass it as the
// expected service ID.
const std::string serviceID = platform::encodeHex(platform::sha256(platform::asBytes("service")));

// The fixed cast of actors. The owner account holds the host (capability "controllable") and the
// laptop (capability "controller"). The foreign account holds the controller device. Grants are
// built from these values and returned by copy.
struct grantWorld {
  platform::ed25519KeyPair ownerKey = keyFrom("owner");
  platform::ed25519KeyPair foreignKey = keyFrom("foreign");
  platform::ed25519KeyPair hostKey = keyFrom("host device");
  platform::ed25519KeyPair controllerKey = keyFrom("controller device");
  platform::ed25519KeyPair laptopKey = keyFrom("laptop device");
  accountProfile owner = profileOf(ownerKey);
  accountProfile foreign = profileOf(foreignKey);
  membershipCertificate host = certify(ownerKey, owner, hostKey, "3f6d2a10-8c4b-4e7a-9d21-5b0c7e9a1f42",
                                       "b1c2d3e4-f5a6-4b7c-8d9e-0f1a2b3c4d5e", {"controllable"});
  membershipCertificate controller =
      certify(foreignKey, foreign, controllerKey, "9e4b7c21-0d3a-4f5e-8b6c-7a1d2e3f4a5b",
              "e8d7c6b5-a493-4821-9f0e-d1c2b3a4f5e6", {"controller"});
  membershipCertificate laptop = certify(ownerKey, owner, laptopKey, "7a1e5c33-2b9d-4f60-a8c4-19e2d7b05c6f",
                                         "c0ffee00-1234-4abc-9def-00112233aabb", {"controller"});

  // An owner-signed "once" grant across accounts, 30 minutes long.
  delegatedControlAuthorization crossAccount() const {
    // The issuer is left empty. The signing payload treats an empty issuer like "accountOwner"
    // (see SigningPayloadAndDigests), so the owner key signs it.
    delegatedControlAuthorization p;
    p.ownerAccount = owner;
    p.controllerAccount = foreign;
    p.controllerCertificate = controller;
    p.targetHostCertificate = host;
    controlGrantClaims& c = p.grant.claims;
    c.version = 1;
    c.grantID = "5d0c1b2a-3e4f-4a5b-8c6d-7e8f9a0b1c2d";
    c.serviceID = serviceID;
    c.ownerAccountID = owner.accountID;
    c.controllerAccountID = foreign.accountID;
    c.controllerDeviceID = controller.claims.deviceID;
    c.controllerMembershipSerialNumber = controller.claims.serialNumber;
    c.targetHostDeviceID = host.claims.deviceID;
    c.targetHostMembershipSerialNumber = host.claims.serialNumber;
    c.lifetime = "once";
    c.issuedAtMilliseconds = nowMS - 60000;
    // Issue time plus 1800000 ms. That is the longest "once" span: the "once 1 ms too long" case
    // shows that 1800001 is refused.
    c.expiresAtMilliseconds = nowMS - 60000 + 1800000;
    // Signing must come last, because the payload is built from the claims as they stand.
    signAsOwner(p);
    return p;
  }

  // A host-signed "untilRevoked" grant for the laptop of the same account.
  delegatedControlAuthorization sameAccount() const {
    // Starts from the cross-account grant, so the grant ID, service, host, serials and issue time
    // are shared with it.
    delegatedControlAuthorization p = crossAccount();
    p.controllerAccount = owner;
    p.controllerCertificate = laptop;
    controlGrantClaims& c = p.grant.claims;
    // Setting issuer "targetHost" adds a line to the signing payload, so the grant must be signed
    // again, this time with the host key.
    c.issuer = "targetHost";
    c.controllerAccountID = owner.accountID;
    c.controllerDeviceID = laptop.claims.deviceID;
    c.controllerMembershipSerialNumber = laptop.claims.serialNumber;
    c.lifetime = "untilRevoked";
    // An "untilRevoked" grant must carry no expiry; the "untilRevoked with an expiry" case is
    // refused.
    c.expiresAtMilliseconds.reset();
    signAsHost(p);
    return p;
  }

  void signAsOwner(delegatedControlAuthorization& p) const { signWith(ownerKey, p); }
  void signAsHost(delegatedControlAuthorization& p) const { signWith(hostKey, p); }
  // Whichever key signs, the result goes in the ownerSignature field. The payload covers only the
  // grant claims, not the certificates or profiles.
  static void signWith(const platform::ed25519KeyPair& key, delegatedControlAuthorization& p) {
    const std::string payload = controlGrantSigningPayload(p.grant.claims);
    p.grant.ownerSignature = *platform::ed25519Sign(key.seed, platform::asBytes(payload));
  }
};

// The function-local static is built once, on first use, so key derivation and signing run once
// for all the tests.
const grantWorld& theWorld() {
  static const grantWorld w;
  return w;
}

// Upper-cases ASCII letters. The cast to unsigned char keeps std::toupper defined for bytes above
// 127. Used to show which identifiers are compared regardless of case.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Each case starts from a fresh valid grant, applies one change, optionally re-signs, and compares
// the outcome with the expectation.
TEST(DelegatedAuthorization, Rules) {
  const grantWorld& w = theWorld();
  using change = std::function<void(delegatedControlAuthorization&)>;
  // One row of the rule table.
  struct grantCase {
    const char* name;
    // Selects the base grant: sameAccount() (host-signed laptop grant) or crossAccount()
    // (owner-signed foreign controller).
    bool sameAccount;
    change apply;
    // How to sign after the change: 'o' owner key, 'h' host key, '-' keep.
    char signer;
    // Whether validation is expected to succeed.
    bool valid;
    // The clock passed to validation. The expiry cases move it instead of the claims.
    std::uint64_t now = nowMS;
  };
  // Wraps a lambda that edits only the claims so it fits the change type, which takes the whole
  // authorization.
  auto claims = [](auto f) {
    return [f](delegatedControlAuthorization& p) { f(p.grant.claims); };
  };
  const auto none = [](delegatedControlAuthorization&) {};
  const std::vector<grantCase> cases = {
      {"owner-signed across accounts", false, none, '-', true},
      {"issuer accountOwner keeps the signature", false, claims([](controlGrantClaims& c) { c.issuer = "accountOwner"; }),
       '-', true},
      {"issuer targetHost on an owner signature", false,
       claims([](controlGrantClaims& c) { c.issuer = "targetHost"; }), '-', false},
      {"host-signed across accounts", false, claims([](controlGrantClaims& c) { c.issuer = "targetHost"; }),
       'h', true},
      {"unknown issuer", false, claims([](controlGrantClaims& c) { c.issuer = "someone"; }), 'o', false},
      {"host-signed inside one account", true, none, '-', true},
      {"owner-signed inside one account", true, claims([](controlGrantClaims& c) { c.issuer.clear(); }),
       'o', false},
      {"accountOwner inside one account", true,
       claims([](controlGrantClaims& c) { c.issuer = "accountOwner"; }), 'o', false},
      {"controller is the target host in other case", false,
       [&](delegatedControlAuthorization& p) {
         // The target names the controller's own device, upper-cased, so the grant claims differ
         // byte for byte yet must still be refused.
         p.grant.claims.targetHostDeviceID = upper(p.grant.claims.controllerDeviceID);
         // Keeps the host certificate naming the same device as the grant.
         p.targetHostCertificate.claims.deviceID = p.grant.claims.targetHostDeviceID;
       },
       'o', false},
      {"grant version 2", false, claims([](controlGrantClaims& c) { c.version = 2; }), 'o', false},
      {"grant ID not a UUID", false, claims([](controlGrantClaims& c) { c.grantID = "grant"; }), 'o', false},
      {"grant ID in upper case", false, claims([](controlGrantClaims& c) { c.grantID = upper(c.grantID); }),
       '-', true},
      {"other service", false,
       claims([](controlGrantClaims& c) { c.serviceID = std::string(64, 'a'); }), 'o', false},
      {"owner account ID not the profile's", false,
       claims([&](controlGrantClaims& c) { c.ownerAccountID = w.foreign.accountID; }), 'o', false},
      {"controller account ID not the profile's", false,
       claims([&](controlGrantClaims& c) { c.controllerAccountID = upper(w.foreign.accountID); }), 'o', false},
      {"controller serial of another certificate", false,
       claims([](controlGrantClaims& c) { c.controllerMembershipSerialNumber = "00000000-0000-4000-8000-000000000000"; }),
       'o', false},
      {"target serial in upper case", false,
       claims([](controlGrantClaims& c) { c.targetHostMembershipSerialNumber = upper(c.targetHostMembershipSerialNumber); }),
       '-', true},
      {"target serial not a UUID", false,
       [](delegatedControlAuthorization& p) {
         // Sets the grant and the host certificate to the same serial, one that is not a UUID.
         p.grant.claims.targetHostMembershipSerialNumber = "serial";
         p.targetHostCertificate.claims.serialNumber = "serial";
       },
       'o', false},
      {"controller certificate without controller", false,
       [&](delegatedControlAuthorization& p) {
         // A correctly signed certificate with the same device ID and serial but only
         // "controllable". The grant claims are untouched, so the original grant signature still
         // holds and the refusal comes from the capability.
         p.controllerCertificate = certify(w.foreignKey, w.foreign, w.controllerKey,
                                           p.controllerCertificate.claims.deviceID,
                                           p.controllerCertificate.claims.serialNumber, {"controllable"});
       },
       '-', false},
      {"host certificate without controllable", false,
       [&](delegatedControlAuthorization& p) {
         // The same for the host: a valid certificate lacking "controllable" is refused.
         p.targetHostCertificate = certify(w.ownerKey, w.owner, w.hostKey, p.targetHostCertificate.claims.deviceID,
                                           p.targetHostCertificate.claims.serialNumber, {"controller"});
       },
       '-', false},
      {"host certificate signed by the controller account", false,
       [&](delegatedControlAuthorization& p) {
         // A real signature, but made by the foreign account over the controller's claims, so it
         // does not match the host certificate.
         p.targetHostCertificate.accountSignature = w.controller.accountSignature;
       },
       '-', false},
      {"once at its longest", false, none, '-', true, nowMS - 60000 + 1800000 - 1},
      {"once at its expiry", false, none, '-', false, nowMS - 60000 + 1800000},
      {"once 1 ms too long", false,
       claims([](controlGrantClaims& c) { c.expiresAtMilliseconds = c.issuedAtMilliseconds + 1800001; }), 'o',
       false},
      {"once without expiry", false, claims([](controlGrantClaims& c) { c.expiresAtMilliseconds.reset(); }),
       'o', false},
      {"once expiring at its issue time", false,
       claims([](controlGrantClaims& c) {
         // Issue and expiry are equal, 1000 ms ahead: a zero-length span.
         c.issuedAtMilliseconds = nowMS + 1000;
         c.expiresAtMilliseconds = nowMS + 1000;
       }),
       'o', false},
      {"today of 27 hours", false,
       claims([](controlGrantClaims& c) {
         // 97200000 ms is 27 hours, the longest "today" span the table accepts.
         c.lifetime = "today";
         c.expiresAtMilliseconds = c.issuedAtMilliseconds + 97200000;
       }),
       'o', true},
      {"today of 27 hours and 1 ms", false,
       claims([](controlGrantClaims& c) {
         // One millisecond past that limit is refused.
         c.lifetime = "today";
         c.expiresAtMilliseconds = c.issuedAtMilliseconds + 97200001;
       }),
       'o', false},
      {"untilRevoked with an expiry", false, claims([](controlGrantClaims& c) { c.lifetime = "untilRevoked"; }),
       'o', false},
      {"untilRevoked", false,
       claims([](controlGrantClaims& c) {
         // Owner-signed "untilRevoked" across accounts is valid once the expiry is removed.
         c.lifetime = "untilRevoked";
         c.expiresAtMilliseconds.reset();
       }),
       'o', true},
      {"lifetime always", false,
       claims([](controlGrantClaims& c) {
         // A lifetime outside the known set is refused even without an expiry.
         c.lifetime = "always";
         c.expiresAtMilliseconds.reset();
       }),
       'o', false},
      {"issued 300000 ms ahead", false,
       claims([](controlGrantClaims& c) {
         // An issue time 300000 ms after now is still accepted.
         c.issuedAtMilliseconds = nowMS + 300000;
         c.expiresAtMilliseconds = nowMS + 300001;
       }),
       'o', true},
      {"issued 300001 ms ahead", false,
       claims([](controlGrantClaims& c) {
         // At 300001 ms ahead the grant is refused, so the allowance for a future issue time ends
         // exactly at 300000 ms.
         c.issuedAtMilliseconds = nowMS + 300001;
         c.expiresAtMilliseconds = nowMS + 300002;
       }),
       'o', false},
      {"signature of 63 bytes", false,
       [](delegatedControlAuthorization& p) { p.grant.ownerSignature.pop_back(); }, '-', false},
  };
  // The base grants are returned by value, so one case's changes never reach the next.
  for (const grantCase& c : cases) {
    SCOPED_TRACE(c.name);
    delegatedControlAuthorization p = c.sameAccount ? w.sameAccount() : w.crossAccount();
    c.apply(p);
    // Re-signing after the change isolates the rule under test from the signature. With '-', an
    // accepted case such as the upper-case grant ID shows the change leaves the signature valid.
    if (c.signer == 'o') w.signAsOwner(p);
    if (c.signer == 'h') w.signAsHost(p);
    const platform::error e = validateDelegatedAuthorization(p, serviceID, c.now);
    // !e is true when no error came back. On a mismatch, the error text is printed.
    EXPECT_EQ(!e, c.valid) << (e ? e.text() : "");
    if (e) {
      // Every refusal, whatever the rule, carries the same error kind.
      EXPECT_TRUE(e.is(errControlDelegationInvalid));
    }
  }
}

// The expected service ID passed in must itself be the lower-case hex form.
TEST(DelegatedAuthorization, ExpectedServiceIDMustBeLowerHex) {
  const grantWorld& w = theWorld();
  delegatedControlAuthorization p = w.crossAccount();
  // The lower-case service ID that matches the grant yields no error.
  EXPECT_FALSE(validateDelegatedAuthorization(p, serviceID, nowMS));
  // An upper-cased expected ID is refused even though it differs only in case, and so is an empty
  // one.
  EXPECT_TRUE(validateDelegatedAuthorization(p, upper(serviceID), nowMS));
  EXPECT_TRUE(validateDelegatedAuthorization(p, "", nowMS));
  // Even a grant that names the upper-case ID and is freshly signed stays refused.
  p.grant.claims.serviceID = upper(serviceID);
  w.signAsOwner(p);
  EXPECT_TRUE(validateDelegatedAuthorization(p, upper(serviceID), nowMS));
}

TEST(DelegatedAuthorization, SigningPayloadAndDigests) {
  const grantWorld& w = theWorld();
  delegatedControlAuthorization p = w.crossAccount();
  const std::string payload = controlGrantSigningPayload(p.grant.claims);
  // 12 newlines means 13 fields when the issuer is empty. The fields begin with a header line, the
  // version "1" and the grant ID, and end with the lifetime, the issue time and the expiry.
  EXPECT_EQ(std::count(payload.begin(), payload.end(), '\n'), 12);
  EXPECT_TRUE(payload.starts_with("VeltHarrowControlGrant/v1\n1\n5d0c1b2a-"));
  EXPECT_TRUE(payload.ends_with("\nonce\n" + std::to_string(nowMS - 60000) + "\n" +
                                std::to_string(nowMS - 60000 + 1800000)));

  // Starts from a copy, so the edits below leave the base claims alone.
  controlGrantClaims changed = p.grant.claims;
  changed.issuer = "accountOwner";
  // "accountOwner" and an empty issuer give the same bytes, so one owner signature verifies for
  // either form.
  EXPECT_EQ(controlGrantSigningPayload(changed), payload);
  changed.issuer = "targetHost";
  // "targetHost" appends a 14th line, so an owner-signed payload never matches a host-issued claim
  // set.
  EXPECT_EQ(controlGrantSigningPayload(changed), payload + "\ntargetHost");
  changed = p.grant.claims;
  changed.lifetime = "untilRevoked";
  changed.expiresAtMilliseconds.reset();
  // A missing expiry is written as "0".
  EXPECT_TRUE(controlGrantSigningPayload(changed).ends_with("\nuntilRevoked\n" +
                                                            std::to_string(nowMS - 60000) + "\n0"));
  changed.controllerDeviceID = upper(changed.controllerDeviceID);
  changed.lifetime = "UntilRevoked";  // signed as sent
  EXPECT_TRUE(controlGrantSigningPayload(changed).find("\nUntilRevoked\n") != std::string::npos);

  // The binding digest covers the signature; the proof digest covers the
  // certificates' signatures and identities but not profile metadata.
  const auto binding = controlGrantBindingDigest(p.grant);
  const auto digest = delegatedAuthorizationDigest(p);
  delegatedControlAuthorization q = p;
  // Flipping one bit of byte 10 of the grant signature changes both digests.
  q.grant.ownerSignature[10] ^= 1;
  EXPECT_NE(controlGrantBindingDigest(q.grant), binding);
  EXPECT_NE(delegatedAuthorizationDigest(q), digest);
  q = p;
  // A certificate signature changes only the proof digest, since the binding digest covers just
  // the grant.
  q.controllerCertificate.accountSignature[0] ^= 1;
  EXPECT_EQ(controlGrantBindingDigest(q.grant), binding);
  EXPECT_NE(delegatedAuthorizationDigest(q), digest);
  q = p;
  // An upper-cased serial and a different registration state leave the proof digest unchanged.
  q.targetHostCertificate.claims.serialNumber = upper(q.targetHostCertificate.claims.serialNumber);
  q.ownerAccount.registrationState = "other";
  EXPECT_EQ(delegatedAuthorizationDigest(q), digest);
}

// Builds a request from the controller's side, carrying the proof. The recipient is upper-cased,
// so the accepted "offer to the host" case shows the recipient is matched regardless of case.
controlRequest delegatedRequest(const delegatedControlAuthorization& proof, std::string_view operation) {
  controlRequest r;
  r.version = controlProtocolVersion;
  r.operation = operation;
  r.account = proof.controllerAccount;
  r.deviceCertificate = proof.controllerCertificate;
  r.delegatedAuthorization = proof;
  r.hostDeviceID = proof.targetHostCertificate.claims.deviceID;
  r.recipientDeviceID = upper(r.hostDeviceID);
  return r;
}

TEST(DelegatedShape, ProofMustNameTheRequestMemberForMember) {
  const grantWorld& w = theWorld();
  // The same fixed instant as nowMS, as a controlClock time point.
  const auto now = controlClock::time_point(std::chrono::milliseconds(nowMS));
  const delegatedControlAuthorization proof = w.crossAccount();
  using change = std::function<void(controlRequest&)>;
  struct shapeCase {
    const char* name;
    change apply;
    bool valid;
  };
  const std::vector<shapeCase> cases = {
      {"allocateRelay", [](controlRequest&) {}, true},
      {"queryPresence", [](controlRequest& r) { r.operation = "queryPresence"; }, true},
      {"reportSession", [](controlRequest& r) { r.operation = "reportSession"; }, true},
      {"offer to the host", [](controlRequest& r) { r.operation = "publishDescription"; }, true},
      {"offer to another device",
       [](controlRequest& r) {
         // An offer addressed to a device other than the proof's host is refused.
         r.operation = "publishDescription";
         // This UUID names no device in the grant world.
         r.recipientDeviceID = "00000000-0000-4000-8000-000000000000";
       },
       false},
      {"leaseUpsert", [](controlRequest& r) { r.operation = "leaseUpsert"; }, false},
      {"revokeControlGrant", [](controlRequest& r) { r.operation = "revokeControlGrant"; }, false},
      {"registration state differs",
       [](controlRequest& r) { r.account.registrationState = "pending"; }, false},
      {"creation time differs", [](controlRequest& r) { r.account.createdAtMilliseconds += 1; }, false},
      {"certificate capabilities differ",
       [](controlRequest& r) { r.deviceCertificate.claims.capabilities = std::vector<std::string>{}; }, false},
      {"host differs", [](controlRequest& r) { r.hostDeviceID = "00000000-0000-4000-8000-000000000000"; }, false},
      {"host in upper case", [](controlRequest& r) { r.hostDeviceID = upper(r.hostDeviceID); }, true},
      {"expired proof",
       [](controlRequest& r) { r.delegatedAuthorization->grant.claims.expiresAtMilliseconds = nowMS; }, false},
  };
  for (const shapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an allocateRelay request built from the unchanged proof.
    controlRequest r = delegatedRequest(proof, "allocateRelay");
    c.apply(r);
    const platform::error e = validateControlDelegatedShape(r, now);
    EXPECT_EQ(!e, c.valid);
    if (e) {
      EXPECT_TRUE(e.is(errControlDelegationInvalid));
    }
  }
  controlRequest plain = delegatedRequest(proof, "leaseUpsert");
  // A request without a delegated proof gets no error here, even for leaseUpsert, which a
  // delegated request may not send.
  plain.delegatedAuthorization.reset();
  EXPECT_FALSE(validateControlDelegatedShape(plain, now));

  // Only the form of the service ID is tested here; the store binds it.
  delegatedControlAuthorization other = proof;
  // 64 lower-case hex characters pass the form check although they name another service.
  other.grant.claims.serviceID = std::string(64, 'b');
  w.signAsOwner(other);
  EXPECT_FALSE(validateControlDelegatedShape(delegatedRequest(other, "allocateRelay"), now));
  // An empty service ID is refused, even with a fresh owner signature.
  other.grant.claims.serviceID = "";
  w.signAsOwner(other);
  EXPECT_TRUE(validateControlDelegatedShape(delegatedRequest(other, "allocateRelay"), now));
}

}  // namespace
}  // namespace control
