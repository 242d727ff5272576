/*
 * Validates a service-info configuration into a signing identity and signs the manifest that
 * identity publishes. loadServiceInfoSigner opens an owner-only regular file, reads it under a
 * size cap, decodes the JSON and passes it to newServiceInfoSigner, which normalises the URLs
 * through normalizedServiceURL, canonicalises and de-duplicates STUN hosts under the same host
 * rule, and checks the Ed25519 key. configureAdvertisedSTUN may then replace a registration
 * identity's STUN list, and manifest signs the identity's facts stamped with the given time.
 */
#include "relay/service/service_info.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/platform/http/address.hpp"
#include "relay/platform/unicode.hpp"
#include "relay/service/service_text.hpp"

namespace service {
namespace {

using platform::error;
using platform::makeError;

error invalidConfig() { return makeError("invalid service-info config"); }
error invalidEndpoint() { return makeError("invalid service-info endpoint"); }
error invalidSigningKey() { return makeError("invalid service-info signing key"); }

// Lower-cases and drops one trailing ".": the stored form of a host.
std::string canonicalHost(std::string_view host) {
  std::string lowered = platform::lowerCase(host);
  // Only one dot goes: "a.." becomes "a.", whose empty last label validServiceInfoHost then
  // rejects.
  if (!lowered.empty() && lowered.back() == '.') lowered.pop_back();
  return lowered;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An empty role is allowed; the signing payload then has no role line.
bool validRole(std::string_view role) {
  return role.empty() || role == "registration" || role == "relay" || role == "combined";
}

}  // namespace

// Checks the canonical form, so upper case and one trailing dot pass, and refuses '%', keeping
// IPv6 zone suffixes out. An IP literal passes before the label rules; any other string of only
// digits and dots is rejected rather than taken as a name.
bool validServiceInfoHost(std::string_view host) {
  const std::string h = canonicalHost(trimSpace(host));
  if (h.empty() || h.size() > 253 || h.find('%') != std::string::npos) return false;
  if (isIPAddressLiteral(h)) return true;
  if (std::all_of(h.begin(), h.end(), [](char c) { return isDigit(c) || c == '.'; })) return false;
  std::string_view rest = h;
  while (true) {
    std::size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    // Each label is 1 to 63 characters of a-z, digits and '-', not starting or ending with '-';
    // the empty-label test catches "a..b" and a leading dot.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || isDigit(c) || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    rest = rest.substr(dot + 1);
  }
}

result<std::string> normalizedServiceURL(std::string_view raw, std::string_view expectedScheme,
                                         std::string_view expectedPath, bool requirePort) {
  const std::string_view text = trimSpace(raw);
  // Control characters and blanks have no place in a URL (RFC 3986).
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return invalidEndpoint();

  // scheme ":" "//" authority path [ "?" query ] [ "#" fragment ]
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return invalidEndpoint();
  const std::string_view scheme = text.substr(0, colon);
  for (char c : scheme)
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return invalidEndpoint();
  if (asciiLower(scheme) != expectedScheme) return invalidEndpoint();

  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return invalidEndpoint();
  rest.remove_prefix(2);

  // A bare "#" or "?" at the end is accepted and dropped; any fragment or query text rejects the
  // URL.
  const std::size_t hashAt = rest.find('#');
  if (hashAt != std::string_view::npos) {
    if (hashAt + 1 != rest.size()) return invalidEndpoint();  // fragment text
    rest = rest.substr(0, hashAt);
  }
  const std::size_t queryAt = rest.find('?');
  if (queryAt != std::string_view::npos) {
    if (queryAt + 1 != rest.size()) return invalidEndpoint();  // query text
    rest = rest.substr(0, queryAt);
  }
  const std::size_t pathAt = rest.find('/');
  const std::string_view authority = rest.substr(0, pathAt);
  const std::string_view path = pathAt == std::string_view::npos ? std::string_view{} : rest.substr(pathAt);

  if (authority.find('@') != std::string_view::npos) return invalidEndpoint();  // user information

  std::string_view host;
  std::optional<std::string_view> port;
  bool bracketed = false;
  // In brackets the host is the text up to the first ']', and only ":port" or nothing may follow,
  // so "[::1]x" fails; "[]" gives an empty host and fails the IPv6 check.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalidEndpoint();
    host = authority.substr(1, close - 1);
    bracketed = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalidEndpoint();
      port = after.substr(1);
    }
    // Only an IPv6 literal goes in brackets.
    if (host.find(':') == std::string_view::npos || !isIPAddressLiteral(host)) return invalidEndpoint();
  } else {
    // Without brackets the first ':' starts the port, so an unbracketed "::1" leaves an empty host
    // and fails the host check.
    const std::size_t portAt = authority.find(':');
    host = authority.substr(0, portAt);
    if (portAt != std::string_view::npos) port = authority.substr(portAt + 1);
  }
  if (!validServiceInfoHost(host)) return invalidEndpoint();

