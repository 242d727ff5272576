/*
 * Keeps the in-memory registry of host leases and the attempt limits behind the pairing
 * rendezvous. A host's signed registration goes through registerLease, which checks the attempt
 * rate, epoch, binding rules, signature and capacity, then stores a pending lease keyed by request
 * ID. A controller's claim finds that lease by ID, checks the token hash and capacity, and moves
 * it to claimed with a session deadline. beginBridge then marks it bridged once, and retire or
 * pruneLocked end it. Every public operation takes mu; registration and claim first run
 * pruneLocked, which refuses a time below the latest one seen and sweeps records and windows.
 */
#include "relay/registration/pairing_rendezvous_store.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "relay/control/control_protocol.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"

namespace registration {

using phase = pairingRendezvousPhase;

bool pairingRendezvousServiceID(std::string_view text) { return platform::isLowerHex(text, 64); }

// Lowercase is required so that one ID has exactly one spelling as a records_ key; the nil UUID is
// refused outright.
bool pairingRendezvousUUID(std::string_view text) {
  if (!control::isUUID(text) || text == "00000000-0000-0000-0000-000000000000") return false;
  for (char c : text)
    if (c >= 'A' && c <= 'Z') return false;
  return true;
}

std::optional<std::string> pairingRendezvousPeer(std::string_view address) {
  if (address.empty() || address.size() > 64 || address.find('%') != std::string_view::npos) return std::nullopt;
  const std::string text(address);
  auto quad = [](const std::uint8_t* v4) -> std::optional<std::string> {
    if (v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0) return std::nullopt;  // unspecified
    // The top four bits 1110 cover first octets 224 to 239.
    if ((v4[0] & 0xF0) == 0xE0) return std::nullopt;                                // 224.0.0.0/4
    char out[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, v4, out, sizeof out)) return std::nullopt;
    return std::string(out);
  };
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return quad(v4.data());
  std::array<std::uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return std::nullopt;
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // The IPv4-mapped prefix is tested before the IPv6 rules, so a mapped address is judged and
  // keyed as plain IPv4.
  if (std::memcmp(v6.data(), mapped, 12) == 0) return quad(v6.data() + 12);
  if (v6[0] == 0xFF) return std::nullopt;  // multicast
  bool zero = true;
  // Only the all-zero address is refused here. Loopback ::1 passes, and after masking it becomes
  // "::/64".
  for (auto b : v6) zero = zero && b == 0;
  if (zero) return std::nullopt;
  // Every address of one /64 counts as one peer: the network in inet_ntop's
  // (RFC 5952) text, then "/64".
  std::fill(v6.begin() + 8, v6.end(), 0);
  char out[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, v6.data(), out, sizeof out)) return std::nullopt;
  return std::string(out) + "/64";
}

// The checks run cheapest first, and any failure returns false. now must be positive, which makes
// the later cast to unsigned safe.
bool pairingRendezvousBinding::valid(std::string_view storeServiceID, std::int64_t now) const {
  if (now <= 0 || version != pairingRendezvousVersion) return false;
  if (serviceID != storeServiceID || !pairingRendezvousServiceID(storeServiceID)) return false;
  if (serviceEpoch.size() != 32 || !pairingRendezvousUUID(requestID) || !pairingRendezvousUUID(hostDeviceID))
    return false;
  if (hostSigningPublicKey.size() != 32 || descriptorDigest.size() != 32 || tlsCertificateFingerprint.size() != 32 ||
      controllerTokenHash.size() != 32)
    return false;
  // expiresAt must fit in int64 because registerLease casts it to the signed deadline and
  // retainTo.
  if (issuedAtMilliseconds == 0 || expiresAtMilliseconds > static_cast<std::uint64_t>(pairingRendezvousMaximumExpiry))
    return false;
  if (issuedAtMilliseconds >= expiresAtMilliseconds) return false;
  // The span from issue to expiry may not exceed pairingRendezvousLifetime; the check before this
  // one guarantees the subtraction cannot wrap.
  if (expiresAtMilliseconds - issuedAtMilliseconds > static_cast<std::uint64_t>(pairingRendezvousLifetime.count()))
    return false;
  const auto nowMs = static_cast<std::uint64_t>(now);
  if (nowMs >= expiresAtMilliseconds) return false;
  // A binding issued a little ahead of the service clock is accepted. With now at 10000, an issue
  // time up to 15000 passes and 15001 fails.
  return issuedAtMilliseconds <= nowMs + static_cast<std::uint64_t>(pairingRendezvousClockSkewMilliseconds);
}

