// The TCP chunk wait: a coroutine that sleeps on the registry's timer, or
// until the entry's deletion signal, until the chunk's tokens are there.
#include <algorithm>
#include <chrono>
#include <cmath>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "relay/platform/tcp/connection.hpp"
#include "relay/relayplane/relay_usage.hpp"

namespace relayplane {

namespace asio = boost::asio;

bool relayUsageRegistry::takeTCPChunkLocked(relayUsageEntry& e, double bytes, relayUsageTime now) {
  e.refillLocked(now);
  if (bytes > e.byteTokens || e.packetTokens < 1) return false;
  e.byteTokens -= bytes;
  e.packetTokens -= 1;
  const bool wentBack = now < e.lastActivityAt;
  e.lastActivityAt = now;
  if (wentBack) noteIdleCandidateLocked(e);
  return true;
}

bool relayUsageRegistry::tryTakeTCPForwardingCapacity(const std::shared_ptr<relayUsageEntry>& e, std::int64_t bytes) {
  if (!e || bytes <= 0) return true;
  const relayUsageTime now = clock();
  std::lock_guard lock(e->mu);
  if (e->revoked || blockedLocked(*e, now)) return false;
  return takeTCPChunkLocked(*e, static_cast<double>(bytes), now);
}

boost::asio::awaitable<platform::error> relayUsageRegistry::waitForTCPForwardingCapacity(
    std::shared_ptr<relayUsageEntry> e, std::int64_t bytes, relayUsageTime deadline) {
  using namespace std::chrono;
  using namespace asio::experimental::awaitable_operators;
  if (!e || bytes <= 0) co_return platform::error{};
  const auto size = static_cast<double>(bytes);
  while (true) {
    const relayUsageTime now = clock();
    nanoseconds wait;
    {
      std::lock_guard lock(e->mu);
      if (e->revoked || blockedLocked(*e, now)) co_return platform::tcp::errTimeout;
      if (takeTCPChunkLocked(*e, size, now)) co_return platform::error{};
      const double byteRate = static_cast<double>(e->limits.maximumBitrateBitsPerSecond) / 8.0;
      const double packetRate = static_cast<double>(e->limits.maximumPacketsPerSecond);
      // A bucket holds at most one second of allowance: a chunk larger than
      // that never passes (below 8 bit/s not even one byte does), so give up
      // at once as for a wait past the deadline, which this wait has none of.
      if (size > byteRate) co_return platform::tcp::errTimeout;
      const double byteWait = size > e->byteTokens ? (size - e->byteTokens) / byteRate : 0;
      const double packetWait = e->packetTokens < 1 ? (1 - e->packetTokens) / packetRate : 0;
      // Whole nanoseconds, at least 1 ms; a wait beyond any clock (a zero
      // rate) is held at an hour, which a deadline or the 1 s step cuts.
      const double seconds = std::min(std::max(byteWait, packetWait), 3600.0);
      wait = std::max<nanoseconds>(milliseconds(1), nanoseconds(static_cast<std::int64_t>(seconds * 1e9)));
    }
    if (deadline != relayUsageTime{} && now + wait > deadline) co_return platform::tcp::errTimeout;
    const nanoseconds step = std::min<nanoseconds>(wait, seconds(1));
    auto sleeping = sleeper(step);
    auto deletion = e->deleted.wait();
    auto woke = co_await (std::move(sleeping) || std::move(deletion));
    if (woke.index() == 1) co_return platform::tcp::errTimeout;
  }
}

}  // namespace relayplane
