/*
 * Tests the control request rules by building a fixed set of accounts and devices whose membership
 * certificates are signed by their account keys, producing a valid signed request for each
 * operation, then changing one field, re-signing and comparing the first error text from
 * validateControlRequest with the expected one. Every test shares one world from theWorld(), and
 * nowMS and now come from the protocolTestSupport helpers. Cases change fields before signing, so
 * a stale signature cannot hide the rule under test. Further tests pin the signing payload layout,
 * the UUID check, clock range handling and the strict JSON decoder.
 */
#include "relay/control/control_protocol.hpp"
#include "relay/control/control_protocol_test_support.hpp"

#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"

namespace control {
namespace {

using namespace protocolTestSupport;

// Builds an instant ms milliseconds from the control clock's epoch; zero and negative values give
// the epoch or earlier, which the server clock check rejects.
controlClock::time_point at(std::int64_t ms) {
  return controlClock::time_point(std::chrono::milliseconds(ms));
}

// An absent error becomes the empty string, so an expectation of "" means the request passed every
// check.
std::string errorText(const platform::error& e) { return e ? e.text() : ""; }

// The seed is the SHA-256 of the label, so a label always gives the same key pair and identical
// certificates each run; the dereference assumes seed derivation succeeds.
platform::ed25519KeyPair keyFrom(std::string_view label) {
  return *platform::ed25519KeyPairFromSeed(platform::sha256(platform::asBytes(label)));
}

// A device's own key pair, the profile of its account, and the certificate that account signed for
// it.
struct device {
  platform::ed25519KeyPair key;
  accountProfile account;
  membershipCertificate certificate;
  // Returns the device ID exactly as given to makeDevice, with no case folding; the host's ID is
  // upper case.
  const std::string& id() const { return certificate.claims.deviceID; }
};

struct testAccount {
  platform::ed25519KeyPair key;
  accountProfile profile;

  // The account ID is the hex SHA-256 of the account public key, and the profile dates from one
  // day (86400000 ms) before nowMS.
  explicit testAccount(std::string_view label) : key(keyFrom(label)) {
    profile = {accountProfileVersion, platform::encodeHex(platform::sha256(key.publicKey)),
               key.publicKey, nowMS - 86400000, "registered"};
  }

  // The device key comes from the device label, but the certificate is signed with the account
  // seed over canonicalMembershipClaims; later edits to the claims need a new account signature.
  device makeDevice(std::string_view label, std::string id, std::string serial,
                    std::vector<std::string> capabilities) const {
    device d{keyFrom(label), profile, {}};
    // The label doubles as the device name, and the certificate is issued one hour (3600000 ms)
    // before nowMS.
    d.certificate.claims = {membershipClaimsVersion, profile.accountID, std::move(id),
                            std::string(label), d.key.publicKey, std::move(capabilities),
                            nowMS - 3600000, std::move(serial)};
    const std::string canonical = canonicalMembershipClaims(d.certificate.claims);
    d.certificate.accountSignature = *platform::ed25519Sign(key.seed, platform::asBytes(canonical));
    return d;
  }
};

// Puts n in both the first and last groups, giving distinct lower-case UUID text per n, e.g. 1
// gives 00000001-0000-4000-8000-000000000001.
std::string uuidNumber(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", n, n);
  return text;
}

// Two accounts: the owner's host, laptop and administrator, and a controller
// of another account.
struct world {
  // Members initialise in declaration order, so both accounts exist before any makeDevice call
  // reads their keys and profiles.
  testAccount owner{"owner"};
  testAccount foreign{"foreign"};
  // The host ID is upper-case text, which lets tests check that identifiers are compared and
  // signed without regard to case.
  device host = owner.makeDevice("host", "3F6D2A10-8C4B-4E7A-9D21-5B0C7E9A1F42",
                                 "b1c2d3e4-f5a6-4b7c-8d9e-0f1a2b3c4d5e", {"controllable"});
  device laptop = owner.makeDevice("laptop", "7a1e5c33-2b9d-4f60-a8c4-19e2d7b05c6f",
                                   "c0ffee00-1234-4abc-9def-00112233aabb", {"controller"});
  device admin = owner.makeDevice("admin", "5b1f0a9e-3c2d-4e8f-a7b6-c5d4e3f2a1b0",
                                  "d0d0d0d0-1111-4222-8333-444455556666",
                                  {"enrollmentAuthority", "controller"});
  device controller = foreign.makeDevice("controller", "9e4b7c21-0d3a-4f5e-8b6c-7a1d2e3f4a5b",
                                         "e8d7c6b5-a493-4821-9f0e-d1c2b3a4f5e6", {"controller"});
  // A fixed service ID, the hex SHA-256 of a constant, used only in the delegated grant claims.
  std::string serviceID = platform::encodeHex(platform::sha256(platform::asBytes("service")));

  // Matches the request's certificate against the four world devices; a certificate edited or
  // created elsewhere is not found and this throws, so such tests set a zero signature by hand.
  const device& signerOf(const controlRequest& r) const {
    for (const device* d : {&host, &laptop, &admin, &controller})
      if (d->certificate == r.deviceCertificate) return *d;
    throw std::runtime_error("unknown signer");
  }

  // The payload is computed from the request's current fields, so any signed field changed
  // afterwards makes the signature fail.
  void sign(controlRequest& r) const {
    const std::string payload = controlRequestSigningPayload(r);
    r.signature = *platform::ed25519Sign(signerOf(r).key.seed, platform::asBytes(payload));
  }