pairingRendezvousBinding pairingRendezvousBinding::clone() const {
  pairingRendezvousBinding c;
  c.version = version;
  c.serviceID = std::string(serviceID.data(), serviceID.size());
  c.serviceEpoch = bytes(serviceEpoch.begin(), serviceEpoch.end());
  c.requestID = std::string(requestID.data(), requestID.size());
  c.hostDeviceID = std::string(hostDeviceID.data(), hostDeviceID.size());
  c.hostSigningPublicKey = bytes(hostSigningPublicKey.begin(), hostSigningPublicKey.end());
  c.descriptorDigest = bytes(descriptorDigest.begin(), descriptorDigest.end());
  c.tlsCertificateFingerprint = bytes(tlsCertificateFingerprint.begin(), tlsCertificateFingerprint.end());
  c.controllerTokenHash = bytes(controllerTokenHash.begin(), controllerTokenHash.end());
  c.issuedAtMilliseconds = issuedAtMilliseconds;
  c.expiresAtMilliseconds = expiresAtMilliseconds;
  return c;
}

// The result is a fixed first line followed by 12 lines, each preceded by '\n', with no trailing
// newline: 13 lines in all. Binary fields are base64 and numbers decimal. Any change in order or
// encoding makes every existing host signature fail to verify.
std::string pairingRendezvousSigningPayload(const pairingRendezvousBinding& b, byteView challenge) {
  using platform::encodeBase64;
  std::string out = "VeltHarrowPairingRendezvousRegistration/v1";
  auto line = [&out](std::string_view s) {
    out += '\n';
    out += s;
  };
  line(std::to_string(b.version));
  line(b.serviceID);
  line(encodeBase64(b.serviceEpoch));
  line(b.requestID);
  line(b.hostDeviceID);
  line(encodeBase64(b.hostSigningPublicKey));
  line(encodeBase64(b.descriptorDigest));
  line(encodeBase64(b.tlsCertificateFingerprint));
  line(encodeBase64(b.controllerTokenHash));
  line(std::to_string(b.issuedAtMilliseconds));
  line(std::to_string(b.expiresAtMilliseconds));
  line(encodeBase64(challenge));
  return out;
}

// shrink_to_fit asks for the freed capacity to be released, which clear alone does not do.
// codeLookupHash and aliasCode are kept, so a retired record still counts in the any-phase holds
// checks.
void pairingRendezvousLease::wipe() {
  codeCiphertext.clear();
  codeCiphertext.shrink_to_fit();
  aliasSecret.clear();
  aliasSecret.shrink_to_fit();
}

// The constructor is private, so this is the only way to build a store. A random source that
// returns fewer than 32 bytes counts as failure.
result<std::unique_ptr<pairingRendezvousStore>> newPairingRendezvousStore(std::string_view serviceID) {
  if (!pairingRendezvousServiceID(serviceID)) return errPairingRendezvousUnavailable;
  bytes epoch = platform::randomBytes(32);
  if (epoch.size() != 32) return errPairingRendezvousUnavailable;
  return std::unique_ptr<pairingRendezvousStore>(new pairingRendezvousStore(std::string(serviceID), std::move(epoch)));
}

// The windows are fixed, not sliding. With 32 attempts per peer, a first attempt at t=1000 opens a
// window until 61000, and the 33rd attempt before then is refused. The global count has already
// grown by then. Expired peer windows are not reset here; they are only dropped by the caller's
// pruning.
bool admitPairingRendezvousWindow(pairingRendezvousAttemptWindow& global,
                                  std::map<std::string, pairingRendezvousAttemptWindow>& peers,
                                  const std::string& peer, std::int64_t now) {
  if (now >= global.expires) global = {.expires = now + pairingRendezvousWindowMilliseconds, .count = 0};
  if (global.count >= pairingRendezvousTotalAttempts) return false;
  ++global.count;
  auto it = peers.find(peer);
  if (it == peers.end()) {
    if (peers.size() >= pairingRendezvousMaximumPeers) return false;
    it = peers.emplace(peer, pairingRendezvousAttemptWindow{now + pairingRendezvousWindowMilliseconds, 0}).first;
  }
  if (it->second.count >= pairingRendezvousPeerAttempts) return false;
  ++it->second.count;
  return true;
}

// Records past retainTo are erased. Records past their deadline are retired but kept until
// retainTo, so their request ID stays taken. Windows are dropped at the same instant they stop
// counting, when expires <= now.
bool pairingRendezvousStore::pruneLocked(std::int64_t now) {
  if (now <= 0 || now < lastNow_) return false;
  lastNow_ = now;
  for (auto it = records_.begin(); it != records_.end();) {
    auto& lease = *it->second;
    if (now >= lease.retainTo) {
      lease.wipe();
      it = records_.erase(it);
      continue;
    }
    if (now >= lease.deadline) {
      lease.phase = phase::pairingRendezvousRetired;
      lease.wipe();
    }
    ++it;
  }
  auto dropExpired = [now](std::map<std::string, pairingRendezvousAttemptWindow>& windows) {
    for (auto it = windows.begin(); it != windows.end();)
      it = it->second.expires <= now ? windows.erase(it) : std::next(it);
  };
  dropExpired(attempts_);
  dropExpired(aliasAttempts);
  return true;
}

