/*
 * Implements the customer codec's pure checks: strict decoding of the envelope and its payload
 * under byte bounds, the exact text a device signs, and the identity, text, e-mail and ticket
 * field rules. The customer route decodes the envelope, then calls validManagementIdentity, which
 * rebuilds managementSigningBytes to verify the signature. It then admits managementNonceKey into
 * customerReplayCache, and only after that decodes the payload and applies validRegistration or
 * validTicketWrite. The replay cache is the only state, and its two containers must always change
 * together.
 */
#include "relay/management/zellquarry_customer_codec.hpp"

#include <algorithm>

#include "relay/control/control_protocol.hpp"
#include "relay/management/zellquarry_management_decode.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/platform/unicode.hpp"

namespace management {

namespace {

// Only A to Z change; other bytes, UTF-8 sequences included, pass through, so the length in bytes
// is kept.
std::string asciiLower(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// The dot is not atext here; dotAtom handles it as the separator.
bool asciiAtext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// A non-ASCII character a mailbox may hold: not white space, not a control,
// not a line or paragraph separator.
bool nonASCIIAtext(char32_t cp) {
  // Rules out all of ASCII and the C1 controls; dotAtom calls this only for a lead byte of 0x80 or
  // above.
  if (cp <= 0x9f) return false;
  switch (cp) {
    case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000: case 0xfeff:
      return false;
    default:
      break;
  }
  if (cp >= 0x2000 && cp <= 0x200a) return false;
  return true;
}

// One or more atoms of atext joined by single dots.
bool dotAtom(std::string_view s) {
  if (s.empty()) return false;
  bool atomOpen = false;
  // The index moves by one for ASCII and by the decoded width otherwise, so each multi-byte
  // character is tested as one code point.
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '.') {
      // A dot must close an open atom, so a leading dot or two in a row, as in "a..b", fail here.
      if (!atomOpen) return false;
      atomOpen = false;
      ++i;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      if (!asciiAtext(c)) return false;
      ++i;
    } else {
      std::size_t width = 0;
      const char32_t cp = platform::decodeUTF8(s, i, width);
      if (width == 0 || !nonASCIIAtext(cp)) return false;
      i += width;
    }
    atomOpen = true;
  }
  // False when the text ends on a dot, so "a." is refused though each character passed.
  return atomOpen;
}

bool validConsent(std::string_view revision) {
  if (revision == managementConsentRevision) return true;
  for (auto previous : managementPreviousConsentRevisions)
    if (revision == previous) return true;
  return false;
}

}  // namespace

platform::result<managementRequest> decodeManagementRequest(std::string_view body) {
  managementRequest request;
  if (auto err = managementDecode(body, managementMaximumBodyBytes, request)) return err;
  return request;
}

platform::result<managementPayload> decodeManagementPayload(platform::byteView payload) {
  managementPayload out;
  const std::string_view text = platform::asText(payload);
  if (auto err = managementDecode(text, managementMaximumPayloadBytes, out)) return err;
  if (!control::isUUID(out.requestID)) return platform::makeError("invalid request ID");
  if (out.offset < 0 || out.offset > managementMaximumOffset) return platform::makeError("invalid offset");
  return out;
}

std::string managementSigningBytes(const managementRequest& request) {
  // The prefix, field order and separators are what ed25519Verify checks, so any change here makes
  // every signature over the old layout fail.
  std::string out = "ZellQuarry Customer v1\n";
  out += request.audience;
  out += '\n';
  out += request.account.accountID;
  out += '\n';
  // Lower-casing lets a device ID in either case sign the same bytes.
  out += asciiLower(request.deviceCertificate.claims.deviceID);
  out += '\n';
  out += std::to_string(request.issuedAt);
  out += '\n';
  out += platform::encodeBase64(request.nonce);
  out += '\n';
  out += platform::encodeBase64(request.payload);
  return out;
}

bool validManagementIdentity(const managementRequest& request, std::string_view serviceID,
                             std::int64_t nowMilliseconds) {
  // An empty serviceID is refused outright, so an empty audience can never match it.
  if (request.version != 1 || request.audience != serviceID || serviceID.empty()) return false;
  // Both ends are inclusive: at now = 1,000,000 an issuedAt of 880,000 passes and 879,999 fails.
  if (request.issuedAt < nowMilliseconds - managementIdentityWindowMilliseconds ||
      request.issuedAt > nowMilliseconds + managementIdentityWindowMilliseconds)
    return false;
  if (request.nonce.size() != 32 || request.payload.size() > managementMaximumPayloadBytes) return false;
  const control::membershipClaims& claims = request.deviceCertificate.claims;
  if (!control::isUUID(claims.deviceID) || !control::isUUID(claims.serialNumber)) return false;
  // A negative clock is refused before the unsigned cast; validateMembership returns an error on
  // failure, which makes the identity invalid.
  if (nowMilliseconds < 0 ||
      control::validateMembership(request.account, request.deviceCertificate,
                                  static_cast<std::uint64_t>(nowMilliseconds)))
    return false;
  const std::string signed_ = managementSigningBytes(request);
  return platform::ed25519Verify(claims.deviceSigningPublicKey, platform::asBytes(signed_), request.signature);
}

