// The TURN server's relay data path: ChannelData and Send indications from
// clients to peers, and peer datagrams framed in place as ChannelData or
// Data indications for the client.
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/platform/crypto.hpp"
#include "relay/platform/turn/turn_server_impl.hpp"

namespace platform::turn {
namespace detail {

// Room in front of a peer's payload for a Data indication: STUN header,
// XOR-PEER-ADDRESS (IPv4) and the DATA attribute header.
constexpr std::size_t dataHeadroom = stun::headerSize + 12 + 4;
// Largest payload a Data indication can carry (padding and FINGERPRINT included).
constexpr std::size_t maxDataPayload = 0xFFFF - 12 - 4 - 3 - 8;

// Receive buffers of the relay readers running on this thread. A reader
// fills and empties them between two of its suspensions, so readers on
// one thread never share them at the same time.
struct relayBuffers {
  static constexpr std::size_t slots = 32;
  static constexpr std::size_t slotSize = dataHeadroom + maxDatagram + 16;
  relayBuffers() : storage(std::make_unique_for_overwrite<std::uint8_t[]>(slots * slotSize)) {
    for (std::size_t i = 0; i < slots; ++i) payloads[i] = std::span(slot(i) + dataHeadroom, maxDatagram);
  }
  std::uint8_t* slot(std::size_t i) { return storage.get() + i * slotSize; }
  std::unique_ptr<std::uint8_t[]> storage;
  std::array<std::span<std::uint8_t>, slots> payloads;
  std::array<peerDatagram, slots> got;
  std::array<byteView, slots> out;
};

namespace {

relayBuffers& threadRelayBuffers() {
  thread_local relayBuffers b;
  return b;
}

// Transaction IDs of Data indications need to be unpredictable only in the
// weak sense indications need; a per-thread generator seeded from the CSPRNG
// keeps the relay path off the crypto library.
void fillIndicationId(std::uint8_t* out) {
  thread_local std::uint64_t state = [] {
    std::uint64_t s = 0;
    fillRandom(std::span(reinterpret_cast<std::uint8_t*>(&s), sizeof s));
    return s | 1;
  }();
  for (int i = 0; i < 12; i += 4) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const auto v = static_cast<std::uint32_t>(state >> 16);
    std::memcpy(out + i, &v, 4);
  }
}

// `buf` holds the payload at dataHeadroom; headers are written in front of
// it. Empty: too long to relay.
byteView frameForClientLocked(allocation& a, std::uint8_t* buf, std::size_t n, const udpEndpoint& peer,
                              std::uint16_t channel) {
  if (channel) {
    if (n > 0xFFFF) return {};
    std::uint8_t* p = buf + dataHeadroom - 4;
    stun::writeChannelDataHeader(std::span(p, 4), channel, static_cast<std::uint16_t>(n));
    return byteView(p, 4 + n);
  }
  if (n > maxDataPayload) return {};
  const std::size_t paddedN = (n + 3) & ~std::size_t{3};
  std::memset(buf + dataHeadroom + n, 0, paddedN - n);
  std::size_t total = dataHeadroom + paddedN;
  stun::transactionId id;
  fillIndicationId(id.data());
  const auto peerAddr = toStunAddress(peer);
  const std::uint16_t type = stun::messageType(stun::method::data, stun::messageClass::indication);
  auto put16 = [](std::uint8_t* p, std::size_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
  };
  put16(buf + 20, stun::attr::xorPeerAddress);
  put16(buf + 22, 8);
  stun::writeXorAddress(std::span(buf + 24, 8), peerAddr, id);
  put16(buf + 32, stun::attr::data);
  put16(buf + 34, n);
  if (a.fingerprint) {
    stun::writeHeader(std::span(buf, 20), type, static_cast<std::uint16_t>(total + 8 - 20), id);
    const std::uint32_t crc = crc32(byteView(buf, total)) ^ stun::fingerprintXor;
    put16(buf + total, stun::attr::fingerprint);
    put16(buf + total + 2, 4);
    put16(buf + total + 4, crc >> 16);
    put16(buf + total + 6, crc & 0xFFFF);
    total += 8;
  } else {
    stun::writeHeader(std::span(buf, 20), type, static_cast<std::uint16_t>(total - 20), id);
  }
  return byteView(buf, total);
}

}  // namespace

std::shared_ptr<allocation> peerWrites::known(std::uint64_t clientKey) const {
  for (const auto& g : groups)
    if (g.alloc->clientKey == clientKey) return g.alloc;
  return nullptr;
}

void peerWrites::add(const std::shared_ptr<allocation>& a, const udpEndpoint& peer, byteView payload) {
  if (count == data.size()) return;
  const std::uint64_t pk = keyOf(peer);
  std::size_t g = 0;
  while (g < groups.size() && !(groups[g].alloc == a && groups[g].peerKey == pk)) ++g;
  if (g == groups.size()) groups.push_back({a, peer, pk});
  groupOf[count] = g;
  data[count] = payload;
  ++count;
}

void peerWrites::flush() {
  std::array<byteView, batchSize> one;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::size_t k = 0;
    for (std::size_t i = 0; i < count; ++i)
      if (groupOf[i] == g) one[k++] = data[i];
    (void)groups[g].alloc->socket->writeBatch(std::span(one.data(), k), groups[g].peer);
  }
  groups.clear();
  count = 0;
}

}  // namespace detail

