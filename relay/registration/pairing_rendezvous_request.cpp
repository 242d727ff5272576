/*
 * Checks the parts of a pairing-rendezvous upgrade that need no connection: the start-up settings,
 * the one "Host" value the front accepts, and the request head itself. pairingRendezvousAuthority
 * reduces the control URL to the authority string that validRequest later compares, ignoring case,
 * against the request's single "Host" line. validRequest checks method, version and target, then
 * walks the headers once, counting the lines that must appear exactly once, and decodes the nonce
 * only after every other rule holds. The local helpers fold and test ASCII only, so the locale
 * never changes a verdict.
 */
#include "relay/registration/pairing_rendezvous_request.hpp"

#include <array>

#include "relay/platform/encoding.hpp"
#include "relay/registration/pairing_rendezvous_wire.hpp"

namespace registration {

namespace {

// Only ASCII 'A' to 'Z' are folded; every other byte, UTF-8 included, passes through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  // Different lengths can never match, so "Host" against "Hosts" fails before any byte is
  // compared.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool blank(std::string_view s) {
  // An empty string counts as blank because the loop never runs; only the six C whitespace
  // characters count as blank.
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  return true;
}

}  // namespace

platform::error validatePairingRendezvousConfiguration(bool enabled, std::string_view listen,
                                                       std::string_view certificate, std::string_view key,
                                                       std::string_view serviceInfo) {
  // A disabled rendezvous skips every check, so blank settings are accepted then.
  if (!enabled) return {};
  if (blank(listen) || blank(certificate) || blank(key) || blank(serviceInfo))
    return platform::makeError(
        "pairing-rendezvous requires control-listen, direct control TLS certificate/key and service-info-config");
  return {};
}

std::optional<std::string> pairingRendezvousAuthority(std::string_view url) {
  const auto scheme = url.find("://");
  // A URL without "://" has no authority, e.g. "no-scheme" yields nothing.
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  // The authority ends at the first "/", "?" or "#", or runs to the end of the URL.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.empty()) return std::nullopt;
  std::string_view host = rest, port;
  // A bracketed IPv6 host keeps its brackets, and its port is looked for only after "]", so the
  // colons inside never split it: "[::1]:8443" gives host "[::1]" and port "8443".
  if (rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      // Anything after "]" other than ":port" rejects the URL.
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    // The last colon splits host from port: "localhost:8443" gives "localhost" and "8443".
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  std::string out;
  for (char c : host) out += lower(c);
  // A trailing dot is dropped ("Pair.Example." becomes "pair.example"), but a lone "." is kept so
  // the host never becomes empty this way.
  if (out.size() > 1 && out.back() == '.') out.pop_back();
  if (out.empty()) return std::nullopt;
  // Clients send the port in "Host" unless it is the scheme's default.
  if (!port.empty() && port != "443") {
    // The port is copied as written, without parsing, so only the exact text "443" is dropped.
    out += ':';
    out += port;
  }
  return out;
}

std::optional<platform::bytes> validRequest(const pairingRendezvousRequestHead& head, std::string_view role,
                                            std::string_view authority) {
  if (!validPairingRendezvousRole(role)) return std::nullopt;                                    // 1
  if (head.method != "POST") return std::nullopt;                                                // 2
  if (!head.tls13 || head.versionMajor != 1 || head.versionMinor != 1) return std::nullopt;      // 3
  // 4, 5: the target as sent is exactly the literal path: this refuses an
  // escaped form, any query (a bare "?" too), a fragment and the absolute form.
  std::string path(pairingRendezvousPathPrefix);
  // For role "host" the only accepted target is "/v2/pairing-rendezvous/host".
  path += '/';
  path += role;
  if (head.target != path) return std::nullopt;

  // Each name is matched ignoring case, and one such line anywhere rejects the whole request.
  static constexpr std::array<std::string_view, 12> forbidden = {
      "Authorization", "Proxy-Authorization", "Cookie", "Origin", "Referer", "Forwarded", "X-Forwarded-For",
      "X-Forwarded-Proto", "X-Forwarded-Host", "Expect", "Trailer", "Content-Encoding"};
  // Each header line costs its name and value plus 4 bytes, e.g. "Host" with "localhost:8443"
  // counts 4 + 14 + 4 = 22.
  std::size_t hosts = 0, connections = 0, upgrades = 0, nonces = 0, lengths = 0, total = 0;
  // lengthOK starts true, so a request with no Content-Length line passes rule 7.
  bool hostOK = false, connectionOK = false, upgradeOK = false, lengthOK = true;
  std::string_view nonce;
  for (const auto& [name, value] : head.headers) {
    total += name.size() + value.size() + 4;
    for (auto f : forbidden)
      if (sameIgnoringCase(name, f)) return std::nullopt;  // 8
    if (sameIgnoringCase(name, "Transfer-Encoding")) return std::nullopt;  // 7
    if (sameIgnoringCase(name, "Host")) {
      ++hosts;
      // Only the last "Host" line decides hostOK, but a second line is rejected through the count
      // anyway.
      hostOK = sameIgnoringCase(value, authority);  // 6
    } else if (sameIgnoringCase(name, "Content-Length")) {
      ++lengths;
      // Only the exact text "0" passes; "00" or " 0" fail.
      lengthOK = value == "0";  // 7
    } else if (sameIgnoringCase(name, "Connection")) {
      ++connections;
      // The whole value must be "upgrade" in any case; a token list such as "keep-alive, Upgrade"
      // fails.
      connectionOK = sameIgnoringCase(value, "upgrade");  // 9
    } else if (sameIgnoringCase(name, "Upgrade")) {
      ++upgrades;
      // The upgrade token is compared byte for byte, so a change of case fails.
      upgradeOK = value == pairingRendezvousUpgradeToken;  // 10
    } else if (sameIgnoringCase(name, pairingRendezvousNonceHeader)) {
      ++nonces;
      nonce = value;  // 11
    }
  }
  if (hosts != 1 || !hostOK) return std::nullopt;
  // Content-Length may appear zero times or once.
  if (lengths > 1 || !lengthOK) return std::nullopt;
  if (connections != 1 || !connectionOK || upgrades != 1 || !upgradeOK || nonces != 1) return std::nullopt;
  if (total > pairingRendezvousMaximumHeaderBytes) return std::nullopt;  // 12
  platform::bytes decoded;
  // The nonce must decode to exactly 32 bytes.
  if (!detail::canonicalBase64(nonce, decoded) || decoded.size() != 32) return std::nullopt;  // 13
  return decoded;
}

}  // namespace registration
