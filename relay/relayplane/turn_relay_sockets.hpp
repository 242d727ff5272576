// The TURN plane's relay sockets: the generator that ties each new relay
// socket to its allocation's usage entry and account resource, the metering
// wrapper around the socket, and the set that binds sockets to the
// allocations the server announces.
//
// Contract:
//   - Locks: a socket's `ioMu`, the set's `mu` and a resource's admission
//     lock are leaves; none is held while the usage registry is called or
//     anything is awaited or waited for.
//   - The wrapper keeps the layer's order: `readSome` hands the server's
//     permission filter to the wrapped socket unchanged, so only datagrams
//     the filter took are metered and counted.
//   - A metered socket's reads and writes each count in `io` from their
//     start to their end; `close` sets `closing` first (under `ioMu`), so
//     once it has waited for `io` to reach 0 none is left and none starts.
//   - Account resources are attached to usage entries by raw pointer; a
//     resource detached while its entry's deletion may still call it is kept
//     alive until that deletion has finished.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "relay/platform/async/event.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/turn/turn_relay_socket.hpp"
#include "relay/relayplane/relay_plane_metrics.hpp"
#include "relay/relayplane/relay_usage.hpp"

namespace relayplane {

inline constexpr std::string_view turnRelayPath = "veltHarrowRelay";

extern const platform::error errTURNAllocationInactive;  // "relay allocation is no longer active"
extern const platform::error errTURNAccountInactive;     // "relay account is no longer active"
extern const platform::error errTURNTCPUnsupported;      // "TURN TCP allocations are not supported; use the TLS relay"

// A signal fired once, awaited by coroutines or waited for by threads.
class turnOneShot {
 public:
  void fire();
  bool fired() const;
  void waitBlocking();
  boost::asio::awaitable<void> wait() { return event_.wait(); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;  // guarded by mu_
  platform::event event_;
};

class meteredRelaySocket;

// What account deletion stops and waits for on one relay socket.
class turnSocketResource final : public relayAccountResource,
                                 public std::enable_shared_from_this<turnSocketResource> {
 public:
  // Closes the socket once it is in the slot; remembered for the generator
  // when it is not there yet.
  void stop() override;
  // Ready, then (for a socket the generator handed out) no read or write in
  // progress, then the allocation's deleted event.
  boost::asio::awaitable<void> wait() override;

  // The generator, under the admission lock: the socket enters the slot;
  // true when a stop came first.
  bool publish(const std::shared_ptr<meteredRelaySocket>& socket);
  void markSuccessful();
  bool stopRequested() const;

  turnOneShot ready;           // the generator is done with this allocation
  turnOneShot ioDrained;       // closing, and no read or write in progress
  turnOneShot allocationDone;  // the allocation's deleted event released it

 private:
  mutable std::mutex admissionMu;
  bool stopped = false;                     // guarded by admissionMu
  bool successful = false;                  // guarded by admissionMu
  std::weak_ptr<meteredRelaySocket> slot;   // guarded by admissionMu
};

// Detaches the resource from its entry; when the entry's deletion may
// already hold the resource's address, a copy of `resource` stays alive on
// `executor` until that deletion has finished.
void detachTURNResource(const std::shared_ptr<relayUsageEntry>& entry, std::shared_ptr<turnSocketResource> resource,
                        const boost::asio::any_io_executor& executor);

class turnRelaySockets;

class meteredRelaySocket final : public platform::turn::relaySocket,
                                 public std::enable_shared_from_this<meteredRelaySocket> {
 public:
  meteredRelaySocket(std::shared_ptr<platform::turn::relaySocket> base,
                     std::shared_ptr<turnDataPlaneMetrics> metrics, std::shared_ptr<relayUsageRegistry> usage,
                     std::shared_ptr<relayUsageEntry> entry, std::weak_ptr<turnRelaySockets> sockets,
                     std::shared_ptr<turnSocketResource> resource);

  boost::asio::any_io_executor executor() override { return base_->executor(); }
  boost::asio::awaitable<platform::error> waitReadable() override;
  // The wrapped socket's datagrams that `accept` took, each then metered in
  // order; refused ones are dropped (later ones move up) and, when a whole
  // batch was refused, the queue is read again.
  platform::result<std::size_t> readSome(std::span<const std::span<std::uint8_t>> buffers,
                                         std::span<platform::turn::peerDatagram> out,
                                         const platform::turn::peerFilter& accept) override;
  // A refused datagram is reported as sent; the granted ones of a batch
  // leave in one call of the wrapped socket's writeBatch.
  platform::result<std::size_t> writeTo(platform::byteView data, const platform::turn::udpEndpoint& peer) override;
  platform::error writeBatch(std::span<const platform::byteView> data,
                             const platform::turn::udpEndpoint& peer) override;
  // stopIO, then waits for the reads and writes in progress, then leaves
  // the set. Every call returns the first close's result.
  platform::error close() override;
  platform::turn::udpEndpoint localEndpoint() const override { return base_->localEndpoint(); }

  // Sets closing and closes the wrapped socket, once; later callers wait
  // for the first one.
  void stopIO();

  const std::shared_ptr<relayUsageEntry>& entry() const { return entry_; }
  const std::shared_ptr<turnSocketResource>& resource() const { return resource_; }

 private:
  bool beginIO();
  void endIO();

  const std::shared_ptr<platform::turn::relaySocket> base_;
  const std::shared_ptr<turnDataPlaneMetrics> metrics_;
  const std::shared_ptr<relayUsageRegistry> usage_;
  const std::shared_ptr<relayUsageEntry> entry_;
  const std::weak_ptr<turnRelaySockets> sockets_;
  const std::shared_ptr<turnSocketResource> resource_;

  std::mutex ioMu;
  std::condition_variable ioIdle;
  bool closing = false;  // guarded by ioMu
  int io = 0;            // guarded by ioMu: reads and writes in progress

  std::once_flag closeOnce;
  platform::error closeError;  // written once inside closeOnce
};

// The open metered sockets, those made but not yet announced (by relay
// address), and those of live allocations (by source and username).
class turnRelaySockets {
 public:
  void add(const std::shared_ptr<meteredRelaySocket>& socket);
  void remove(const meteredRelaySocket* socket);
  void trackPending(const platform::turn::udpEndpoint& relayAddress, std::shared_ptr<meteredRelaySocket> socket);
  // Binds the pending socket of the relay address to the allocation, after
  // the previous allocation of the same source and username (if any) has
  // been released. Blocks while it waits; holds no lock then.
  void allocationCreated(const platform::turn::udpEndpoint& source, const platform::turn::udpEndpoint& relayAddress,
                         std::string_view username);
  // Releases the allocation's socket: fires its allocationDone and
  // detaches its resource.
  void allocationDeleted(const platform::turn::udpEndpoint& source, std::string_view username,
                         const boost::asio::any_io_executor& executor);
  // Closes every open socket; the failures joined.
  platform::error closeAll();

