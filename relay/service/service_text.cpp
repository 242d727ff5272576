#include "relay/service/service_text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace service {
namespace {

// Decodes the code point at `i` (advancing it); invalid bytes give U+FFFD
// and advance by one.
char32_t decodeAt(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t n = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 1, cp = c & 0x1F, minimum = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2, cp = c & 0x0F, minimum = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3, cp = c & 0x07, minimum = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k <= n; ++k) {
    if (i + k >= s.size() || (byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += n + 1;
  return cp;
}

bool isWhiteSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Start of the code point that ends at `end` (exclusive), or end-1 when the
// bytes before it do not form one valid sequence.
std::size_t lastCodePointStart(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  for (std::size_t back = 0; back < 4 && start > 0 &&
                             (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80;
       ++back)
    --start;
  std::size_t probe = start;
  decodeAt(s, probe);
  return probe == end ? start : end - 1;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!isWhiteSpace(decodeAt(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = lastCodePointStart(text, end);
    std::size_t probe = start;
    char32_t cp = decodeAt(text, probe);
    if (probe != end || !isWhiteSpace(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::size_t codePointCount(std::string_view utf8) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < utf8.size(); ++count) decodeAt(utf8, i);
  return count;
}

std::optional<std::uint16_t> parseDecimalPort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool isIPAddressLiteral(std::string_view text) {
  std::string s(text);
  if (s.find('\0') != std::string::npos) return false;
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, s.c_str(), &v4) == 1 || inet_pton(AF_INET6, s.c_str(), &v6) == 1;
}

bool isLoopbackIPLiteral(std::string_view host) {
  std::string s(host);
  if (s.find('\0') != std::string::npos) return false;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::uint64_t unixMilliseconds(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace service
