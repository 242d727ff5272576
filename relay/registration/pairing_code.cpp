/*
 * Implements the service side of pairing codes and their numeric aliases on pending rendezvous
 * leases, along with the reply records and the signed text hosts produce. A host publishes a
 * lookup hash and a sealed invitation on its pending lease with publishCode, and a controller
 * fetches them by hash with resolveCode. A host that has published may then have the service draw
 * an 8-digit alias for an invitation locator with publishCodeAlias, and controllers read the
 * locator back with resolveCodeAlias. Every store operation takes mu, charges the peer's attempt
 * allowance before it examines the request, and answers any failure with
 * errPairingRendezvousUnavailable.
 */
#include "relay/registration/pairing_code.hpp"

#include <cstdio>

#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/registration/pairing_rendezvous_store.hpp"

namespace registration {

using phase = pairingRendezvousPhase;

namespace {

// Thirty-two upper-case symbols, so the symbol's index is its five-bit value; lower-case input is
// not found and is rejected.
constexpr std::string_view locatorAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// The largest multiple of 10^8 that fits below 2^32: values at or above it
// are drawn again, so every alias is equally likely.
constexpr std::uint64_t aliasRange = 100000000;
// 2^32 / 10^8 = 42 in integer division, so values below 4,200,000,000 are accepted. Each of the
// 10^8 remainders then has exactly 42 preimages.
constexpr std::uint64_t aliasAcceptBelow = (std::uint64_t{1} << 32) / aliasRange * aliasRange;
// A source that keeps giving rejected values is treated as failed.
constexpr int aliasRejectionsPerDraw = 64;

void appendLine(std::string& out, std::string_view s) {
  out += '\n';
  out += s;
}

// The connection's challenge is 32 bytes and the message repeats it.
bool challengeMatches(byteView connection, byteView echoed) {
  // A connection challenge of any other length never matches, so requests cannot pass on a short
  // or empty challenge.
  return connection.size() == 32 && platform::constantTimeEqual(connection, echoed);
}

}  // namespace

// ---------------------------------------------------------------- records

pairingCodeEnvelope pairingCodeEnvelopeUnavailable() {
  // Every field is given explicitly, so a refusal carries no data from any lease.
  return {.version = pairingRendezvousVersion, .status = "unavailable", .requestID = "", .lookupHash = {},
          .sealedInvitation = {}, .expiresAtMilliseconds = 0};
}

pairingRendezvousReply pairingCodePublished(const pairingCodePublication& publication) {
  // The deadline echoes the publication's own expiry, and maximumBytes is 0.
  return {.version = pairingRendezvousVersion, .status = "published", .requestID = publication.requestID,
          .deadlineMilliseconds = publication.expiresAtMilliseconds, .maximumBytes = 0};
}

pairingCodeAliasReply pairingCodeAliasReplyUnavailable() {
  return {.version = pairingRendezvousVersion, .status = "unavailable", .requestID = "", .code = "",
          .expiresAtMilliseconds = 0};
}

pairingCodeAliasEnvelope pairingCodeAliasEnvelopeUnavailable() {
  return {.version = pairingRendezvousVersion, .status = "unavailable", .requestID = "", .invitationCode = "",
          .expiresAtMilliseconds = 0};
}

namespace {

// The lines both signed payloads share; the seventh names what is published.
template <class Publication>
std::string codePayload(std::string_view header, const Publication& p, std::string_view published) {
  using platform::encodeBase64;
  // Each field goes on its own line after the header, with no trailing newline. The signature is
  // left out, so the service can rebuild the exact signed text from the message it received.
  std::string out(header);
  appendLine(out, std::to_string(p.version));
  appendLine(out, p.serviceID);
  appendLine(out, encodeBase64(p.serviceEpoch));
  appendLine(out, p.requestID);
  appendLine(out, encodeBase64(p.lookupHash));
  appendLine(out, published);
  appendLine(out, std::to_string(p.expiresAtMilliseconds));
  appendLine(out, encodeBase64(p.challenge));
  return out;
}

}  // namespace

std::string pairingCodePublicationPayload(const pairingCodePublication& p) {
  // Line seven holds the base64 SHA-256 digest of the sealed bytes instead of the bytes, so any
  // change to the ciphertext changes the signed text.
  const auto digest = platform::sha256(p.sealedInvitation);
  return codePayload("VeltHarrowPairingCodePublication/v1", p,
                     platform::encodeBase64(byteView(digest.data(), digest.size())));
}

std::string pairingCodeAliasPayload(const pairingCodeAliasPublication& p) {
  // Here line seven is the locator itself, so the signature binds the locator to the lease's
  // lookup hash.
  return codePayload("VeltHarrowPairingCodeAliasPublication/v1", p, p.invitationCode);
}

bool validPairingInvitationLocator(std::string_view text) {
  if (text.size() != pairingInvitationLocatorSize) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Positions 5, 11, 17 and 23 are dashes, which leaves 26 symbol positions in 30 bytes.
    const bool dash = i == 5 || i == 11 || i == 17 || i == 23;
    if (dash) {
      if (text[i] != '-') return false;
      continue;
    }
    const auto value = locatorAlphabet.find(text[i]);
    if (value == std::string_view::npos) return false;
    // 26 symbols carry 130 bits; the last two are zero.
    if (i == text.size() - 1 && value % 4 != 0) return false;
  }
  return true;
}

