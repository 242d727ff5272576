// The rendezvous store: the host registrations of the first-pairing
// rendezvous ("leases") from pending to claimed to retired, and the per-peer
// attempt windows. Memory only; each store draws a fresh service epoch, so
// nothing of an earlier process can be claimed.
//
// Contract: one mutex (`mu`) guards every field and the mutable fields of
// every lease. Callers that hold the front's lock may call in (the front's
// lock is always taken first). Every time is given by the caller as Unix
// milliseconds of the wall clock; a time earlier than the latest one seen
// refuses every operation until the clock passes it again. Leases handed out
// are shared references whose binding never changes; their other fields are
// read only under `mu`. Every refusal is errPairingRendezvousUnavailable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "relay/registration/pairing_code.hpp"
#include "relay/registration/pairing_rendezvous_wire.hpp"

namespace registration {

inline constexpr std::size_t pairingRendezvousMaximumRecords = 1024;
inline constexpr std::size_t pairingRendezvousMaximumPending = 128;
inline constexpr std::size_t pairingRendezvousMaximumActive = 32;
inline constexpr std::size_t pairingRendezvousMaximumPerPeer = 4;
inline constexpr std::size_t pairingRendezvousMaximumPerKey = 2;
inline constexpr std::size_t pairingRendezvousPeerAttempts = 32;
inline constexpr std::size_t pairingRendezvousTotalAttempts = 4096;
inline constexpr std::size_t pairingRendezvousMaximumPeers = 2048;
// How long an attempt window lasts from the attempt that opened it.
inline constexpr std::int64_t pairingRendezvousWindowMilliseconds = 60000;
// How far ahead of the service clock a binding's issue time may lie.
inline constexpr std::int64_t pairingRendezvousClockSkewMilliseconds = 5000;
inline constexpr std::int64_t pairingRendezvousMaximumExpiry = 9223372036854775807;

struct pairingRendezvousAttemptWindow {
  std::int64_t expires = 0;  // Unix milliseconds
  std::size_t count = 0;
};

enum class pairingRendezvousPhase : std::uint8_t {
  pairingRendezvousPending = 0,
  pairingRendezvousClaimed = 1,
  pairingRendezvousRetired = 2,
};

struct pairingRendezvousBinding {
  std::uint16_t version = 0;
  std::string serviceID;
  bytes serviceEpoch;
  std::string requestID;
  std::string hostDeviceID;
  bytes hostSigningPublicKey;
  bytes descriptorDigest;
  bytes tlsCertificateFingerprint;
  bytes controllerTokenHash;
  std::uint64_t issuedAtMilliseconds = 0;
  std::uint64_t expiresAtMilliseconds = 0;
  friend bool operator==(const pairingRendezvousBinding&, const pairingRendezvousBinding&) = default;

  // All of the binding rules for the store's `serviceID` at `nowMilliseconds`.
  bool valid(std::string_view storeServiceID, std::int64_t nowMilliseconds) const;
  // A copy that shares no buffer with this one.
  pairingRendezvousBinding clone() const;
};
constexpr auto jsonFields(const pairingRendezvousBinding*) {
  using namespace platform::json;
  using b = pairingRendezvousBinding;
  return std::tuple{field("version", &b::version),
                    field("serviceID", &b::serviceID),
                    field("serviceEpoch", &b::serviceEpoch),
                    field("requestID", &b::requestID),
                    field("hostDeviceID", &b::hostDeviceID),
                    field("hostSigningPublicKey", &b::hostSigningPublicKey),
                    field("descriptorDigest", &b::descriptorDigest),
                    field("tlsCertificateFingerprint", &b::tlsCertificateFingerprint),
                    field("controllerTokenHash", &b::controllerTokenHash),
                    field("issuedAtMilliseconds", &b::issuedAtMilliseconds),
                    field("expiresAtMilliseconds", &b::expiresAtMilliseconds)};
}

struct pairingRendezvousRegistration {
  pairingRendezvousBinding binding;
  bytes signature;
  friend bool operator==(const pairingRendezvousRegistration&, const pairingRendezvousRegistration&) = default;
};
constexpr auto jsonFields(const pairingRendezvousRegistration*) {
  using namespace platform::json;
  using r = pairingRendezvousRegistration;
  return std::tuple{field("binding", &r::binding), field("signature", &r::signature)};
}

// A controller's first message.
struct pairingRendezvousClaimMessage {
  std::uint16_t version = 0;
  std::string serviceID;
  bytes serviceEpoch;
  std::string requestID;
  bytes controllerToken;
  bytes challenge;
  friend bool operator==(const pairingRendezvousClaimMessage&, const pairingRendezvousClaimMessage&) = default;
};
constexpr auto jsonFields(const pairingRendezvousClaimMessage*) {
  using namespace platform::json;
  using c = pairingRendezvousClaimMessage;
  return std::tuple{field("version", &c::version),         field("serviceID", &c::serviceID),
                    field("serviceEpoch", &c::serviceEpoch), field("requestID", &c::requestID),
                    field("controllerToken", &c::controllerToken), field("challenge", &c::challenge)};
}

// The 13 lines a host signs: the binding and the connection's challenge.
std::string pairingRendezvousSigningPayload(const pairingRendezvousBinding& binding, byteView challenge);

struct pairingRendezvousLease {
  // Set at registration, never changed afterwards.
  std::int64_t openedAt = 0;
  pairingRendezvousBinding binding;
  std::string peer;
  // The rest: guarded by the store's mu.
  std::string controllerPeer;
  pairingRendezvousPhase phase = pairingRendezvousPhase::pairingRendezvousPending;
  bool bridgeStarted = false;
  std::int64_t deadline = 0;
  std::int64_t retainTo = 0;
  bytes codeLookupHash;
  bytes codeCiphertext;
  std::string aliasCode;
  std::string aliasSecret;
  std::uint64_t aliasReads = 0;

