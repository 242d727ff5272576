// The secrets the setup tool draws and the encodings it writes them in. The
// random source is a seam so that tests can make it fail; the real one is
// OpenSSL's private CSPRNG. No function here prints or logs a secret, and no
// error text carries one.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "relay/cmd/setup/setup_error.hpp"

namespace setup {

// Fills the buffer with cryptographically secure random bytes.
using randomSource = std::function<error(std::span<std::uint8_t>)>;

// OpenSSL's RAND_priv_bytes; its error text on failure.
error systemRandom(std::span<std::uint8_t> out);

std::string base64Padded(std::span<const std::uint8_t> bytes);
std::string base64URLUnpadded(std::span<const std::uint8_t> bytes);
std::string lowerHex(std::span<const std::uint8_t> bytes);
std::string sha256LowerHex(std::string_view text);

// A new Ed25519 key pair from 32 fresh random bytes; the result is its seed
// (the first half of the 64-byte private key) in padded base64, 44 characters.
result<std::string> newIdentitySeed(const randomSource& random);

// 32 fresh random bytes in padded base64, 44 characters.
result<std::string> newTURNSecret(const randomSource& random);

// 32 fresh random bytes in unpadded URL-safe base64, 43 characters.
result<std::string> newBearerKey(const randomSource& random);

}  // namespace setup
