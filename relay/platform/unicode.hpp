// Unicode lower-casing for case-insensitive identifiers and the texts that
// diagnostic hashes cover. Simple per-code-point mapping (no locale, no
// context such as the Greek final sigma), so the result of one code point
// never depends on its neighbours. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Lower-cases UTF-8 text per code point. Each byte that does not begin a
// valid UTF-8 sequence becomes U+FFFD; a valid U+FFFD in the input stays.
std::string lowerCase(std::string_view utf8);

// Decodes the code point at `s[i]`. `width` is its length in bytes, or 0 for
// an invalid sequence: the result is then U+FFFD and the caller skips one byte.
char32_t decodeUTF8(std::string_view s, std::size_t i, std::size_t& width);
void appendUTF8(std::string& out, char32_t cp);

// Trims Unicode white space (the White_Space property: ASCII blanks, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000)
// from both ends, as operators' files and flags are trimmed.
std::string_view trimSpace(std::string_view text);

// Number of code points (each invalid byte counts as one).
std::size_t codePointCount(std::string_view utf8);

}  // namespace platform