  // Drops the secrets a lease no longer needs once claimed or retired.
  void wipe();
};

struct pairingRendezvousAdmission {
  std::shared_ptr<pairingRendezvousLease> lease;
  pairingRendezvousBinding binding;
  std::int64_t deadline = 0;
  std::uint64_t maximumBytes = pairingRendezvousMaximumBytes;
};

bool pairingRendezvousServiceID(std::string_view text);
bool pairingRendezvousUUID(std::string_view text);
// The key limits count a network peer under: the dotted quad of an IPv4 (or
// IPv4-mapped) address, "<network>/64" of another IPv6 one; none for a text
// that is no address, a zone, an unspecified or a multicast address.
std::optional<std::string> pairingRendezvousPeer(std::string_view address);

class pairingRendezvousStore {
 public:
  pairingRendezvousStore(const pairingRendezvousStore&) = delete;
  pairingRendezvousStore& operator=(const pairingRendezvousStore&) = delete;

  const std::string& serviceID() const { return serviceID_; }
  const bytes& serviceEpoch() const { return serviceEpoch_; }

  result<std::shared_ptr<pairingRendezvousLease>> registerLease(const pairingRendezvousRegistration& registration,
                                                                byteView challenge, std::string_view peerAddress,
                                                                std::int64_t now,
                                                                std::optional<std::int64_t> connectionOpenedAt);
  result<pairingRendezvousAdmission> claim(byteView serviceEpoch, std::string_view serviceID,
                                           std::string_view requestID, byteView controllerToken,
                                           std::string_view peerAddress, std::int64_t now);
  void retire(const std::shared_ptr<pairingRendezvousLease>& lease);
  // Marks the admission's lease as bridged, once.
  bool beginBridge(const pairingRendezvousAdmission& admission, std::int64_t now);
  // The same with the time read under the lock, so that a concurrent
  // operation with a later time cannot make it look like the clock went back.
  bool beginBridge(const pairingRendezvousAdmission& admission, const std::function<std::int64_t()>& now);

  // mu must be held.
  bool admitAttemptLocked(const std::string& peer, std::int64_t now);
  bool pruneLocked(std::int64_t now);
  // The readiness question (mu held, after pruneLocked): whether any lease or
  // peer window opened at or before `tombstone`.
  bool holdsStateOpenedByLocked(std::int64_t tombstone) const;

  // Pairing codes and their aliases (pairing_code.cpp). Each takes mu and
  // counts one attempt of the peer first; every refusal is
  // errPairingRendezvousUnavailable.
  error publishCode(byteView challenge, std::string_view peerAddress, std::int64_t now,
                    const pairingCodePublication& publication);
  result<pairingCodeEnvelope> resolveCode(byteView challenge, std::string_view peerAddress, std::int64_t now,
                                          const pairingCodeResolutionRequest& request);
  result<pairingCodeAliasReply> publishCodeAlias(byteView challenge, std::string_view peerAddress, std::int64_t now,
                                                 const pairingCodeAliasPublication& publication);
  result<pairingCodeAliasEnvelope> resolveCodeAlias(byteView challenge, std::string_view peerAddress,
                                                    std::int64_t now, const pairingCodeAliasRequest& request);
  // mu must be held: whether one more alias read of `peer` may be served.
  bool admitAliasReadLocked(const std::string& peer, std::int64_t now);
  // The secure random source alias draws take their bytes from (a result of
  // another size is a failure). Tests replace it.
  void setRandomSource(std::function<bytes(std::size_t)> source);

  // Counts for tests and the readiness check.
  std::size_t records() const;
  std::size_t peerWindows() const;

  mutable std::mutex mu;

 private:
  friend result<std::unique_ptr<pairingRendezvousStore>> newPairingRendezvousStore(std::string_view serviceID);
  pairingRendezvousStore(std::string serviceID, bytes epoch)
      : serviceID_(std::move(serviceID)), serviceEpoch_(std::move(epoch)) {}

  const std::string serviceID_;
  const bytes serviceEpoch_;
  std::map<std::string, std::shared_ptr<pairingRendezvousLease>> records_;  // guarded by mu
  std::map<std::string, pairingRendezvousAttemptWindow> attempts_;          // guarded by mu
  pairingRendezvousAttemptWindow globalAttempts_;                           // guarded by mu
  std::int64_t lastNow_ = 0;                                                // guarded by mu
  std::function<bytes(std::size_t)> random_;  // guarded by mu; none: platform::randomBytes

  // mu held: whether some record holds `lookupHash` / `alias`, any phase.
  bool holdsLookupHashLocked(byteView lookupHash) const;
  bool holdsAliasLocked(std::string_view alias) const;
  std::optional<std::string> drawAliasLocked();

 public:
  // Alias-read windows: pruned here and read by the readiness check; the
  // alias operations fill them.
  std::map<std::string, pairingRendezvousAttemptWindow> aliasAttempts;  // guarded by mu
  pairingRendezvousAttemptWindow aliasGlobal;                            // guarded by mu
};

result<std::unique_ptr<pairingRendezvousStore>> newPairingRendezvousStore(std::string_view serviceID);

// The fixed-window rule of attempt admission, shared by the store's windows
// and the front's ingress windows: the global count grows before the peer's
// step (also when that step refuses); a new peer window needs room.
bool admitPairingRendezvousWindow(pairingRendezvousAttemptWindow& global,
                                  std::map<std::string, pairingRendezvousAttemptWindow>& peers,
                                  const std::string& peer, std::int64_t now);

}  // namespace registration
