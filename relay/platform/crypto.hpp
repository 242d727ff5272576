// Cryptographic primitives over OpenSSL 3: Ed25519, digests and MACs, the
// CSPRNG, random UUIDs and constant-time comparison. Every function is
// thread-safe. Failures that can only mean a broken crypto library (digest
// or randomness unavailable) abort the process rather than return a value
// that looks valid.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "relay/platform/bytes.hpp"
#include "relay/platform/error.hpp"

namespace platform {

inline constexpr std::size_t ed25519SeedSize = 32;
inline constexpr std::size_t ed25519PublicKeySize = 32;
inline constexpr std::size_t ed25519SignatureSize = 64;

struct ed25519KeyPair {
  bytes publicKey;  // 32 bytes
  bytes seed;       // 32 bytes: the private key as RFC 8032 defines it
};

// Fails with "invalid ed25519 seed length" unless `seed` is 32 bytes.
result<ed25519KeyPair> ed25519KeyPairFromSeed(byteView seed);
result<ed25519KeyPair> generateEd25519KeyPair();
// Pure Ed25519 (no pre-hash, no context): 64 bytes.
result<bytes> ed25519Sign(byteView seed, byteView message);
// False for any key or signature of the wrong length, a key that is not a
// valid point, or a signature that does not verify.
bool ed25519Verify(byteView publicKey, byteView message, byteView signature);

std::array<std::uint8_t, 32> sha256(byteView data);
std::array<std::uint8_t, 32> hmacSha256(byteView key, byteView data);
std::array<std::uint8_t, 20> hmacSha1(byteView key, byteView data);
std::array<std::uint8_t, 16> md5(byteView data);
// CRC-32 (IEEE 802.3, reflected, as STUN FINGERPRINT uses it).
std::uint32_t crc32(byteView data);

// Cryptographically secure random bytes; abort when the source fails.
void fillRandom(std::span<std::uint8_t> out);
bytes randomBytes(std::size_t n);

// Lowercase 8-4-4-4-12 text with the version (4) and variant (RFC 4122) bits set.
std::string uuidFromBytes(std::array<std::uint8_t, 16> raw);
std::string randomUUID();

// Time depends only on the length; different lengths are unequal.
bool constantTimeEqual(byteView a, byteView b);

}  // namespace platform
