// The TURN server's packet readers and its admission queue: what arrives on
// a listening socket is relayed, answered at once, or handed to the client's
// admission strand.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/platform/turn/turn_server_impl.hpp"

namespace platform::turn {

using detail::steadyClock;

// One buffer is split into batchSize slots of maxDatagram bytes, and each slot's iovec, header and
// source address are wired once here.
asio::awaitable<void> server::impl::readLoop(std::shared_ptr<impl> self, listener* l) {
  using detail::batchSize;
  using detail::maxDatagram;
  auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(batchSize * maxDatagram);
  std::array<mmsghdr, batchSize> msgs{};
  std::array<iovec, batchSize> iov{};
  std::array<sockaddr_storage, batchSize> from{};
  for (std::size_t i = 0; i < batchSize; ++i) {
    iov[i] = {storage.get() + i * maxDatagram, maxDatagram};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from[i];
  }
  peerWrites writes;
  int batchesSinceYield = 0;
  while (!self->stopping) {
    // recvmmsg overwrites msg_namelen with each sender's real address length, so it is reset to
    // the full size before every call.
    for (auto& m : msgs) m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    const int n = ::recvmmsg(l->fd, msgs.data(), batchSize, MSG_DONTWAIT, nullptr);
    if (n > 0) {
      // One timestamp and one flush per batch: peer-bound writes from all n datagrams are gathered
      // in writes.
      writes.now = steadyClock::now();
      for (int i = 0; i < n; ++i) {
        // A datagram longer than its slot arrives cut short and is dropped, not parsed from
        // partial bytes.
        if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
        udpEndpoint ep;
        std::memcpy(ep.data(), &from[i], std::min<std::size_t>(msgs[i].msg_hdr.msg_namelen, sizeof(sockaddr_storage)));
        self->onDatagram(*l, byteView(storage.get() + i * maxDatagram, msgs[i].msg_len), ep, writes);
      }
      writes.flush();
      // Let other work on this thread run during a flood.
      if (n == static_cast<int>(batchSize) && ++batchesSinceYield >= 16) {
        batchesSinceYield = 0;
        co_await asio::post(l->strand, asio::use_awaitable);
      }
      // A short batch drained the queue; the wait ends at once if more came.
      if (n == static_cast<int>(batchSize)) continue;
    }
    // n == 0 is treated like EAGAIN, and the loop waits for the socket to become readable.
    const int e = n < 0 ? errno : EAGAIN;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      batchesSinceYield = 0;
      boost::system::error_code ec;
      co_await l->socket.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      continue;
    }
    // On a UDP socket these codes report ICMP errors about earlier sends, not a broken socket, so
    // reading goes on.
    if (n < 0 && (e == EINTR || e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH)) continue;
    break;  // a read error ends the loop, as closing does
  }
  {
    // readersRunning drops under stateMu and stateCv is notified, so a thread waiting on stateCv
    // sees this reader finish.
    std::lock_guard lock(self->stateMu);
    --self->readersRunning;
  }
  self->stateCv.notify_all();
}

// Non-blocking with the result ignored: if the socket buffer is full, the reply is lost as any UDP
// datagram may be.
void server::impl::sendTo(listener& l, byteView b, const udpEndpoint& to) {
  ::sendto(l.fd, b.data(), b.size(), MSG_DONTWAIT, to.data(), static_cast<socklen_t>(to.size()));
}

