/*
 * Decodes and encodes UTF-8 one code point at a time and builds three helpers on that: trimming
 * Unicode white space, counting code points, and lower-casing through ICU's simple per-code-point
 * mapping. decodeUTF8 is the one validator. Each helper treats a width of 0 as one bad byte and
 * steps past it alone, so invalid input never stalls a loop or swallows the valid bytes after it.
 */
#include "relay/platform/unicode.hpp"

#include <cstdint>

#include <unicode/uchar.h>

namespace platform {
namespace {

// decodeUTF8 also returns this for invalid input. Only the width tells the two apart: 0 for a
// failure, 3 for a real U+FFFD.
constexpr char32_t replacementCharacter = 0xFFFD;

// Changes only 'A'..'Z' and ignores the C locale, so every other byte, NUL included, passes
// through unchanged.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool isWhiteSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      // Covers U+2000..U+200A only, so U+200B falls outside and is kept by trimSpace.
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

// Precondition: i < s.size(), since byteAt indexes without a check. On every non-ASCII failure
// path, width is already 0 before the return.
char32_t decodeUTF8(std::string_view s, std::size_t i, std::size_t& width) {
  const auto byteAt = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byteAt(i);
  if (b0 < 0x80) {
    width = 1;
    return b0;
  }
  width = 0;
  std::size_t need = 0;
  char32_t cp = 0;
  // Bounds of the second byte exclude overlong forms, surrogates and values past U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return replacementCharacter;
  }
  // Rejects a sequence cut short by the end of the text. Example: a three-byte lead with only one
  // byte after it gives s.size() - i = 2 <= need = 2, so only the lead is refused and the next
  // byte is decoded on its own.
  if (s.size() - i <= need) return replacementCharacter;
  for (std::size_t k = 1; k <= need; ++k) {
    const std::uint8_t b = byteAt(i + k);
    if (b < lo || b > hi) return replacementCharacter;
    // Only the first continuation byte gets the narrowed bounds; later ones take the full
    // 0x80..0xBF range.
    lo = 0x80;
    hi = 0xBF;
    // Example: lead 0xC3 gives cp = 0x03; continuation 0xA4 adds 0x24, so cp = 0x03 << 6 | 0x24 =
    // 0xE4.
    cp = cp << 6 | (b & 0x3F);
  }
  width = need + 1;
  return cp;
}

// Does not validate cp; the byte count comes from its range alone. Example: 0x2C65 takes the
// three-byte branch: 0xE0|0x2 = 0xE2, 0x80|(0xB1 & 0x3F) = 0xB1, 0x80|0x25 = 0xA5.
void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Returns a view into text, so the result lives only as long as text. Invalid bytes count as
// non-space and are kept.
std::string_view trimSpace(std::string_view text) {
  std::size_t begin = 0, end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t width = 0;
    char32_t cp = decodeUTF8(text, i, width);
    std::size_t step = width ? width : 1;
    if (!(width && isWhiteSpace(cp))) {
      if (!seen) begin = i;
      seen = true;
      end = i + step;
    }
    i += step;
  }
  // If every code point is white space, this gives an empty view positioned at the end of text.
  return seen ? text.substr(begin, end - begin) : text.substr(text.size());
}

std::size_t codePointCount(std::string_view utf8) {
  std::size_t count = 0;
  // Each valid sequence counts once and each invalid byte counts once, matching the steps the
  // other helpers take.
  for (std::size_t i = 0; i < utf8.size(); ++count) {
    std::size_t width = 0;
    decodeUTF8(utf8, i, width);
    i += width ? width : 1;
  }
  return count;
}

std::string lowerCase(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  // Identifiers are nearly always ASCII: no decoding until the first high byte.
  while (i < utf8.size() && static_cast<std::uint8_t>(utf8[i]) < 0x80) {
    out.push_back(asciiLower(utf8[i]));
    ++i;
  }
  while (i < utf8.size()) {
    const char c = utf8[i];
    if (static_cast<std::uint8_t>(c) < 0x80) {
      out.push_back(asciiLower(c));
      ++i;
      continue;
    }
    std::size_t width = 0;
    const char32_t cp = decodeUTF8(utf8, i, width);
    // Emits one U+FFFD per bad byte, so a truncated three-byte sequence becomes two replacements.
    if (width == 0) {
      appendUTF8(out, replacementCharacter);
      ++i;
      continue;
    }
    // The lower form may need more UTF-8 bytes than the input had, so reserve above is only a
    // hint.
    appendUTF8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
    i += width;
  }
  return out;
}

}  // namespace platform
