/*
 * Validates a device's membership certificate against its account profile, and builds the exact
 * bytes the account key signs. `canonicalMembershipClaims` writes the claims as a JSON object with
 * a fixed key order. Each string in it goes through `appendCanonicalString`, which escapes ASCII
 * specials and replaces invalid UTF-8 one byte at a time. `validateMembership` checks the profile
 * first, then the claims rules (using `hasNonSpace` for the device name), then the Ed25519
 * signature over the canonical bytes, and returns the first failure.
 */
#include "relay/control/control_membership.hpp"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"

namespace control {

const platform::error errControlInvalidAccount = platform::namedError("invalid account");
const platform::error errControlInvalidAccountIdentifier =
    platform::namedError("invalid account identifier");
const platform::error errControlInvalidMembership = platform::namedError("invalid membership");
const platform::error errControlInvalidMembershipSignature =
    platform::namedError("invalid membership signature");

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// Decodes the code point at s[i]; returns its width, or 0 for a byte that does
// not begin a valid UTF-8 sequence (overlong forms and surrogates included).
std::size_t nextCodePoint(std::string_view s, std::size_t i, UChar32& cp) {
  std::int32_t at = 0;
  // A UTF-8 sequence is at most four bytes, so the decoder never reads past four bytes or past the
  // end of the string; both callers only call with i < s.size().
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(s.size() - i, 4));
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data() + i), at, length, cp);
  // U8_NEXT sets cp negative on an invalid sequence, and the width it consumed is then dropped so
  // the caller steps a single byte; a three-byte surrogate encoding therefore yields three
  // replacement characters.
  return cp < 0 ? 0 : static_cast<std::size_t>(at);
}

void appendCanonicalString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        // The final "/" rewrite of the canonical form, done in place: outside
        // strings the form holds no "/".
        case '/': out += "\\/"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);  // "<", ">", "&" and DEL stay raw
          }
      }
      ++i;
      continue;
    }
    UChar32 cp = 0;
    const std::size_t width = nextCodePoint(s, i, cp);
    if (width == 0) {
      out += replacementCharacter;
      ++i;
    } else {
      if (cp == 0x2028) out += "\\u2028";
      else if (cp == 0x2029) out += "\\u2029";
      else out.append(s.substr(i, width));
      i += width;
    }
  }
  out += '"';
}

// True when the text holds anything but Unicode white space.
bool hasNonSpace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    UChar32 cp = 0;
    const std::size_t width = nextCodePoint(s, i, cp);
    if (width == 0) return true;  // a stray byte is not white space
    if (!u_isUWhiteSpace(cp)) return true;
    i += width;
  }
  // An empty name also reaches this line, so it counts as all white space and is rejected.
  return false;
}

}  // namespace

bool hasCapability(const membershipClaims& claims, std::string_view capability) {
  // An absent list holds no capability, and the match is byte-exact, so a change of case or a
  // trailing space is a miss.
  if (!claims.capabilities) return false;
  return std::find(claims.capabilities->begin(), claims.capabilities->end(), capability) !=
         claims.capabilities->end();
}

std::string canonicalMembershipClaims(const membershipClaims& claims) {
  std::string out;
  out.reserve(256 + claims.deviceName.size() * 2);
  out += "{\"accountID\":";
  appendCanonicalString(out, claims.accountID);
  out += ",\"capabilities\":";
  // Absent and empty lists both print null, so one signature fits either form.
  if (!claims.capabilities || claims.capabilities->empty()) {
    out += "null";
  } else {
    // Duplicates are kept, and bytewise order puts upper case before lower case: {"b","B","a","b"}
    // prints ["B","a","b","b"].
    std::vector<std::string_view> sorted(claims.capabilities->begin(), claims.capabilities->end());
    std::sort(sorted.begin(), sorted.end());  // string_view orders bytewise
    out += '[';
    for (std::size_t k = 0; k < sorted.size(); ++k) {
      if (k) out += ',';
      appendCanonicalString(out, sorted[k]);
    }
    out += ']';
  }
  out += ",\"deviceID\":";
  appendCanonicalString(out, claims.deviceID);
  out += ",\"deviceName\":";
  appendCanonicalString(out, claims.deviceName);
  out += ",\"deviceSigningPublicKey\":";
  // The base64 text passes through the string escaper too, so each "/" in it becomes "\/".
  appendCanonicalString(out, platform::encodeBase64(claims.deviceSigningPublicKey));
  out += ",\"issuedAtMilliseconds\":";
  out += std::to_string(claims.issuedAtMilliseconds);
  out += ",\"serialNumber\":";
  appendCanonicalString(out, claims.serialNumber);
  out += ",\"version\":";
  out += std::to_string(claims.version);
  out += '}';
  return out;
}

platform::error validateMembership(const accountProfile& account,
                                   const membershipCertificate& certificate,
                                   std::uint64_t nowMilliseconds) {
  // The checks stop at the first failure, so the error returned names the earliest broken rule.
  if (account.version != accountProfileVersion ||
      account.signingPublicKey.size() != platform::ed25519PublicKeySize)
    return errControlInvalidAccount;
  const auto digest = platform::sha256(account.signingPublicKey);
  // This is an exact string comparison, so an upper-case hex ID fails here.
  if (account.accountID != platform::encodeHex(digest)) return errControlInvalidAccountIdentifier;

  const membershipClaims& claims = certificate.claims;
  // The subtraction is guarded by the comparison, so the unsigned difference cannot wrap, and past
  // issue times are never rejected; now+300000 passes and now+300001 fails.
  const bool issuedTooFarAhead =
      claims.issuedAtMilliseconds > nowMilliseconds &&
      claims.issuedAtMilliseconds - nowMilliseconds > membershipMaxIssueAheadMilliseconds;
  // The name limit counts bytes, not characters. A signature of the wrong length is reported here,
  // as invalid membership, before any verification is attempted.
  if (claims.version != membershipClaimsVersion || claims.accountID != account.accountID ||
      claims.deviceID.empty() || claims.deviceName.size() > membershipDeviceNameMaxBytes ||
      !hasNonSpace(claims.deviceName) ||
      claims.deviceSigningPublicKey.size() != platform::ed25519PublicKeySize ||
      issuedTooFarAhead || certificate.accountSignature.size() != platform::ed25519SignatureSize)
    return errControlInvalidMembership;

  const std::string canonical = canonicalMembershipClaims(claims);
  if (!platform::ed25519Verify(account.signingPublicKey, platform::asBytes(canonical),
                               certificate.accountSignature))
    return errControlInvalidMembershipSignature;
  return {};
}

}  // namespace control
