#include "relay/platform/unicode.hpp"

#include <cstdint>

#include <unicode/uchar.h>

namespace platform {
namespace {

constexpr char32_t replacementCharacter = 0xFFFD;

// Decodes one code point at `s[i]`; `width` is 0 for an invalid sequence, in
// which case the caller replaces one byte and resumes at the next.
char32_t decodeOne(std::string_view s, std::size_t i, std::size_t& width) {
  const auto byteAt = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byteAt(i);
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
  if (s.size() - i <= need) return replacementCharacter;
  for (std::size_t k = 1; k <= need; ++k) {
    const std::uint8_t b = byteAt(i + k);
    if (b < lo || b > hi) return replacementCharacter;
    lo = 0x80;
    hi = 0xBF;
    cp = cp << 6 | (b & 0x3F);
  }
  width = need + 1;
  return cp;
}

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

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace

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
    const char32_t cp = decodeOne(utf8, i, width);
    if (width == 0) {
      appendUTF8(out, replacementCharacter);
      ++i;
      continue;
    }
    appendUTF8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
    i += width;
  }
  return out;
}

}  // namespace platform
