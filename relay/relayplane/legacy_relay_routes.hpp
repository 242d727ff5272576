// The legacy relay's route table: one route per (host ID, channel), owned by
// the account that created it, with a queue of at most 3 waiting host
// connections, and the controllers waiting for one.
//
// Everything here is guarded by one mutex (the relay server's `mu`); it is
// held for lookups, changes and closing, never during I/O. Bounds: at most
// `maxRoutes` routes and `maxParkedHosts` waiting host connections in the
// process. A route whose queue has stayed empty for the registration
// time-to-live (45 s) is removed, lazily, through an index ordered by the
// time its queue became empty; routes are also kept by account, so a listing
// touches only that account's routes.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "relay/platform/error.hpp"
#include "relay/platform/tcp/connection.hpp"
#include "relay/relayplane/legacy_relay_protocol.hpp"

namespace relayplane {

using steadyClock = std::chrono::steady_clock;

inline constexpr std::size_t maxHostSlotsPerRoute = 3;
inline constexpr std::chrono::milliseconds legacyRouteIdleTTL{legacyRegistrationTTLMilliseconds};

extern const platform::error errLegacyRelayStopping;   // "relay stopping"
extern const platform::error errLegacyAccountConflict;  // "account conflict"
extern const platform::error errLegacyRouteCapacity;    // "route capacity reached"

struct routeKey {
  std::string hostID;  // lower case
  legacyChannel channel = legacyChannel::control;
  friend auto operator<=>(const routeKey&, const routeKey&) = default;
};

// A controller waiting for a host: handed the next queued connection, and
// woken through its timer (cancelled on its own executor).
struct slotWaiter {
  explicit slotWaiter(boost::asio::any_io_executor ex) : timer(std::move(ex)) {}
  boost::asio::steady_timer timer;
  std::shared_ptr<platform::tcp::connection> slot;  // guarded by the table's mu
};

struct routeState {
  routeKey key;
  std::string accountID;
  std::string deviceName;  // guarded by the table's mu, as is everything below
  // The waiting host connections, oldest first: a ring of three (a deque
  // would cost half a kilobyte per route even when empty).
  std::array<std::shared_ptr<platform::tcp::connection>, maxHostSlotsPerRoute> ring;
  std::size_t first = 0;
  std::size_t count = 0;
  std::vector<std::shared_ptr<slotWaiter>> waiters;
  steadyClock::time_point emptySince;  // meaningful while count == 0
  bool removed = false;
};

// Room for 10,000 hosts each waiting on a route of its own, and for a third
// of the routes more that wait to expire.
struct legacyRouteLimits {
  std::size_t maxRoutes = 16384;
  std::size_t maxParkedHosts = 10240;
};

class legacyRouteTable {
 public:
  legacyRouteTable(legacyRouteLimits limits, std::function<steadyClock::time_point()> now);
  legacyRouteTable(const legacyRouteTable&) = delete;
  legacyRouteTable& operator=(const legacyRouteTable&) = delete;

  // The route for (host ID lower-cased, channel): the account's own (its
  // device name replaced) or a new one. errLegacyRelayStopping once closed,
  // errLegacyAccountConflict for another account's route,
  // errLegacyRouteCapacity when a new route would pass the bound. `created`
  // tells whether it was made now.
  platform::result<std::shared_ptr<routeState>> routeFor(std::string_view hostID, legacyChannel channel,
                                                         const std::string& accountID, const std::string& deviceName,
                                                         bool& created);

  // The route and the number of hosts waiting on it at this moment.
  std::pair<std::shared_ptr<routeState>, std::size_t> lookup(const routeKey& key);

  enum class enqueueOutcome { queued, refused };
  // Queues the connection; a full queue closes its oldest connection first.
  // Refused once closed or when the process holds maxParkedHosts already.
  enqueueOutcome enqueueLatestSlot(routeState& route, std::shared_ptr<platform::tcp::connection> conn);

  // Takes `conn` out of the route's queue when it still waits there (a host
  // that went away); false when a controller or a newer registration took it.
  bool removeParked(routeState& route, const std::shared_ptr<platform::tcp::connection>& conn);
  bool isParked(routeState& route, const std::shared_ptr<platform::tcp::connection>& conn) const;

  // The oldest waiting host, or null after queueing `waiter` for the next
  // one (null too, and nothing queued, once closed or the route is gone).
  std::shared_ptr<platform::tcp::connection> takeOrWait(routeState& route, const std::shared_ptr<slotWaiter>& waiter,
                                                        bool& queued);
  // After the waiter's timer ended: the host handed to it, or null after
  // taking it out of the route's waiters.
  std::shared_ptr<platform::tcp::connection> finishWait(routeState& route, const std::shared_ptr<slotWaiter>& waiter);

  // Marks the table closed, empties every queue (the connections are
  // returned for closing) and wakes every waiting controller.
  std::vector<std::shared_ptr<platform::tcp::connection>> close();
  bool closed() const;

  // What the coordinator's answers need, under the lock.
  struct routeView {
    legacyChannel channel;
    std::string hostID;
    std::string deviceName;
  };
  // The routes of one account that hold a waiting host.
  std::vector<routeView> reachableRoutes(const std::string& accountID);
  // Whether (host ID lower-cased, channel) belongs to the account and holds a waiting host.
  bool reachable(const std::string& hostID, legacyChannel channel, const std::string& accountID);

  std::size_t routeCount() const;
  std::size_t parkedHosts() const;

 private:
  void pruneLocked(steadyClock::time_point now);
  void becameEmptyLocked(routeState& route, steadyClock::time_point now);
  void removeLocked(const std::shared_ptr<routeState>& route);
  std::shared_ptr<platform::tcp::connection> popLocked(routeState& route);
  void wakeLocked(routeState& route);

  const legacyRouteLimits limits_;
  const std::function<steadyClock::time_point()> now_;
  mutable std::mutex mu_;
  std::map<routeKey, std::shared_ptr<routeState>> routes_;           // guarded by mu_
  std::map<std::string, std::set<routeKey>> byAccount_;              // guarded by mu_
  std::set<std::pair<steadyClock::time_point, routeKey>> emptyIndex_;  // guarded by mu_
  std::size_t parked_ = 0;                                           // guarded by mu_
  bool closed_ = false;                                              // guarded by mu_
};

}  // namespace relayplane
