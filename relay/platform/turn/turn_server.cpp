#include "relay/platform/turn/turn_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/platform/crypto.hpp"
#include "relay/platform/stun/stun_codec.hpp"
#include "relay/platform/turn/turn_nonce.hpp"

namespace platform::turn {
namespace {

using steadyClock = std::chrono::steady_clock;
using timePoint = steadyClock::time_point;

constexpr std::size_t shardCount = 64;
constexpr std::size_t batchSize = 64;
constexpr std::size_t maxDatagram = 65536;
// Room in front of a peer's payload for a Data indication: STUN header,
// XOR-PEER-ADDRESS (IPv4) and the DATA attribute header.
constexpr std::size_t dataHeadroom = stun::headerSize + 12 + 4;
// Largest payload a Data indication can carry (padding and FINGERPRINT included).
constexpr std::size_t maxDataPayload = 0xFFFF - 12 - 4 - 3 - 8;

std::uint64_t keyOf(const udpEndpoint& ep) {
  const auto a = toStunAddress(ep);
  if (a.isIpv4()) {
    std::uint32_t ip;
    std::memcpy(&ip, a.ip.data(), 4);
    return (std::uint64_t{ntohl(ip)} << 16) | a.port;
  }
  // The listener is IPv4 only; keep other families apart all the same.
  std::uint64_t h = 1469598103934665603ull;
  for (auto b : a.ip) h = (h ^ b) * 1099511628211ull;
  return (h << 16) ^ a.port ^ (1ull << 63);
}

std::uint32_t ipv4Of(const udpEndpoint& ep) { return static_cast<std::uint32_t>(keyOf(ep) >> 16); }

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool oneOf(std::uint16_t t, std::initializer_list<std::uint16_t> list) {
  return std::find(list.begin(), list.end(), t) != list.end();
}

// Comprehension-required attributes this server understands, per method.
bool knownAttribute(std::uint16_t method, std::uint16_t type) {
  if (!stun::attr::comprehensionRequired(type)) return true;
  using namespace stun::attr;
  if (oneOf(type, {username, messageIntegrity, realm, nonce, messageIntegritySha256})) return true;
  switch (method) {
    case stun::method::binding: return oneOf(type, {priority, useCandidate});
    case stun::method::allocate:
      return oneOf(type, {requestedTransport, lifetime, evenPort, requestedAddressFamily, dontFragment,
                          reservationToken});
    case stun::method::refresh: return oneOf(type, {lifetime, requestedAddressFamily});
    case stun::method::createPermission: return type == xorPeerAddress;
    case stun::method::channelBind: return oneOf(type, {channelNumber, xorPeerAddress});
    default: return false;
  }
}

std::vector<std::uint16_t> unknownAttributes(const stun::message& m) {
  std::vector<std::uint16_t> out;
  for (const auto& a : m.attributes)
    if (!knownAttribute(m.method, a.type) && std::find(out.begin(), out.end(), a.type) == out.end())
      out.push_back(a.type);
  return out;
}

bool isAuthenticatedMethod(std::uint16_t m) {
  return m == stun::method::allocate || m == stun::method::refresh || m == stun::method::createPermission ||
         m == stun::method::channelBind;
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

struct channelBinding {
  udpEndpoint peer;
  timePoint expiry;
};

struct allocation {
  allocation(udpEndpoint c, std::uint64_t k, std::string user, relayAllocation r, bool fp)
      : client(c), clientKey(k), username(std::move(user)), socket(std::move(r.socket)),
        relayAddress(r.relayAddress), fingerprint(fp) {}

  const udpEndpoint client;
  const std::uint64_t clientKey;
  const std::string username;
  const std::shared_ptr<relaySocket> socket;
  const udpEndpoint relayAddress;
  const bool fingerprint;  // the client uses FINGERPRINT, so Data indications carry it
  stun::transactionId allocateId{};
  bytes allocateAnswer;  // sent again for a retransmitted Allocate

  std::mutex mu;
  std::unordered_map<std::uint32_t, timePoint> permissions;  // guarded by mu: peer IPv4 -> expiry
  std::unordered_map<std::uint16_t, channelBinding> channels;  // guarded by mu
  std::unordered_map<std::uint64_t, std::uint16_t> channelOfPeer;  // guarded by mu

  // Guarded by impl::expiryMu.
  std::multimap<timePoint, std::shared_ptr<allocation>>::iterator expiryIt;
  bool indexed = false;
  bool deleted = false;

  // The deleted event fires when both the closer (after close() returned)
  // and the relay reader (when it ended) have counted down.
  std::atomic<int> untilDeleted{2};

  bool permittedLocked(std::uint32_t ip, timePoint now) {
    auto it = permissions.find(ip);
    if (it == permissions.end()) return false;
    if (it->second <= now) {
      permissions.erase(it);
      return false;
    }
    return true;
  }
  bool permitted(std::uint32_t ip, timePoint now) {
    std::lock_guard lock(mu);
    return permittedLocked(ip, now);
  }
  void purgeExpiredPermissionsLocked(timePoint now) {
    std::erase_if(permissions, [&](const auto& p) { return p.second <= now; });
  }
  const channelBinding* liveChannelLocked(std::uint16_t number, timePoint now) {
    auto it = channels.find(number);
    if (it == channels.end()) return nullptr;
    if (it->second.expiry <= now) {
      channelOfPeer.erase(keyOf(it->second.peer));
      channels.erase(it);
      return nullptr;
    }
    return &it->second;
  }
};

using admissionStrand = asio::strand<asio::thread_pool::executor_type>;

struct clientEntry {
  explicit clientEntry(admissionStrand s) : strand(std::move(s)) {}
  admissionStrand strand;
  std::shared_ptr<allocation> alloc;
  std::vector<stun::transactionId> inFlight;
  bool hasCache = false;
  stun::transactionId cachedId{};
  bytes cachedAnswer;
  timePoint cachedAt{};
};

struct shard {
  std::mutex mu;
  std::unordered_map<std::uint64_t, clientEntry> clients;  // guarded by mu
};

struct listener {
  explicit listener(asio::io_context& io) : strand(asio::make_strand(io)), socket(strand) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::ip::udp::socket socket;  // Asio object used on strand only; fd for sends from anywhere
  int fd = -1;
};

// What every answer to one request shares.
struct replyContext {
  std::uint16_t method;
  stun::transactionId id;
  const longTermKey* key;  // null: unauthenticated answer
  bool fingerprint;
  std::string_view software;
};

// Client datagrams of one listener read that go to peers, gathered per
// allocation and peer so that each group leaves in one writeBatch, in the
// order they came.
struct peerWrites {
  struct group {
    std::shared_ptr<allocation> alloc;
    udpEndpoint peer;
    std::uint64_t peerKey = 0;
  };
  std::vector<group> groups;
  std::array<std::size_t, batchSize> groupOf{};
  std::array<byteView, batchSize> data{};
  std::size_t count = 0;
  timePoint now{};  // read once per batch: permissions and channels last minutes

  // An allocation already met in this read, by client key.
  std::shared_ptr<allocation> known(std::uint64_t clientKey) const {
    for (const auto& g : groups)
      if (g.alloc->clientKey == clientKey) return g.alloc;
    return nullptr;
  }
  void add(const std::shared_ptr<allocation>& a, const udpEndpoint& peer, byteView payload) {
    if (count == data.size()) return;
    const std::uint64_t pk = keyOf(peer);
    std::size_t g = 0;
    while (g < groups.size() && !(groups[g].alloc == a && groups[g].peerKey == pk)) ++g;
    if (g == groups.size()) groups.push_back({a, peer, pk});
    groupOf[count] = g;
    data[count] = payload;
    ++count;
  }
  void flush() {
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
};

}  // namespace

struct server::impl : std::enable_shared_from_this<server::impl> {
  impl(asio::io_context& ctx, serverSettings st)
      : io(ctx), s(std::move(st)), admission(std::max<std::size_t>(1, s.admissionThreads)),
        events(std::max<std::size_t>(1, s.eventThreads)), sweepStrand(asio::make_strand(ctx)),
        sweepTimer(sweepStrand) {}

  asio::io_context& io;
  const serverSettings s;
  const nonceIssuer nonces;
  asio::thread_pool admission;
  asio::thread_pool events;
  std::vector<std::unique_ptr<listener>> listeners;
  udpEndpoint local;
  std::array<shard, shardCount> shards;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> liveInTable{0};

  mutable std::mutex stateMu;
  mutable std::condition_variable stateCv;
  int readersRunning = 0;      // guarded by stateMu
  int admissionsInFlight = 0;  // guarded by stateMu
  int announced = 0;           // guarded by stateMu: created, deleted event not finished
  int relayReaders = 0;        // guarded by stateMu
  bool sweeperRunning = false;  // guarded by stateMu
  bool stoppedReading = false;  // guarded by stateMu

  std::mutex expiryMu;
  std::multimap<timePoint, std::shared_ptr<allocation>> byExpiry;  // guarded by expiryMu
  std::deque<std::pair<timePoint, std::uint64_t>> idleClients;     // guarded by expiryMu, oldest first

  asio::strand<asio::io_context::executor_type> sweepStrand;
  asio::steady_timer sweepTimer;  // on sweepStrand

  std::once_flag closeOnce;
  error closeResult;

  shard& shardOf(std::uint64_t key) { return shards[(key ^ (key >> 17)) % shardCount]; }
  listener& listenerFor(std::uint64_t key) { return *listeners[(key >> 3) % listeners.size()]; }

  // ---- start and stop ----

  error openListeners() {
    const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t n = s.listenerSockets ? s.listenerSockets : std::min<std::size_t>(4, hw);
    for (std::size_t i = 0; i < n; ++i) {
      auto l = std::make_unique<listener>(io);
      boost::system::error_code ec;
      l->socket.open(asio::ip::udp::v4(), ec);
      if (ec) return error::fromErrno(ec.value());
      if (n > 1) {
        int one = 1;
        ::setsockopt(l->socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      }
      l->socket.bind(i == 0 ? s.listen : local, ec);
      if (ec) return error::fromErrno(ec.value());
      if (i == 0) local = l->socket.local_endpoint();
      l->socket.native_non_blocking(true, ec);
      l->socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
      l->socket.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
      l->fd = l->socket.native_handle();
      listeners.push_back(std::move(l));
    }
    return {};
  }

  void startTasks() {
    auto self = shared_from_this();
    {
      std::lock_guard lock(stateMu);
      readersRunning = static_cast<int>(listeners.size());
      sweeperRunning = true;
    }
    for (auto& l : listeners) asio::co_spawn(l->strand, readLoop(self, l.get()), asio::detached);
    asio::co_spawn(sweepStrand, sweepLoop(self), asio::detached);
  }

  error closeNow() {
    {
      std::lock_guard lock(stateMu);
      stopping = true;
    }
    // A reader may end on its own (it saw `stopping`) before these run, and
    // the server may be gone by then: they keep the state alive themselves.
    for (auto& l : listeners)
      asio::post(l->strand, [self = shared_from_this(), l = l.get()] {
        boost::system::error_code ec;
        l->socket.cancel(ec);
      });
    asio::post(sweepStrand, [self = shared_from_this()] { self->sweepTimer.cancel(); });
    {
      std::unique_lock lock(stateMu);
      stateCv.wait(lock, [&] { return readersRunning == 0 && admissionsInFlight == 0; });
      stoppedReading = true;
    }
    stateCv.notify_all();

    std::vector<std::shared_ptr<allocation>> all;
    for (auto& sh : shards) {
      std::lock_guard lock(sh.mu);
      for (auto& [key, e] : sh.clients)
        if (e.alloc) all.push_back(e.alloc);
    }
    for (auto& a : all) deleteAllocation(a);
    {
      std::unique_lock lock(stateMu);
      stateCv.wait(lock, [&] { return announced == 0 && relayReaders == 0 && !sweeperRunning; });
    }
    admission.join();
    events.join();
    for (auto& l : listeners) {
      boost::system::error_code ec;
      l->socket.close(ec);
    }
    return {};
  }

  // ---- packet reader ----

  static asio::awaitable<void> readLoop(std::shared_ptr<impl> self, listener* l) {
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
      for (auto& m : msgs) m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      const int n = ::recvmmsg(l->fd, msgs.data(), batchSize, MSG_DONTWAIT, nullptr);
      if (n > 0) {
        writes.now = steadyClock::now();
        for (int i = 0; i < n; ++i) {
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
      const int e = n < 0 ? errno : EAGAIN;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        batchesSinceYield = 0;
        boost::system::error_code ec;
        co_await l->socket.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        continue;
      }
      if (n < 0 && (e == EINTR || e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH)) continue;
      break;  // a read error ends the loop, as closing does
    }
    {
      std::lock_guard lock(self->stateMu);
      --self->readersRunning;
    }
    self->stateCv.notify_all();
  }

  void sendTo(listener& l, byteView b, const udpEndpoint& to) {
    ::sendto(l.fd, b.data(), b.size(), MSG_DONTWAIT, to.data(), static_cast<socklen_t>(to.size()));
  }

  std::shared_ptr<allocation> findAllocation(std::uint64_t key) {
    shard& sh = shardOf(key);
    std::lock_guard lock(sh.mu);
    auto it = sh.clients.find(key);
    return it == sh.clients.end() ? nullptr : it->second.alloc;
  }

  void onDatagram(listener& l, byteView d, const udpEndpoint& from, peerWrites& writes) {
    if (d.size() < 4) return;
    const std::uint64_t key = keyOf(from);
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
    const replyContext unauth{m->method, m->id, nullptr, fp, s.software};
    if (m->method == stun::method::binding) {
      auto unknown = unknownAttributes(*m);
      if (!unknown.empty()) return sendTo(l, unknownAnswer(unauth, unknown), from);
      return sendTo(l, success(unauth, [&](stun::builder& b) {
        b.addXorAddress(stun::attr::xorMappedAddress, toStunAddress(from));
      }), from);
    }
    if (!isAuthenticatedMethod(m->method)) return sendTo(l, failure(unauth, 400, {}), from);
    if (!m->has(stun::attr::messageIntegrity)) {
      if (m->has(stun::attr::messageIntegritySha256)) {
        const std::uint16_t sha256[] = {stun::attr::messageIntegritySha256};
        return sendTo(l, unknownAnswer(unauth, sha256), from);
      }
      return sendTo(l, challenge(unauth, 401, from), from);
    }
    dispatchAuthenticated(l, *m, d, from, key);
  }

  std::shared_ptr<allocation> findAllocation(std::uint64_t key, const peerWrites& writes) {
    auto a = writes.known(key);
    return a ? a : findAllocation(key);
  }

  void onChannelData(byteView d, std::uint64_t key, peerWrites& writes) {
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

  void onSend(const stun::message& m, std::uint64_t key, peerWrites& writes) {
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

  void dispatchAuthenticated(listener& l, const stun::message& m, byteView d, const udpEndpoint& from,
                             std::uint64_t key) {
    shard& sh = shardOf(key);
    std::optional<admissionStrand> strand;
    {
      std::lock_guard lock(sh.mu);
      auto it = sh.clients.find(key);
      if (it == sh.clients.end())
        it = sh.clients.try_emplace(key, asio::make_strand(admission.get_executor())).first;
      clientEntry& e = it->second;
      if (m.method == stun::method::allocate && e.alloc && e.alloc->allocateId == m.id)
        return sendTo(l, e.alloc->allocateAnswer, from);
      if (e.hasCache && e.cachedId == m.id && steadyClock::now() - e.cachedAt < s.responseCacheTime)
        return sendTo(l, e.cachedAnswer, from);
      if (std::find(e.inFlight.begin(), e.inFlight.end(), m.id) != e.inFlight.end()) return;  // still at work
      {
        std::lock_guard state(stateMu);
        if (stopping) return;
        ++admissionsInFlight;
      }
      e.inFlight.push_back(m.id);
      strand = e.strand;
    }
    asio::post(*strand, [self = shared_from_this(), copy = bytes(d.begin(), d.end()), from, key] {
      self->admit(copy, from, key);
    });
  }

  // ---- answers ----

  template <class F>
  bytes answer(const replyContext& r, stun::messageClass cls, F&& fill) {
    stun::builder b(stun::messageType(r.method, cls), r.id);
    fill(b);
    if (!r.software.empty()) b.addText(stun::attr::software, r.software);
    if (r.key) b.addMessageIntegrity(*r.key);
    if (r.fingerprint) b.addFingerprint();
    auto out = std::move(b).finish();
    return out ? std::move(*out) : bytes{};
  }
  template <class F>
  bytes success(const replyContext& r, F&& fill) {
    return answer(r, stun::messageClass::successResponse, std::forward<F>(fill));
  }
  bytes failure(const replyContext& r, int code, std::string_view reason) {
    return answer(r, stun::messageClass::errorResponse, [&](stun::builder& b) {
      b.addErrorCode(code, reason.empty() ? stun::defaultReason(code) : reason);
    });
  }
  bytes unknownAnswer(const replyContext& r, std::span<const std::uint16_t> types) {
    return answer(r, stun::messageClass::errorResponse, [&](stun::builder& b) {
      b.addErrorCode(420, stun::defaultReason(420)).addUnknownAttributes(types);
    });
  }
  // 401 and 438 carry REALM and a fresh NONCE and no MESSAGE-INTEGRITY.
  bytes challenge(replyContext r, int code, const udpEndpoint& from) {
    r.key = nullptr;
    const std::string nonce = nonces.issue(endpointText(from), unixNow() + s.nonceLifetime.count());
    return answer(r, stun::messageClass::errorResponse, [&](stun::builder& b) {
      b.addErrorCode(code, stun::defaultReason(code))
          .addText(stun::attr::realm, s.realm)
          .addText(stun::attr::nonce, nonce);
    });
  }

  // ---- admission (on the client's strand of the admission pool) ----

  void admit(const bytes& datagram, const udpEndpoint& from, std::uint64_t key) {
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
        clientEntry& e = it->second;
        auto id = stun::transactionId{};
        std::memcpy(id.data(), datagram.data() + 8, 12);
        std::erase(e.inFlight, id);
        if (!out.empty()) {
          e.hasCache = true;
          e.cachedId = id;
          e.cachedAnswer = out;
          e.cachedAt = now;
        }
      }
    }
    {
      std::lock_guard lock(expiryMu);
      idleClients.emplace_back(now, key);
    }
    if (!out.empty()) sendTo(listenerFor(key), out, from);
    {
      std::lock_guard lock(stateMu);
      --admissionsInFlight;
    }
    stateCv.notify_all();
  }

  bytes process(const stun::message& m, const udpEndpoint& from, std::uint64_t key) {
    const bool fp = m.has(stun::attr::fingerprint);
    replyContext r{m.method, m.id, nullptr, fp, s.software};
    const auto* user = m.find(stun::attr::username);
    const auto* realm = m.find(stun::attr::realm);
    const auto* nonce = m.find(stun::attr::nonce);
    if (!user || !realm || !nonce) return failure(r, 400, {});
    if (!nonces.valid(asText(nonce->value), endpointText(from), unixNow())) return challenge(r, 438, from);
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

  std::chrono::seconds grant(std::optional<std::uint32_t> requested) const {
    auto want = requested ? std::chrono::seconds(*requested) : s.defaultLifetime;
    if (want < s.defaultLifetime) want = s.defaultLifetime;
    return std::min(want, s.maximumLifetime);
  }

  bytes onAllocate(const stun::message& m, const replyContext& r, const udpEndpoint& from, std::uint64_t key,
                   const std::string& username) {
    if (findAllocation(key)) return failure(r, 437, {});
    using namespace stun::attr;
    const auto* transport = m.find(requestedTransport);
    if (!transport) return failure(r, 400, {});
    auto proto = stun::decodeRequestedTransport(transport->value);
    if (!proto) return failure(r, 400, {});
    const relayRequest req{username, s.realm, from, false};
    if (*proto != stun::transportUdp) {
      if (*proto == stun::transportTcp) {
        const error why = s.generator->allocateTcp(req);
        return failure(r, 442, why ? why.text() : std::string{});
      }
      return failure(r, 442, {});
    }
    const auto* even = m.find(evenPort);
    if (m.has(reservationToken)) return failure(r, even ? 400 : 508, {});
    bool wantEven = false;
    if (even) {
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
    if (!s.hooks->quota(username, from)) return failure(r, 486, {});
    if (stopping) return {};
    relayRequest udpReq = req;
    udpReq.evenPort = wantEven;
    auto relay = s.generator->allocateUdp(udpReq);
    if (!relay) return failure(r, 508, relay.error().text());
    if (!relay->socket) return failure(r, 500, {});
    const auto granted = grant(requested);
    auto a = std::make_shared<allocation>(from, key, username, std::move(*relay), r.fingerprint);
    a->allocateId = m.id;
    {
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
        std::string v = {static_cast<char>(stun::familyIpv6), 0, 4, 40};
        v += stun::defaultReason(440);
        b.addText(addressErrorCode, v);
      }
    });
    a->allocateAnswer = out;
    {
      shard& sh = shardOf(key);
      std::lock_guard lock(sh.mu);
      auto it = sh.clients.find(key);
      if (it != sh.clients.end()) it->second.alloc = a;
    }
    ++liveInTable;
    setExpiry(a, steadyClock::now() + granted);
    asio::co_spawn(a->socket->executor(), relayReader(shared_from_this(), a), asio::detached);
    return out;
  }

  struct liveAllocation {
    std::shared_ptr<allocation> a;
    int code = 0;  // 437 or 441 when there is none usable
  };
  liveAllocation usable(std::uint64_t key, const std::string& username) {
    auto a = findAllocation(key);
    if (!a) return {nullptr, 437};
    if (a->username != username) return {nullptr, 441};
    return {a, 0};
  }

  bytes onRefresh(const stun::message& m, const replyContext& r, std::uint64_t key, const std::string& username) {
    auto [a, code] = usable(key, username);
    if (!a) return failure(r, code, {});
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
    std::chrono::seconds granted{0};
    if (requested && *requested == 0) {
      deleteAllocation(a);
    } else {
      granted = grant(requested);
      setExpiry(a, steadyClock::now() + granted);
    }
    return success(r, [&](stun::builder& b) {
      b.addUint32(stun::attr::lifetime, static_cast<std::uint32_t>(granted.count()));
    });
  }

  bytes onCreatePermission(const stun::message& m, const replyContext& r, std::uint64_t key,
                           const std::string& username) {
    auto [a, code] = usable(key, username);
    if (!a) return failure(r, code, {});
    std::vector<udpEndpoint> peers;
    for (const auto& at : m.attributes) {
      if (at.type != stun::attr::xorPeerAddress) continue;
      auto p = stun::decodeXorAddress(at.value, m.id);
      if (!p) return failure(r, 400, {});
      if (!p->isIpv4()) return failure(r, 443, {});
      peers.push_back(fromStunAddress(*p));
    }
    if (peers.empty()) return failure(r, 400, {});
    for (const auto& p : peers)
      if (!s.hooks->peerPermitted(p.address())) return failure(r, 403, {});
    const auto now = steadyClock::now();
    {
      std::lock_guard lock(a->mu);
      for (const auto& p : peers) {
        const auto ip = ipv4Of(p);
        if (!a->permissions.count(ip) && a->permissions.size() >= s.maxPermissionsPerAllocation) {
          a->purgeExpiredPermissionsLocked(now);
          if (a->permissions.size() >= s.maxPermissionsPerAllocation) return failure(r, 508, {});
        }
      }
      for (const auto& p : peers) a->permissions[ipv4Of(p)] = now + s.permissionLifetime;
    }
    return success(r, [](stun::builder&) {});
  }

  bytes onChannelBind(const stun::message& m, const replyContext& r, std::uint64_t key,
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
    auto conflict = [&] {
      std::lock_guard lock(a->mu);
      if (const auto* b = a->liveChannelLocked(*channel, now); b && b->peer != peer) return true;
      auto it = a->channelOfPeer.find(keyOf(peer));
      if (it != a->channelOfPeer.end() && it->second != *channel && a->liveChannelLocked(it->second, now))
        return true;
      return false;
    };
    if (conflict()) return failure(r, 400, {});
    if (!s.hooks->peerPermitted(peer.address())) return failure(r, 403, {});
    {
      std::lock_guard lock(a->mu);
      // Checked again: another request of this client cannot interleave (one
      // strand per client), but expiry may have freed or taken nothing since.
      if (const auto* b = a->liveChannelLocked(*channel, now); b && b->peer != peer) return failure(r, 400, {});
      a->channels[*channel] = {peer, now + s.channelLifetime};
      a->channelOfPeer[keyOf(peer)] = *channel;
      a->permissions[ipv4Of(peer)] = now + s.permissionLifetime;
    }
    return success(r, [](stun::builder&) {});
  }

  // ---- allocation lifetime ----

  void setExpiry(const std::shared_ptr<allocation>& a, timePoint when) {
    std::lock_guard lock(expiryMu);
    if (a->deleted) return;
    if (a->indexed) byExpiry.erase(a->expiryIt);
    a->expiryIt = byExpiry.emplace(when, a);
    a->indexed = true;
  }

  // Whoever takes the allocation out of the table closes its relay socket
  // and counts down; later callers find it gone and do nothing.
  void deleteAllocation(const std::shared_ptr<allocation>& a) {
    {
      shard& sh = shardOf(a->clientKey);
      std::lock_guard lock(sh.mu);
      auto it = sh.clients.find(a->clientKey);
      if (it == sh.clients.end() || it->second.alloc != a) return;
      it->second.alloc.reset();
    }
    --liveInTable;
    {
      std::lock_guard lock(expiryMu);
      a->deleted = true;
      if (a->indexed) byExpiry.erase(a->expiryIt);
      a->indexed = false;
      idleClients.emplace_back(steadyClock::now(), a->clientKey);
    }
    (void)a->socket->close();
    countDown(a);
  }

  void countDown(const std::shared_ptr<allocation>& a) {
    if (a->untilDeleted.fetch_sub(1) != 1) return;
    asio::post(events, [self = shared_from_this(), a] {
      try {
        self->s.hooks->allocationDeleted(a->client, a->username);
      } catch (...) {
      }
      {
        std::lock_guard lock(self->stateMu);
        --self->announced;
      }
      self->stateCv.notify_all();
    });
  }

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
  static relayBuffers& threadRelayBuffers() {
    thread_local relayBuffers b;
    return b;
  }

  static asio::awaitable<void> relayReader(std::shared_ptr<impl> self, std::shared_ptr<allocation> a) {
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
  void relayToClient(allocation& a, relayBuffers& b, std::size_t n, timePoint now) {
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

  // `buf` holds the payload at dataHeadroom; headers are written in front of
  // it. Empty: too long to relay.
  static byteView frameForClientLocked(allocation& a, std::uint8_t* buf, std::size_t n, const udpEndpoint& peer,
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

  // ---- sweeping ----

  static asio::awaitable<void> sweepLoop(std::shared_ptr<impl> self) {
    while (!self->stopping) {
      self->sweepTimer.expires_after(self->s.sweepInterval);
      boost::system::error_code ec;
      co_await self->sweepTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (self->stopping) break;
      self->sweep(steadyClock::now());
    }
    {
      std::lock_guard lock(self->stateMu);
      self->sweeperRunning = false;
    }
    self->stateCv.notify_all();
  }

  // Touches only what has expired: allocations in expiry order, idle client
  // records in the order they went idle.
  void sweep(timePoint now) {
    std::vector<std::shared_ptr<allocation>> expired;
    std::vector<std::uint64_t> idle;
    {
      std::lock_guard lock(expiryMu);
      while (!byExpiry.empty() && byExpiry.begin()->first <= now) {
        expired.push_back(byExpiry.begin()->second);
        expired.back()->indexed = false;
        byExpiry.erase(byExpiry.begin());
      }
      while (!idleClients.empty() && idleClients.front().first + s.responseCacheTime <= now) {
        idle.push_back(idleClients.front().second);
        idleClients.pop_front();
      }
    }
    for (auto& a : expired) deleteAllocation(a);
    for (auto key : idle) {
      shard& sh = shardOf(key);
      std::lock_guard lock(sh.mu);
      auto it = sh.clients.find(key);
      if (it == sh.clients.end()) continue;
      const clientEntry& e = it->second;
      if (!e.alloc && e.inFlight.empty() && (!e.hasCache || e.cachedAt + s.responseCacheTime <= now))
        sh.clients.erase(it);
    }
  }
};

result<std::unique_ptr<server>> server::start(asio::io_context& io, serverSettings settings) {
  if (!settings.listen.address().is_v4()) return makeError("TURN listen address must be IPv4");
  if (settings.realm.empty()) return makeError("TURN realm is required");
  if (!settings.hooks || !settings.generator) return makeError("TURN hooks and relay generator are required");
  auto i = std::make_shared<impl>(io, std::move(settings));
  if (error e = i->openListeners()) {
    for (auto& l : i->listeners) {
      boost::system::error_code ec;
      l->socket.close(ec);
    }
    return e;
  }
  i->startTasks();
  return std::unique_ptr<server>(new server(std::move(i)));
}

server::~server() { close(); }

udpEndpoint server::localEndpoint() const { return impl_->local; }

error server::close() {
  std::call_once(impl_->closeOnce, [this] { impl_->closeResult = impl_->closeNow(); });
  return impl_->closeResult;
}

bool server::readStopped() const {
  std::lock_guard lock(impl_->stateMu);
  return impl_->stoppedReading;
}

void server::waitReadStopped() const {
  std::unique_lock lock(impl_->stateMu);
  impl_->stateCv.wait(lock, [&] { return impl_->stoppedReading; });
}

serverStats server::stats() const { return {impl_->liveInTable.load()}; }

}  // namespace platform::turn