bool validPairingCodeAlias(std::string_view text) {
  if (text.size() != pairingCodeAliasDigits) return false;
  // Only ASCII digits pass; leading zeros are allowed because aliases are zero-padded.
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::string> pairingCodeAliasFromRandom(std::uint32_t value) {
  if (value >= aliasAcceptBelow) return std::nullopt;
  char text[16];
  // Example: 123456789 % 10^8 = 23456789 gives "23456789", and 42 gives "00000042" through the
  // %08u padding.
  std::snprintf(text, sizeof text, "%08u", static_cast<unsigned>(value % aliasRange));
  return std::string(text);
}

// ---------------------------------------------------------------- store: codes

bool pairingRendezvousStore::holdsLookupHashLocked(byteView lookupHash) const {
  // Must run with mu held; publishCode calls it under its lock. It scans every record with no
  // early skip, comparing each stored hash in constant time.
  for (const auto& [id, lease] : records_)
    if (platform::constantTimeEqual(lease->codeLookupHash, lookupHash)) return true;
  return false;
}

// Checks run in order: the peer address must parse, the attempt is charged, the fields are
// validated, the lease is found, the lease's state is checked, the signature is verified, and
// uniqueness is confirmed. A request refused at any step stores nothing, and an empty error means
// the code was stored.
error pairingRendezvousStore::publishCode(byteView challenge, std::string_view peerAddress, std::int64_t now,
                                          const pairingCodePublication& p) {
  const auto peer = pairingRendezvousPeer(peerAddress);
  if (!peer) return errPairingRendezvousUnavailable;
  std::lock_guard lock(mu);
  if (!admitAttemptLocked(*peer, now)) return errPairingRendezvousUnavailable;
  if (p.version != pairingRendezvousVersion || p.serviceID != serviceID_ || !challengeMatches(challenge, p.challenge) ||
      !platform::constantTimeEqual(p.serviceEpoch, serviceEpoch_) || !pairingRendezvousUUID(p.requestID) ||
      p.lookupHash.size() != pairingCodeLookupHashSize || p.sealedInvitation.size() < pairingCodeSealedMinimum ||
      p.sealedInvitation.size() > pairingCodeSealedLimit || p.signature.size() != platform::ed25519SignatureSize)
    return errPairingRendezvousUnavailable;
  auto it = records_.find(p.requestID);
  if (it == records_.end()) return errPairingRendezvousUnavailable;
  auto& lease = *it->second;
  // A lease accepts one code only: once codeLookupHash is set, further publications for that
  // request are refused.
  if (lease.phase != phase::pairingRendezvousPending || lease.deadline <= now || !lease.codeLookupHash.empty() ||
      p.expiresAtMilliseconds != lease.binding.expiresAtMilliseconds)
    return errPairingRendezvousUnavailable;
  // The key comes from the lease's binding, not the message, so only the host bound to the lease
  // can publish on it.
  if (!platform::ed25519Verify(lease.binding.hostSigningPublicKey,
                               platform::asBytes(pairingCodePublicationPayload(p)), p.signature))
    return errPairingRendezvousUnavailable;
  // Unique over every record still held, retired ones included.
  if (holdsLookupHashLocked(p.lookupHash)) return errPairingRendezvousUnavailable;
  lease.codeLookupHash.assign(p.lookupHash.begin(), p.lookupHash.end());
  lease.codeCiphertext.assign(p.sealedInvitation.begin(), p.sealedInvitation.end());
  return {};
}

result<pairingCodeEnvelope> pairingRendezvousStore::resolveCode(byteView challenge, std::string_view peerAddress,
                                                                std::int64_t now,
                                                                const pairingCodeResolutionRequest& r) {
  const auto peer = pairingRendezvousPeer(peerAddress);
  if (!peer) return errPairingRendezvousUnavailable;
  std::lock_guard lock(mu);
  if (!admitAttemptLocked(*peer, now)) return errPairingRendezvousUnavailable;
  if (r.version != pairingRendezvousVersion || r.serviceID != serviceID_ || !challengeMatches(challenge, r.challenge) ||
      !platform::constantTimeEqual(r.serviceEpoch, serviceEpoch_) || r.lookupHash.size() != pairingCodeLookupHashSize)
    return errPairingRendezvousUnavailable;
  // Every record is compared, whatever its phase, so a hash held by an expired or retired lease is
  // refused rather than skipped.
  for (const auto& [id, held] : records_) {
    const auto& lease = *held;
    if (!platform::constantTimeEqual(lease.codeLookupHash, r.lookupHash)) continue;
    // At most one record holds a lookup hash, so this one decides.
    if (lease.phase != phase::pairingRendezvousPending || lease.deadline <= now || lease.codeCiphertext.empty())
      return errPairingRendezvousUnavailable;
    pairingCodeEnvelope out;
    out.status = "resolved";
    // The version keeps the envelope's default of pairingRendezvousVersion.
    out.requestID = lease.binding.requestID;
    out.lookupHash.assign(lease.codeLookupHash.begin(), lease.codeLookupHash.end());
    out.sealedInvitation.assign(lease.codeCiphertext.begin(), lease.codeCiphertext.end());
    out.expiresAtMilliseconds = lease.binding.expiresAtMilliseconds;
    return out;
  }
  return errPairingRendezvousUnavailable;
}

// ---------------------------------------------------------------- store: aliases

void pairingRendezvousStore::setRandomSource(std::function<bytes(std::size_t)> source) {
  // An empty function makes drawAliasLocked fall back to platform::randomBytes.
  std::lock_guard lock(mu);
  random_ = std::move(source);
}

// Must run with mu held; drawAliasLocked relies on it to keep the drawn alias unused until
// publishCodeAlias stores it.
bool pairingRendezvousStore::holdsAliasLocked(std::string_view alias) const {
  for (const auto& [id, lease] : records_)
    if (platform::constantTimeEqual(platform::asBytes(lease->aliasCode), platform::asBytes(alias)))
      return true;
  return false;
}

std::optional<std::string> pairingRendezvousStore::drawAliasLocked() {
  // There are up to pairingCodeAliasDraws clash retries, each needing an unbiased value within
  // aliasRejectionsPerDraw tries. In the worst case that is 32 × 64 requests to the source.
  for (int draw = 0; draw < pairingCodeAliasDraws; ++draw) {
    std::optional<std::string> alias;
    for (int tries = 0; !alias && tries < aliasRejectionsPerDraw; ++tries) {
      const bytes four = random_ ? random_(4) : platform::randomBytes(4);
      // A source that returns any other length fails the whole draw at once instead of being
      // retried.
      if (four.size() != 4) return std::nullopt;
      // The four bytes are read big-endian. Example: 07 5B CD 15 is 123456789, which gives alias
      // "23456789".
      alias = pairingCodeAliasFromRandom((std::uint32_t{four[0]} << 24) | (std::uint32_t{four[1]} << 16) |
                                         (std::uint32_t{four[2]} << 8) | std::uint32_t{four[3]});
    }
    if (!alias) return std::nullopt;
    // A clash with the alias of any held record, retired or not, leads to another draw.
    if (!holdsAliasLocked(*alias)) return alias;
  }
  return std::nullopt;
}

result<pairingCodeAliasReply> pairingRendezvousStore::publishCodeAlias(byteView challenge,
                                                                       std::string_view peerAddress, std::int64_t now,
                                                                       const pairingCodeAliasPublication& p) {
  const auto peer = pairingRendezvousPeer(peerAddress);
  if (!peer) return errPairingRendezvousUnavailable;
  std::lock_guard lock(mu);
  if (!admitAttemptLocked(*peer, now)) return errPairingRendezvousUnavailable;
  if (p.version != pairingRendezvousVersion || p.serviceID != serviceID_ || !challengeMatches(challenge, p.challenge) ||
      !platform::constantTimeEqual(p.serviceEpoch, serviceEpoch_) || !validPairingInvitationLocator(p.invitationCode) ||
      p.lookupHash.size() != pairingCodeLookupHashSize || p.signature.size() != platform::ed25519SignatureSize)
    return errPairingRendezvousUnavailable;
  auto it = records_.find(p.requestID);
  if (it == records_.end()) return errPairingRendezvousUnavailable;
  auto& lease = *it->second;
  // An alias needs the code to be published first, with a matching lookup hash, and a lease takes
  // only one alias.
  if (lease.phase != phase::pairingRendezvousPending || lease.deadline <= now || !lease.aliasCode.empty() ||
      lease.codeCiphertext.empty() || !platform::constantTimeEqual(lease.codeLookupHash, p.lookupHash) ||
      p.expiresAtMilliseconds != lease.binding.expiresAtMilliseconds)
    return errPairingRendezvousUnavailable;
  if (!platform::ed25519Verify(lease.binding.hostSigningPublicKey, platform::asBytes(pairingCodeAliasPayload(p)),
                               p.signature))
    return errPairingRendezvousUnavailable;
  // The alias is drawn only after the signature passes, so refused requests never use up random
  // values or draw attempts.
  auto alias = drawAliasLocked();
  if (!alias) return errPairingRendezvousUnavailable;
  lease.aliasCode = *alias;
  // aliasSecret holds the locator that resolveCodeAlias returns. aliasCode is what controllers
  // present.
  lease.aliasSecret = p.invitationCode;
  return pairingCodeAliasReply{.version = pairingRendezvousVersion, .status = "published",
                               .requestID = lease.binding.requestID, .code = std::move(*alias),
                               .expiresAtMilliseconds = p.expiresAtMilliseconds};
}

bool pairingRendezvousStore::admitAliasReadLocked(const std::string& peer, std::int64_t now) {
  // Expired per-peer windows are pruned first, so their peers no longer count toward
  // pairingCodeAliasMaximumPeers.
  for (auto it = aliasAttempts.begin(); it != aliasAttempts.end();)
    it = it->second.expires <= now ? aliasAttempts.erase(it) : std::next(it);
  if (now >= aliasGlobal.expires) aliasGlobal = {.expires = now + pairingRendezvousWindowMilliseconds, .count = 0};
  auto it = aliasAttempts.find(peer);
  // A window opens only with its first admitted read, so a refused read
  // leaves none behind.
  const pairingRendezvousAttemptWindow fresh{.expires = now + pairingRendezvousWindowMilliseconds, .count = 0};
  // When the peer table is full, only a peer that already has an open window can still be
  // admitted.
  if (it == aliasAttempts.end() && aliasAttempts.size() >= pairingCodeAliasMaximumPeers) return false;
  const pairingRendezvousAttemptWindow& window = it == aliasAttempts.end() ? fresh : it->second;
  // All three limits are checked before anything is incremented, so a refused read changes no
  // count. Example: a peer's ninth read within its window is refused and leaves both counts as
  // they were.
  if (window.count >= pairingCodeAliasPeerReads) return false;
  if (aliasGlobal.count >= pairingCodeAliasTotalReads) return false;
  ++aliasGlobal.count;
  if (it == aliasAttempts.end()) it = aliasAttempts.emplace(peer, fresh).first;
  ++it->second.count;
  return true;
}

result<pairingCodeAliasEnvelope> pairingRendezvousStore::resolveCodeAlias(byteView challenge,
                                                                          std::string_view peerAddress,
                                                                          std::int64_t now,
                                                                          const pairingCodeAliasRequest& r) {
  const auto peer = pairingRendezvousPeer(peerAddress);
  if (!peer) return errPairingRendezvousUnavailable;
  std::lock_guard lock(mu);
  // Both counts come before the request is looked at: a malformed read
  // spends the peer's allowance like any other.
  if (!admitAttemptLocked(*peer, now) || !admitAliasReadLocked(*peer, now)) return errPairingRendezvousUnavailable;
  if (r.version != pairingRendezvousVersion || r.serviceID != serviceID_ || !platform::constantTimeEqual(r.serviceEpoch, serviceEpoch_) ||
      !challengeMatches(challenge, r.challenge) || !validPairingCodeAlias(r.code))
    return errPairingRendezvousUnavailable;
  // The first record whose alias matches decides the answer; aliases are unique across held
  // records because drawAliasLocked checks for clashes.
  for (const auto& [id, held] : records_) {
    auto& lease = *held;
    if (!platform::constantTimeEqual(platform::asBytes(lease.aliasCode), platform::asBytes(r.code))) continue;
    // The per-lease cap counts successful reads over the lease's whole life and is never reset by
    // the window; once aliasReads reaches 8, this alias is refused.
    if (lease.phase != phase::pairingRendezvousPending || lease.deadline <= now || lease.aliasSecret.empty() ||
        lease.codeCiphertext.empty() || lease.aliasReads >= pairingCodeAliasMaximumReads)
      return errPairingRendezvousUnavailable;
    // Only a successful read is counted, so refused requests do not use up the lease's reads.
    ++lease.aliasReads;
    return pairingCodeAliasEnvelope{.version = pairingRendezvousVersion, .status = "resolved",
                                    .requestID = lease.binding.requestID, .invitationCode = lease.aliasSecret,
                                    .expiresAtMilliseconds = lease.binding.expiresAtMilliseconds};
  }
  return errPairingRendezvousUnavailable;
}

}  // namespace registration
