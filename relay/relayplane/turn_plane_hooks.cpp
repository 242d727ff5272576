// The TURN layer's hooks for the plane, with the source registry, the quota
// and the count of announced allocations they keep.
#include "relay/relayplane/turn_plane_hooks.hpp"

#include "relay/platform/stun/stun_codec.hpp"
#include "relay/relayplane/relay_usage_username.hpp"
#include "relay/relayplane/turn_plane_addresses.hpp"

namespace relayplane {

namespace turn = platform::turn;

// ---- turnCredentialSourceRegistry

bool turnCredentialSourceRegistry::allowsNewAllocation(std::string_view username, std::string_view source) const {
  // An unknown username allows any source. Otherwise the source must already hold an allocation,
  // or fewer than turnSourcesPerCredential sources may exist. Example: with sources {a, b}, a new
  // source c is refused while a is allowed.
  std::lock_guard lock(mu);
  auto user = sources.find(username);
  if (user == sources.end()) return true;
  return user->second.contains(source) || user->second.size() < turnSourcesPerCredential;
}

bool turnCredentialSourceRegistry::matches(std::string_view username, std::string_view source) const {
  std::lock_guard lock(mu);
  auto user = sources.find(username);
  return user != sources.end() && user->second.contains(source);
}

void turnCredentialSourceRegistry::allocationCreated(std::string_view username, std::string_view source) {
  std::lock_guard lock(mu);
  auto user = sources.find(username);
  if (user == sources.end()) user = sources.try_emplace(std::string(username)).first;
  auto it = user->second.find(source);
  if (it == user->second.end()) it = user->second.emplace(std::string(source), 0).first;
  // The per-source count saturates at 255 so the one-byte value does not wrap to 0.
  if (it->second < 255) ++it->second;
}

void turnCredentialSourceRegistry::allocationDeleted(std::string_view username, std::string_view source) {
  std::lock_guard lock(mu);
  auto user = sources.find(username);
  if (user == sources.end()) return;
  auto it = user->second.find(source);
  if (it == user->second.end()) return;
  // Each deletion counts one allocation down. The last one erases the source, and the username too
  // once it has no sources left. After that, matches is false and any source is allowed again.
  if (it->second > 1) {
    --it->second;
    return;
  }
  user->second.erase(it);
  if (user->second.empty()) sources.erase(user);
}

// ---- turnAllocationQuota

bool turnAllocationQuota::allows(std::string_view username) const {
  std::lock_guard lock(mu);
  auto it = active.find(username);
  // Allocations are allowed while the username holds fewer than turnAllocationsPerCredential (2).
  return it == active.end() || it->second < turnAllocationsPerCredential;
}

void turnAllocationQuota::created(std::string_view username) {
  std::lock_guard lock(mu);
  auto it = active.find(username);
  if (it == active.end()) it = active.emplace(std::string(username), 0).first;
  // The count saturates at 255 in the same way as the source registry.
  if (it->second < 255) ++it->second;
}

void turnAllocationQuota::deleted(std::string_view username) {
  std::lock_guard lock(mu);
  auto it = active.find(username);
  if (it == active.end()) return;
  if (it->second > 1) {
    --it->second;
    return;
  }
  active.erase(it);
}

std::uint8_t turnAllocationQuota::count(std::string_view username) const {
  std::lock_guard lock(mu);
  auto it = active.find(username);
  return it == active.end() ? 0 : it->second;
}

// ---- turnAllocationCount

void turnAllocationCount::up() {
  std::lock_guard lock(mu);
  ++count;
}

void turnAllocationCount::down() {
  std::lock_guard lock(mu);
  // The notification fires only on reaching 0. waitZero tests for <= 0, so a count that goes below
  // zero also releases the waiters.
  if (--count == 0) zero.notify_all();
}

void turnAllocationCount::waitZero() {
  std::unique_lock lock(mu);
  zero.wait(lock, [this] { return count <= 0; });
}

std::int64_t turnAllocationCount::value() const {
  std::lock_guard lock(mu);
  return count;
}

// ---- turnPlaneHooks

std::optional<turn::longTermKey> turnPlaneHooks::refuse() {
  // Every refusal path of authenticate goes through this function, so authenticationRejected
  // counts each one exactly once.
  d_.metrics->authenticationRejected.fetch_add(1, std::memory_order_relaxed);
  return std::nullopt;
}

std::optional<turn::longTermKey> turnPlaneHooks::authenticate(std::string_view username,
                                                              const turn::udpEndpoint& source, std::uint16_t method) {
  const relayUsageTime now = d_.usage->now();
  const std::string sourceText = turn::endpointText(source);
  const bool allocate = method == platform::stun::method::allocate;
  auto parts = parseTURNCredentialUsernameParts(username);
  // fresh means the username parses as valid at `now`. parts only needs the format to parse, so a
  // stale but well-formed username still has parts.
  const bool fresh = parseTURNCredentialUsername(username, now).has_value();
  if (!fresh) {
    // A stale credential only keeps a live allocation of this source going.
    if (!parts || allocate || !sources_.matches(username, sourceText) ||
        !d_.usage->allowsCredentialContinuation(username, now))
      return refuse();
  } else if (allocate ? !sources_.allowsNewAllocation(username, sourceText) : !sources_.matches(username, sourceText)) {
    return refuse();
  }
  // A stale credential got here only as a continuation.
  const bool continuation = !fresh || d_.usage->allowsCredentialContinuation(username, now);
  // A username that carries an account key is refused once that account is deleted, whether it is
  // fresh or a continuation.
  if (auto accountKey = turnUsernameAccountKey(username); accountKey && d_.store->accountKeyDeleted(*accountKey))
    return refuse();
  // Continuations skip both the local-allocation check and the new-allocation gate below. A live
  // allocation therefore keeps refreshing when the control allocation is gone or the node is
  // refusing new ones.
  if (d_.requireLocalControlAllocation && !continuation && !d_.store->allocationActive(parts->allocationID, now))
    return refuse();
  if (!continuation && !d_.usage->acceptsNewAllocations()) return refuse();
  return platform::stun::longTermKey(username, d_.realm, d_.issuer->turnPassword(username));
}

bool turnPlaneHooks::quota(std::string_view username, const turn::udpEndpoint&) {
  // The count first, so a refused quota spends no admission.
  if (!quota_.allows(username)) return false;
  // admitCommercialSession is reached only when the local count allows it.
  return d_.usage->admitCommercialSession(username, d_.usage->now());
}

bool turnPlaneHooks::peerPermitted(const boost::asio::ip::address& peer) {
  return d_.allowPrivatePeers || isPublicRelayPeerIP(toPlatformAddress(peer));
}

void turnPlaneHooks::allocationCreated(const turn::udpEndpoint& source, std::string_view username,
                                       const turn::udpEndpoint& relayAddress) {
  // The announced count rises first. The set's allocationCreated can block on a predecessor with
  // the same source and username, so quota, sources, registry and metrics change only after it
  // returns.
  allocations_.up();
  d_.sockets->allocationCreated(source, relayAddress, username);
  quota_.created(username);
  sources_.allocationCreated(username, turn::endpointText(source));
  d_.usage->allocationCreated(username, d_.usage->now());
  d_.metrics->allocationsCreated.fetch_add(1, std::memory_order_relaxed);
}

void turnPlaneHooks::allocationDeleted(const turn::udpEndpoint& source, std::string_view username) {
  // The destructor of countOut runs down() when the function exits, after the set's
  // allocationDeleted. A waitZero caller is therefore released only after every step, including
  // when a step throws.
  struct countOut {
    turnAllocationCount& count;
    ~countOut() { count.down(); }
  } counted{allocations_};
  quota_.deleted(username);
  d_.usage->allocationDeleted(username, d_.usage->now());
  sources_.allocationDeleted(username, turn::endpointText(source));
  d_.metrics->allocationsDeleted.fetch_add(1, std::memory_order_relaxed);
  d_.sockets->allocationDeleted(source, username, d_.executor);
}

}  // namespace relayplane
