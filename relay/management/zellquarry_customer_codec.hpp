// The customer API's outside bytes: the signed envelope, the payload inside
// it, the bytes the device signs, the text and e-mail rules, and the replay
// cache; and the admin route's cookie and offset readers. Plain C++ (no
// coroutines, no SQLite), so the fuzz build reaches it.
// Everything but `customerReplayCache` is pure and thread-safe; the cache is
// guarded by its owner's mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "relay/control/control_membership.hpp"
#include "relay/platform/bytes.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/json.hpp"

namespace management {

inline constexpr std::size_t managementMaximumBodyBytes = 65536;
inline constexpr std::size_t managementMaximumPayloadBytes = 32768;
inline constexpr std::int64_t managementIdentityWindowMilliseconds = 120000;
inline constexpr std::int64_t managementNonceLifetimeMilliseconds = 300000;
inline constexpr std::size_t managementMaximumNonces = 10000;
inline constexpr std::int64_t managementMaximumOffset = 100000;
inline constexpr std::size_t managementMaximumEmailBytes = 254;
inline constexpr std::string_view managementConsentRevision = "2026-10-20";
inline constexpr std::string_view managementPreviousConsentRevisions[] = {"2026-10-19", "2026-10-09"};

// The signed envelope. `version` and `issuedAt` are wide so that a wrong
// value is an identity failure, not an undecodable body.
struct managementRequest {
  std::int64_t version = 0;
  std::string audience;
  control::accountProfile account;
  control::membershipCertificate deviceCertificate;
  std::int64_t issuedAt = 0;  // Unix milliseconds
  platform::bytes nonce;
  platform::bytes payload;
  platform::bytes signature;
};
constexpr auto jsonFields(const managementRequest*) {
  using namespace platform::json;
  using r = managementRequest;
  return std::tuple{field("version", &r::version),     field("audience", &r::audience),
                    field("account", &r::account),     field("deviceCertificate", &r::deviceCertificate),
                    field("issuedAt", &r::issuedAt),   field("nonce", &r::nonce),
                    field("payload", &r::payload),     field("signature", &r::signature)};
}

// The operation inside the envelope; absent texts are empty, an absent offset 0.
struct managementPayload {
  std::string operation, requestID, name, email, consentRevision, platform, osVersion, appVersion;
  std::string ticketID, subject, category, body;
  std::int64_t offset = 0;
};
constexpr auto jsonFields(const managementPayload*) {
  using namespace platform::json;
  using p = managementPayload;
  return std::tuple{field("operation", &p::operation),
                    field("requestID", &p::requestID),
                    field("name", &p::name),
                    field("email", &p::email),
                    field("consentRevision", &p::consentRevision),
                    field("platform", &p::platform),
                    field("osVersion", &p::osVersion),
                    field("appVersion", &p::appVersion),
                    field("ticketID", &p::ticketID),
                    field("subject", &p::subject),
                    field("category", &p::category),
                    field("body", &p::body),
                    field("offset", &p::offset)};
}

// The envelope from a body of at most 65536 bytes, strictly.
platform::result<managementRequest> decodeManagementRequest(std::string_view body);
// The payload from the envelope's bytes, strictly; also refuses a requestID
// that is not UUID text and an offset outside 0..100000.
platform::result<managementPayload> decodeManagementPayload(platform::byteView payload);

// The seven signed lines joined by "\n", no trailing newline.
std::string managementSigningBytes(const managementRequest& request);

// The identity checks that need no store: version, audience, the issue time
// within 120 s of `nowMilliseconds` either way (inclusive), nonce and payload
// sizes, UUID device ID and serial, the membership, the device's signature.
bool validManagementIdentity(const managementRequest& request, std::string_view serviceID,
                             std::int64_t nowMilliseconds);

// Valid UTF-8, no NUL, at least `minimum` bytes once trimmed and at most
// `maximum` bytes as it is.
bool managementText(std::string_view text, std::size_t minimum, std::size_t maximum);

// A bare mailbox address: dot-atom "@" dot-atom of RFC 5322 atext (with any
// non-ASCII UTF-8 character but white space and controls, as RFC 6532
// allows), at most 254 bytes. No display name, angle brackets, comment,
// quoted local part, domain literal, empty atom or white space.
bool validManagementEmail(std::string_view text);

// The register rules and the ticket rules (`create` for "createTicket").
bool validRegistration(const managementPayload& payload);
bool validTicketWrite(const managementPayload& payload, bool create);

// Lower-case hex SHA-256 of the payload bytes as received.
std::string managementFingerprint(platform::byteView payload);

// The replay cache of spent nonces, with an index by expiry so a sweep
// touches only what has expired. Not thread-safe.
class customerReplayCache {
 public:
  enum class outcome { accepted, replayed, full };

  // Deletes every entry whose expiry is not after `now`; then a present key
  // is a replay; else, below the capacity, the key is stored until now plus
  // the lifetime.
  outcome admit(const std::string& key, std::int64_t nowMilliseconds);
  std::size_t size() const { return expiry_.size(); }

 private:
  using byExpiry = std::multimap<std::int64_t, std::string>;
  std::unordered_map<std::string, byExpiry::iterator> entries_;
  byExpiry expiry_;
};

// The replay key: account ID, ":" and the nonce in padded standard base64.
std::string managementNonceKey(const managementRequest& request);

// The admin route's outside texts. The value of the first cookie named
// `name` in the "Cookie" header lines, when there is one.
std::optional<std::string> managementCookie(const std::vector<std::string_view>& cookieLines, std::string_view name);
// The `offset` query value: absent or not a decimal integer counts as 0;
// a decimal integer outside 0..100000 is refused (no value).
std::optional<std::int64_t> managementOffset(std::string_view text);

}  // namespace management
