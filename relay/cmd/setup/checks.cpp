/*
 * Text-only checks of the setup tool's values, with inet_pton the only outside call.
 * validControlURL strips an https URL down to authority and path and passes the authority to
 * validAuthority; parseSTUNEntry chains splitHostPort, parseEndpointPort and the host tests, and
 * writes its output only when all of them pass.
 */
#include "relay/cmd/setup/checks.hpp"

#include <arpa/inet.h>

#include <string>

namespace setup {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Bit 0x20 turns 'A'..'Z' into 'a'..'z'; it is applied only to letters so that '@' and '`'
    // stay distinct.
    const char x = static_cast<char>(isAlpha(a[i]) ? a[i] | 0x20 : a[i]);
    const char y = static_cast<char>(isAlpha(b[i]) ? b[i] | 0x20 : b[i]);
    if (x != y) return false;
  }
  return true;
}

bool holdsForbiddenHostByte(std::string_view host) {
  return host.find_first_of("/ \t\r\n") != std::string_view::npos;
}

// The authority's host, bracketed or not, and an optional port of digits.
bool validAuthority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  // A bracketed host ends at the first ']', which may be followed only by nothing or by ':' and a
  // port; "[]" leaves an empty host and fails.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else {
    // Without brackets the last ':' starts the port and any ':' left in the host fails it, so
    // "a:b:1" is refused.
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.find_first_of("[]:") != std::string_view::npos) return false;
  }
  // An empty port passes, as in "relay.example:"; its value is not bounded here.
  if (host.empty()) return false;
  for (char c : port)
    if (!isDigit(c)) return false;
  return true;
}

}  // namespace

bool validControlURL(std::string_view url) {
  // No URL holds control bytes or blanks.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;

  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(url[0])) return false;
  const std::string_view scheme = url.substr(0, colon);
  for (char c : scheme)
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  if (!equalsIgnoringCase(scheme, "https")) return false;

  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;  // no authority, so no host
  rest.remove_prefix(2);

  // The fragment is cut first because '#' follows '?': in "…control?#" the bare '#' goes, then the
  // bare '?'; "?a#" leaves "?a" and fails.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (hash + 1 != rest.size()) return false;  // fragment text
    rest = rest.substr(0, hash);
  }
  if (const std::size_t query = rest.find('?'); query != std::string_view::npos) {
    if (query + 1 != rest.size()) return false;  // query text
    rest = rest.substr(0, query);
  }
  // Without a '/' the path is empty and cannot match.
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return false;  // user information
  if (!validAuthority(authority)) return false;
  // Compared as written: a percent-encoded spelling would not load in `relay`.
  return path == "/v2/control";
}

bool validRelayHost(std::string_view host) { return !host.empty() && !holdsForbiddenHostByte(host); }

bool splitHostPort(std::string_view text, std::string& host, std::string& port) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h;
  // A bracketed host must close right before the last ':': "[h]x:1" fails, and so does "[::1]",
  // whose last ':' is inside the brackets.
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return false;
    h = text.substr(1, close - 1);
  } else {
    h = text.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return false;  // an IPv6 literal needs brackets
  }
  if (h.find_first_of("[]") != std::string_view::npos) return false;
  const std::string_view p = text.substr(colon + 1);
  if (p.find_first_of("[]") != std::string_view::npos) return false;
  host.assign(h);
  port.assign(p);
  return true;
}

bool parseEndpointPort(std::string_view text, std::uint16_t& out) {
  if (text.empty()) return false;
  unsigned long n = 0;
  for (char c : text) {
    if (!isDigit(c)) return false;
    // Checked after each digit, so n stays below 655360 and a twenty-digit port cannot overflow;
    // "00080" gives 80.
    n = n * 10 + static_cast<unsigned long>(c - '0');
    if (n > 65535) return false;
  }
  if (n == 0) return false;
  out = static_cast<std::uint16_t>(n);
  return true;
}

bool isIPLiteral(std::string_view host) {
  // The copy supplies the terminating NUL that inet_pton needs; 16 bytes hold either address form.
  std::string h(host);
  unsigned char buffer[16];
  if (inet_pton(AF_INET, h.c_str(), buffer) == 1) return true;
  // inet_pton takes no zone suffix, so "fe80::1%eth0" is tested as "fe80::1".
  if (const std::size_t zone = h.find('%'); zone != std::string::npos) h.resize(zone);
  return inet_pton(AF_INET6, h.c_str(), buffer) == 1;
}

bool parseSTUNEntry(std::string_view entry, stunEndpoint& out) {
  std::string host, port;
  if (!splitHostPort(entry, host, port)) return false;
  std::uint16_t number = 0;
  if (!parseEndpointPort(port, number)) return false;
  // Every check comes before the assignment, so a refused entry leaves `out` as it was.
  if (host.empty() || isIPLiteral(host) || holdsForbiddenHostByte(host)) return false;
  out = stunEndpoint{std::move(host), number};
  return true;
}

std::vector<std::string> splitSTUNList(std::string_view value) {
  std::vector<std::string> pieces;
  // Without this an empty value would give one empty piece; otherwise n commas give n+1 pieces.
  if (value.empty()) return pieces;
  for (std::size_t start = 0;;) {
    const std::size_t comma = value.find(',', start);
    pieces.emplace_back(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return pieces;
}

}  // namespace setup