// Pruning runs first, so a clock that went back refuses the attempt before anything is counted.
bool pairingRendezvousStore::admitAttemptLocked(const std::string& peer, std::int64_t now) {
  if (!pruneLocked(now)) return false;
  return admitPairingRendezvousWindow(globalAttempts_, attempts_, peer, now);
}

result<std::shared_ptr<pairingRendezvousLease>> pairingRendezvousStore::registerLease(
    const pairingRendezvousRegistration& registration, byteView challenge, std::string_view peerAddress,
    std::int64_t now, std::optional<std::int64_t> connectionOpenedAt) {
  // The peer key is derived outside the lock, and an unusable address is refused without counting
  // an attempt.
  const auto peer = pairingRendezvousPeer(peerAddress);
  if (!peer) return errPairingRendezvousUnavailable;
  std::lock_guard lock(mu);
  // The attempt is counted even when the registration fails below, so failed registrations also
  // use up the peer's window.
  if (!admitAttemptLocked(*peer, now)) return errPairingRendezvousUnavailable;
  const auto& b = registration.binding;
  // Sizes are compared before constantTimeEqual, so that call only ever sees equal lengths.
  if (challenge.size() != 32 || b.serviceEpoch.size() != serviceEpoch_.size() ||
      !platform::constantTimeEqual(b.serviceEpoch, serviceEpoch_) || !b.valid(serviceID_, now))
    return errPairingRendezvousUnavailable;
  // The signature covers this connection's challenge, so a registration signed for another
  // connection fails here.
  if (registration.signature.size() != 64 ||
      !platform::ed25519Verify(b.hostSigningPublicKey, platform::asBytes(pairingRendezvousSigningPayload(b, challenge)),
                               registration.signature))
    return errPairingRendezvousUnavailable;
  // A duplicate ID is refused even when its record is retired, for as long as that record is kept.
  if (records_.contains(b.requestID) || records_.size() >= pairingRendezvousMaximumRecords)
    return errPairingRendezvousUnavailable;
  // Retired leases do not count toward any limit. For example, a host key that already holds two
  // live leases gets its third refused.
  std::size_t samePeer = 0, sameKey = 0, pending = 0;
  for (const auto& [id, lease] : records_) {
    if (lease->phase == phase::pairingRendezvousRetired) continue;
    if (lease->peer == *peer) ++samePeer;
    if (platform::constantTimeEqual(lease->binding.hostSigningPublicKey, b.hostSigningPublicKey)) ++sameKey;
    if (lease->phase == phase::pairingRendezvousPending) ++pending;
  }
  if (pending >= pairingRendezvousMaximumPending || samePeer >= pairingRendezvousMaximumPerPeer ||
      sameKey >= pairingRendezvousMaximumPerKey)
    return errPairingRendezvousUnavailable;
  // The connection's opening time must lie in (0, now]. It is kept as openedAt for
  // holdsStateOpenedByLocked.
  std::int64_t openedAt = now;
  if (connectionOpenedAt) {
    if (*connectionOpenedAt <= 0 || *connectionOpenedAt > now) return errPairingRendezvousUnavailable;
    openedAt = *connectionOpenedAt;
  }
  auto lease = std::make_shared<pairingRendezvousLease>();
  lease->openedAt = openedAt;
  lease->binding = b.clone();
  lease->peer = *peer;
  // Because deadline and retainTo are the same, an unclaimed lease is erased, not just retired, by
  // the first prune at or after expiry.
  lease->deadline = lease->retainTo = static_cast<std::int64_t>(b.expiresAtMilliseconds);
  records_.emplace(lease->binding.requestID, lease);
  return lease;
}

