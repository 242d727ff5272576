/*
 * Governs what each service role ('registration', 'relay' or 'combined') is allowed to run and
 * answer. It maps roles to and from their names, checks that a role's settings give the required
 * listeners and files and omit the forbidden ones, loads and checks the relay access key file, and
 * matches a bearer key against it. permitsServiceOperation gates each control request: an empty or
 * combined role allows everything, relay allows only relay allocation and session reports carrying
 * a target-host grant and a listed key, and registration defers to registrationPermits. The key
 * file is reread on every relay check, so edits take effect on the next request.
 */
#include "relay/service/service_role.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <set>

#include "relay/platform/bytes.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/service/control_config.hpp"
#include "relay/service/service_text.hpp"

namespace service {

using platform::error;
using platform::makeError;
using platform::result;

std::optional<serviceRole> parseServiceRole(std::string_view text) {
  if (text == serviceRoleRegistration) return serviceRole::registration;
  if (text == serviceRoleRelay) return serviceRole::relay;
  if (text == serviceRoleCombined) return serviceRole::combined;
  return std::nullopt;
}

// Values outside the first two cases also return the combined name.
std::string_view serviceRoleName(serviceRole role) {
  switch (role) {
    case serviceRole::registration:
      return serviceRoleRegistration;
    case serviceRole::relay:
      return serviceRoleRelay;
    case serviceRole::combined:
      break;
  }
  return serviceRoleCombined;
}

// An empty string counts as not given. Relay needs a control listener, identity, relay control
// config, access keys and at least one data-plane listener, with pairing rendezvous off. Combined
// only forbids access keys. Registration needs a listener and identity and forbids every relay
// setting. Any other role is refused.
error validateServiceRole(const serviceRoleSettings& s) {
  const auto given = [](std::string_view v) { return !v.empty(); };
  if (s.role == serviceRoleRelay) {
    if (given(s.controlListen) && given(s.serviceInfoConfig) && given(s.relayControlConfig) &&
        given(s.relayAccessKeys) && (given(s.turnListen) || given(s.tcpRelayListen)) && !s.pairingRendezvous)
      return {};
    return makeError(
        "independent relay requires its own identity, data plane, and access keys; "
        "registration/pairing is forbidden");
  }
  if (s.role == serviceRoleCombined) {
    if (!given(s.relayAccessKeys)) return {};
    return makeError("relay access keys require the independent relay role");
  }
  if (s.role == serviceRoleRegistration) {
    if (given(s.controlListen) && given(s.serviceInfoConfig) && !given(s.relayControlConfig) &&
        !given(s.turnListen) && !given(s.tcpRelayListen) && !given(s.relayAccessKeys))
      return {};
    return makeError(
        "registration requires a control listener and identity; relay credentials and data "
        "planes are forbidden");
  }
  return makeError("unknown service role");
}

namespace {

// Closes the descriptor on every return path once the open has succeeded.
struct fileCloser {
  platform::fileSystem& fs;
  int fd;
  ~fileCloser() { fs.close(fd); }
};

// The ID must be non-empty, bounded and free of surrounding whitespace. The digest must be hex
// that decodes to exactly 32 bytes.
bool validAccessKeyEntry(const relayAccessKey& key) {
  if (key.id.empty() || key.id.size() > relayAccessKeyIDMaximumBytes) return false;
  if (trimSpace(key.id) != key.id) return false;
  auto digest = platform::decodeHex(key.sha256);
  return digest && digest->size() == 32;
}

// Only the hex digits can differ in case once the digest decoded.
std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

result<std::vector<relayAccessKey>> readRelayAccessKeys(std::string_view path, platform::fileSystem& fs) {
  // The last component is never followed, and the checks below look at the
  // opened file itself, so nothing can be swapped in between check and read.
  // O_NONBLOCK keeps a FIFO at the path from stalling the caller; it fails the
  // regular-file test instead.
  auto fd = fs.open(std::string(path), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
  if (!fd) return platform::wrap(fd.error(), "open " + std::string(path));
  fileCloser closeOnExit{fs, *fd};

  auto attributes = fs.fstat(*fd);
  if (!attributes) return platform::wrap(attributes.error(), "stat " + std::string(path));
  // Mask 077 refuses any group or other permission bit. The size is bounded before any buffer is
  // filled.
  if (!S_ISREG(attributes->st_mode) || (attributes->st_mode & 077) != 0 || attributes->st_size < 0 ||
      static_cast<std::uint64_t>(attributes->st_size) > relayAccessKeyFileMaximumBytes)
    return makeError("relay access keys must be a bounded owner-only regular file");

  // One byte more than allowed: the file may have grown since the metadata.
  std::string text(relayAccessKeyFileMaximumBytes + 1, '\0');
  std::size_t filled = 0;
  // Short reads are added up until end of file or until the buffer, one byte past the limit, is
  // full.
  while (filled < text.size()) {
    auto n = fs.read(*fd, {reinterpret_cast<std::uint8_t*>(text.data()) + filled, text.size() - filled});
    if (!n) return makeError("invalid relay access key file");
    if (*n == 0) break;
    filled += *n;
  }
  // A file that grew past the limit after the stat is refused rather than silently cut off.
  if (filled > relayAccessKeyFileMaximumBytes) return makeError("invalid relay access key file");
  text.resize(filled);

  bool trailing = false;
  auto document =
      platform::json::decodeFirst<relayAccessKeyDocument>(text, relayAccessKeyFileMaximumBytes, trailing);
  if (!document) return document.error();
  // Any text after the first JSON value, a version other than 1, or too many entries refuses the
  // whole file.
  if (trailing || document->version != 1 ||
      document->keys.size() > relayAccessKeyMaximumEntries)
    return makeError("invalid relay access key document");

  std::set<std::string> ids;
  std::set<std::string> digests;
  for (const relayAccessKey& key : document->keys) {
    // Digests are lowercased so that the same key written in upper and lower hex counts as a
    // duplicate. Disabled entries count toward uniqueness too.
    std::string digest = lowerASCII(key.sha256);
    if (!validAccessKeyEntry(key) || ids.contains(key.id) || digests.contains(digest))
      return makeError("invalid or duplicate relay access key");
    ids.insert(key.id);
    digests.insert(std::move(digest));
  }
  // Entries are returned as written, without lowercasing; matching decodes the hex, so case does
  // not matter there.
  return std::move(document->keys);
}

bool relayAccessAllowed(std::string_view path, std::string_view authorization, platform::fileSystem& fs) {
  constexpr std::string_view prefix = "Bearer ";
  if (!authorization.starts_with(prefix)) return false;
  // Only the key after "Bearer " is bounded; the scheme word must match exactly, including case.
  if (authorization.size() < prefix.size() + relayAccessKeyMinimumBytes ||
      authorization.size() > prefix.size() + relayAccessKeyMaximumBytes)
    return false;
  const std::string_view accessKey = authorization.substr(prefix.size());
  if (accessKey.find_first_of(" \t\r\n") != std::string_view::npos) return false;

  // Any failure to read or validate the file denies access rather than falling back to an earlier
  // copy.
  auto keys = readRelayAccessKeys(path, fs);
  if (!keys) return false;

  // Stored entries hold only SHA-256 digests, so the presented key is hashed before comparison.
  const std::array<std::uint8_t, 32> presented = platform::sha256(platform::asBytes(accessKey));
  // Walk every entry whatever matched, so the time taken does not tell which
  // entry (or whether a disabled one) holds the key.
  bool allowed = false;
  for (const relayAccessKey& key : *keys) {
    auto digest = platform::decodeHex(key.sha256);
    if (!digest || digest->size() != presented.size()) continue;
    const bool equal = platform::constantTimeEqual(*digest, presented);
    // Bitwise & and |= avoid short-circuiting. A matching but disabled entry does not grant
    // access.
    allowed |= equal & key.enabled;
  }
  return allowed;
}

namespace {

bool targetHostGrant(const control::delegatedControlAuthorization& authorization) {
  return authorization.grant.claims.issuer == control::grantIssuerTargetHost;
}

// A target-host grant issued for the signer itself: the grant's host
// certificate is the signer's, member for member and byte for byte.
bool signersOwnTargetHostGrant(const control::delegatedControlAuthorization& authorization,
                               const control::controlRequest& request) {
  return targetHostGrant(authorization) && authorization.targetHostCertificate == request.deviceCertificate;
}

bool registrationPermits(const control::controlRequest& request) {
  // The registration service acts for a host only when the host itself
  // granted it; owner-signed grants are for independent relays' peers.
  if (request.delegatedAuthorization && !targetHostGrant(*request.delegatedAuthorization)) return false;

  const auto operation = control::parseControlOperation(request.operation);
  if (!operation) return true;  // validation refused unknown operations already
  switch (*operation) {
    case control::controlOperation::allocateRelay:
    case control::controlOperation::reportSession:
    case control::controlOperation::revokeMembership:
    case control::controlOperation::deleteAccount:
      return false;
    case control::controlOperation::redeemInvitation: {
      control::controlInvitationRedemptionRequest payload;
      // A payload that fails to decode is refused.
      if (control::decodeControlInvitationPayload(request.payload, payload)) return false;
      // Every authorization must be the signer's own target-host grant. An empty list passes.
      for (const auto& authorization : payload.authorizations)
        if (!signersOwnTargetHostGrant(authorization, request)) return false;
      return true;
    }
    case control::controlOperation::revokeControlGrant: {
      control::controlGrantRevocationRequest payload;
      if (control::decodeControlInvitationPayload(request.payload, payload)) return false;
      // The grant being revoked must be present and must be the signer's own target-host grant.
      return payload.authorization && signersOwnTargetHostGrant(*payload.authorization, request);
    }
    case control::controlOperation::queryPresence:
    case control::controlOperation::publishDescription:
      // Without a delegated grant, a device may query or publish only as the host it claims to be.
      return request.delegatedAuthorization.has_value() ||
             control::sameIdentifier(request.hostDeviceID, request.deviceCertificate.claims.deviceID);
    default:
      return true;
  }
}

}  // namespace

bool permitsServiceOperation(std::string_view role, std::string_view relayAccessKeyPath,
                             std::string_view authorization, const control::controlRequest& request,
                             platform::fileSystem& fs) {
  // An empty role is treated like combined.
  if (role.empty() || role == serviceRoleCombined) return true;
  if (role == serviceRoleRelay) {
    if (request.operation != control::controlOperationName(control::controlOperation::allocateRelay) &&
        request.operation != control::controlOperationName(control::controlOperation::reportSession))
      return false;
    // The delegated grant is checked before the key. The key file is therefore read only for
    // requests that pass the cheaper tests.
    return request.delegatedAuthorization && targetHostGrant(*request.delegatedAuthorization) &&
           relayAccessAllowed(relayAccessKeyPath, authorization, fs);
  }
  if (role == serviceRoleRegistration) return registrationPermits(request);
  // Any unknown role is refused.
  return false;
}

}  // namespace service
