/*
 * Parses the plane's outside input and derives a route tag from an access token. A registration
 * line is decoded as JSON and then checked for version, role and token. The route tag is
 * lower-case hex of a truncated SHA-256, the form that label 2 of a parsed server name must take.
 * A server name is trimmed, lower-cased and split into exactly four labels, each of which is
 * validated. Nothing here keeps state.
 */
#include "relay/relayplane/tcp_tls_route.hpp"

#include <algorithm>
#include <array>

#include "relay/control/control_protocol.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/platform/unicode.hpp"

namespace relayplane {

const platform::error errInvalidTCPTLSRegistration = platform::namedError("invalid TCP TLS host registration");

platform::result<tcpTLSHostRegistration> decodeTCPTLSHostRegistration(std::string_view line) {
  auto decoded = platform::json::decode<tcpTLSHostRegistration>(line, tcpTLSRegistrationMaximumBytes,
                                                                {.allowUnknownFields = true});
  // JSON failures keep their cause, wrapped in the registration error's text. Value failures
  // return the named error itself.
  if (!decoded) return platform::wrap(decoded.error(), errInvalidTCPTLSRegistration.text());
  // The role is compared exactly, so "Host" is refused even though keys match in any case.
  if (decoded->version != tcpTLSRegistrationVersion || decoded->role != "host" || decoded->accessToken.empty())
    return errInvalidTCPTLSRegistration;
  return decoded;
}

std::string tcpTLSRouteTag(std::string_view accessToken) {
  const auto digest = platform::sha256(platform::asBytes(accessToken));
  // The first 16 digest bytes give 32 hex characters, which equals tcpTLSRouteTagLength.
  return platform::encodeHex(platform::byteView(digest.data(), tcpTLSRouteTagLength / 2));
}

namespace {

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::optional<tcpTLSRoute> parseTCPTLSRouteServerName(std::string_view name) {
  const std::string_view written = platform::trimSpace(name);
  std::string text(written);
  std::transform(text.begin(), text.end(), text.begin(), tcpTLSLowerASCII);
  std::array<std::string_view, 4> labels;
  std::size_t count = 0;
  std::string_view rest = text;
  // The count is checked before each store, so a fifth label returns at once. A trailing dot makes
  // an empty fifth label, and an empty name yields one label.
  for (;;) {
    const std::size_t dot = rest.find('.');
    if (count == labels.size()) return std::nullopt;  // a fifth label
    labels[count++] = rest.substr(0, dot);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (count != labels.size()) return std::nullopt;
  if (!control::isUUID(labels[0])) return std::nullopt;
  if (labels[1].size() != tcpTLSRouteTagLength || !std::all_of(labels[1].begin(), labels[1].end(), hexDigit))
    return std::nullopt;
  if (labels[2] != "tcp" || labels[3] != "veltharrow") return std::nullopt;
  // Lower-casing keeps the length, so the first label's size also cuts the original-case text from
  // the trimmed name.
  return tcpTLSRoute{std::string(labels[0]), std::string(labels[1]), std::string(written.substr(0, labels[0].size()))};
}

}  // namespace relayplane
