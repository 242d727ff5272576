/*
 * Keeps three views of the routes in step under one mutex: routes_ by key, byAccount_ with each
 * account's keys, and emptyIndex_ with the empty routes ordered by when they became empty. Lookups
 * and listings prune expired routes first, using the injected clock. Hosts enter a route's ring
 * through enqueueLatestSlot and leave through popLocked or removeParked. A controller either pops
 * a host at once in takeOrWait or parks a slotWaiter; a later enqueue fills that waiter and
 * cancels its timer, and finishWait then collects the result.
 */
#include "relay/relayplane/legacy_relay_routes.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "relay/platform/unicode.hpp"

namespace relayplane {

namespace asio = boost::asio;
using platform::namedError;
using platform::tcp::connection;

const platform::error errLegacyRelayStopping = namedError("relay stopping");
const platform::error errLegacyAccountConflict = namedError("account conflict");
const platform::error errLegacyRouteCapacity = namedError("route capacity reached");

// An empty clock function falls back to steadyClock::now.
legacyRouteTable::legacyRouteTable(legacyRouteLimits limits, std::function<steadyClock::time_point()> now)
    : limits_(limits), now_(now ? std::move(now) : [] { return steadyClock::now(); }) {}

// The (emptySince, key) pair must stay exactly as stored here, because enqueueLatestSlot rebuilds
// it to erase the index entry.
void legacyRouteTable::becameEmptyLocked(routeState& route, steadyClock::time_point now) {
  route.emptySince = now;
  emptyIndex_.emplace(now, route.key);
}

void legacyRouteTable::wakeLocked(routeState& route) {
  // The cancel is posted to the timer's own executor rather than run under this lock on the
  // caller's thread; the woken controller then calls finishWait.
  for (auto& w : route.waiters) asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  route.waiters.clear();
}

void legacyRouteTable::removeLocked(const std::shared_ptr<routeState>& route) {
  // Callers still holding the shared_ptr see removed and are refused by enqueueLatestSlot and
  // takeOrWait.
  route->removed = true;
  wakeLocked(*route);
  auto owned = byAccount_.find(route->accountID);
  if (owned != byAccount_.end()) {
    owned->second.erase(route->key);
    if (owned->second.empty()) byAccount_.erase(owned);
  }
  routes_.erase(route->key);
}

void legacyRouteTable::pruneLocked(steadyClock::time_point now) {
  // Oldest empty times come first, so the loop stops at the first route that has not yet been
  // empty for the TTL. A route emptied at time t goes on the first call at t + TTL or later.
  while (!emptyIndex_.empty() && now - emptyIndex_.begin()->first >= legacyRouteIdleTTL) {
    auto it = routes_.find(emptyIndex_.begin()->second);
    // The index entry is dropped before removeLocked, which never touches emptyIndex_; an entry
    // whose route is already gone is simply discarded.
    emptyIndex_.erase(emptyIndex_.begin());
    if (it != routes_.end()) removeLocked(it->second);
  }
}

platform::result<std::shared_ptr<routeState>> legacyRouteTable::routeFor(std::string_view hostID,
                                                                         legacyChannel channel,
                                                                         const std::string& accountID,
                                                                         const std::string& deviceName,
                                                                         bool& created) {
  created = false;
  // Lower-casing makes host IDs that differ only in case share one route.
  routeKey key{platform::lowerCase(hostID), channel};
  const auto now = now_();
  std::lock_guard lock(mu_);
  if (closed_) return errLegacyRelayStopping;
  pruneLocked(now);
  if (auto it = routes_.find(key); it != routes_.end()) {
    // The owner check comes before any update, so another account never changes the device name.
    if (it->second->accountID != accountID) return errLegacyAccountConflict;
    it->second->deviceName = deviceName;
    return it->second;
  }
  // The bound applies only to new routes; an existing route is returned even at capacity.
  if (routes_.size() >= limits_.maxRoutes) return errLegacyRouteCapacity;
  auto route = std::make_shared<routeState>();
  route->key = key;
  route->accountID = accountID;
  route->deviceName = deviceName;
  routes_.emplace(key, route);
  byAccount_[accountID].insert(key);
  // A new route has no host yet, so it starts in the empty index and expires after the TTL unless
  // a host is queued.
  becameEmptyLocked(*route, now);
  created = true;
  return route;
}

std::pair<std::shared_ptr<routeState>, std::size_t> legacyRouteTable::lookup(const routeKey& key) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  pruneLocked(now);
  auto it = routes_.find(key);
  if (it == routes_.end()) return {nullptr, 0};
  // The count is read under the lock and may be stale once the lock is released.
  return {it->second, it->second->count};
}

// Requires count > 0. It takes the oldest slot and advances first modulo 3: with first 2 and count
// 2, ring[2] is taken and first becomes 0.
std::shared_ptr<connection> legacyRouteTable::popLocked(routeState& route) {
  auto conn = std::move(route.ring[route.first]);
  route.first = (route.first + 1) % maxHostSlotsPerRoute;
  --route.count;
  --parked_;
  if (route.count == 0) becameEmptyLocked(route, now_());
  return conn;
}

