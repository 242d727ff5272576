// Authenticated requests (Allocate, Refresh, CreatePermission, ChannelBind),
// on the client's strand of the admission pool: credentials, then the
// method's own checks, hooks and table changes.
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "relay/platform/turn/turn_server_impl.hpp"

namespace platform::turn {

using namespace detail;

// Runs each authenticated request on its client's admission strand. process reads USERNAME, asks
// the authenticate hook for a key, checks MESSAGE-INTEGRITY with it and rejects unknown
// attributes, then hands off by method. A missing USERNAME gets 400, a throwing hook 500, and no
// key or a mismatch a 401 challenge. A throwing handler gets 500, and a method outside the four
// gets 400. r.key points into k, which lives until process returns, so every handler's answer is
// built with that key. Refresh, CreatePermission and ChannelBind look up the allocation through
// usable, while Allocate requires that none exists yet.
bytes server::impl::process(const stun::message& m, const udpEndpoint& from, std::uint64_t key) {
  const bool fp = m.has(stun::attr::fingerprint);
  replyContext r{m.method, m.id, nullptr, fp, s.software};
  // The reader has checked REALM and the nonce already.
  const auto* user = m.find(stun::attr::username);
  if (!user) return failure(r, 400, {});
  const std::string username = toText(user->value);
  std::optional<longTermKey> k;
  try {
    k = s.hooks->authenticate(username, from, m.method);
  } catch (...) {
    return failure(r, 500, {});
  }
  if (!k || !stun::checkMessageIntegrity(m, *k)) return challenge(r, 401, from);
  r.key = &*k;
  auto unknown = unknownAttributes(m);
  if (!unknown.empty()) return unknownAnswer(r, unknown);
  try {
    switch (m.method) {
      case stun::method::allocate: return onAllocate(m, r, from, key, username);
      case stun::method::refresh: return onRefresh(m, r, key, username);
      case stun::method::createPermission: return onCreatePermission(m, r, key, username);
      case stun::method::channelBind: return onChannelBind(m, r, key, username);
    }
  } catch (...) {
    return failure(r, 500, {});
  }
  return failure(r, 400, {});
}

// Raises the requested lifetime to at least the default and caps it at the maximum. With default
// 600 and maximum 3600, a request of 30 gets 600, 1000 gets 1000, 5000 gets 3600, and no LIFETIME
// gets 600. A Refresh asking for 0 never comes here: it deletes instead.
std::chrono::seconds server::impl::grant(std::optional<std::uint32_t> requested) const {
  auto want = requested ? std::chrono::seconds(*requested) : s.defaultLifetime;
  if (want < s.defaultLifetime) want = s.defaultLifetime;
  return std::min(want, s.maximumLifetime);
}

bytes server::impl::onAllocate(const stun::message& m, const replyContext& r, const udpEndpoint& from,
                               std::uint64_t key, const std::string& username) {
  // One allocation per 5-tuple: while one exists, any further Allocate that reaches this point
  // gets 437.
  if (findAllocation(key)) return failure(r, 437, {});
  using namespace stun::attr;
  const auto* transport = m.find(requestedTransport);
  if (!transport) return failure(r, 400, {});
  auto proto = stun::decodeRequestedTransport(transport->value);
  if (!proto) return failure(r, 400, {});
  const relayRequest req{username, s.realm, from, false};
  // Only UDP relays are made here. TCP is passed to the generator's allocateTcp and answered 442
  // with the returned error's text as reason, and any other protocol gets a plain 442.
  if (*proto != stun::transportUdp) {
    if (*proto == stun::transportTcp) {
      const error why = s.generator->allocateTcp(req);
      return failure(r, 442, why ? why.text() : std::string{});
    }
    return failure(r, 442, {});
  }
  const auto* even = m.find(evenPort);
  // A RESERVATION-TOKEN together with EVEN-PORT is malformed (400). Alone it asks for a reserved
  // port this server does not hold (508).
  if (m.has(reservationToken)) return failure(r, even ? 400 : 508, {});
  bool wantEven = false;
  if (even) {
    // An EVEN-PORT that also asks to reserve the next port gets 508; without that bit the relay is
    // only asked for an even port.
    auto reserve = stun::decodeEvenPort(even->value);
    if (!reserve) return failure(r, 400, {});
    if (*reserve) return failure(r, 508, {});
    wantEven = true;
  }
  const auto* family = m.find(requestedAddressFamily);
  if (family) {
    auto f = stun::decodeAddressFamily(family->value);
    if (!f) return failure(r, 400, {});
    if (*f != stun::familyIpv4) return failure(r, 440, {});
  }
  bool refusedIpv6 = false;
  // ADDITIONAL-ADDRESS-FAMILY is accepted only without REQUESTED-ADDRESS-FAMILY and only when it
  // names IPv6; any other combination is 400.
  if (const auto* extra = m.find(additionalAddressFamily)) {
    auto f = stun::decodeAddressFamily(extra->value);
    if (family || !f || *f != stun::familyIpv6) return failure(r, 400, {});
    refusedIpv6 = true;  // IPv4 only: say so with ADDRESS-ERROR-CODE and go on
  }
  std::optional<std::uint32_t> requested;
  if (const auto* lt = m.find(lifetime)) {
    auto v = stun::decodeUint32(lt->value);
    if (!v) return failure(r, 400, {});
    requested = *v;
  }
  // The quota hook is asked only after every attribute check has passed, so it sees only requests
  // that would otherwise be served.
  if (!s.hooks->quota(username, from)) return failure(r, 486, {});
  // Once stopping is set, no relay is made and an empty answer is returned.
  if (stopping) return {};
  relayRequest udpReq = req;
  udpReq.evenPort = wantEven;
  auto relay = s.generator->allocateUdp(udpReq);
  if (!relay) return failure(r, 508, relay.error().text());
  // A relay without a socket can neither be read nor written, so it is refused with 500.
  if (!relay->socket) return failure(r, 500, {});
  const auto granted = grant(requested);
  auto a = std::make_shared<allocation>(from, key, username, std::move(*relay), r.fingerprint);
  a->allocateId = m.id;
  {
    // Counted before the created hook and the relay reader start, so closeNow's wait for announced
    // and relayReaders to reach zero already covers this allocation.
    std::lock_guard lock(stateMu);
    ++announced;
    ++relayReaders;
  }
  s.hooks->allocationCreated(from, username, a->relayAddress);
  bytes out = success(r, [&](stun::builder& b) {
    b.addXorAddress(xorRelayedAddress, toStunAddress(a->relayAddress))
        .addUint32(lifetime, static_cast<std::uint32_t>(granted.count()))
        .addXorAddress(xorMappedAddress, toStunAddress(from));
    if (refusedIpv6) {
      // ADDRESS-ERROR-CODE value: the IPv6 family, a zero byte, then 440 split into class 4 and
      // number 40, followed by the default reason phrase for 440.
      std::string v = {static_cast<char>(stun::familyIpv6), 0, 4, 40};
      v += stun::defaultReason(440);
      b.addText(addressErrorCode, v);
    }
  });
  a->allocateAnswer = out;
  {
    // The allocation is attached only if the client's record still exists in its shard; the live
    // counter and the expiry below are set either way.
    shard& sh = shardOf(key);
    std::lock_guard lock(sh.mu);
    auto it = sh.clients.find(key);
    if (it != sh.clients.end()) it->second.alloc = a;
  }
  ++liveInTable;
  // setExpiry indexes the allocation for the sweep. With 600 s granted, it ends about 600 s from
  // now unless a Refresh moves the expiry.
  setExpiry(a, steadyClock::now() + granted);
  asio::co_spawn(a->socket->executor(), relayReader(shared_from_this(), a), asio::detached);
  return out;
}

// An allocation whose lifetime ran out is gone, also before the sweep has
// come to it: the request is too late, and the allocation ends now.
server::impl::liveAllocation server::impl::usable(std::uint64_t key, const std::string& username) {
  auto a = findAllocation(key);
  if (!a) return {nullptr, 437};
  if (!liveAt(a, steadyClock::now())) {
    deleteAllocation(a);
    return {nullptr, 437};
  }
  // A different user's credentials on the same 5-tuple get 441 and leave the allocation as it is.
  if (a->username != username) return {nullptr, 441};
  return {a, 0};
}

bytes server::impl::onRefresh(const stun::message& m, const replyContext& r, std::uint64_t key,
                              const std::string& username) {
  auto [a, code] = usable(key, username);
  if (!a) return failure(r, code, {});
  // Refresh accepts only IPv4 here; naming another family is 443.
  if (const auto* family = m.find(stun::attr::requestedAddressFamily)) {
    auto f = stun::decodeAddressFamily(family->value);
    if (!f) return failure(r, 400, {});
    if (*f != stun::familyIpv4) return failure(r, 443, {});
  }
  std::optional<std::uint32_t> requested;
  if (const auto* lt = m.find(stun::attr::lifetime)) {
    auto v = stun::decodeUint32(lt->value);
    if (!v) return failure(r, 400, {});
    requested = *v;
  }
  // The sweep may have deleted the allocation since it was looked up.
  const auto now = steadyClock::now();
  std::chrono::seconds granted{0};
  // LIFETIME 0 deletes the allocation and the answer carries LIFETIME 0. If the sweep got there
  // first, deleteAllocation or setExpiry returns false and the answer is 437.
  if (requested && *requested == 0) {
    if (!deleteAllocation(a)) return failure(r, 437, {});
  } else {
    granted = grant(requested);
    if (!setExpiry(a, now + granted)) return failure(r, 437, {});
  }
  return success(r, [&](stun::builder& b) {
    b.addUint32(stun::attr::lifetime, static_cast<std::uint32_t>(granted.count()));
  });
}

bytes server::impl::onCreatePermission(const stun::message& m, const replyContext& r, std::uint64_t key,
                                       const std::string& username) {
  auto [a, code] = usable(key, username);
  if (!a) return failure(r, code, {});
  std::vector<udpEndpoint> peers;
  // Every XOR-PEER-ADDRESS is decoded before anything is installed, so one bad or non-IPv4 peer
  // fails the whole request and leaves the permissions unchanged.
  for (const auto& at : m.attributes) {
    if (at.type != stun::attr::xorPeerAddress) continue;
    auto p = stun::decodeXorAddress(at.value, m.id);
    if (!p) return failure(r, 400, {});
    if (!p->isIpv4()) return failure(r, 443, {});
    peers.push_back(fromStunAddress(*p));
  }
  if (peers.empty()) return failure(r, 400, {});
  // Each peer must pass the hook; one refusal answers 403 for the whole request, still before any
  // change.
  for (const auto& p : peers)
    if (!s.hooks->peerPermitted(p.address())) return failure(r, 403, {});
  const auto now = steadyClock::now();
  {
    std::vector<std::uint32_t> ips;
    // Only the cap check and the installation run under a->mu. For example, with cap 256, 255 live
    // permissions and two new distinct IPs, the request gets 508 unless purging expired entries
    // frees room.
    for (const auto& p : peers) ips.push_back(ipv4Of(p));
    std::lock_guard lock(a->mu);
    if (!a->roomForPermissionsLocked(ips, s.maxPermissionsPerAllocation, now)) return failure(r, 508, {});
    // An IP that already has a permission is renewed to a full permissionLifetime and takes no new
    // room.
    for (auto ip : ips) a->permissions[ip] = now + s.permissionLifetime;
  }
  return success(r, [](stun::builder&) {});
}

bytes server::impl::onChannelBind(const stun::message& m, const replyContext& r, std::uint64_t key,
                                  const std::string& username) {
  auto [a, code] = usable(key, username);
  if (!a) return failure(r, code, {});
  const auto* number = m.find(stun::attr::channelNumber);
  const auto* peerAttr = m.find(stun::attr::xorPeerAddress);
  if (!number || !peerAttr) return failure(r, 400, {});
  auto channel = stun::decodeChannelNumber(number->value);
  auto peerAddr = stun::decodeXorAddress(peerAttr->value, m.id);
  if (!channel || !peerAddr || *channel < stun::channelMin || *channel > stun::channelMax)
    return failure(r, 400, {});
  if (!peerAddr->isIpv4()) return failure(r, 443, {});
  const udpEndpoint peer = fromStunAddress(*peerAddr);
  const auto now = steadyClock::now();
  // A conflict is the channel being live for another peer, or the peer being live on another
  // channel. Binding the same channel to the same peer again passes and renews both.
  // liveChannelLocked erases expired bindings it meets.
  auto conflict = [&] {
    std::lock_guard lock(a->mu);
    if (const auto* b = a->liveChannelLocked(*channel, now); b && b->peer != peer) return true;
    auto it = a->channelOfPeer.find(keyOf(peer));
    if (it != a->channelOfPeer.end() && it->second != *channel && a->liveChannelLocked(it->second, now))
      return true;
    return false;
  };
  if (conflict()) return failure(r, 400, {});
  // The hook runs without holding a->mu, since hooks may block.
  if (!s.hooks->peerPermitted(peer.address())) return failure(r, 403, {});
  {
    std::lock_guard lock(a->mu);
    // Checked again: another request of this client cannot interleave (one
    // strand per client), but expiry may have freed or taken nothing since.
    if (const auto* b = a->liveChannelLocked(*channel, now); b && b->peer != peer) return failure(r, 400, {});
    // A binding installs a permission too, under the same cap.
    const std::uint32_t ip[] = {ipv4Of(peer)};
    if (!a->roomForPermissionsLocked(ip, s.maxPermissionsPerAllocation, now)) return failure(r, 508, {});
    // Channel, reverse lookup and permission are written under one lock, so anything reading them
    // under a->mu sees all three or none.
    a->channels[*channel] = {peer, now + s.channelLifetime};
    a->channelOfPeer[keyOf(peer)] = *channel;
    a->permissions[ipv4Of(peer)] = now + s.permissionLifetime;
  }
  return success(r, [](stun::builder&) {});
}

}  // namespace platform::turn
