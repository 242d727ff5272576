/*
 * Checks and normalises what the edge probe monitor reads from outside: the entry list, its
 * addresses, the control URL and a health answer. decodeEdgeProbeTargets decodes the JSON array,
 * checks the count and every name, then rewrites each address through normalizedEdgeProbeAddress.
 * That function splits host from port, accepts the host as an IP literal or a DNS name, and emits
 * "host:port" with IPv6 in brackets. No function keeps state between calls.
 */
#include "relay/management/zellquarry_edge_probe_codec.hpp"

#include <arpa/inet.h>

#include <set>

#include "relay/management/zellquarry_management_decode.hpp"
#include "relay/management/zellquarry_patterns.hpp"

namespace management {

const platform::error errEdgeProbeListFile = platform::namedError("edge probe list must be a private regular file");
const platform::error errEdgeProbeListFormat =
    platform::namedError("edge probe list must be a JSON array of name and address");
const platform::error errEdgeProbeListCount = platform::namedError("edge probe list must contain 1-16 entries");
const platform::error errEdgeProbeListNames = platform::namedError("edge probe names must be unique lowercase labels");
const platform::error errEdgeProbeAddress = platform::namedError("edge probe address must be a host or host:port");
const platform::error errEdgeProbeControlURL = platform::namedError("edge probes need the public HTTPS control URL");

namespace {

// A 253-byte DNS name plus ":65535" is 259 bytes, so every valid address fits this bound.
constexpr std::size_t addressMaximumBytes = 260;

// inet_pton takes no zone suffix, so "fe80::1%eth0" fails here and then fails validDNSName on '%'.
bool ipLiteral(const std::string& host) {
  // inet_pton reads up to the first NUL; the whole text must be the literal.
  if (host.find('\0') != std::string::npos) return false;
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Digits only, 1..65535 (leading zeros allowed; the output drops them).
bool parsePort(std::string_view text, unsigned& port) {
  // A uint64 holds any 10-digit value without overflow; "08443" gives 8443, while "0" and "65536"
  // fall out of range.
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n < 1 || n > 65535) return false;
  port = static_cast<unsigned>(n);
  return true;
}

// host, colon, port; a host with a colon must be in brackets. Whether the
// text splits at all, not whether its parts are valid.
bool splitHostPort(std::string_view text, std::string_view& host, std::string_view& port) {
  // The split is at the last colon: "[2001:db8::1]:8443" gives host 2001:db8::1 and port 8443. A
  // bare "2001:db8::1" leaves a colon in the host, and in "[2001:db8::1]" the last colon lies
  // inside the brackets, so neither splits.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return false;
    host = text.substr(1, close - 1);
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return false;
  }
  if (host.find_first_of("[]") != std::string_view::npos) return false;
  port = text.substr(colon + 1);
  return true;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct healthAnswer {
  bool ok = false;
  std::string role;
};
// Only these two keys are read; the codec test expects "OK" and "Role" to match them too.
constexpr auto jsonFields(const healthAnswer*) {
  using namespace platform::json;
  return std::tuple{field("ok", &healthAnswer::ok), field("role", &healthAnswer::role)};
}

}  // namespace

bool validDNSName(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty label catches a leading, trailing or doubled dot, so "a." and "a..b" fail.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

platform::result<std::string> normalizedEdgeProbeAddress(std::string_view text) {
  // A path, userinfo, query, fragment, backslash or whitespace byte refuses the text before any
  // split.
  if (text.empty() || text.size() > addressMaximumBytes ||
      text.find_first_of(std::string_view("/@?#\\ \t\r\n")) != std::string_view::npos)
    return errEdgeProbeAddress;
  std::string_view hostPart, portPart;
  unsigned port = 443;
  if (splitHostPort(text, hostPart, portPart)) {
    if (!parsePort(portPart, port)) return errEdgeProbeAddress;
  } else {
    // With no port, any run of leading and trailing brackets is stripped, so "[2001:db8::1]" and
    // "[[2001:db8::1]]" both come out as "[2001:db8::1]:443".
    hostPart = text;
    while (!hostPart.empty() && (hostPart.front() == '[' || hostPart.front() == ']')) hostPart.remove_prefix(1);
    while (!hostPart.empty() && (hostPart.back() == '[' || hostPart.back() == ']')) hostPart.remove_suffix(1);
  }
  const std::string host(hostPart);
  if (host.empty() || !(ipLiteral(host) || validDNSName(host))) return errEdgeProbeAddress;
  // A DNS name never holds ':', so a host with one is IPv6 and gets its brackets back.
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return shown + ":" + std::to_string(port);
}

platform::result<std::vector<edgeProbeTarget>> decodeEdgeProbeTargets(std::string_view data) {
  std::vector<edgeProbeTarget> targets;
  // A truthy result from managementDecode is a decode failure. "null" decodes to an empty list and
  // so fails on the count instead.
  if (managementDecode(data, edgeProbeMaximumFile, targets)) return errEdgeProbeListFormat;
  if (targets.empty() || targets.size() > edgeProbeMaximumTargets) return errEdgeProbeListCount;
  std::set<std::string> seen;
  // Every name is checked before any address, so a bad name wins over a bad address in an earlier
  // entry.
  for (const auto& t : targets)
    if (!RE2::FullMatch(t.name, edgeProbeNamePattern()) || !seen.insert(t.name).second) return errEdgeProbeListNames;
  for (auto& t : targets) {
    auto address = normalizedEdgeProbeAddress(t.address);
    // The first bad address returns its own error, and the partly rewritten list is dropped.
    if (!address) return address.error();
    t.address = std::move(*address);
  }
  return targets;
}

platform::result<std::string> parseControlURL(std::string_view url) {
  // A space, control bytes and DEL refuse the URL; bytes of 0x80 and above pass.
  for (unsigned char c : url)
    if (c < 0x21 || c == 0x7f) return errEdgeProbeControlURL;
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos || !equalsIgnoringCase(url.substr(0, schemeEnd), "https"))
    return errEdgeProbeControlURL;
  std::string_view authority = url.substr(schemeEnd + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host, port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return errEdgeProbeControlURL;
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return errEdgeProbeControlURL;
    if (!rest.empty()) port = rest.substr(1);
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    host = authority;
  }
  // The port may be empty and is only checked for digits; the host is not checked as a DNS name or
  // an IP literal.
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos ||
      port.find_first_not_of("0123456789") != std::string_view::npos)
    return errEdgeProbeControlURL;
  return std::string(host);
}

bool registrationHealthAnswer(std::string_view bodyPrefix) {
  bool trailing = false;
  // Only the first edgeProbeAnswerBytes are decoded and `trailing` is ignored. Text after the
  // first value therefore does not matter, but an object cut off at the bound fails.
  auto answer = platform::json::decodeFirst<healthAnswer>(bodyPrefix.substr(0, edgeProbeAnswerBytes),
                                                          edgeProbeAnswerBytes, trailing, {.allowUnknownFields = true});
  return answer && answer->ok && answer->role == "registration";
}

}  // namespace management