legacyRouteTable::enqueueOutcome legacyRouteTable::enqueueLatestSlot(routeState& route,
                                                                     std::shared_ptr<connection> conn) {
  std::lock_guard lock(mu_);
  if (closed_ || route.removed) return enqueueOutcome::refused;
  // A direct hand-over leaves count and parked_ unchanged, so an empty route stays in the empty
  // index.
  if (!route.waiters.empty()) {  // a controller is waiting: hand the host over at once
    auto w = route.waiters.front();
    route.waiters.erase(route.waiters.begin());
    w->slot = std::move(conn);
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
    return enqueueOutcome::queued;
  }
  // Replacing the oldest host leaves parked_ the same, since the pop frees one, so the global
  // bound is checked only when the ring has room.
  if (route.count == maxHostSlotsPerRoute) {
    // The oldest registration gives way to the newest.
    popLocked(route)->close();
  } else if (parked_ >= limits_.maxParkedHosts) {
    return enqueueOutcome::refused;
  }
  // The first host takes the route out of the empty index, so it cannot expire while a host waits.
  if (route.count == 0) emptyIndex_.erase({route.emptySince, route.key});
  // Appends at the tail: with first 1 and count 2, the slot is (1 + 2) % 3 = 0.
  route.ring[(route.first + route.count) % maxHostSlotsPerRoute] = std::move(conn);
  ++route.count;
  ++parked_;
  return enqueueOutcome::queued;
}

bool legacyRouteTable::isParked(routeState& route, const std::shared_ptr<connection>& conn) const {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < route.count; ++i)
    if (route.ring[(route.first + i) % maxHostSlotsPerRoute] == conn) return true;
  return false;
}

bool legacyRouteTable::removeParked(routeState& route, const std::shared_ptr<connection>& conn) {
  std::lock_guard lock(mu_);
  std::size_t at = route.count;
  for (std::size_t i = 0; i < route.count; ++i)
    if (route.ring[(route.first + i) % maxHostSlotsPerRoute] == conn) at = i;
  if (at == route.count) return false;
  // Close the gap, keeping the others oldest first.
  for (std::size_t i = at; i + 1 < route.count; ++i)
    route.ring[(route.first + i) % maxHostSlotsPerRoute] =
        std::move(route.ring[(route.first + i + 1) % maxHostSlotsPerRoute]);
  // The vacated tail slot is cleared so the ring drops its reference to the moved connection.
  route.ring[(route.first + route.count - 1) % maxHostSlotsPerRoute].reset();
  --route.count;
  --parked_;
  if (route.count == 0) becameEmptyLocked(route, now_());
  return true;
}

std::shared_ptr<connection> legacyRouteTable::takeOrWait(routeState& route, const std::shared_ptr<slotWaiter>& waiter,
                                                         bool& queued) {
  queued = false;
  std::lock_guard lock(mu_);
  if (closed_ || route.removed) return nullptr;
  // When a host waits, it is taken at once and the waiter is never queued; otherwise the caller
  // must later call finishWait.
  if (route.count > 0) return popLocked(route);
  route.waiters.push_back(waiter);
  queued = true;
  return nullptr;
}

std::shared_ptr<connection> legacyRouteTable::finishWait(routeState& route, const std::shared_ptr<slotWaiter>& waiter) {
  std::lock_guard lock(mu_);
  // A host handed over by enqueueLatestSlot is returned even when the timer ended for another
  // reason.
  if (waiter->slot) return std::move(waiter->slot);
  // Removing the waiter stops a later enqueue from handing a host to a controller that no longer
  // waits.
  std::erase(route.waiters, waiter);
  return nullptr;
}

// popLocked re-indexes each emptied route, but closed_ then makes every later use refuse. The
// connections are returned so the caller can close them outside this lock.
std::vector<std::shared_ptr<connection>> legacyRouteTable::close() {
  std::vector<std::shared_ptr<connection>> parked;
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& [key, route] : routes_) {
    while (route->count > 0) parked.push_back(popLocked(*route));
    wakeLocked(*route);
  }
  return parked;
}

bool legacyRouteTable::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::vector<legacyRouteTable::routeView> legacyRouteTable::reachableRoutes(const std::string& accountID) {
  std::vector<routeView> out;
  const auto now = now_();
  std::lock_guard lock(mu_);
  pruneLocked(now);
  auto owned = byAccount_.find(accountID);
  if (owned == byAccount_.end()) return out;
  for (const auto& key : owned->second) {
    // at() relies on byAccount_ and routes_ holding the same keys, which removeLocked and routeFor
    // keep true.
    const auto& route = routes_.at(key);
    if (route->count > 0) out.push_back({key.channel, key.hostID, route->deviceName});
  }
  return out;
}

bool legacyRouteTable::reachable(const std::string& hostID, legacyChannel channel, const std::string& accountID) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  pruneLocked(now);
  // The key uses hostID as given, so it matches only the lower-case form that routeFor stored.
  auto it = routes_.find(routeKey{hostID, channel});
  return it != routes_.end() && it->second->accountID == accountID && it->second->count > 0;
}

std::size_t legacyRouteTable::routeCount() const {
  std::lock_guard lock(mu_);
  return routes_.size();
}

std::size_t legacyRouteTable::parkedHosts() const {
  std::lock_guard lock(mu_);
  return parked_;
}

}  // namespace relayplane
