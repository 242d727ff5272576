// The host and controller sessions' records and the bridge that splices a
// claimed pairing's two connections for at most 60 s and 262144 bytes in
// both directions together. The bridge never looks into the bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "relay/platform/async/event.hpp"
#include "relay/registration/pairing_rendezvous.hpp"

namespace registration {

extern const error errPairingRendezvousByteLimit;
// A read that returned no byte and no error.
extern const error errPairingRendezvousNoProgress;
// The front's scope was cancelled (shutdown).
extern const error errPairingRendezvousClosed;
// The pairing's deadline passed.
extern const error errPairingRendezvousDeadline;

inline constexpr std::size_t pairingRendezvousCopyBuffer = 16384;

// Shared by a bridge's two copiers; lock-free because both spend at once.
struct pairingRendezvousByteBudget {
  std::atomic<std::int64_t> remaining{static_cast<std::int64_t>(pairingRendezvousMaximumBytes)};
  std::atomic<std::uint64_t> forwarded{0};
  // Reservations whose bytes are not yet written (or given up). The bridge
  // closes a spent budget's connections only once this is 0, so a chunk the
  // other copier reserved before the last byte went is still delivered.
  std::atomic<std::int64_t> unwritten{0};
  platform::event spentAndWritten;

  // Takes min(requested, remaining) from the budget; 0 when it is spent.
  // Every call is followed by one `written` once its bytes are written or
  // given up.
  std::uint64_t reserve(std::uint64_t requested);
  void written();
  // Copies `source` to `destination` until an error, the end of the source
  // or the budget. Runs on the source's executor; every write runs on the
  // destination's, while the next chunk is read.
  boost::asio::awaitable<error> copy(connection destination, connection source);
};

// Splices the pairing's connections; `deadline` is the admission's deadline
// on the steady clock. Closes both connections and retires the lease on
// every way out (after beginBridge accepted). Returns the bytes forwarded and
// the outcome.
boost::asio::awaitable<std::pair<std::uint64_t, error>> bridgePairingRendezvous(
    pairingRendezvousScope* scope, pairingRendezvousStore& store, const pairingRendezvousAdmission& admission,
    connection host, connection controller, std::function<std::int64_t()> now,
    std::chrono::steady_clock::time_point deadline);

}  // namespace registration