bool managementText(std::string_view text, std::size_t minimum, std::size_t maximum) {
  if (text.size() > maximum || text.find('\0') != std::string_view::npos) return false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t width = 0;
    platform::decodeUTF8(text, i, width);
    if (width == 0) return false;
    i += width;
  }
  // The minimum counts bytes after trimming and the maximum counts raw bytes, so " a " is 1
  // against the minimum but 3 against the maximum.
  return platform::trimSpace(text).size() >= minimum;
}

bool validManagementEmail(std::string_view text) {
  if (text.empty() || text.size() > managementMaximumEmailBytes) return false;
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) return false;
  // Both sides use one dot-atom rule, so a domain needs no dot: "ada@localhost" passes.
  return dotAtom(text.substr(0, at)) && dotAtom(text.substr(at + 1));
}

bool validRegistration(const managementPayload& p) {
  return managementText(p.name, 1, 80) && validManagementEmail(p.email) && validConsent(p.consentRevision) &&
         managementText(p.osVersion, 1, 80) && managementText(p.appVersion, 1, 40) &&
         (p.platform == "macOS" || p.platform == "iPadOS");
}

bool validTicketWrite(const managementPayload& p, bool create) {
  if (!control::isUUID(p.ticketID) || !managementText(p.body, 1, 8000)) return false;
  // A reply needs only the ticket ID and body; subject and category are checked only on create.
  if (!create) return true;
  return managementText(p.subject, 1, 160) &&
         oneOf(p.category, {"connection", "purchase", "bug", "suggestion", "other"});
}

std::string managementFingerprint(platform::byteView payload) {
  // Hashes the bytes as received, so the same JSON with different spacing gives a different
  // fingerprint.
  return platform::encodeHex(platform::sha256(payload));
}

std::string managementNonceKey(const managementRequest& request) {
  // Scoping by account means equal nonces from two accounts never collide.
  return request.account.accountID + ":" + platform::encodeBase64(request.nonce);
}

customerReplayCache::outcome customerReplayCache::admit(const std::string& key, std::int64_t now) {
  // The multimap is ordered by expiry, so the sweep stops at the first live entry. Expired keys
  // leave both containers, so they count neither as replays nor toward the capacity.
  while (!expiry_.empty() && expiry_.begin()->first <= now) {
    entries_.erase(expiry_.begin()->second);
    expiry_.erase(expiry_.begin());
  }
  // The replay test comes before the capacity test, so a known key reads as replayed even when
  // full.
  if (entries_.contains(key)) return outcome::replayed;
  if (entries_.size() >= managementMaximumNonces) return outcome::full;
  // Multimap iterators stay valid across other inserts and erases, which lets entries_ keep one
  // for a later sweep.
  auto it = expiry_.emplace(now + managementNonceLifetimeMilliseconds, key);
  entries_.emplace(key, it);
  return outcome::accepted;
}

std::optional<std::string> managementCookie(const std::vector<std::string_view>& cookieLines, std::string_view name) {
  // Lines in order, pairs left to right; the first pair whose name matches exactly, case included,
  // wins.
  for (std::string_view line : cookieLines) {
    while (!line.empty()) {
      const std::size_t end = line.find(';');
      std::string_view pair = line.substr(0, end);
      line = end == std::string_view::npos ? std::string_view{} : line.substr(end + 1);
      while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
      while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      std::string_view value = pair.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> managementOffset(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  // A decimal integer: any value outside the range is refused, however long.
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // With leading zeros gone, seven or more digits exceed 100000, so refusing here keeps the loop
  // from overflowing on input such as 23 nines.
  if (digits.size() > 6) return std::nullopt;
  std::int64_t v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  // A minus is accepted only for zero, so "-0" gives 0 and "-1" is refused.
  if (negative && v != 0) return std::nullopt;
  if (v > managementMaximumOffset) return std::nullopt;
  return v;
}

}  // namespace management
