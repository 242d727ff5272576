// The TURN server's shared state, for the files that make it up: the
// listener and admission (turn_listener.cpp), request handling
// (turn_requests.cpp), the allocation table and its sweep
// (turn_allocations.cpp), the relay data path (turn_framing.cpp) and start
// and stop (turn_server.cpp). Internal to the layer; nothing outside
// relay/platform/turn includes it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "relay/platform/stun/stun_codec.hpp"
#include "relay/platform/turn/turn_messages.hpp"
#include "relay/platform/turn/turn_nonce.hpp"
#include "relay/platform/turn/turn_server.hpp"

namespace platform::turn::detail {

using steadyClock = std::chrono::steady_clock;
using timePoint = steadyClock::time_point;

inline constexpr std::size_t shardCount = 64;
inline constexpr std::size_t batchSize = 64;
inline constexpr std::size_t maxDatagram = 65536;

// A 5-tuple's key: IPv4 address and port in one number.
std::uint64_t keyOf(const udpEndpoint& ep);
inline std::uint32_t ipv4Of(const udpEndpoint& ep) { return static_cast<std::uint32_t>(keyOf(ep) >> 16); }
std::int64_t unixNow();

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
  // Whether permissions for every IP in `ips` fit under `cap`; an IP that
  // has one already takes no new room. Expired ones are purged first when
  // they would not fit.
  bool roomForPermissionsLocked(std::span<const std::uint32_t> ips, std::size_t cap, timePoint now) {
    std::vector<std::uint32_t> distinct(ips.begin(), ips.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    auto fits = [&] {
      const auto fresh = std::count_if(distinct.begin(), distinct.end(),
                                       [&](std::uint32_t ip) { return !permissions.contains(ip); });
      return permissions.size() + static_cast<std::size_t>(fresh) <= cap;
    };
    if (fits()) return true;
    purgeExpiredPermissionsLocked(now);
    return fits();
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

// One client 5-tuple's record; every field is guarded by its shard's mu.
struct clientEntry {
  explicit clientEntry(admissionStrand s) : strand(std::move(s)) {}
  admissionStrand strand;
  std::shared_ptr<allocation> alloc;
  std::size_t inFlight = 0;  // its requests in the shard's inFlight set
  bool idleQueued = false;   // listed in impl::idleClients (at most once)
  bool hasCache = false;
  stun::transactionId cachedId{};
  bytes cachedAnswer;
  timePoint cachedAt{};
};

// A request queued or at work: client key and transaction ID.
struct inFlightKey {
  std::uint64_t client = 0;
  stun::transactionId id{};
  friend bool operator==(const inFlightKey&, const inFlightKey&) = default;
};
// Transaction IDs are the client's choice, so the hash is seeded per server:
// a sender cannot aim its IDs at one bucket.
struct inFlightHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const inFlightKey& k) const;
};

struct shard {
  explicit shard(std::uint64_t seed) : inFlight(16, inFlightHash{seed}) {}
  std::mutex mu;
  std::unordered_map<std::uint64_t, clientEntry> clients;  // guarded by mu
  std::unordered_set<inFlightKey, inFlightHash> inFlight;  // guarded by mu
};

struct listener {
  explicit listener(asio::io_context& io) : strand(asio::make_strand(io)), socket(strand) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::ip::udp::socket socket;  // Asio object used on strand only; fd for sends from anywhere
  int fd = -1;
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
  std::shared_ptr<allocation> known(std::uint64_t clientKey) const;
  void add(const std::shared_ptr<allocation>& a, const udpEndpoint& peer, byteView payload);
  void flush();
};

struct relayBuffers;

}  // namespace platform::turn::detail

namespace platform::turn {

struct server::impl : std::enable_shared_from_this<server::impl> {
  using allocation = detail::allocation;
  using listener = detail::listener;
  using peerWrites = detail::peerWrites;
  using shard = detail::shard;
  using timePoint = detail::timePoint;

  impl(asio::io_context& ctx, serverSettings st);

  asio::io_context& io;
  const serverSettings s;
  const nonceIssuer nonces;
  asio::thread_pool admission;
  asio::thread_pool events;
  std::vector<std::unique_ptr<listener>> listeners;
  udpEndpoint local;
  std::vector<std::unique_ptr<shard>> shards;  // detail::shardCount, fixed at construction
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> liveInTable{0};
  std::atomic<std::size_t> clientRecords{0};
  std::atomic<std::uint64_t> admissionDrops{0};

  mutable std::mutex stateMu;
  mutable std::condition_variable stateCv;
  int readersRunning = 0;      // guarded by stateMu
  int admissionsInFlight = 0;  // guarded by stateMu
  int announced = 0;           // guarded by stateMu: created, deleted event not finished
  int relayReaders = 0;        // guarded by stateMu
  bool sweeperRunning = false;  // guarded by stateMu
  bool stoppedReading = false;  // guarded by stateMu