  // Issued 1 s before nowMS and expiring 59 s after it, with a 32-byte nonce; no
  // operation-specific fields are set.
  controlRequest base(const device& signer, std::string_view operation, std::string hostID) const {
    controlRequest r;
    r.version = controlProtocolVersion;
    r.operation = operation;
    r.account = signer.account;
    r.deviceCertificate = signer.certificate;
    r.hostDeviceID = std::move(hostID);
    r.issuedAtMilliseconds = nowMS - 1000;
    r.expiresAtMilliseconds = nowMS + 59000;  // a lifetime of 60 s
    r.nonce = platform::bytes(32, 7);
    return r;
  }

  // The owner grants the foreign controller control of the host.
  delegatedControlAuthorization grantForController() const {
    // The grant names the controller's device and membership serial and the host's device and
    // serial; with lifetime untilRevoked no expiry is set, and it is issued 100 s before nowMS.
    delegatedControlAuthorization proof;
    proof.ownerAccount = owner.profile;
    proof.controllerAccount = foreign.profile;
    proof.controllerCertificate = controller.certificate;
    proof.targetHostCertificate = host.certificate;
    controlGrantClaims& c = proof.grant.claims;
    c.version = controlGrantVersion;
    c.grantID = uuidNumber(77);
    c.serviceID = serviceID;
    c.ownerAccountID = owner.profile.accountID;
    c.controllerAccountID = foreign.profile.accountID;
    c.controllerDeviceID = controller.id();
    c.controllerMembershipSerialNumber = controller.certificate.claims.serialNumber;
    c.targetHostDeviceID = host.id();
    c.targetHostMembershipSerialNumber = host.certificate.claims.serialNumber;
    c.lifetime = "untilRevoked";
    c.issuedAtMilliseconds = nowMS - 100000;
    signGrant(proof);
    return proof;
  }

