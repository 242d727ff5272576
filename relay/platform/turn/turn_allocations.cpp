// The TURN server's allocation table: finding an allocation by its client
// 5-tuple, lifetimes in expiry order, deletion and its event, and the sweep
// that ends what has expired.
#include <netinet/in.h>

#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/platform/turn/turn_server_impl.hpp"

namespace platform::turn {
namespace detail {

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

std::size_t inFlightHash::operator()(const inFlightKey& k) const {
  // splitmix64's finaliser over the seeded key and the ID's 12 bytes.
  auto mix = [](std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
  };
  std::uint64_t lo;
  std::uint32_t hi;
  std::memcpy(&lo, k.id.data(), 8);
  std::memcpy(&hi, k.id.data() + 8, 4);
  return static_cast<std::size_t>(mix(mix(mix(seed ^ k.client) ^ lo) ^ hi));
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace detail

using namespace detail;

std::shared_ptr<allocation> server::impl::findAllocation(std::uint64_t key) {
  shard& sh = shardOf(key);
  std::lock_guard lock(sh.mu);
  auto it = sh.clients.find(key);
  return it == sh.clients.end() ? nullptr : it->second.alloc;
}

std::shared_ptr<allocation> server::impl::findAllocation(std::uint64_t key, const peerWrites& writes) {
  auto a = writes.known(key);
  return a ? a : findAllocation(key);
}

bool server::impl::setExpiry(const std::shared_ptr<allocation>& a, timePoint when) {
  std::lock_guard lock(expiryMu);
  if (a->deleted) return false;
  if (a->indexed) byExpiry.erase(a->expiryIt);
  a->expiryIt = byExpiry.emplace(when, a);
  a->indexed = true;
  return true;
}

bool server::impl::liveAt(const std::shared_ptr<allocation>& a, timePoint now) {
  std::lock_guard lock(expiryMu);
  return !a->deleted && (!a->indexed || a->expiryIt->first > now);
}

void server::impl::queueIdleLocked(clientEntry& e, std::uint64_t key, timePoint now) {
  if (e.idleQueued) return;
  e.idleQueued = true;
  std::lock_guard lock(expiryMu);
  idleClients.emplace_back(now, key);
}

// Whoever takes the allocation out of the table closes its relay socket
// and counts down; later callers find it gone and do nothing.
bool server::impl::deleteAllocation(const std::shared_ptr<allocation>& a) {
  const auto now = steadyClock::now();
  {
    shard& sh = shardOf(a->clientKey);
    std::lock_guard lock(sh.mu);
    auto it = sh.clients.find(a->clientKey);
    if (it == sh.clients.end() || it->second.alloc != a) return false;
    it->second.alloc.reset();
    queueIdleLocked(it->second, a->clientKey, now);
  }
  --liveInTable;
  {
    std::lock_guard lock(expiryMu);
    a->deleted = true;
    if (a->indexed) byExpiry.erase(a->expiryIt);
    a->indexed = false;
  }
  (void)a->socket->close();
  countDown(a);
  return true;
}

void server::impl::countDown(const std::shared_ptr<allocation>& a) {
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

asio::awaitable<void> server::impl::sweepLoop(std::shared_ptr<impl> self) {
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
void server::impl::sweep(timePoint now) {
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
  // A record listed here is listed once; one that is still in use goes to
  // the back of the list again, except one with an allocation, which the
  // allocation's deletion lists.
  std::vector<std::uint64_t> again;
  for (auto key : idle) {
    shard& sh = shardOf(key);
    std::lock_guard lock(sh.mu);
    auto it = sh.clients.find(key);
    if (it == sh.clients.end()) continue;
    clientEntry& e = it->second;
    e.idleQueued = false;
    if (e.alloc) continue;
    if (e.inFlight == 0 && (!e.hasCache || e.cachedAt + s.responseCacheTime <= now)) {
      sh.clients.erase(it);
      --clientRecords;
      continue;
    }
    e.idleQueued = true;
    again.push_back(key);
  }
  if (again.empty()) return;
  std::lock_guard lock(expiryMu);
  for (auto key : again) idleClients.emplace_back(now, key);
}

}  // namespace platform::turn
