// Text encodings of byte strings: padded standard base64, unpadded URL-safe
// base64 and hexadecimal. Decoders are strict, so every byte string has
// exactly one accepted text form (decode then encode gives the input back).
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "relay/platform/bytes.hpp"
#include "relay/platform/error.hpp"

namespace platform {

// Standard alphabet, '=' padding.
std::string encodeBase64(byteView data);
// Refuses missing or extra padding, bytes outside the alphabet (white space
// included), '=' before the final one or two positions and non-zero unused
// bits in the last character. The error text names the zero-based offset:
// "illegal base64 data at input byte N"; a text cut short (missing padding)
// reports its length as N.
result<bytes> decodeBase64(std::string_view text);

// URL-safe alphabet ('-' and '_'), no padding.
std::string encodeBase64URL(byteView data);
// Same strictness; '=' is refused anywhere.
result<bytes> decodeBase64URL(std::string_view text);

// Lowercase hexadecimal.
std::string encodeHex(byteView data);
// Accepts both cases. Refuses a non-hex byte ("encoding/hex: invalid byte:
// U+0067 'g'") before an odd length ("encoding/hex: odd length hex string").
result<bytes> decodeHex(std::string_view text);

// True when `text` is exactly `length` characters of [0-9a-f].
bool isLowerHex(std::string_view text, std::size_t length);

}  // namespace platform
