// Unicode lower-casing for case-insensitive identifiers and the texts that
// diagnostic hashes cover. Simple per-code-point mapping (no locale, no
// context such as the Greek final sigma), so the result of one code point
// never depends on its neighbours. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Lower-cases UTF-8 text per code point. Each byte that does not begin a
// valid UTF-8 sequence becomes U+FFFD; a valid U+FFFD in the input stays.
std::string lowerCase(std::string_view utf8);

}  // namespace platform