result<pairingRendezvousAdmission> pairingRendezvousStore::claim(byteView serviceEpoch, std::string_view serviceID,
                                                                 std::string_view requestID,
                                                                 byteView controllerToken,
                                                                 std::string_view peerAddress, std::int64_t now) {
  const auto peer = pairingRendezvousPeer(peerAddress);
  if (!peer) return errPairingRendezvousUnavailable;
  std::lock_guard lock(mu);
  if (!admitAttemptLocked(*peer, now)) return errPairingRendezvousUnavailable;
  // All inputs are checked before the lookup, and each failure gives the same refusal.
  if (serviceID != serviceID_ || serviceEpoch.size() != serviceEpoch_.size() ||
      !platform::constantTimeEqual(serviceEpoch, serviceEpoch_) || !pairingRendezvousUUID(requestID) ||
      controllerToken.size() != 32)
    return errPairingRendezvousUnavailable;
  auto it = records_.find(std::string(requestID));
  if (it == records_.end()) return errPairingRendezvousUnavailable;
  auto& lease = it->second;
  // A lease that is claimed or retired cannot be claimed again.
  if (lease->phase != phase::pairingRendezvousPending || now >= lease->deadline)
    return errPairingRendezvousUnavailable;
  // The binding stores only the SHA-256 of the controller token, so the offered token is hashed
  // and compared in constant time. Returning here leaves the lease pending, so a later claim with
  // the right token still succeeds.
  const auto tokenHash = platform::sha256(controllerToken);
  if (lease->binding.controllerTokenHash.size() != 32 ||
      !platform::constantTimeEqual(tokenHash, lease->binding.controllerTokenHash))
    return errPairingRendezvousUnavailable;
  // Only claimed leases count: at most pairingRendezvousMaximumActive in all, and
  // pairingRendezvousMaximumPerPeer per controller peer.
  std::size_t active = 0, samePeer = 0;
  for (const auto& [id, other] : records_) {
    if (other->phase != phase::pairingRendezvousClaimed) continue;
    ++active;
    if (other->controllerPeer == *peer) ++samePeer;
  }
  if (active >= pairingRendezvousMaximumActive || samePeer >= pairingRendezvousMaximumPerPeer)
    return errPairingRendezvousUnavailable;
  lease->phase = phase::pairingRendezvousClaimed;
  lease->wipe();
  lease->controllerPeer = *peer;
  // retainTo is raised so that the record outlives the session. For example, with expiry at
  // 100000, now at 90000 and a session of 30000, both deadline and retainTo become 120000.
  lease->deadline = now + pairingRendezvousSession.count();
  if (lease->retainTo < lease->deadline) lease->retainTo = lease->deadline;
  // The binding is returned as a clone, so the admission's copy shares no buffer with the stored
  // lease.
  return pairingRendezvousAdmission{.lease = lease, .binding = lease->binding.clone(), .deadline = lease->deadline,
                                    .maximumBytes = pairingRendezvousMaximumBytes};
}

// The lease is retired only while the map still holds this very object, so a stale pointer to an
// erased record changes nothing. The record itself stays until retainTo.
void pairingRendezvousStore::retire(const std::shared_ptr<pairingRendezvousLease>& lease) {
  if (!lease) return;
  std::lock_guard lock(mu);
  auto it = records_.find(lease->binding.requestID);
  if (it == records_.end() || it->second != lease) return;
  lease->phase = phase::pairingRendezvousRetired;
  lease->wipe();
}

bool pairingRendezvousStore::beginBridge(const pairingRendezvousAdmission& admission, std::int64_t now) {
  return beginBridge(admission, [now] { return now; });
}

bool pairingRendezvousStore::beginBridge(const pairingRendezvousAdmission& admission,
                                         const std::function<std::int64_t()>& clock) {
  // An admission carrying any budget other than pairingRendezvousMaximumBytes is refused.
  if (!admission.lease || admission.maximumBytes != pairingRendezvousMaximumBytes) return false;
  std::lock_guard lock(mu);
  const std::int64_t now = clock();
  if (now <= 0) return false;
  auto it = records_.find(admission.binding.requestID);
  if (it == records_.end() || it->second != admission.lease) return false;
  auto& lease = *it->second;
  // bridgeStarted makes this succeed at most once. A deadline that differs from the lease's marks
  // the admission as not the one claim issued.
  if (lease.phase != phase::pairingRendezvousClaimed || lease.bridgeStarted || lease.deadline != admission.deadline)
    return false;
  // Unlike pruneLocked, this check does not advance lastNow_. The deadline may lie at most one
  // session ahead of now.
  if (now < lastNow_ || now >= lease.deadline || lease.deadline - now > pairingRendezvousSession.count()) return false;
  lease.bridgeStarted = true;
  return true;
}

// A window's opening time is taken as expires minus the window length. For example, a window
// expiring at 130000 opened at 70000, so a tombstone of 80000 reports true. A non-positive opening
// time always counts as opened by the tombstone.
bool pairingRendezvousStore::holdsStateOpenedByLocked(std::int64_t tombstone) const {
  auto openedBy = [tombstone](std::int64_t opened) { return opened <= 0 || opened <= tombstone; };
  for (const auto& [id, lease] : records_)
    if (openedBy(lease->openedAt)) return true;
  for (const auto* windows : {&attempts_, &aliasAttempts})
    for (const auto& [peer, w] : *windows)
      if (openedBy(w.expires - pairingRendezvousWindowMilliseconds)) return true;
  return false;
}

std::size_t pairingRendezvousStore::records() const {
  std::lock_guard lock(mu);
  return records_.size();
}

// Only the registration and claim windows are counted here; alias windows are not.
std::size_t pairingRendezvousStore::peerWindows() const {
  std::lock_guard lock(mu);
  return attempts_.size();
}

}  // namespace registration