  std::size_t openCount() const;
  std::size_t pendingCount() const;
  std::size_t allocationCount() const;

 private:
  static std::string allocationKey(const platform::turn::udpEndpoint& source, std::string_view username);

  mutable std::mutex mu;
  std::unordered_map<const meteredRelaySocket*, std::shared_ptr<meteredRelaySocket>> connections;  // guarded by mu
  std::unordered_map<std::string, std::shared_ptr<meteredRelaySocket>> pending;       // guarded by mu
  std::unordered_map<std::string, std::shared_ptr<meteredRelaySocket>> allocations;   // guarded by mu
};

// The base generator's sockets, each tied to the username's usage entry and
// wrapped for metering.
class meteredRelayAddressGenerator final : public platform::turn::relayAddressGenerator {
 public:
  meteredRelayAddressGenerator(std::shared_ptr<platform::turn::relayAddressGenerator> base,
                               std::shared_ptr<turnDataPlaneMetrics> metrics,
                               std::shared_ptr<relayUsageRegistry> usage, std::shared_ptr<turnRelaySockets> sockets,
                               boost::asio::any_io_executor executor);

  platform::result<platform::turn::relayAllocation> allocateUdp(const platform::turn::relayRequest& request) override;
  platform::error allocateTcp(const platform::turn::relayRequest& request) override;

 private:
  const std::shared_ptr<platform::turn::relayAddressGenerator> base_;
  const std::shared_ptr<turnDataPlaneMetrics> metrics_;
  const std::shared_ptr<relayUsageRegistry> usage_;
  const std::shared_ptr<turnRelaySockets> sockets_;
  const boost::asio::any_io_executor executor_;
};

}  // namespace relayplane