// ChannelData is tried first. A STUN message whose decoded length differs from the datagram, or
// whose FINGERPRINT fails, is dropped unanswered, as are responses and indications other than
// Send. Binding is answered here without authentication, and other non-TURN methods get 400.
void server::impl::onDatagram(listener& l, byteView d, const udpEndpoint& from, peerWrites& writes) {
  if (d.size() < 4) return;
  const std::uint64_t key = detail::keyOf(from);
  if (stun::looksLikeChannelData(d)) return onChannelData(d, key, writes);
  if (!stun::looksLikeStun(d)) return;
  auto m = stun::decode(d);
  if (!m || m->raw.size() != d.size()) return;
  const bool fp = m->has(stun::attr::fingerprint);
  if (fp && !stun::checkFingerprint(*m)) return;
  if (m->cls == stun::messageClass::indication) {
    if (m->method == stun::method::send) onSend(*m, key, writes);
    return;
  }
  if (m->cls != stun::messageClass::request) return;
  const detail::replyContext unauth{m->method, m->id, nullptr, fp, s.software};
  if (m->method == stun::method::binding) {
    auto unknown = detail::unknownAttributes(*m);
    if (!unknown.empty()) return sendTo(l, detail::unknownAnswer(unauth, unknown), from);
    return sendTo(l, detail::success(unauth, [&](stun::builder& b) {
      b.addXorAddress(stun::attr::xorMappedAddress, toStunAddress(from));
    }), from);
  }
  if (!detail::isAuthenticatedMethod(m->method)) return sendTo(l, detail::failure(unauth, 400, {}), from);
  // Real Allocate, Refresh, CreatePermission and ChannelBind requests fit in
  // one MTU; anything larger is refused before it costs more.
  if (d.size() > s.maxAuthenticatedRequestSize) return sendTo(l, detail::failure(unauth, 400, {}), from);
  // This path requires MESSAGE-INTEGRITY. A request carrying only the SHA-256 variant gets 420
  // naming it, and one with neither gets a 401 with a fresh nonce.
  if (!m->has(stun::attr::messageIntegrity)) {
    if (m->has(stun::attr::messageIntegritySha256)) {
      const std::uint16_t sha256[] = {stun::attr::messageIntegritySha256};
      return sendTo(l, detail::unknownAnswer(unauth, sha256), from);
    }
    return sendTo(l, challenge(unauth, 401, from), from);
  }
  dispatchAuthenticated(l, *m, d, from, key, unauth);
}

// Returns true for a retransmission. An Allocate matching the allocation's stored id gets the
// stored answer again. A cached answer with the same id younger than responseCacheTime is resent.
// A transaction still queued is dropped, because admit will answer it.
bool server::impl::repeatedLocked(shard& sh, std::uint64_t key, const detail::clientEntry& e,
                                  const stun::message& m, listener& l, const udpEndpoint& from) {
  if (m.method == stun::method::allocate && e.alloc && e.alloc->allocateId == m.id) {
    sendTo(l, e.alloc->allocateAnswer, from);
    return true;
  }
  if (e.hasCache && e.cachedId == m.id && steadyClock::now() - e.cachedAt < s.responseCacheTime) {
    sendTo(l, e.cachedAnswer, from);
    return true;
  }
  return e.inFlight > 0 && sh.inFlight.contains({key, m.id});  // still at work
}

// Repeats are checked before the per-client bound, so a client at its bound still gets cached
// answers. With maxAdmissionsPerClient 4, a fifth new transaction while four wait is counted and
// dropped.
bool server::impl::heldBackLocked(shard& sh, std::uint64_t key, const detail::clientEntry& e,
                                  const stun::message& m, listener& l, const udpEndpoint& from) {
  if (repeatedLocked(sh, key, e, m, l, from)) return true;
  if (e.inFlight < s.maxAdmissionsPerClient) return false;
  ++admissionDrops;
  return true;
}

