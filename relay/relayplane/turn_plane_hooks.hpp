// The TURN plane's decisions, as the TURN layer's hooks: who authenticates,
// how many allocations a credential holds and from where, which peers are
// reached, and what an allocation's creation and deletion do in the usage
// registry and the relay-socket set.
//
// Contract:
//   - The layer calls authenticate, quota and allocationCreated on its
//     admission threads and allocationDeleted on its event threads; all may
//     block, so the registry's blocking forms are called here.
//   - The source registry's and the quota's locks are leaves: neither is
//     held while the registry, the store or the issuer is called.
//   - Nothing here logs a username, a password, a key or an address.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "relay/control/control_store.hpp"
#include "relay/platform/turn/turn_server.hpp"
#include "relay/relayplane/relay_credentials.hpp"
#include "relay/relayplane/relay_plane_metrics.hpp"
#include "relay/relayplane/relay_usage.hpp"
#include "relay/relayplane/turn_relay_sockets.hpp"

namespace relayplane {

// At most this many live allocations per credential, and this many distinct
// client addresses holding them (one per device of the allocation).
inline constexpr std::uint8_t turnAllocationsPerCredential = 2;
inline constexpr std::size_t turnSourcesPerCredential = 2;

// Username -> source address text -> that source's live allocations.
class turnCredentialSourceRegistry {
 public:
  // The source holds a live allocation of the username already, or fewer
  // than two distinct sources do.
  bool allowsNewAllocation(std::string_view username, std::string_view source) const;
  bool matches(std::string_view username, std::string_view source) const;
  void allocationCreated(std::string_view username, std::string_view source);
  void allocationDeleted(std::string_view username, std::string_view source);

 private:
  mutable std::mutex mu;
  std::map<std::string, std::map<std::string, std::uint8_t, std::less<>>, std::less<>> sources;  // guarded by mu
};

// Username -> its live allocations.
class turnAllocationQuota {
 public:
  bool allows(std::string_view username) const;
  void created(std::string_view username);
  void deleted(std::string_view username);
  std::uint8_t count(std::string_view username) const;

 private:
  mutable std::mutex mu;
  std::map<std::string, std::uint8_t, std::less<>> active;  // guarded by mu
};

// Announced allocations whose deleted event has not finished.
class turnAllocationCount {
 public:
  void up();
  void down();
  void waitZero();
  std::int64_t value() const;

 private:
  mutable std::mutex mu;
  std::condition_variable zero;
  std::int64_t count = 0;  // guarded by mu
};

struct turnPlaneDependencies {
  std::string realm;
  std::shared_ptr<const relayCredentialIssuer> issuer;
  control::controlStore* store = nullptr;
  std::shared_ptr<relayUsageRegistry> usage;
  bool requireLocalControlAllocation = true;
  bool allowPrivatePeers = false;
  std::shared_ptr<turnDataPlaneMetrics> metrics;
  std::shared_ptr<turnRelaySockets> sockets;
  // Where a detached resource waits for its entry's deletion.
  boost::asio::any_io_executor executor;
};

class turnPlaneHooks final : public platform::turn::hooks {
 public:
  explicit turnPlaneHooks(turnPlaneDependencies d) : d_(std::move(d)) {}

  std::optional<platform::turn::longTermKey> authenticate(std::string_view username,
                                                          const platform::turn::udpEndpoint& source,
                                                          std::uint16_t method) override;
  bool quota(std::string_view username, const platform::turn::udpEndpoint& source) override;
  bool peerPermitted(const boost::asio::ip::address& peer) override;
  void allocationCreated(const platform::turn::udpEndpoint& source, std::string_view username,
                         const platform::turn::udpEndpoint& relayAddress) override;
  void allocationDeleted(const platform::turn::udpEndpoint& source, std::string_view username) override;

  turnAllocationCount& allocations() { return allocations_; }
  const turnCredentialSourceRegistry& sources() const { return sources_; }
  const turnAllocationQuota& quotaCounts() const { return quota_; }

 private:
  std::optional<platform::turn::longTermKey> refuse();

  const turnPlaneDependencies d_;
  turnCredentialSourceRegistry sources_;
  turnAllocationQuota quota_;
  turnAllocationCount allocations_;
};

}  // namespace relayplane
