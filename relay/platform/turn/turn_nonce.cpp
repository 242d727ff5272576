/*
 * Makes and checks nonces that carry their own data: the expiry becomes 8 big-endian bytes, an
 * HMAC-SHA1 keyed by the server secret is taken over those bytes followed by the client text, and
 * its first 16 bytes are appended. issue hex-encodes those 24 bytes; valid decodes them, reads the
 * expiry back, rebuilds the same 24 bytes and compares them in constant time.
 */
#include "relay/platform/turn/turn_nonce.hpp"

#include "relay/platform/bytes.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"

namespace platform::turn {
namespace {

// Most significant byte first: 1000 (0x3E8) gives six zero bytes, then 0x03 and 0xE8.
std::array<std::uint8_t, 8> bigEndian(std::int64_t v) {
  std::array<std::uint8_t, 8> b{};
  for (int i = 7; i >= 0; --i, v >>= 8) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return b;
}

std::array<std::uint8_t, 24> sealed(const std::array<std::uint8_t, 32>& secret, std::string_view client,
                                    std::int64_t expires) {
  const auto e = bigEndian(expires);
  bytes input(e.begin(), e.end());
  input.insert(input.end(), client.begin(), client.end());
  const auto mac = hmacSha1(secret, input);
  std::array<std::uint8_t, 24> out{};
  std::copy(e.begin(), e.end(), out.begin());
  std::copy(mac.begin(), mac.begin() + 16, out.begin() + 8);
  return out;
}

}  // namespace

nonceIssuer::nonceIssuer() { fillRandom(secret_); }

std::string nonceIssuer::issue(std::string_view client, std::int64_t expiresAtUnix) const {
  return encodeHex(sealed(secret_, client, expiresAtUnix));
}

bool nonceIssuer::valid(std::string_view nonce, std::string_view client, std::int64_t nowUnix) const {
  if (!isLowerHex(nonce, 48)) return false;
  auto raw = decodeHex(nonce);
  if (!raw) return false;
  std::int64_t expires = 0;
  // Inverse of bigEndian. A forged expiry is caught because the MAC is recomputed over whatever
  // expiry is read here.
  for (int i = 0; i < 8; ++i) expires = (expires << 8) | (*raw)[static_cast<std::size_t>(i)];
  const auto want = sealed(secret_, client, expires);
  return constantTimeEqual(want, *raw) && nowUnix < expires;
}

}  // namespace platform::turn
