/*
 * Implements the non-template half of the rendezvous wire layer: the strict-decoding helpers the
 * header's templates call, length-prefixed framing and frame parsing, role checking, and building
 * and signing the service proof. Framing writes the body length as 4 big-endian bytes, and parsing
 * reads it back under the same zero and limit checks. The proof path fills claims from the signer,
 * the caller's epoch, role and nonce, a fresh random challenge and fixed constants. It then turns
 * them into the line payload and signs that payload with the seed half of the private key. Every
 * failure returns the one shared unavailable error.
 */
#include "relay/registration/pairing_rendezvous_wire.hpp"

#include <array>
#include <charconv>

#include "relay/platform/crypto.hpp"

namespace registration {

const error errPairingRendezvousUnavailable = platform::namedError("pairing rendezvous unavailable");

// Both numeric fields are zero and requestID is empty, so the encoded reply is a fixed byte
// sequence that the tests compare exactly.
pairingRendezvousReply pairingRendezvousWireUnavailable() {
  return {.version = pairingRendezvousVersion, .status = "unavailable", .requestID = "",
          .deadlineMilliseconds = 0, .maximumBytes = 0};
}

namespace detail {

bool unsignedLiteral(std::string_view text, std::uint64_t maximum, std::uint64_t& out) {
  if (text.empty()) return false;
  // The digit-only pass refuses '-', '+', '.', 'e' and 'E' before from_chars runs, so "-0", "1.0"
  // and "1e3" fail here.
  for (char c : text)
    if (c < '0' || c > '9') return false;
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars reports an error above 2^64-1, and `maximum` then narrows to the field's width:
  // "70000" for a 16-bit field fails because 70000 > 65535.
  if (ec != std::errc() || ptr != text.data() + text.size() || n > maximum) return false;
  out = n;
  return true;
}

bool canonicalBase64(std::string_view text, bytes& out) {
  auto decoded = platform::decodeBase64(text);
  // Comparing the re-encoding refuses non-canonical text: "AB==" decodes to the same single byte
  // as "AA==" but re-encodes to "AA==". Missing padding such as "AA" is refused as well.
  if (!decoded || platform::encodeBase64(*decoded) != text) return false;
  out = std::move(*decoded);
  return true;
}

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool validUTF8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // `low` and `high` bound only the second byte of the sequence; every later byte must be 0x80
    // to 0xBF.
    std::size_t width = 0;
    unsigned char low = 0x80, high = 0xBF;
    // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, so they fall to the
    // refusal below. Stray continuation bytes and 0xF5 to 0xFF fall there too.
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      // After 0xE0 a second byte below 0xA0 would be an overlong form. After 0xED a second byte
      // above 0x9F would encode a surrogate from U+D800 to U+DFFF.
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      // After 0xF0 a second byte below 0x90 is overlong. After 0xF4 a second byte above 0x8F would
      // go past U+10FFFF.
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // The length check comes before any continuation byte is read, so a sequence cut off at the
    // end of the text is refused.
    if (i + width > n) return false;
    if (s[i + 1] < low || s[i + 1] > high) return false;
    for (std::size_t k = 2; k < width; ++k)
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    i += width;
  }
  return true;
}

std::optional<platform::json::value> parseTree(std::string_view data, std::size_t maximumBytes) {
  auto tree = platform::json::parse(data, maximumBytes);
  if (!tree) return std::nullopt;
  return std::move(*tree);
}

}  // namespace detail