  // The path must match exactly, so "/v2/control/" fails; with no expected path even a lone "/" is
  // rejected.
  if (!expectedPath.empty()) {
    if (path != expectedPath) return invalidEndpoint();
  } else if (!path.empty()) {
    return invalidEndpoint();
  }
  if (requirePort && !port) return invalidEndpoint();
  if (port) {
    auto number = parseDecimalPort(*port);
    if (!number || *number == 0) return invalidEndpoint();
  }

  // Rebuilt from the checked parts only: lower-case scheme, canonical host, brackets restored for
  // IPv6, port as written and path, with query and fragment markers gone.
  std::string out(expectedScheme);
  out += "://";
  const std::string normalHost = canonicalHost(host);
  if (bracketed) {
    out += "[" + normalHost + "]";
  } else {
    out += normalHost;
  }
  // Only the exact spelling "443" is the default port; "0443" stays as written.
  if (port && !(expectedScheme == "https" && *port == "443")) {
    out += ':';
    out += *port;
  }
  out += path;
  return out;
}

// Checks role, version, provider name and STUN count, then URLs, STUN entries and key, stopping at
// the first failure.
result<serviceInfoSigner> newServiceInfoSigner(const serviceInfoConfig& config) {
  if (!validRole(config.role)) return makeError("invalid service role");

  const std::string_view provider = trimSpace(config.providerName);
  const std::size_t length = codePointCount(provider);
  // The provider name is trimmed and counted in code points. CR, LF and NUL are refused because
  // the name is one line of the newline-joined signing payload, where a newline would shift every
  // later line.
  if (config.version != serviceInfoVersion || length < 1 || length > serviceInfoMaximumProviderName ||
      provider.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos ||
      config.stunServers.size() > serviceInfoMaximumSTUNServers)
    return invalidConfig();

  serviceInfoSigner signer;
  signer.role = config.role;
  signer.providerName = std::string(provider);

  // The control URL must be https with the path exactly "/v2/control"; a port is optional.
  auto control = normalizedServiceURL(config.controlURL, "https", "/v2/control", false);
  if (!control) return control.error();
  signer.controlURL = std::move(*control);

  // A blank migration URL means none; otherwise it must be tcp, with no path and an explicit port.
  if (!trimSpace(config.migrationRelayURL).empty()) {
    auto migration = normalizedServiceURL(config.migrationRelayURL, "tcp", "", true);
    if (!migration) return migration.error();
    signer.migrationRelayURL = std::move(*migration);
  }

  for (const serviceInfoSTUNServer& entry : config.stunServers) {
    // Hosts are canonicalised before the duplicate check, so "Stun.Example." and "stun.example" on
    // the same port count as one entry and are refused.
    serviceInfoSTUNServer stun{canonicalHost(trimSpace(entry.host)), entry.port};
    if (!validServiceInfoHost(stun.host) || stun.port == 0) return makeError("invalid service-info STUN server");
    if (std::find(signer.stunServers.begin(), signer.stunServers.end(), stun) != signer.stunServers.end())
      return makeError("duplicate service-info STUN server");
    signer.stunServers.push_back(std::move(stun));
  }

  auto key = platform::decodeBase64(config.signingPrivateKeyBase64);
  if (!key || (key->size() != 32 && key->size() != 64)) return invalidSigningKey();
  const platform::byteView seed(key->data(), platform::ed25519SeedSize);
  auto pair = platform::ed25519KeyPairFromSeed(seed);
  if (!pair) return invalidSigningKey();
  if (key->size() == 64) {
    // The second half must be the seed's public key: it is what the manifest
    // publishes, and a mismatch would make every signature unverifiable.
    const platform::byteView stored(key->data() + 32, 32);
    if (!std::equal(stored.begin(), stored.end(), pair->publicKey.begin(), pair->publicKey.end()))
      return invalidSigningKey();
  }
  // The key may come as a bare seed or as seed plus public key; either way the stored private key
  // is seed then public key, and the service ID follows from the public key.
  signer.privateKey.assign(seed.begin(), seed.end());
  signer.privateKey.insert(signer.privateKey.end(), pair->publicKey.begin(), pair->publicKey.end());
  signer.publicKey = pair->publicKey;
  signer.serviceID = platform::encodeHex(platform::sha256(signer.publicKey));
  return signer;
}

