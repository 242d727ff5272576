// Metering of datagrams and TCP chunks against an entry's token buckets, and
// the node's forwarded-byte budget with its log lines.
#include <algorithm>
#include <chrono>

#include "relay/platform/log.hpp"
#include "relay/relayplane/relay_usage.hpp"

namespace relayplane {

// Tops up both buckets for the time since the last refill, capping each at one second of its rate.
// At 64000 bits/s the byte bucket holds at most 8000, so 4000 tokens plus 250 ms of refill become
// 6000.
void relayUsageEntry::refillLocked(relayUsageTime now) {
  const double elapsed = std::chrono::duration<double>(now - lastRefillAt).count();
  // A clock that stands still or goes back adds nothing and keeps lastRefillAt, so the next
  // forward step is measured from the older time.
  if (elapsed <= 0) return;
  const double byteRate = static_cast<double>(limits.maximumBitrateBitsPerSecond) / 8.0;
  const double packetRate = static_cast<double>(limits.maximumPacketsPerSecond);
  byteTokens = std::min(byteRate, byteTokens + elapsed * byteRate);
  packetTokens = std::min(packetRate, packetTokens + elapsed * packetRate);
  lastRefillAt = now;
}

// Fails closed: any pending usage write in the registry blocks every entry, not only the failing
// one. A lease blocks from the very instant it expires.
bool relayUsageRegistry::blockedLocked(const relayUsageEntry& e, relayUsageTime now) const {
  if (pendingUsageWrites.load() > 0 || e.completionLogged) return true;
  return e.commercialLeaseRequired && now >= e.commercialLeaseExpiresAt;
}

// Indexing pathCounters creates the label's counters on first use, so a label that has only
// dropped traffic is still listed.
void relayUsageRegistry::countDropLocked(relayUsageEntry& e, std::string_view path, std::uint64_t bytes) {
  relayUsagePathCounters& p = e.pathCounters[path];
  e.droppedBytes += bytes;
  ++e.droppedPackets;
  p.droppedBytes += bytes;
  ++p.droppedPackets;
}

namespace {

void countForwarded(relayUsageEntry& e, relayUsagePathCounters& p, std::uint64_t bytes, bool fromPeer) {
  if (fromPeer) {
    e.bytesFromPeers += bytes;
    ++e.packetsFromPeers;
    p.bytesFromPeers += bytes;
    ++p.packetsFromPeers;
  } else {
    e.bytesToPeers += bytes;
    ++e.packetsToPeers;
    p.bytesToPeers += bytes;
    ++p.packetsToPeers;
  }
}

}  // namespace

// A null entry or a size of zero or less passes uncounted, and a revoked entry is refused without
// counting a drop. A datagram needs its whole size in byte tokens plus one packet token, and it
// takes both together, so one larger than a second of bitrate never passes.
bool relayUsageRegistry::allowAndRecord(const std::shared_ptr<relayUsageEntry>& e, std::int64_t bytes, bool fromPeer,
                                        std::string_view label, relayUsageTime now) {
  if (!e || bytes <= 0) return true;
  const auto size = static_cast<std::uint64_t>(bytes);
  const std::string_view path = normalisedRelayPath(label);
  bool passed;
  {
    std::lock_guard lock(e->mu);
    if (e->revoked) return false;
    passed = false;
    if (!blockedLocked(*e, now)) {
      e->refillLocked(now);
      if (static_cast<double>(size) <= e->byteTokens && e->packetTokens >= 1) {
        e->byteTokens -= static_cast<double>(size);
        e->packetTokens -= 1;
        countForwarded(*e, e->pathCounters[path], size, fromPeer);
        // An activity time that moves earlier is passed to noteIdleCandidateLocked again; dropped
        // datagrams never change it.
        const bool wentBack = now < e->lastActivityAt;
        e->lastActivityAt = now;
        if (wentBack) noteIdleCandidateLocked(*e);
        passed = true;
      }
    }
    if (!passed) countDropLocked(*e, path, size);
  }
  // Node totals change only after the entry lock is released, so budget lines are logged without
  // holding it.
  if (passed) {
    recordForwarded(size);
  } else {
    totalDroppedBytes.fetch_add(size);
  }
  return passed;
}

// TCP bytes are already written, so no bucket or blocked check applies, and every chunk counts on
// the TCP label whatever its size.
void relayUsageRegistry::recordTCPForwarded(const std::shared_ptr<relayUsageEntry>& e, std::int64_t bytes,
                                            bool fromPeer) {
  if (!e || bytes <= 0) return;
  const auto size = static_cast<std::uint64_t>(bytes);
  const relayUsageTime now = clock();
  {
    std::lock_guard lock(e->mu);
    if (e->revoked) return;
    countForwarded(*e, e->pathCounters[relayPathTCP], size, fromPeer);
    const bool wentBack = now < e->lastActivityAt;
    e->lastActivityAt = now;
    if (wentBack) noteIdleCandidateLocked(*e);
  }
  recordForwarded(size);
}

void relayUsageRegistry::recordForwarded(std::uint64_t bytes) {
  // fetch_add returns the old total, so total already includes these bytes. A zero budget logs
  // nothing.
  const std::uint64_t total = totalForwardedBytes.fetch_add(bytes) + bytes;
  if (maximumNodeForwarded == 0) return;
  emitBudgetThreshold(50, total, budget50PercentEmitted);
  emitBudgetThreshold(75, total, budget75PercentEmitted);
  emitBudgetThreshold(90, total, budget90PercentEmitted);
  // Lines are checked in the order 50, 75, 90, then the configured percent, so one addition that
  // crosses both 80 and 90 logs 90 first. A configured 100 is skipped because the exhaustion line
  // stands for it.
  if (warningPercent != 50 && warningPercent != 75 && warningPercent != 90 && warningPercent != 100)
    emitBudgetThreshold(warningPercent, total, budgetCustomEmitted);
  bool expected = false;
  // Only the thread whose exchange succeeds logs exhaustion; forwarding is not stopped here.
  if (total >= maximumNodeForwarded && budgetExhaustedEmitted.compare_exchange_strong(expected, true))
    platform::logf("relay cost budget exhausted region={} new_allocations=false forwarded_bytes={} budget_bytes={}",
                   region, total, maximumNodeForwarded);
}

// Splitting the product keeps the result exact: a budget of 1050 at 50 percent gives 10×50 +
// 50×50/100 = 525, the same as 1050×50/100.
void relayUsageRegistry::emitBudgetThreshold(std::uint64_t percent, std::uint64_t total, std::atomic<bool>& flag) {
  // budget × percent / 100, split so the product cannot wrap at any budget.
  const std::uint64_t threshold =
      maximumNodeForwarded / 100 * percent + maximumNodeForwarded % 100 * percent / 100;
  // The plain load skips finished lines cheaply; the exchange then lets just one of several
  // threads crossing together write the line.
  if (total < threshold || flag.load()) return;
  bool expected = false;
  if (!flag.compare_exchange_strong(expected, true)) return;
  platform::logf("relay cost budget threshold region={} percent={} action={} forwarded_bytes={} budget_bytes={}",
                 region, percent, percent < 90 ? "monitor" : "manual-capacity-approval", total, maximumNodeForwarded);
}

}  // namespace relayplane
