// The exact encoding of the files the setup tool writes: keys sorted by their
// bytes at every level, two spaces a level, one member or element per line,
// `"key": value`, an empty list as `[]` and an empty object as `{}`, no final
// newline. Strings escape the quote, the backslash and control characters as
// JSON requires, "<", ">" and "&" as \u003c, \u003e and \u0026, and U+2028
// and U+2029 as \u2028 and \u2029; each byte that is not part of valid UTF-8
// becomes U+FFFD, so every file is valid UTF-8 JSON.
//
// Documents hold objects, arrays, strings, booleans and integers only; a
// floating-point or null value is a programming error and aborts.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace setup {

std::string encodeDocument(const boost::json::value& document);

// One JSON string literal in the encoding above, quotes included.
std::string encodeString(std::string_view text);

}  // namespace setup