  // Taken after a shard's mu where both are held.
  std::mutex expiryMu;
  std::multimap<timePoint, std::shared_ptr<allocation>> byExpiry;  // guarded by expiryMu
  std::deque<std::pair<timePoint, std::uint64_t>> idleClients;     // guarded by expiryMu, oldest first

  asio::strand<asio::io_context::executor_type> sweepStrand;
  asio::steady_timer sweepTimer;  // on sweepStrand

  std::once_flag closeOnce;
  error closeResult;

  shard& shardOf(std::uint64_t key) { return *shards[(key ^ (key >> 17)) % detail::shardCount]; }
  listener& listenerFor(std::uint64_t key) { return *listeners[(key >> 3) % listeners.size()]; }

  // Start and stop (turn_server.cpp).
  error openListeners();
  void startTasks();
  error closeNow();

  // Packet reader and admission queue (turn_listener.cpp).
  static asio::awaitable<void> readLoop(std::shared_ptr<impl> self, listener* l);
  void sendTo(listener& l, byteView b, const udpEndpoint& to);
  void onDatagram(listener& l, byteView d, const udpEndpoint& from, peerWrites& writes);
  void dispatchAuthenticated(listener& l, const stun::message& m, byteView d, const udpEndpoint& from,
                             std::uint64_t key, const detail::replyContext& unauth);
  // True when `m` is a request of `e` already answered (the answer is sent
  // again) or still at work (nothing to do).
  bool repeatedLocked(shard& sh, std::uint64_t key, const detail::clientEntry& e, const stun::message& m,
                      listener& l, const udpEndpoint& from);
  // A retransmission answered (see repeatedLocked), or a request dropped and
  // counted at the client's in-flight bound: nothing more to do for it.
  bool heldBackLocked(shard& sh, std::uint64_t key, const detail::clientEntry& e, const stun::message& m,
                      listener& l, const udpEndpoint& from);
  void admit(const bytes& datagram, const udpEndpoint& from, std::uint64_t key);
  // 401 and 438 carry REALM and a fresh NONCE and no MESSAGE-INTEGRITY.
  bytes challenge(detail::replyContext r, int code, const udpEndpoint& from);

  // Authenticated requests, on the client's admission strand (turn_requests.cpp).
  bytes process(const stun::message& m, const udpEndpoint& from, std::uint64_t key);
  std::chrono::seconds grant(std::optional<std::uint32_t> requested) const;
  bytes onAllocate(const stun::message& m, const detail::replyContext& r, const udpEndpoint& from,
                   std::uint64_t key, const std::string& username);
  struct liveAllocation {
    std::shared_ptr<allocation> a;
    int code = 0;  // 437 or 441 when there is none usable
  };
  liveAllocation usable(std::uint64_t key, const std::string& username);
  bytes onRefresh(const stun::message& m, const detail::replyContext& r, std::uint64_t key,
                  const std::string& username);
  bytes onCreatePermission(const stun::message& m, const detail::replyContext& r, std::uint64_t key,
                           const std::string& username);
  bytes onChannelBind(const stun::message& m, const detail::replyContext& r, std::uint64_t key,
                      const std::string& username);

  // Allocation table, lifetimes and the sweep (turn_allocations.cpp).
  std::shared_ptr<allocation> findAllocation(std::uint64_t key);
  std::shared_ptr<allocation> findAllocation(std::uint64_t key, const peerWrites& writes);
  // False when the allocation has been deleted.
  bool setExpiry(const std::shared_ptr<allocation>& a, timePoint when);
  // False when it has been deleted or its lifetime ran out before `now`
  // (the sweep has not come to it yet).
  bool liveAt(const std::shared_ptr<allocation>& a, timePoint now);
  // True for the one call that takes the allocation out of the table.
  bool deleteAllocation(const std::shared_ptr<allocation>& a);
  // Lists a client record for the sweep unless it is listed already.
  void queueIdleLocked(detail::clientEntry& e, std::uint64_t key, timePoint now);
  void countDown(const std::shared_ptr<allocation>& a);
  static asio::awaitable<void> sweepLoop(std::shared_ptr<impl> self);
  void sweep(timePoint now);

  // Relay data path and its framing (turn_framing.cpp).
  void onChannelData(byteView d, std::uint64_t key, peerWrites& writes);
  void onSend(const stun::message& m, std::uint64_t key, peerWrites& writes);
  static asio::awaitable<void> relayReader(std::shared_ptr<impl> self, std::shared_ptr<allocation> a);
  void relayToClient(allocation& a, detail::relayBuffers& b, std::size_t n, timePoint now);
};

}  // namespace platform::turn
