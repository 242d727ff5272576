/*
 * Draws 32-byte secrets from a randomSource and turns them into text. drawSecret and
 * newIdentitySeed fill a stack buffer, encode it, then wipe the buffer with OPENSSL_cleanse.
 * newIdentitySeed first checks the bytes by building an Ed25519 key from them. A single base64
 * routine serves both the padded standard form and the unpadded URL-safe form, and sha256LowerHex
 * feeds EVP_Digest output to lowerHex.
 */
#include "relay/cmd/setup/secrets.hpp"

#include <array>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace setup {
namespace {

constexpr std::size_t secretBytes = 32;

// The newest queued OpenSSL error as text, or `fallback` when none is queued.
error openSSLError(std::string_view fallback) {
  // Takes one code off OpenSSL's error queue and clears the rest, so that leftover entries are not
  // reported by a later call.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return error(std::string(fallback));
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return error(buffer);
}

std::string base64(std::span<const std::uint8_t> bytes, const char* alphabet, bool pad) {
  std::string out;
  // Reserves the padded length, ceil(n/3)*4; for 32 bytes that is 11*4 = 44.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Packs three bytes into 24 bits, which then split into four 6-bit alphabet indices.
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  // For 32 bytes, ten full groups give 40 characters; the 2 bytes left give 3 more, making 43
  // unpadded, or 44 with the one '=' added by padding.
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    if (left == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (left == 2) out += alphabet[(n >> 6) & 63];
    if (pad) out.append(3 - left, '=');
  }
  return out;
}

// The two alphabets differ only in their last two characters.
constexpr const char* standardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr const char* urlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// 32 random bytes, wiped from memory once the caller's encoding is made.
template <class Encode>
result<std::string> drawSecret(const randomSource& random, Encode encode) {
  std::array<std::uint8_t, secretBytes> secret{};
  // If the source fails, its error is returned and nothing is encoded.
  if (error err = random(secret)) return err;
  std::string encoded = encode(std::span<const std::uint8_t>(secret));
  OPENSSL_cleanse(secret.data(), secret.size());
  return encoded;
}

}  // namespace

// RAND_priv_bytes returns 1 on success.
error systemRandom(std::span<std::uint8_t> out) {
  if (RAND_priv_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return openSSLError("random source failed");
  return {};
}

std::string base64Padded(std::span<const std::uint8_t> bytes) { return base64(bytes, standardAlphabet, true); }

std::string base64URLUnpadded(std::span<const std::uint8_t> bytes) { return base64(bytes, urlAlphabet, false); }

std::string lowerHex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string sha256LowerHex(std::string_view text) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  // SHA-256 of a short buffer cannot fail once OpenSSL is loaded.
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return lowerHex(digest);
}

result<std::string> newIdentitySeed(const randomSource& random) {
  std::array<std::uint8_t, secretBytes> seed{};
  if (error err = random(seed)) return err;
  // Building the key pair from the seed confirms OpenSSL takes it as an
  // Ed25519 private key; the file keeps only the seed.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (!key) {
    OPENSSL_cleanse(seed.data(), seed.size());
    return openSSLError("Ed25519 key generation failed");
  }
  std::array<std::uint8_t, 32> publicKey{};
  std::size_t publicLength = publicKey.size();
  // The public key is only a check that the key is usable and is then discarded; the key is freed
  // before the test so that both paths release it.
  const bool derived = EVP_PKEY_get_raw_public_key(key, publicKey.data(), &publicLength) == 1;
  EVP_PKEY_free(key);
  if (!derived) {
    OPENSSL_cleanse(seed.data(), seed.size());
    return openSSLError("Ed25519 key generation failed");
  }
  // 32 bytes encode to 44 characters, and the seed is wiped once encoded.
  std::string encoded = base64Padded(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return encoded;
}

result<std::string> newTURNSecret(const randomSource& random) {
  // Only the lambda differs between the secret kinds: it picks the encoding.
  return drawSecret(random, [](std::span<const std::uint8_t> b) { return base64Padded(b); });
}

result<std::string> newBearerKey(const randomSource& random) {
  return drawSecret(random, [](std::span<const std::uint8_t> b) { return base64URLUnpadded(b); });
}

}  // namespace setup