// Runs on the packet reader, so everything before the post is stateless or
// bounded: a retransmission is answered from the client's record, a request
// without a valid nonce of this 5-tuple is challenged without making one,
// and beyond the in-flight bounds a request is dropped and counted.
void server::impl::dispatchAuthenticated(listener& l, const stun::message& m, byteView d, const udpEndpoint& from,
                                         std::uint64_t key, const detail::replyContext& unauth) {
  const auto* user = m.find(stun::attr::username);
  const auto* realm = m.find(stun::attr::realm);
  const auto* nonce = m.find(stun::attr::nonce);
  if (!user || !realm || !nonce) return sendTo(l, detail::failure(unauth, 400, {}), from);
  shard& sh = shardOf(key);
  {
    // A client at its bound costs no nonce check either.
    std::lock_guard lock(sh.mu);
    auto it = sh.clients.find(key);
    if (it != sh.clients.end() && heldBackLocked(sh, key, it->second, m, l, from)) return;
  }
  // Checked outside the shard lock. The nonce is tied to the sender's endpoint text, so a nonce
  // issued to another 5-tuple fails with 438 and leaves no client record.
  if (!nonces.valid(asText(nonce->value), endpointText(from), detail::unixNow()))
    return sendTo(l, challenge(unauth, 438, from), from);

  std::optional<detail::admissionStrand> strand;
  {
    std::lock_guard lock(sh.mu);
    auto it = sh.clients.find(key);
    // Another reader may have taken the same request meanwhile.
    if (it != sh.clients.end() && heldBackLocked(sh, key, it->second, m, l, from)) return;
    {
      // The global bound is checked before any record is made, so new 5-tuples refused here leave
      // no record.
      std::lock_guard state(stateMu);
      if (stopping) return;
      if (static_cast<std::size_t>(admissionsInFlight) >= s.maxAdmissionsInFlight) {
        ++admissionDrops;
        return;
      }
      ++admissionsInFlight;
    }
    // Each new record gets its own strand on the admission executor, so one client's requests run
    // one at a time.
    if (it == sh.clients.end()) {
      it = sh.clients.try_emplace(key, asio::make_strand(admission.get_executor())).first;
      ++clientRecords;
    }
    sh.inFlight.insert({key, m.id});
    ++it->second.inFlight;
    strand = it->second.strand;
  }
  // d points into the reader's batch buffer, which the next recvmmsg overwrites, so the bytes are
  // copied. self keeps impl alive until admit runs.
  asio::post(*strand, [self = shared_from_this(), copy = bytes(d.begin(), d.end()), from, key] {
    self->admit(copy, from, key);
  });
}

// r is taken by value to clear its key. The nonce is bound to this endpoint and expires
// nonceLifetime after unixNow().
bytes server::impl::challenge(detail::replyContext r, int code, const udpEndpoint& from) {
  r.key = nullptr;
  const std::string nonce = nonces.issue(endpointText(from), detail::unixNow() + s.nonceLifetime.count());
  return detail::answer(r, stun::messageClass::errorResponse, [&](stun::builder& b) {
    b.addErrorCode(code, stun::defaultReason(code))
        .addText(stun::attr::realm, s.realm)
        .addText(stun::attr::nonce, nonce);
  });
}

// On the client's strand of the admission pool.
void server::impl::admit(const bytes& datagram, const udpEndpoint& from, std::uint64_t key) {
  // While stopping, nothing is processed, but the bookkeeping below still runs so the counters
  // drop back.
  bytes out;
  if (!stopping) {
    auto m = stun::decode(datagram);
    if (m) out = process(*m, from, key);
  }
  const auto now = steadyClock::now();
  {
    shard& sh = shardOf(key);
    std::lock_guard lock(sh.mu);
    auto it = sh.clients.find(key);
    if (it != sh.clients.end()) {
      detail::clientEntry& e = it->second;
      auto id = stun::transactionId{};
      // Read from the raw datagram (bytes 8 to 19 of the header) because m may not exist here.
      std::memcpy(id.data(), datagram.data() + 8, 12);
      if (sh.inFlight.erase({key, id})) --e.inFlight;
      // Only non-empty answers are cached. A client holds one cached answer, so a newer one
      // replaces the older.
      if (!out.empty()) {
        e.hasCache = true;
        e.cachedId = id;
        e.cachedAnswer = out;
        e.cachedAt = now;
      }
      queueIdleLocked(e, key, now);
    }
  }
  // The answer is sent after sh.mu is released.
  if (!out.empty()) sendTo(listenerFor(key), out, from);
  {
    // admissionsInFlight drops only after the answer went out, and stateCv is notified for waiters
    // on that count.
    std::lock_guard lock(stateMu);
    --admissionsInFlight;
  }
  stateCv.notify_all();
}

}  // namespace platform::turn