result<bytes> framePairingRendezvousBody(std::string_view body, std::size_t limit) {
  // The 0xFFFFFFFF bound keeps the size inside the 32-bit prefix even when a caller passes a
  // larger limit.
  if (body.empty() || body.size() > limit || body.size() > 0xFFFFFFFFu) return errPairingRendezvousUnavailable;
  bytes out;
  out.reserve(4 + body.size());
  const auto n = static_cast<std::uint32_t>(body.size());
  // The prefix is big-endian: a 258-byte body gets the bytes 00 00 01 02.
  out.push_back(static_cast<std::uint8_t>(n >> 24));
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

result<std::size_t> pairingRendezvousFrameLength(byteView prefix, std::size_t limit) {
  if (prefix.size() != 4) return errPairingRendezvousUnavailable;
  const std::uint32_t n = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                          (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  // A zero length is refused, so every accepted frame carries a body.
  if (n == 0 || n > limit) return errPairingRendezvousUnavailable;
  return static_cast<std::size_t>(n);
}

result<pairingRendezvousFrame> parsePairingRendezvousFrame(byteView data, std::size_t limit) {
  if (data.size() < 4) return errPairingRendezvousUnavailable;
  auto n = pairingRendezvousFrameLength(data.first(4), limit);
  if (!n) return n.error();
  // The subtraction cannot wrap because at least 4 bytes were checked above.
  if (data.size() - 4 < *n) return errPairingRendezvousUnavailable;
  // `consumed` is the prefix plus the body, so a caller can step past this frame and keep any
  // bytes that follow it.
  return pairingRendezvousFrame{platform::asText(data.subspan(4, *n)), 4 + *n};
}

bool validPairingRendezvousRole(std::string_view role) {
  // The match is exact and case-sensitive, with no trimming.
  static constexpr std::array<std::string_view, 6> roles = {
      "host", "controller", "code-publisher", "code-reader", "code-alias-publisher", "code-alias-reader"};
  for (auto r : roles)
    if (r == role) return true;
  return false;
}

std::string pairingRendezvousServicePayload(const pairingRendezvousServiceClaims& c) {
  using platform::encodeBase64;
  // A fixed first line is followed by one claim per line in a fixed order, with bytes as base64
  // and numbers in decimal. Signer and verifier must build identical text, so changing the order
  // or any format breaks verification.
  std::string out = "VeltHarrowPairingRendezvousServiceChallenge/v1";
  auto line = [&out](std::string_view s) {
    out += '\n';
    out += s;
  };
  line(std::to_string(c.version));
  line(c.serviceID);
  line(encodeBase64(c.serviceEpoch));
  line(c.role);
  line(encodeBase64(c.clientNonce));
  line(encodeBase64(c.challenge));
  line(c.applicationProtocol);
  line(std::to_string(c.invitationLifetimeMilliseconds));
  line(std::to_string(c.sessionLifetimeMilliseconds));
  line(std::to_string(c.maximumBytes));
  line(std::to_string(c.issuedAtMilliseconds));
  line(std::to_string(c.expiresAtMilliseconds));
  return out;
}

result<pairingRendezvousServiceProof> newPairingRendezvousServiceProof(const pairingRendezvousSigner& signer,
                                                                       byteView epoch, std::string_view role,
                                                                       byteView clientNonce,
                                                                       std::int64_t nowMilliseconds) {
  // Every input is checked before any randomness is drawn or any signing is done.
  if (nowMilliseconds <= 0 || epoch.size() != 32 || clientNonce.size() != 32 || !validPairingRendezvousRole(role) ||
      signer.privateKey.size() != 64 || signer.publicKey.size() != 32)
    return errPairingRendezvousUnavailable;
  pairingRendezvousServiceProof proof;
  auto& c = proof.claims;
  c.version = pairingRendezvousVersion;
  c.serviceID = signer.serviceID;
  c.serviceEpoch.assign(epoch.begin(), epoch.end());
  c.role = std::string(role);
  c.clientNonce.assign(clientNonce.begin(), clientNonce.end());
  c.challenge = platform::randomBytes(32);
  // A challenge of any length other than 32 bytes is refused.
  if (c.challenge.size() != 32) return errPairingRendezvousUnavailable;
  c.applicationProtocol = std::string(pairingRendezvousApplicationProtocol);
  c.invitationLifetimeMilliseconds = static_cast<std::uint64_t>(pairingRendezvousLifetime.count());
  c.sessionLifetimeMilliseconds = static_cast<std::uint64_t>(pairingRendezvousSession.count());
  c.maximumBytes = pairingRendezvousMaximumBytes;
  c.issuedAtMilliseconds = static_cast<std::uint64_t>(nowMilliseconds);
  // issuedAt is at most the int64 maximum, so adding 5000 cannot overflow the uint64: now = 1000
  // gives expiresAt = 6000.
  c.expiresAtMilliseconds = c.issuedAtMilliseconds + static_cast<std::uint64_t>(pairingRendezvousHandshakeTimeout.count());
  // The signing key is the first 32 bytes of the 64-byte private key, which is the seed in the
  // signer's layout.
  auto signature = platform::ed25519Sign(byteView(signer.privateKey).first(32),
                                         platform::asBytes(pairingRendezvousServicePayload(c)));
  if (!signature) return errPairingRendezvousUnavailable;
  proof.signingPublicKey = signer.publicKey;
  proof.signature = std::move(*signature);
  return proof;
}

}  // namespace registration