  // Re-signing after a claims change gives a grant that still carries a sound owner signature,
  // which the swap check below relies on.
  void signGrant(delegatedControlAuthorization& proof) const {
    const std::string payload = controlGrantSigningPayload(proof.grant.claims);
    proof.grant.ownerSignature = *platform::ed25519Sign(owner.key.seed, platform::asBytes(payload));
  }
};

// The function-local static is built once on first use and shared, read-only, by every test.
const world& theWorld() {
  static const world w;
  return w;
}

// A valid, signed request of each operation.
controlRequest validRequest(std::string_view operation) {
  // Each branch picks the signer whose role the operation needs: the host for leases and its own
  // mailbox, the laptop for controller actions, the admin for revocation, deletion and reverse
  // control.
  const world& w = theWorld();
  const std::string hostID = w.host.id();
  controlRequest r;
  if (operation == "leaseUpsert" || operation == "leaseHeartbeat" || operation == "leaseRelease") {
    r = w.base(w.host, operation, hostID);
  } else if (operation == "queryPresence") {
    r = w.base(w.laptop, operation, hostID);
  } else if (operation == "publishDescription") {
    r = w.base(w.laptop, operation, hostID);
    r.exchangeID = uuidNumber(1);
    r.messageID = uuidNumber(2);
    r.recipientDeviceID = hostID;
    r.payload = platform::toBytes("offer");
  } else if (operation == "fetchDescriptions") {
    r = w.base(w.host, operation, hostID);
    r.recipientDeviceID = hostID;
  } else if (operation == "acknowledgeMessages") {
    r = w.base(w.host, operation, hostID);
    r.recipientDeviceID = hostID;
    r.messageIDs = {uuidNumber(3)};
  } else if (operation == "allocateRelay") {
    r = w.base(w.laptop, operation, hostID);
    r.exchangeID = uuidNumber(1);
    r.directProbeCount = 1;
    r.directProbeElapsedMilliseconds = 2000;
  } else if (operation == "reportSession") {
    r = w.base(w.laptop, operation, hostID);
    r.exchangeID = uuidNumber(1);
    r.payload = reportBytes(validReport());
  } else if (operation == "revokeMembership") {
    r = w.base(w.admin, operation, hostID);
    r.targetDeviceID = w.laptop.id();
  } else if (operation == "deleteAccount") {
    // deleteAccount, createInvitation and the reverse control operations name the signer's own
    // device as hostDeviceID.
    r = w.base(w.admin, operation, w.admin.id());
  } else if (operation == "createInvitation") {
    r = w.base(w.laptop, operation, w.laptop.id());
  } else if (operation == "requestReverseControl") {
    r = w.base(w.admin, operation, w.admin.id());
    // An encoded default record is the minimal payload these two operations accept.
    r.payload = platform::toBytes(platform::json::encode(reverseControlRequest{}));
  } else if (operation == "queryControllerPresence") {
    r = w.base(w.admin, operation, w.admin.id());
    r.payload = platform::toBytes(platform::json::encode(controllerPresenceQuery{}));
  } else {
    // Any other name, including unknown ones, gets a bare laptop-signed request so the operation
    // check can be reached.
    r = w.base(w.laptop, operation, hostID);
  }
  // Signing comes last so the signature covers every field set above.
  w.sign(r);
  return r;
}

// Issues exactly at nowMS, so the lifetime equals expires minus issued; e.g. 900001 gives expiry
// at nowMS + 900001.
void setLifetime(controlRequest& r, std::uint64_t lifetime) {
  r.issuedAtMilliseconds = nowMS;
  r.expiresAtMilliseconds = r.issuedAtMilliseconds + lifetime;
}

// Only the account and certificate change; runShapeCases re-signs afterwards, and signerOf then
// finds the new device's key.
void becomeSigner(controlRequest& r, const device& d) {
  r.account = d.account;
  r.deviceCertificate = d.certificate;
}

std::string upper(std::string s) {
  // The cast to unsigned char keeps toupper defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One validation case: a label for the trace, the operation of the starting request, the edit to
// apply, and the expected error text, empty for success.
struct shapeCase {
  const char* name;
  const char* operation;
  std::function<void(controlRequest&)> change;
  std::string expect;
};

// For each case: build the valid request, apply the edit, re-sign with the key of whatever
// certificate the request now holds, then validate at now.
void runShapeCases(const std::vector<shapeCase>& cases) {
  for (const shapeCase& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + ": " + c.name);
    controlRequest r = validRequest(c.operation);
    c.change(r);
    theWorld().sign(r);
    EXPECT_EQ(errorText(validateControlRequest(r, now)), c.expect);
  }
}

TEST(ControlRequest, EveryOperationHasAValidForm) {
  for (std::string_view op : {"leaseUpsert", "leaseHeartbeat", "leaseRelease", "queryPresence",
                              "publishDescription", "fetchDescriptions", "acknowledgeMessages",
                              "allocateRelay", "reportSession", "revokeMembership", "deleteAccount",
                              "createInvitation", "requestReverseControl", "queryControllerPresence"}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(errorText(validateControlRequest(validRequest(op), now)), "");
  }
  // Round-trips names for the first 19 enum values, more than the 14 operations given valid
  // requests above.
  for (int k = 0; k < 19; ++k) {
    const auto op = static_cast<controlOperation>(k);
    EXPECT_EQ(parseControlOperation(controlOperationName(op)), op);
  }
  // Operation names match case-sensitively.
  EXPECT_FALSE(parseControlOperation("LeaseUpsert"));
}

TEST(ControlRequest, StepsRunInOrder) {
  const world& w = theWorld();
  // Most cases break two checks at once, so the error that comes back shows which one runs first:
  // envelope, clock window, membership, identifiers, expiry, lifetime, operation shape, then
  // signature.
  const std::vector<shapeCase> cases = {
      {"version 1", "leaseUpsert", [](controlRequest& r) { r.version = 1; }, "invalid envelope"},
      {"nonce of 31 bytes", "leaseUpsert", [](controlRequest& r) { r.nonce.pop_back(); },
       "invalid envelope"},
      {"nonce of 33 bytes", "leaseUpsert", [](controlRequest& r) { r.nonce.push_back(0); },
       "invalid envelope"},
      // An envelope fault wins over every later one.
      {"envelope and clock both wrong", "leaseUpsert",
       [](controlRequest& r) {
         r.version = 3;
         r.issuedAtMilliseconds = 0;
       },
       "invalid envelope"},
      {"clock window before membership", "leaseUpsert",
       [](controlRequest& r) {
         // 200 s before nowMS is outside the 120000 ms skew window checked in
         // ServerClockAndSkewBounds.
         r.issuedAtMilliseconds = nowMS - 200000;
         r.account.version = 9;
       },
       "expired request"},
      {"membership before identifiers", "leaseUpsert",
       [](controlRequest& r) {
         r.account.version = 9;
         r.hostDeviceID = "host";
       },
       "invalid account"},
      {"host ID not a UUID", "leaseUpsert", [](controlRequest& r) { r.hostDeviceID = "{" + r.hostDeviceID + "}"; },
       "invalid device identifier"},
      {"identifiers before expiry", "leaseUpsert",
       [](controlRequest& r) {
         r.hostDeviceID = "x";
         // Expiry at the server clock would fail later, but the malformed host ID is reported
         // first.
         r.expiresAtMilliseconds = nowMS;
       },
       "invalid device identifier"},
      {"expires at the server clock", "leaseUpsert",
       [](controlRequest& r) { r.expiresAtMilliseconds = nowMS; }, "request already expired"},
      {"expires at the issue time, issued ahead", "leaseUpsert",
       [](controlRequest& r) {
         // Issued 1 s ahead is within the skew window and not yet expired, but a zero lifetime is
         // refused.
         r.issuedAtMilliseconds = nowMS + 1000;
         r.expiresAtMilliseconds = nowMS + 1000;
       },
       "invalid request lifetime"},
      {"shape before signature", "leaseUpsert",
       [](controlRequest& r) { r.exchangeID = uuidNumber(1); }, "invalid host lease"},
  };
  runShapeCases(cases);

  controlRequest r = validRequest("leaseUpsert");
  // A flipped bit fails the signature check, yet a 63-byte signature fails as an envelope fault,
  // so signature length is checked long before the signature itself.
  r.signature[0] ^= 1;
  EXPECT_EQ(errorText(validateControlRequest(r, now)), "invalid device signature");
  r = validRequest("leaseUpsert");
  r.signature.pop_back();
  EXPECT_EQ(errorText(validateControlRequest(r, now)), "invalid envelope");

  // A certificate whose device ID is not UUID text, properly signed.
  device odd = w.owner.makeDevice("odd", "not-a-uuid", "s", {"controllable"});
  // The odd certificate is not one of the world's, so signerOf would throw; a zero signature is
  // used, and the identifier check still fails before any signature is checked.
  r = w.base(odd, "leaseUpsert", "not-a-uuid");
  r.signature = platform::bytes(64, 0);
  EXPECT_EQ(errorText(validateControlRequest(r, now)), "invalid device identifier");

  // A tampered field after signing.
  r = validRequest("publishDescription");
  // A one-byte change to the signed payload fails only at the signature step.
  r.payload = platform::toBytes("offes");
  EXPECT_EQ(errorText(validateControlRequest(r, now)), "invalid device signature");
  r = validRequest("publishDescription");
  r.hostDeviceID = upper(r.hostDeviceID);  // same identity, same signed bytes
  EXPECT_EQ(errorText(validateControlRequest(r, now)), "");
}

TEST(ControlRequest, ServerClockAndSkewBounds) {
  const controlRequest r = validRequest("leaseUpsert");
  // A server clock at or before its epoch is refused before anything in the request is looked at.
  EXPECT_EQ(errorText(validateControlRequest(r, at(0))), "invalid server clock");
  EXPECT_EQ(errorText(validateControlRequest(r, at(-5))), "invalid server clock");

  struct skewCase {
    std::int64_t issuedOffset;
    std::string expect;
  };
  // Offsets of ±120000 ms pass and ±120001 fail, so the skew window is inclusive; a 200000 ms
  // lifetime keeps even the earliest case unexpired.
  for (const skewCase& c : {skewCase{-120000, ""}, skewCase{120000, ""},
                            skewCase{-120001, "expired request"}, skewCase{120001, "expired request"}}) {
    SCOPED_TRACE(c.issuedOffset);
    controlRequest s = validRequest("allocateRelay");
    s.issuedAtMilliseconds = nowMS + c.issuedOffset;
    s.expiresAtMilliseconds = s.issuedAtMilliseconds + 200000;
    theWorld().sign(s);
    EXPECT_EQ(errorText(validateControlRequest(s, now)), c.expect);
  }
}

// Request times are client-chosen 64-bit values; the nanosecond clock holds
// only about 9.2e12 ms. Times beyond it (or "now" at the clock's end) must be
// judged by the window, never converted into the clock.
TEST(ControlRequest, TimesBeyondTheClockRangeAreOutsideTheWindow) {
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  struct extremeCase {
    const char* name;
    std::uint64_t issued;
    std::uint64_t expires;
  };
  // Each case lies far outside the skew window; the last two reach the top of the unsigned range,
  // where adding to a time would wrap.
  for (const extremeCase& c : {extremeCase{"past the clock's range", 11767225600000, 11767225660000},
                               extremeCase{"2^63 ms", std::uint64_t{1} << 63, (std::uint64_t{1} << 63) + 60000},
                               extremeCase{"2^64-1 issued and expiring", top, top},
                               extremeCase{"expiring at 2^64-1", top - 60000, top}}) {
    SCOPED_TRACE(c.name);
    controlRequest r = validRequest("allocateRelay");
    r.issuedAtMilliseconds = c.issued;
    r.expiresAtMilliseconds = c.expires;
    theWorld().sign(r);
    EXPECT_EQ(errorText(validateControlRequest(r, now)), "expired request");
  }

  // A server clock at its last representable instant still judges in milliseconds.
  const controlClock::time_point clockEnd = controlClock::time_point::max();
  // The last representable server instant, converted to milliseconds so request times can sit just
  // past it.
  const auto endMS = static_cast<std::uint64_t>(unixMilliseconds(clockEnd));
  controlRequest r = validRequest("leaseUpsert");
  // One millisecond past the skew window from the clock's end; the shape check alone accepts this,
  // showing the rejection comes from the window.
  r.issuedAtMilliseconds = endMS + 120001;
  r.expiresAtMilliseconds = r.issuedAtMilliseconds + 60000;
  theWorld().sign(r);
  EXPECT_EQ(errorText(validateControlRequest(r, clockEnd)), "expired request");
  EXPECT_EQ(errorText(validateControlRequestShape(r, clockEnd)), "");

  sessionUsageReport report = validReport();
  // A report ending at the top of the unsigned range is refused whether judged at now or at the
  // clock's end.
  report.endedAtMilliseconds = top;
  report.startedAtMilliseconds = top - 1000;
  for (controlClock::time_point judged : {now, clockEnd}) {
    EXPECT_FALSE(decodeSessionUsageReport(reportBytes(report), judged).has_value());
  }
}

TEST(ControlRequest, Lifetimes) {
  // Builds an edit that sets a given lifetime from nowMS.
  auto life = [](std::uint64_t ms) { return [ms](controlRequest& r) { setLifetime(r, ms); }; };
  runShapeCases({
      {"900000", "allocateRelay", life(900000), ""},
      {"900001", "allocateRelay", life(900001), "invalid request lifetime"},
      {"900001", "leaseUpsert", life(900001), "invalid request lifetime"},
      {"900001", "createInvitation", life(900001), "invalid request lifetime"},
      {"15000", "leaseHeartbeat", life(15000), ""},
      {"90000", "leaseHeartbeat", life(90000), ""},
      {"14999", "leaseHeartbeat", life(14999), "invalid host lease"},
      {"90001", "leaseUpsert", life(90001), "invalid host lease"},
      {"1", "leaseRelease", life(1), ""},
      {"120000", "leaseRelease", life(120000), ""},
      {"120001", "leaseRelease", life(120001), "invalid host lease release"},
      {"120001", "queryPresence", life(120001), "invalid presence query"},
      {"120001", "publishDescription", life(120001), "invalid connectivity description"},
      {"120001", "fetchDescriptions", life(120001), "invalid mailbox fetch"},
      {"120001", "acknowledgeMessages", life(120001), "invalid mailbox acknowledgement"},
      {"120001", "reportSession", life(120001), "invalid session usage report"},
      {"120001", "revokeMembership", life(120001), "invalid membership revocation"},
      {"120001", "deleteAccount", life(120001), "invalid account deletion"},
      {"120001", "createInvitation", life(120001), "invitation unavailable"},
      {"120001", "queryControllerPresence", life(120001), "invalid reverse control request"},
  });
}

TEST(ControlRequest, OperationRules) {
  const world& w = theWorld();
  // An elapsed time of 99 ms is below the relay allocation minimum, so operations that pass with
  // these figures do not examine them at all.
  const auto probes = [](controlRequest& r) {
    r.directProbeCount = 4;
    r.directProbeElapsedMilliseconds = 99;
  };
  runShapeCases({
      // Leases
      {"probe figures are not examined", "leaseUpsert", probes, ""},
      {"not host-signed", "leaseUpsert", [&](controlRequest& r) { r.hostDeviceID = w.laptop.id(); },
       "invalid host lease"},
      {"controller may hold a lease", "leaseHeartbeat",
       [&](controlRequest& r) {
         // The laptop holds only the controller capability and its ID is upper-cased, yet the
         // lease passes: the ID is compared without case, and a controller may hold a lease.
         becomeSigner(r, w.laptop);
         r.hostDeviceID = upper(w.laptop.id());
       },
       ""},
      {"target key", "leaseRelease", [](controlRequest& r) { r.targetDeviceID = uuidNumber(9); },
       "invalid host lease release"},
      {"payload", "leaseHeartbeat", [](controlRequest& r) { r.payload = {1}; }, "invalid host lease"},
      // Presence
      {"any controller device", "queryPresence", probes, ""},
      {"host without controller", "queryPresence", [&](controlRequest& r) { becomeSigner(r, w.host); },
       "invalid presence query"},
      {"message key", "queryPresence", [](controlRequest& r) { r.messageIDs = {uuidNumber(4)}; },
       "invalid presence query"},
      // Descriptions
      {"probe figures are not examined", "publishDescription", probes, ""},
      {"payload of 65536 bytes", "publishDescription",
       [](controlRequest& r) { r.payload.assign(65536, 'x'); }, ""},
      {"payload of 65537 bytes", "publishDescription",
       [](controlRequest& r) { r.payload.assign(65537, 'x'); }, "invalid connectivity description"},
      {"empty payload", "publishDescription", [](controlRequest& r) { r.payload.clear(); },
       "invalid connectivity description"},
      {"recipient is the signer in upper case", "publishDescription",
       [&](controlRequest& r) { r.recipientDeviceID = upper(w.laptop.id()); },
       "invalid connectivity description"},
      {"exchange ID not a UUID", "publishDescription",
       [](controlRequest& r) { r.exchangeID = "00000001000040008000000000000001"; },
       "invalid connectivity description"},
      {"message IDs", "publishDescription", [](controlRequest& r) { r.messageIDs = {uuidNumber(5)}; },
       "invalid connectivity description"},
      {"host's answer to a controller", "publishDescription",
       [&](controlRequest& r) {
         // A host may answer a controller, but a controller may address only the host; the latter
         // gets its own direction error.
         becomeSigner(r, w.host);
         r.recipientDeviceID = w.laptop.id();
       },
       ""},
      {"controller to a device other than the host", "publishDescription",
       [&](controlRequest& r) { r.recipientDeviceID = w.admin.id(); }, "invalid description direction"},
      {"fetch with an exchange ID", "fetchDescriptions",
       [](controlRequest& r) { r.exchangeID = upper(uuidNumber(6)); }, ""},
      {"fetch another device's mailbox", "fetchDescriptions",
       [&](controlRequest& r) { r.recipientDeviceID = w.laptop.id(); }, "invalid mailbox fetch"},
      {"fetch with a bad exchange ID", "fetchDescriptions",
       [](controlRequest& r) { r.exchangeID = "x"; }, "invalid mailbox fetch"},
      {"fetch with a message ID", "fetchDescriptions",
       [](controlRequest& r) { r.messageID = uuidNumber(6); }, "invalid mailbox fetch"},
      {"fetch with probe figures", "fetchDescriptions", probes, ""},
      // Acknowledgements
      {"32 IDs", "acknowledgeMessages",
       [](controlRequest& r) {
         r.messageIDs.clear();
         // Acknowledgements take 1 to 32 message IDs; a non-UUID among them gets a separate error
         // text.
         for (int k = 0; k < 32; ++k) r.messageIDs.push_back(uuidNumber(k));
       },
       ""},
      {"33 IDs", "acknowledgeMessages",
       [](controlRequest& r) {
         r.messageIDs.clear();
         for (int k = 0; k < 33; ++k) r.messageIDs.push_back(uuidNumber(k));
       },
       "invalid mailbox acknowledgement"},
      {"no IDs", "acknowledgeMessages", [](controlRequest& r) { r.messageIDs.clear(); },
       "invalid mailbox acknowledgement"},
      {"32 IDs, one not a UUID", "acknowledgeMessages",
       [](controlRequest& r) {
         r.messageIDs.clear();
         for (int k = 0; k < 31; ++k) r.messageIDs.push_back(uuidNumber(k));
         r.messageIDs.push_back("message-31");
       },
       "invalid acknowledged message"},
      {"with an exchange ID", "acknowledgeMessages",
       [](controlRequest& r) { r.exchangeID = uuidNumber(1); }, "invalid mailbox acknowledgement"},
      {"another device's mailbox", "acknowledgeMessages",
       [&](controlRequest& r) { r.recipientDeviceID = w.admin.id(); }, "invalid mailbox acknowledgement"},
      // Relay allocation
      {"probe window 1500", "allocateRelay",
       [](controlRequest& r) { r.directProbeElapsedMilliseconds = 1500; }, ""},
      {"probe window 30000", "allocateRelay",
       [](controlRequest& r) { r.directProbeElapsedMilliseconds = 30000; }, ""},
      {"probe window 1499", "allocateRelay",
       [](controlRequest& r) { r.directProbeElapsedMilliseconds = 1499; },
       "invalid relay allocation request"},
      {"probe window 30001", "allocateRelay",
       [](controlRequest& r) { r.directProbeElapsedMilliseconds = 30001; },
       "invalid relay allocation request"},
      {"no probe", "allocateRelay", [](controlRequest& r) { r.directProbeCount = 0; },
       "invalid relay allocation request"},
      {"no exchange", "allocateRelay", [](controlRequest& r) { r.exchangeID.clear(); },
       "invalid relay allocation request"},
      {"recipient", "allocateRelay", [&](controlRequest& r) { r.recipientDeviceID = w.host.id(); },
       "invalid relay allocation request"},
      {"host without controller", "allocateRelay", [&](controlRequest& r) { becomeSigner(r, w.host); },
       "invalid relay allocation request"},
      // Session reports
      {"probe figures", "reportSession", [](controlRequest& r) { r.directProbeCount = 1; },
       "invalid session usage report"},
      {"payload of 16385 bytes", "reportSession",
       [](controlRequest& r) { r.payload.resize(16385, ' '); }, "invalid session usage report"},
      {"payload not a report", "reportSession", [](controlRequest& r) { r.payload = platform::toBytes("{}"); },
       "invalid session usage report"},
      {"white space after the report", "reportSession",
       [](controlRequest& r) { r.payload.push_back('\n'); }, ""},
      // Membership revocation
      {"with a serial", "revokeMembership",
       [&](controlRequest& r) { r.targetMembershipSerialNumber = upper(uuidNumber(8)); }, ""},
      {"probe figures are not examined", "revokeMembership", probes, ""},
      {"serial not a UUID", "revokeMembership",
       [](controlRequest& r) { r.targetMembershipSerialNumber = "serial"; },
       "invalid membership revocation"},
      {"no target device", "revokeMembership", [](controlRequest& r) { r.targetDeviceID.clear(); },
       "invalid membership revocation"},
      {"without enrollmentAuthority", "revokeMembership",
       [&](controlRequest& r) { becomeSigner(r, w.laptop); }, "invalid membership revocation"},
      {"message key", "revokeMembership", [](controlRequest& r) { r.exchangeID = uuidNumber(1); },
       "invalid membership revocation"},
      // Account deletion
      {"not host-signed", "deleteAccount", [&](controlRequest& r) { r.hostDeviceID = w.host.id(); },
       "invalid account deletion"},
      {"probe figures", "deleteAccount", [](controlRequest& r) { r.directProbeElapsedMilliseconds = 1; },
       "invalid account deletion"},
      {"target key", "deleteAccount", [](controlRequest& r) { r.targetDeviceID = uuidNumber(1); },
       "invalid account deletion"},
      // Reverse control
      {"exchange ID", "requestReverseControl", [](controlRequest& r) { r.exchangeID = uuidNumber(1); },
       "invalid reverse control request"},
      {"not host-signed", "queryControllerPresence",
       [&](controlRequest& r) { r.hostDeviceID = w.host.id(); }, "invalid reverse control request"},
      {"payload of another record", "requestReverseControl",
       [](controlRequest& r) { r.payload = platform::toBytes(R"({"authorization":null})"); },
       "invitation unavailable"},
      {"payload with an extra key", "queryControllerPresence",
       [](controlRequest& r) { r.payload = platform::toBytes(R"({"authorization":null,"x":1})"); },
       "invitation unavailable"},
      {"two payload values", "queryControllerPresence",
       [](controlRequest& r) { r.payload = platform::toBytes(R"({} {})"); }, "invitation unavailable"},
      {"payload of 65537 bytes", "queryControllerPresence",
       [](controlRequest& r) { r.payload.resize(65537, ' '); }, "invalid reverse control request"},
      // Unknown operations
      {"wrong letter case", "leaseUpsert", [](controlRequest& r) { r.operation = "LeaseUpsert"; },
       "unsupported operation"},
      {"empty", "leaseUpsert", [](controlRequest& r) { r.operation.clear(); }, "unsupported operation"},
  });
}

TEST(ControlRequest, SignerWithoutLeaseCapability) {
  const world& w = theWorld();
  // The owner re-signs the admin certificate with only enrollmentAuthority, so the membership
  // stays sound while the lease rule fails.
  controlRequest r = w.base(w.admin, "leaseUpsert", w.admin.id());
  r.deviceCertificate.claims.capabilities = std::vector<std::string>{"enrollmentAuthority"};
  const std::string canonical = canonicalMembershipClaims(r.deviceCertificate.claims);
  r.deviceCertificate.accountSignature =
      *platform::ed25519Sign(w.owner.key.seed, platform::asBytes(canonical));
  r.signature = platform::bytes(64, 0);  // the shape rule comes first
  EXPECT_EQ(errorText(validateControlRequest(r, now)), "invalid host lease");
}

TEST(ControlRequest, DelegationRunsBeforeTheOperationRule) {
  const world& w = theWorld();
  const delegatedControlAuthorization proof = w.grantForController();
  // Builds a request from the other account's controller aimed at the owner's host, attaches the
  // grant, applies the edit and signs.
  auto delegated = [&](std::string_view operation, auto&& change) {
    controlRequest r = w.base(w.controller, operation, w.host.id());
    r.delegatedAuthorization = proof;
    change(r);
    w.sign(r);
    return errorText(validateControlRequest(r, now));
  };
  const auto none = [](controlRequest&) {};
  // Delegation allows relay allocation, presence queries and descriptions sent to the host; the
  // recipient may differ in case.
  EXPECT_EQ(delegated("allocateRelay",
                      [](controlRequest& r) {
                        r.exchangeID = uuidNumber(1);
                        r.directProbeCount = 1;
                        r.directProbeElapsedMilliseconds = 1500;
                      }),
            "");
  EXPECT_EQ(delegated("queryPresence", none), "");
  EXPECT_EQ(delegated("publishDescription",
                      [&](controlRequest& r) {
                        r.exchangeID = uuidNumber(1);
                        r.messageID = uuidNumber(2);
                        r.recipientDeviceID = upper(w.host.id());
                        r.payload = {1};
                      }),
            "");
  // Every other operation, even an unknown name, is refused by the delegation check before the
  // operation check would run.
  for (std::string_view op : {"leaseUpsert", "deleteAccount", "fetchDescriptions", "createInvitation",
                              "queryControllerPresence", "noSuchOperation"}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(delegated(op, none), "invalid delegated authorization");
  }
  // A description to a device other than the host fails the delegation check rather than the
  // direction rule.
  EXPECT_EQ(delegated("publishDescription",
                      [&](controlRequest& r) {
                        r.exchangeID = uuidNumber(1);
                        r.messageID = uuidNumber(2);
                        r.recipientDeviceID = w.admin.id();
                        r.payload = {1};
                      }),
            "invalid delegated authorization");
  // Line 18 binds the proof: another sound proof swapped in after signing
  // breaks the device signature; a change the proof digest does not cover
  // (the owner profile's creation time) does not.
  controlRequest r = w.base(w.controller, "queryPresence", w.host.id());
  r.delegatedAuthorization = proof;
  w.sign(r);
  ASSERT_EQ(errorText(validateControlRequest(r, now)), "");
  // The copy keeps the original device signature; the re-signed grant is sound on its own, so only
  // the device signature check can catch the swap.
  controlRequest swapped = r;
  swapped.delegatedAuthorization->grant.claims.grantID = uuidNumber(78);
  w.signGrant(*swapped.delegatedAuthorization);
  EXPECT_EQ(errorText(validateControlRequest(swapped, now)), "invalid device signature");
  controlRequest uncovered = r;
  uncovered.delegatedAuthorization->ownerAccount.createdAtMilliseconds = 1;
  EXPECT_EQ(errorText(validateControlRequest(uncovered, now)), "");
  // A broken proof is refused before the signature is looked at.
  controlRequest broken = r;
  // A once-only grant with an expiry is refused by the proof check, whatever the device signature
  // would say.
  broken.delegatedAuthorization->grant.claims.lifetime = "once";
  broken.delegatedAuthorization->grant.claims.expiresAtMilliseconds = nowMS + 1000;
  EXPECT_EQ(errorText(validateControlRequest(broken, now)), "invalid delegated authorization");
}

// Splits on newlines, keeping the piece after the last one, so a trailing newline would give an
// empty final element and text without one gives a single element.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

TEST(ControlRequest, SigningPayloadLines) {
  const world& w = theWorld();
  controlRequest r = validRequest("acknowledgeMessages");
  // Mixed-case IDs in reverse order show that the signed list is lower-cased, sorted and
  // comma-joined.
  r.messageIDs = {"B0000000-0000-4000-8000-00000000000A", "a0000000-0000-4000-8000-00000000000b"};
  r.operation = "acknowledgeMessages";
  const std::vector<std::string> got = lines(controlRequestSigningPayload(r));
  // Absent string fields sign as none and zero probe figures as 0; the host ID appears lower-cased
  // wherever an identifier of the host is signed.
  const std::vector<std::string> want = {
      "VeltHarrowControl/v2",
      "acknowledgeMessages",
      w.owner.profile.accountID,
      "3f6d2a10-8c4b-4e7a-9d21-5b0c7e9a1f42",
      "3f6d2a10-8c4b-4e7a-9d21-5b0c7e9a1f42",
      "none",
      "none",
      "a0000000-0000-4000-8000-00000000000b,b0000000-0000-4000-8000-00000000000a",
      "3f6d2a10-8c4b-4e7a-9d21-5b0c7e9a1f42",
      std::to_string(nowMS + 59000),
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
      "none",
      "none",
      "0",
      "0",
      std::to_string(nowMS - 1000),
      platform::encodeBase64(r.nonce),
  };
  EXPECT_EQ(got, want);

  r.messageIDs.clear();
  // An empty message ID list signs as none in its line.
  EXPECT_EQ(lines(controlRequestSigningPayload(r))[7], "none");

  // Upper-case identifiers sign the bytes of their lower-case forms; the
  // operation and account ID are signed as sent.
  controlRequest a = validRequest("publishDescription");
  controlRequest b = a;
  // Lower-casing happens before signing, so both requests give the same payload bytes.
  b.exchangeID = upper(b.exchangeID);
  b.messageID = upper(b.messageID);
  b.recipientDeviceID = upper(b.recipientDeviceID);
  b.hostDeviceID = upper(b.hostDeviceID);
  EXPECT_EQ(controlRequestSigningPayload(a), controlRequestSigningPayload(b));
  // The operation is signed as sent, so a case variant changes the payload.
  b.operation = "PublishDescription";
  EXPECT_NE(controlRequestSigningPayload(a), controlRequestSigningPayload(b));

  // Version, account key and certificate are not lines.
  b = a;
  // Changing these leaves the payload unchanged; the signature does not cover them directly.
  b.version = 7;
  b.account.createdAtMilliseconds = 5;
  b.deviceCertificate.claims.deviceName = "other";
  EXPECT_EQ(controlRequestSigningPayload(a), controlRequestSigningPayload(b));

  const std::string payload = controlRequestSigningPayload(a);
  // Seventeen lines with no trailing newline; a delegated proof appends an eighteenth holding the
  // hex digest of the proof.
  EXPECT_EQ(lines(payload).size(), 17u);
  EXPECT_NE(payload.back(), '\n');
  a.delegatedAuthorization = w.grantForController();
  const std::vector<std::string> delegated = lines(controlRequestSigningPayload(a));
  ASSERT_EQ(delegated.size(), 18u);
  EXPECT_EQ(delegated[17], platform::encodeHex(delegatedAuthorizationDigest(*a.delegatedAuthorization)));
}

TEST(ControlRequest, IsUUID) {
  struct uuidCase {
    const char* text;
    bool valid;
  };
  for (const uuidCase& c : {
           // Accepts 8-4-4-4-12 hex groups in any letter case and nothing else: no braces, missing
           // dashes, non-hex letters or other lengths.
           uuidCase{"3f6d2a10-8c4b-4e7a-9d21-5b0c7e9a1f42", true},
           uuidCase{"3F6D2A10-8C4B-4E7A-9D21-5B0C7E9A1F42", true},
           uuidCase{"3f6D2a10-8C4b-0e7a-0d21-5b0c7e9a1F42", true},  // no version or variant test
           uuidCase{"3f6d2a108-c4b-4e7a-9d21-5b0c7e9a1f42", false},
           uuidCase{"{3f6d2a10-8c4b-4e7a-9d21-5b0c7e9a1f4}", false},
           uuidCase{"3f6d2a108c4b4e7a9d215b0c7e9a1f42", false},
           uuidCase{"3f6d2a10-8c4b-4e7a-9d21-5b0c7e9a1f4g", false},
           uuidCase{"3f6d2a10-8c4b-4e7a-9d21-5b0c7e9a1f4", false},
           uuidCase{"3f6d2a10-8c4b-4e7a-9d21-5b0c7e9a1f421", false},
           uuidCase{"", false},
       }) {
    EXPECT_EQ(isUUID(c.text), c.valid) << c.text;
  }
}

TEST(ControlRequest, DecoderIsStrict) {
  const std::string body = encodeControlRequest(validRequest("leaseUpsert"));
  ASSERT_TRUE(decodeControlRequest(body));
  // Writer order: the fixed keys first, the optional ones only when set.
  EXPECT_EQ(body.rfind(R"({"version":2,"operation":"leaseUpsert","account":{)", 0), 0u);
  EXPECT_EQ(body.find("exchangeID"), std::string::npos);

  std::string extra = body;
  // An unknown key, a second JSON value, or a body one byte over controlRequestMaxBytes is
  // refused; leading spaces count towards the limit, and a body of exactly that size is accepted.
  extra.insert(1, R"("extra":1,)");
  EXPECT_FALSE(decodeControlRequest(extra));
  EXPECT_FALSE(decodeControlRequest(body + "{}"));
  EXPECT_FALSE(decodeControlRequest(std::string(controlRequestMaxBytes - body.size() + 1, ' ') + body));
  EXPECT_TRUE(decodeControlRequest(std::string(controlRequestMaxBytes - body.size(), ' ') + body));

  std::string nulled = body;
  // An explicit null for the delegated proof decodes as no proof.
  nulled.insert(1, R"("delegatedAuthorization":null,)");
  auto decoded = decodeControlRequest(nulled);
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->delegatedAuthorization);

  // A lone surrogate escape cannot reach the canonical writer: the reader
  // refuses it rather than guessing a replacement.
  std::string lone = body;
  // 14 is the length of the quoted key, colon and opening quote, so the escape lands at the start
  // of the device name value.
  const std::size_t name = lone.find(R"("deviceName":")") + 14;
  lone.insert(name, R"(\ud800)");
  EXPECT_FALSE(decodeControlRequest(lone));
}

}  // namespace
}  // namespace control