result<std::optional<serviceInfoSigner>> loadServiceInfoSigner(std::string_view path,
                                                               platform::fileSystem& fs) {
  const std::string trimmed(trimSpace(path));
  if (trimmed.empty()) return std::optional<serviceInfoSigner>{};
  const auto notOwnerOnly = [] { return makeError("service-info config must be a regular owner-only file"); };

  // Open without following a link and check the opened file itself, so no
  // link or swapped file can slip in between the check and the read.
  // O_NONBLOCK keeps a FIFO planted at the path from stalling start-up.
  auto fd = fs.open(trimmed, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
  if (!fd) {
    // O_NOFOLLOW makes opening a symbolic link fail with ELOOP, reported as the owner-only error.
    if (fd.error().osCode() == ELOOP) return notOwnerOnly();
    return platform::wrap(fd.error(), "service-info config");
  }
  struct closer {
    platform::fileSystem& fs;
    int fd;
    ~closer() { fs.close(fd); }
  } closeOnExit{fs, *fd};

  auto attributes = fs.fstat(*fd);
  if (!attributes) return platform::wrap(attributes.error(), "service-info config");
  // Regular file with no group or other permission bits: 0600 passes, 0640 fails since 0640 & 077
  // is 040.
  if (!S_ISREG(attributes->st_mode) || (attributes->st_mode & 077) != 0) return notOwnerOnly();

  // One byte larger than the limit, so a file of 32769 bytes or more fills the buffer and is
  // caught as oversized instead of being silently cut.
  std::string text(serviceInfoMaximumSize + 1, '\0');
  std::size_t filled = 0;
  // Reads until end of file or a full buffer; a read error or an empty file gives invalidConfig.
  while (filled < text.size()) {
    auto n = fs.read(*fd, {reinterpret_cast<std::uint8_t*>(text.data()) + filled, text.size() - filled});
    if (!n) return invalidConfig();
    if (*n == 0) break;
    filled += *n;
  }
  if (filled == 0 || filled > serviceInfoMaximumSize) return invalidConfig();
  text.resize(filled);

  auto config = platform::json::decode<serviceInfoConfig>(text, serviceInfoMaximumSize);
  if (!config) return invalidConfig();
  auto signer = newServiceInfoSigner(*config);
  if (!signer) return signer.error();
  return std::optional<serviceInfoSigner>(std::move(*signer));
}

// Starts with serviceManifestDomain, then one line per claim in fixed order. A blank migration URL
// and an empty or absent STUN list are written as "none"; STUN entries become "host:port" joined
// by commas, e.g. "stun.example:3478,stun2.example:3478".
std::string serviceManifestSigningPayload(const serviceManifestClaims& claims) {
  std::string stun;
  if (claims.stunServers) {
    for (const serviceInfoSTUNServer& s : *claims.stunServers) {
      if (!stun.empty()) stun += ',';
      stun += platform::lowerCase(s.host);  // an IPv6 host without brackets
      stun += ':';
      stun += std::to_string(s.port);
    }
  }
  std::string out(serviceManifestDomain);
  const auto line = [&out](std::string_view v) {
    out += '\n';
    out += v;
  };
  line(std::to_string(claims.version));
  line(claims.providerName);
  line(claims.serviceID);
  line(claims.controlURL);
  line(claims.migrationRelayURL.empty() ? std::string_view("none") : claims.migrationRelayURL);
  line(stun.empty() ? std::string_view("none") : std::string_view(stun));
  line(std::to_string(claims.issuedAtMilliseconds));
  line(std::to_string(claims.expiresAtMilliseconds));
  if (!claims.role.empty()) line(claims.role);
  return out;
}

// Expiry is issue time plus serviceInfoLifetime: issued at 1000 ms gives expiry 901000 ms. The
// payload is built from the finished claims, so the signature covers exactly what is sent.
signedServiceManifest serviceInfoSigner::manifest(std::chrono::system_clock::time_point now) const {
  signedServiceManifest m;
  m.claims.role = role;
  m.claims.version = serviceInfoVersion;
  m.claims.providerName = providerName;
  m.claims.serviceID = serviceID;
  m.claims.controlURL = controlURL;
  m.claims.migrationRelayURL = migrationRelayURL;
  m.claims.stunServers = stunServers;
  m.claims.issuedAtMilliseconds = unixMilliseconds(now);
  m.claims.expiresAtMilliseconds =
      m.claims.issuedAtMilliseconds + static_cast<std::uint64_t>(serviceInfoLifetime.count());
  const std::string payload = serviceManifestSigningPayload(m.claims);
  auto signature = platform::ed25519Sign(platform::byteView(privateKey.data(), platform::ed25519SeedSize),
                                         platform::asBytes(payload));
  if (signature) m.signature = std::move(*signature);  // cannot fail for a loaded key
  m.signingPublicKey = publicKey;
  return m;
}

platform::error configureAdvertisedSTUN(serviceInfoSigner* signer, std::string_view role, std::string_view raw) {
  // Blank text leaves the list unchanged and succeeds even without an identity; otherwise both the
  // process role and the identity's role must be "registration".
  if (trimSpace(raw).empty()) return {};
  if (!signer || role != "registration" || signer->role != "registration")
    return makeError("advertised STUN override requires the registration identity");

  std::vector<std::string_view> items;
  // Splits at every comma and keeps empty items, so "a:1,,b:2" gives three items and the empty one
  // is rejected below.
  for (std::size_t start = 0;;) {
    std::size_t comma = raw.find(',', start);
    items.push_back(raw.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (items.size() < 2 || items.size() > serviceInfoMaximumSTUNServers)
    return makeError("advertised STUN requires two to eight distinct endpoints");

  const auto invalidItem = [] { return makeError("invalid or duplicate advertised STUN endpoint"); };
  std::vector<serviceInfoSTUNServer> list;
  std::set<std::string> seen;
  for (std::string_view item : items) {
    auto split = platform::http::splitHostPort(trimSpace(item));
    if (!split) return invalidItem();
    std::string host = split->host;
    if (!host.empty() && host.back() == '.') host.pop_back();
    host = platform::lowerCase(host);
    auto port = parseDecimalPort(split->port);
    if (!port || *port == 0 || !validServiceInfoHost(host)) return invalidItem();
    // Duplicates are found on the canonical host and port, so "STUN.example.:3478" repeats
    // "stun.example:3478".
    if (!seen.insert(platform::http::joinHostPort(host, std::to_string(*port))).second) return invalidItem();
    list.push_back({std::move(host), *port});
  }
  // The list is replaced only after every item passes, so a failure leaves the old list in place.
  signer->stunServers = std::move(list);
  return {};
}

}  // namespace service
