/*
 * Reads and builds "host:port" text and absolute http or https URLs, and percent-decodes path and
 * query text. parseHttpUrl splits off the scheme and authority, then uses splitHostPort and
 * parsePort when the authority names a port, and fills an httpUrl whose authority() rebuilds the
 * Host header value. Every function returns a result carrying an error text on failure and keeps
 * no state.
 */
#include "relay/platform/http/address.hpp"

#include <algorithm>
#include <cctype>

namespace platform::http {

// The port is everything after the last colon, so "host:" gives an empty port and ":443" an empty
// host. In the bracketed form the ']' must sit right before that colon, so "[::1]x:80" fails.
// "[::1]" fails as a missing port because its last colon is inside the brackets.
result<hostPort> splitHostPort(std::string_view address) {
  const auto missingPort = [] { return makeError("missing port in address"); };
  hostPort out;
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return missingPort();
  if (!address.empty() && address.front() == '[') {
    std::size_t close = address.find(']');
    if (close == std::string_view::npos) return makeError("missing ']' in address");
    if (close + 1 == address.size()) return missingPort();
    if (close + 1 != colon) return makeError("unexpected text after ']' in address");
    // close - 1 characters starting after '[' is exactly the text between the brackets.
    out.host = std::string(address.substr(1, close - 1));
    if (out.host.find('[') != std::string::npos || out.host.find(']') != std::string::npos)
      return makeError("unexpected bracket in address");
  } else {
    out.host = std::string(address.substr(0, colon));
    // An unbracketed host holding a colon is refused: "::1:80" leaves "::1" as the host.
    if (out.host.find(':') != std::string::npos) return makeError("too many colons in address");
    if (out.host.find('[') != std::string::npos || out.host.find(']') != std::string::npos)
      return makeError("unexpected bracket in address");
  }
  // Only brackets are checked in the port; digits are left to parsePort.
  out.port = std::string(address.substr(colon + 1));
  if (out.port.find(']') != std::string::npos || out.port.find('[') != std::string::npos)
    return makeError("unexpected bracket in address");
  return out;
}

// Brackets any host containing a colon and checks nothing else: ("::1", "80") gives "[::1]:80".
std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[";
    out += host;
    out += "]";
  } else {
    out = std::string(host);
  }
  out += ':';
  out += port;
  return out;
}

// The five-character limit keeps the value under 100000, so the sum cannot overflow before the
// 65535 check. "00080" is accepted as 80, and signs or blanks fail the digit test.
result<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return makeError("invalid port");
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return makeError("invalid port");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return makeError("invalid port");
  return static_cast<std::uint16_t>(value);
}

std::string httpUrl::authority() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (explicitPort) h += ":" + std::to_string(port);
  return h;
}

result<httpUrl> parseHttpUrl(std::string_view url) {
  const auto invalid = [] { return makeError("invalid url"); };
  httpUrl out;
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return invalid();
  out.scheme = std::string(url.substr(0, sep));
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (out.scheme != "http" && out.scheme != "https") return makeError("unsupported url scheme");
  std::string_view rest = url.substr(sep + 3);
  // The authority ends at the first '/', '?' or '#', and the tail keeps that character.
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return invalid();
  if (tail.find('#') != std::string_view::npos) return invalid();
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return invalid();

  bool bracketed = authority.front() == '[';
  std::size_t lastColon = authority.rfind(':');
  // When bracketed, a colon counts as the port separator only after ']', so "[::1]" has colons but
  // no port.
  bool hasPort = lastColon != std::string_view::npos &&
                 (!bracketed || authority.find(']') < lastColon);
  if (hasPort) {
    auto split = splitHostPort(authority);
    if (!split) return invalid();
    auto port = parsePort(split->port);
    // parsePort allows 0, but a URL port of 0 is refused.
    if (!port || *port == 0) return invalid();
    out.host = split->host;
    out.port = *port;
    out.explicitPort = true;
  } else {
    if (bracketed) {
      // A bracketed authority without a port must end in ']'. The host is then taken without the
      // brackets.
      if (authority.back() != ']') return invalid();
      out.host = std::string(authority.substr(1, authority.size() - 2));
    } else {
      out.host = std::string(authority);
    }
    out.port = out.scheme == "https" ? 443 : 80;
  }
  if (out.host.empty()) return invalid();
  if (!bracketed && out.host.find(':') != std::string::npos) return invalid();
  out.target = tail.empty() ? "/" : std::string(tail);
  if (out.target.front() == '?') out.target.insert(out.target.begin(), '/');
  return out;
}

// Each '%' needs two hex digits after it, so "%" and "%2" fail at the length check and "%zz" at
// the digit check. Output is not scanned again, so "%2B" (2*16+11 = 43) yields '+' and stays '+'
// even when plusIsSpace is set. A decoded byte can be any value, including NUL.
result<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return makeError("invalid percent escape");
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return makeError("invalid percent escape");
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace platform::http
