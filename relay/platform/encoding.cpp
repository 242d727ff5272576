/*
 * Converts bytes to and from base64 and hexadecimal, using the standard alphabet with padding and
 * the URL alphabet without. Both base64 flavours share one encoder and one decoder, which take the
 * alphabet, its reverse lookup table and a padded flag. The decoder walks the text in
 * four-character quanta and stops at the first bad byte, reporting its offset. It also requires
 * the unused low bits of a short final quantum to be zero, so each byte string decodes from
 * exactly one text.
 */
#include "relay/platform/encoding.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace platform {
namespace {

constexpr std::string_view standardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view urlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using decodeTable = std::array<std::int8_t, 256>;

// Maps each byte value to its index in the alphabet and every other value, '=' included, to -1;
// built at compile time for both alphabets.
constexpr decodeTable makeDecodeTable(std::string_view alphabet) {
  decodeTable t{};
  t.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}

constexpr decodeTable standardTable = makeDecodeTable(standardAlphabet);
constexpr decodeTable urlTable = makeDecodeTable(urlAlphabet);

// Example: "f" (0x66) gives v = 0x660000. Its top two sextets are 25 and 32, which give "Zg",
// followed by "==" when padded and nothing when not.
std::string encode(byteView data, std::string_view alphabet, bool padded) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each full group of three bytes becomes four characters; the loop stops with 0, 1 or 2 bytes
  // left.
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 | data[i + 2];
    out.push_back(alphabet[v >> 18 & 0x3f]);
    out.push_back(alphabet[v >> 12 & 0x3f]);
    out.push_back(alphabet[v >> 6 & 0x3f]);
    out.push_back(alphabet[v & 0x3f]);
  }
  std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = std::uint32_t{data[i]} << 16;
  if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
  out.push_back(alphabet[v >> 18 & 0x3f]);
  out.push_back(alphabet[v >> 12 & 0x3f]);
  // Two leftover bytes need three characters and one byte needs two; padding fills the quantum to
  // four only when padded.
  if (rest == 2) {
    out.push_back(alphabet[v >> 6 & 0x3f]);
  } else if (padded) {
    out.push_back('=');
  }
  if (padded) out.push_back('=');
  return out;
}

error illegalAt(std::size_t offset) {
  return makeError(fmt::format("illegal base64 data at input byte {}", offset));
}

// Decodes quantum by quantum; the first offending byte, left to right, is reported.
result<bytes> decode(std::string_view text, const decodeTable& table, bool padded) {
  const std::size_t n = text.size();
  bytes out;
  out.reserve(n / 4 * 3 + 2);
  // Each pass covers one quantum: acc collects 6 bits per data character, and dataChars counts
  // those characters.
  for (std::size_t q = 0; q < n; q += 4) {
    std::uint32_t acc = 0;
    std::size_t dataChars = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const std::size_t i = q + j;
      // The text ended inside a quantum. Padded text must be a multiple of four long; unpadded
      // text may stop after 2 or 3 characters, but not after 1.
      if (i >= n) {
        if (padded) return illegalAt(n);
        if (j == 1) return illegalAt(q);  // a lone character carries no whole byte
        break;
      }
      const char c = text[i];
      const std::int8_t v = table[static_cast<std::uint8_t>(c)];
      if (v >= 0) {
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        ++dataChars;
        continue;
      }
      // Only the padded decoder accepts '=', and only at position 2 or 3 of a quantum; at position
      // 2 the next byte must also be '='.
      if (!padded || c != '=' || j < 2) return illegalAt(i);
      if (j == 2) {
        if (i + 1 >= n) return illegalAt(n);
        if (text[i + 1] != '=') return illegalAt(i + 1);
      }
      // Padding ends the text, so anything after this quantum is refused at its first byte.
      if (q + 4 < n) return illegalAt(q + 4);  // nothing may follow the padding
      break;
    }
    // Example: "Zg==" gives acc = 25<<6|32 = 0x660 from two data characters; its low 4 bits are
    // zero, so one byte, 0x66, comes out.
    switch (dataChars) {
      case 4:
        out.push_back(static_cast<std::uint8_t>(acc >> 16));
        out.push_back(static_cast<std::uint8_t>(acc >> 8));
        out.push_back(static_cast<std::uint8_t>(acc));
        break;
      case 3:
        // Unused low bits must be zero, or two texts would give the same bytes.
        if ((acc & 0x3) != 0) return illegalAt(q + 2);
        out.push_back(static_cast<std::uint8_t>(acc >> 10));
        out.push_back(static_cast<std::uint8_t>(acc >> 2));
        break;
      case 2:
        if ((acc & 0xf) != 0) return illegalAt(q + 1);
        out.push_back(static_cast<std::uint8_t>(acc >> 4));
        break;
      default:
        break;
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

error invalidHexByte(char c) {
  const auto b = static_cast<std::uint8_t>(c);
  // Printable ASCII also shows the character itself; any other byte gets only its code point, as a
  // newline does.
  if (b >= 0x20 && b < 0x7f) {
    return makeError(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", b, c));
  }
  return makeError(fmt::format("encoding/hex: invalid byte: U+{:04X}", b));
}

}  // namespace

std::string encodeBase64(byteView data) { return encode(data, standardAlphabet, true); }
result<bytes> decodeBase64(std::string_view text) { return decode(text, standardTable, true); }
std::string encodeBase64URL(byteView data) { return encode(data, urlAlphabet, false); }
result<bytes> decodeBase64URL(std::string_view text) { return decode(text, urlTable, false); }

std::string encodeHex(byteView data) {
  static constexpr std::string_view digits = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

result<bytes> decodeHex(std::string_view text) {
  bytes out;
  out.reserve(text.size() / 2);
  std::size_t i = 0;
  // Pairs are decoded first, so a bad byte anywhere is reported before the odd-length check.
  for (; i + 1 < text.size(); i += 2) {
    const int hi = hexValue(text[i]);
    if (hi < 0) return invalidHexByte(text[i]);
    const int lo = hexValue(text[i + 1]);
    if (lo < 0) return invalidHexByte(text[i + 1]);
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  // A trailing lone character is checked as hex first: "abg" reports 'g', while "a" reports odd
  // length.
  if (i < text.size()) {
    if (hexValue(text[i]) < 0) return invalidHexByte(text[i]);
    return makeError("encoding/hex: odd length hex string");
  }
  return out;
}

bool isLowerHex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace platform
