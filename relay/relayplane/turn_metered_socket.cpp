// The metering wrapper of one TURN relay socket: every datagram the
// server's permission filter took, in either direction, is granted or
// dropped by the usage registry and counted for the plane's metrics.
#include <algorithm>
#include <cstring>
#include <vector>

#include "relay/relayplane/turn_relay_sockets.hpp"

namespace relayplane {

namespace turn = platform::turn;

meteredRelaySocket::meteredRelaySocket(std::shared_ptr<turn::relaySocket> base,
                                       std::shared_ptr<turnDataPlaneMetrics> metrics,
                                       std::shared_ptr<relayUsageRegistry> usage,
                                       std::shared_ptr<relayUsageEntry> entry, std::weak_ptr<turnRelaySockets> sockets,
                                       std::shared_ptr<turnSocketResource> resource)
    : base_(std::move(base)),
      metrics_(std::move(metrics)),
      usage_(std::move(usage)),
      entry_(std::move(entry)),
      sockets_(std::move(sockets)),
      resource_(std::move(resource)) {}

bool meteredRelaySocket::beginIO() {
  std::lock_guard lock(ioMu);
  if (closing) return false;
  ++io;
  return true;
}

void meteredRelaySocket::endIO() {
  std::lock_guard lock(ioMu);
  if (--io == 0 && closing) {
    ioIdle.notify_all();
    resource_->ioDrained.fire();
  }
}

namespace {

// Ends the read or write however it leaves.
template <class F>
struct ioScope {
  F end;
  ~ioScope() { end(); }
};
template <class F>
ioScope(F) -> ioScope<F>;

}  // namespace

boost::asio::awaitable<platform::error> meteredRelaySocket::waitReadable() {
  {
    std::lock_guard lock(ioMu);
    if (closing) co_return turn::errRelaySocketClosed;
  }
  // The wrapped socket's close ends this wait.
  co_return co_await base_->waitReadable();
}

platform::result<std::size_t> meteredRelaySocket::readSome(std::span<const std::span<std::uint8_t>> buffers,
                                                           std::span<turn::peerDatagram> out,
                                                           const turn::peerFilter& accept) {
  if (!beginIO()) return turn::errRelaySocketClosed;
  ioScope scope{[this] { endIO(); }};
  for (;;) {
    // The filter goes down unchanged: a datagram it refuses never gets here.
    auto got = base_->readSome(buffers, out, accept);
    if (!got || *got == 0) return got;
    const relayUsageTime now = usage_->now();
    std::size_t kept = 0;
    std::uint64_t bytes = 0;
    std::uint64_t packets = 0;
    for (std::size_t i = 0; i < *got; ++i) {
      const std::size_t size = out[i].size;
      if (size > 0) {
        if (!usage_->allowAndRecord(entry_, static_cast<std::int64_t>(size), true, turnRelayPath, now)) continue;
        bytes += size;
        ++packets;
      }
      if (kept != i) {
        // Keep out[k] in buffers[k]: move the datagram up.
        const std::size_t n = std::min(size, buffers[kept].size());
        std::memmove(buffers[kept].data(), buffers[i].data(), n);
        out[kept] = out[i];
        out[kept].size = n;
      }
      ++kept;
    }
    if (packets > 0) {
      metrics_->bytesFromPeers.fetch_add(bytes, std::memory_order_relaxed);
      metrics_->packetsFromPeers.fetch_add(packets, std::memory_order_relaxed);
    }
    if (kept > 0) return kept;
    // Every datagram of the batch was over the allowance: read on.
  }
}

platform::result<std::size_t> meteredRelaySocket::writeTo(platform::byteView data, const turn::udpEndpoint& peer) {
  if (!beginIO()) return turn::errRelaySocketClosed;
  ioScope scope{[this] { endIO(); }};
  if (!data.empty() &&
      !usage_->allowAndRecord(entry_, static_cast<std::int64_t>(data.size()), false, turnRelayPath, usage_->now()))
    return data.size();  // dropped, reported as sent
  auto wrote = base_->writeTo(data, peer);
  if (wrote && *wrote > 0) {
    metrics_->bytesToPeers.fetch_add(*wrote, std::memory_order_relaxed);
    metrics_->packetsToPeers.fetch_add(1, std::memory_order_relaxed);
  }
  return wrote;
}

platform::error meteredRelaySocket::writeBatch(std::span<const platform::byteView> data,
                                               const turn::udpEndpoint& peer) {
  if (!beginIO()) return turn::errRelaySocketClosed;
  ioScope scope{[this] { endIO(); }};
  const relayUsageTime now = usage_->now();
  // Most batches pass whole and go down as they came; a copy is made only
  // from the first refused datagram on.
  std::vector<platform::byteView> granted;
  bool copying = false;
  std::uint64_t bytes = 0;
  std::uint64_t packets = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::size_t size = data[i].size();
    const bool pass =
        size == 0 || usage_->allowAndRecord(entry_, static_cast<std::int64_t>(size), false, turnRelayPath, now);
    if (pass && size > 0) {
      bytes += size;
      ++packets;
    }
    if (!pass && !copying) {
      granted.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(i));
      copying = true;
    } else if (pass && copying) {
      granted.push_back(data[i]);
    }
  }
  const std::span<const platform::byteView> sending = copying ? std::span<const platform::byteView>(granted) : data;
  if (sending.empty()) return {};
  auto err = base_->writeBatch(sending, peer);
  if (!err && packets > 0) {
    metrics_->bytesToPeers.fetch_add(bytes, std::memory_order_relaxed);
    metrics_->packetsToPeers.fetch_add(packets, std::memory_order_relaxed);
  }
  return err;
}

void meteredRelaySocket::stopIO() {
  std::call_once(closeOnce, [this] {
    bool idle;
    {
      std::lock_guard lock(ioMu);
      closing = true;
      idle = io == 0;
    }
    // Not under ioMu: this close ends a pending wait and waits for the
    // wrapped socket's own system calls, which a read in progress may be in.
    closeError = base_->close();
    if (idle) resource_->ioDrained.fire();
  });
}

platform::error meteredRelaySocket::close() {
  stopIO();
  {
    std::unique_lock lock(ioMu);
    ioIdle.wait(lock, [this] { return io == 0; });
  }
  if (auto set = sockets_.lock()) set->remove(this);
  return closeError;
}

}  // namespace relayplane