using namespace detail;

void server::impl::onChannelData(byteView d, std::uint64_t key, peerWrites& writes) {
  auto c = stun::decodeChannelData(d);
  if (!c) return;
  auto a = findAllocation(key, writes);
  if (!a) return;
  udpEndpoint peer;
  {
    const auto now = writes.now;
    std::lock_guard lock(a->mu);
    const channelBinding* b = a->liveChannelLocked(c->channel, now);
    if (!b || !a->permittedLocked(ipv4Of(b->peer), now)) return;
    peer = b->peer;
  }
  writes.add(a, peer, c->payload);
}

void server::impl::onSend(const stun::message& m, std::uint64_t key, peerWrites& writes) {
  const auto* peerAttr = m.find(stun::attr::xorPeerAddress);
  const auto* dataAttr = m.find(stun::attr::data);
  if (!peerAttr || !dataAttr) return;
  auto peer = stun::decodeXorAddress(peerAttr->value, m.id);
  if (!peer || !peer->isIpv4()) return;
  auto a = findAllocation(key, writes);
  if (!a) return;
  const udpEndpoint to = fromStunAddress(*peer);
  if (!a->permitted(ipv4Of(to), writes.now)) return;
  writes.add(a, to, dataAttr->value);
}

asio::awaitable<void> server::impl::relayReader(std::shared_ptr<impl> self, std::shared_ptr<allocation> a) {
  // The permission check comes first, so refused datagrams are never metered.
  // Read once per batch: permissions and channels last minutes.
  timePoint now{};
  const peerFilter accept = [raw = a.get(), &now](const udpEndpoint& peer) {
    return raw->permitted(ipv4Of(peer), now);
  };
  int sinceYield = 0;
  for (;;) {
    relayBuffers& b = threadRelayBuffers();  // after the last suspension: this thread's
    now = steadyClock::now();
    auto r = a->socket->readSome(b.payloads, b.got, accept);
    if (!r) break;
    if (*r > 0) self->relayToClient(*a, b, *r, now);
    if (*r < b.payloads.size()) {
      // Drained (or some refused): a wait ends at once if more is queued,
      // so no read is spent on finding the queue empty.
      sinceYield = 0;
      if (error e = co_await a->socket->waitReadable()) break;
      continue;
    }
    if (++sinceYield >= 16) {
      sinceYield = 0;
      co_await asio::post(a->socket->executor(), asio::use_awaitable);
    }
  }
  self->deleteAllocation(a);
  self->countDown(a);
  {
    std::lock_guard lock(self->stateMu);
    --self->relayReaders;
  }
  self->stateCv.notify_all();
}

// Frames the `n` datagrams in `b` for the client, in place, and sends them
// in one go.
void server::impl::relayToClient(allocation& a, relayBuffers& b, std::size_t n, timePoint now) {
  std::size_t k = 0;
  {
    std::lock_guard lock(a.mu);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint16_t channel = 0;
      auto it = a.channelOfPeer.find(keyOf(b.got[i].peer));
      if (it != a.channelOfPeer.end() && a.liveChannelLocked(it->second, now)) channel = it->second;
      const byteView framed = frameForClientLocked(a, b.slot(i), b.got[i].size, b.got[i].peer, channel);
      if (!framed.empty()) b.out[k++] = framed;
    }
  }
  if (k) sendDatagrams(listenerFor(a.clientKey).fd, std::span(b.out.data(), k), a.client);
}

}  // namespace platform::turn
