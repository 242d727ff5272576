/*
 * Implements the legacy relay's wire rules as pure functions over one constant channel table:
 * channel names and TLS labels, parsing of three-label server names, decoding and checking of one
 * signed JSON request line, and encoding of answer lines. A request goes through
 * decodeAuthenticationRequest and then validateRequest, which rebuilds legacySigningText and
 * verifies the Ed25519 signature last. Nothing is kept between calls.
 */
#include "relay/relayplane/legacy_relay_protocol.hpp"

#include <algorithm>

#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/platform/unicode.hpp"

namespace relayplane {

using platform::error;
using platform::makeError;
using platform::namedError;

const error errLegacyInvalidEnvelope = namedError("invalid envelope");
const error errLegacyExpiredRequest = namedError("expired request");
const error errLegacyInvalidHostRegistration = namedError("invalid host registration");
const error errLegacyInvalidController = namedError("invalid controller");
const error errLegacyInvalidDirectoryRequest = namedError("invalid directory request");
const error errLegacyInvalidRequestedService = namedError("invalid requested service");
const error errLegacyInvalidDeviceSignature = namedError("invalid device signature");

namespace {

// name is the spelling used in request JSON and serverLabel the first label of a TLS server name;
// they differ for three channels, e.g. reliableVideo and "video".
struct channelNames {
  legacyChannel channel;
  std::string_view name;
  std::string_view serverLabel;
};
constexpr channelNames channels[] = {
    {legacyChannel::control, "control", "control"},
    {legacyChannel::reliableVideo, "reliableVideo", "video"},
    {legacyChannel::screenSharing, "screenSharing", "screenshare"},
    {legacyChannel::windowsRemoteDesktop, "windowsRemoteDesktop", "rdp"},
};

// Exact, case-sensitive comparison, so "HostSlot" is no role.
bool knownRole(std::string_view role) {
  return role == legacyRoleHostSlot || role == legacyRoleResolve || role == legacyRoleDirectory;
}

}  // namespace

std::string_view legacyChannelName(legacyChannel channel) {
  for (const auto& c : channels)
    if (c.channel == channel) return c.name;
  return {};
}

std::optional<legacyChannel> parseLegacyChannel(std::string_view name) {
  for (const auto& c : channels)
    if (c.name == name) return c.channel;
  return std::nullopt;
}

// The name must hold exactly two dots once lower-cased; e.g. "CONTROL.Host-1.VeltHarrow" gives
// first = 7, second = 14, label "control" and host ID substr(8, 6) = "host-1".
std::optional<legacyServerName> parseLegacyServerName(std::string_view serverName) {
  const std::string lower = platform::lowerCase(serverName);
  const auto first = lower.find('.');
  if (first == std::string::npos) return std::nullopt;
  const auto second = lower.find('.', first + 1);
  // A trailing dot or an extra label adds a third dot and is refused.
  if (second == std::string::npos || lower.find('.', second + 1) != std::string::npos) return std::nullopt;
  if (std::string_view(lower).substr(second + 1) != "veltharrow") return std::nullopt;
  const std::string_view label = std::string_view(lower).substr(0, first);
  for (const auto& c : channels)
    if (c.serverLabel == label) return legacyServerName{c.channel, lower.substr(first + 1, second - first - 1)};
  return std::nullopt;
}

platform::result<authenticationRequest> decodeAuthenticationRequest(std::string_view line) {
  auto tree = platform::json::parse(line, legacyMaxRequestBytes);
  if (!tree) return tree.error();
  // A record reads null as "left at its defaults"; a request line must be an object.
  if (tree->type != platform::json::kind::object) return makeError("request is not a JSON object");
  authenticationRequest request;
  // Keys outside the record are skipped, but a value of the wrong type still fails here.
  if (error e = platform::json::decodeValue(*tree, request, {.allowUnknownFields = true})) return e;
  return request;
}

std::string legacySigningText(const authenticationRequest& r) {
  std::string text = "VeltHarrowRelay/v1\n";
  text += r.role;
  text += '\n';
  text += r.account.accountID;
  text += '\n';
  text += r.deviceCertificate.claims.deviceID;
  text += '\n';
  text += r.hostDeviceID;
  text += '\n';
  // An absent channel is signed as "none", and the nonce below as its Base64 text, so the text
  // always has eight lines.
  text += r.channel.empty() ? std::string_view("none") : std::string_view(r.channel);
  text += '\n';
  text += std::to_string(r.issuedAtMilliseconds);
  text += '\n';
  text += platform::encodeBase64(r.nonce);
  return text;
}

// Only the first failing check is reported, and the signature, checked last, is verified only when
// every other rule holds.
error validateRequest(std::uint64_t now, const authenticationRequest& r) {
  if (r.version != legacyProtocolVersion || !knownRole(r.role) || r.nonce.size() != legacyNonceBytes ||
      r.signature.size() != platform::ed25519SignatureSize)
    return errLegacyInvalidEnvelope;
  const std::uint64_t issued = r.issuedAtMilliseconds;
  // Each side is tested separately so the unsigned subtraction never wraps; a difference of
  // exactly 120000 ms passes, 120001 ms fails.
  if (issued > now && issued - now > legacyMaxClockSkewMilliseconds) return errLegacyExpiredRequest;
  if (issued < now && now - issued > legacyMaxClockSkewMilliseconds) return errLegacyExpiredRequest;
  if (error e = control::validateMembership(r.account, r.deviceCertificate, now)) return e;
  const auto& claims = r.deviceCertificate.claims;
  if (r.role == legacyRoleHostSlot) {
    // A host slot needs a known channel, a certificate for exactly hostDeviceID (case counts) and
    // the controllable capability.
    if (r.channel.empty() || !parseLegacyChannel(r.channel) || claims.deviceID != r.hostDeviceID ||
        !control::hasCapability(claims, control::capabilityControllable))
      return errLegacyInvalidHostRegistration;
  } else {
    if (!control::hasCapability(claims, control::capabilityController)) return errLegacyInvalidController;
    if (r.role == legacyRoleDirectory) {
      // A directory request carries no channel and names the requester's own device.
      if (!r.channel.empty() || claims.deviceID != r.hostDeviceID) return errLegacyInvalidDirectoryRequest;
    } else if (!r.channel.empty() && r.channel != "screenSharing" && r.channel != "windowsRemoteDesktop") {
      return errLegacyInvalidRequestedService;
    }
  }
  // The text is rebuilt from the decoded fields, so a signed field changed after signing fails
  // verification.
  const std::string text = legacySigningText(r);
  if (!platform::ed25519Verify(claims.deviceSigningPublicKey, platform::asBytes(text), r.signature))
    return errLegacyInvalidDeviceSignature;
  return {};
}

std::string_view legacyLogRole(std::string_view role) { return knownRole(role) ? role : "unknown"; }

std::string encodeResolutionLine(const resolution& answer) { return platform::json::encodeLine(answer); }

std::string encodeDirectoryLine(const directoryResponse& answer) {
  directoryResponse written = answer;
  // A null list becomes an empty one, so every directory line, rejections included, carries
  // "devices":[].
  if (!written.devices) written.devices.emplace();
  return platform::json::encodeLine(written);
}

// All four channels give, after sorting in byte order, "macScreenSharing",
// "veltHarrowRemoteDesktop", "windowsRemoteDesktop".
std::vector<std::string> legacyDirectoryServices(const std::set<legacyChannel>& held) {
  std::vector<std::string> services;
  if (held.contains(legacyChannel::screenSharing)) services.emplace_back("macScreenSharing");
  if (held.contains(legacyChannel::windowsRemoteDesktop)) services.emplace_back("windowsRemoteDesktop");
  if (held.contains(legacyChannel::control) && held.contains(legacyChannel::reliableVideo))
    services.emplace_back("veltHarrowRemoteDesktop");
  std::sort(services.begin(), services.end());
  return services;
}

void sortDirectory(std::vector<deviceRecord>& devices) {
  std::sort(devices.begin(), devices.end(), [](const deviceRecord& a, const deviceRecord& b) {
    // Orders by name, then by ID among equal names, in std::string byte order.
    return std::tie(a.deviceName, a.deviceID) < std::tie(b.deviceName, b.deviceID);
  });
}

}  // namespace relayplane
