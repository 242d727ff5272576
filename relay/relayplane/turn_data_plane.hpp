// The TURN data plane: the TURN layer's server on `turn-listen`, with the
// plane's hooks and its metered relay sockets, and its ordered shutdown.
//
// Contract:
//   - The server runs on the caller's io_context; the hooks block on the
//     layer's own admission and event threads, never on the io_context's.
//   - `close` blocks until every allocation's deleted event has finished,
//     so only the main thread calls it, with the io_context still running.
//   - The counters are read without a lock, by the metrics renderer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>

#include "relay/control/control_store.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/net.hpp"
#include "relay/platform/turn/turn_server.hpp"
#include "relay/relayplane/relay_credentials.hpp"
#include "relay/relayplane/relay_plane_metrics.hpp"
#include "relay/relayplane/relay_usage.hpp"
#include "relay/relayplane/turn_plane_addresses.hpp"
#include "relay/relayplane/turn_plane_hooks.hpp"
#include "relay/relayplane/turn_relay_sockets.hpp"

namespace relayplane {

extern const platform::error errTURNIncompleteConfiguration;  // "incomplete TURN data-plane configuration"

// The longest allocation lifetime the server grants, whatever the issuer's
// session limit.
inline constexpr std::uint32_t turnMaximumLifetimeSeconds = 28800;
// Deleted events at shutdown may each write a usage record to disk and end
// a session with the coordinator; this many run side by side.
inline constexpr std::size_t turnDeletedEventThreads = 16;

struct turnDataPlaneSettings {
  std::string listen;  // "host:port" or ":port"; IPv4
  std::optional<platform::ipAddress> publicIP;
  std::string realm;
  std::uint64_t relayPortMinimum = 0;
  std::uint64_t relayPortMaximum = 0;
  std::shared_ptr<const relayCredentialIssuer> issuer;
  control::controlStore* store = nullptr;
  std::shared_ptr<relayUsageRegistry> usage;
  bool requireLocalControlAllocation = true;
  bool allowPrivatePeers = false;
};

class turnDataPlane {
 public:
  ~turnDataPlane();
  turnDataPlane(const turnDataPlane&) = delete;
  turnDataPlane& operator=(const turnDataPlane&) = delete;

  // Runs once: the server's close (reading stops, its allocations' relay
  // sockets close and their deleted events finish), then every relay socket
  // still open, then the wait for every announced allocation's deleted
  // event. Every call returns the joined errors of the first.
  platform::error close();
  // The server's UDP address, "a.b.c.d:port".
  std::string address() const;
  platform::turn::udpEndpoint endpoint() const { return server_->localEndpoint(); }

  const turnDataPlaneMetrics& metrics() const { return *metrics_; }
  const turnRelaySockets& sockets() const { return *sockets_; }
  turnPlaneHooks& hooks() { return *hooks_; }

 private:
  friend platform::result<std::unique_ptr<turnDataPlane>> startTURNDataPlane(boost::asio::io_context& io,
                                                                              turnDataPlaneSettings settings);
  turnDataPlane() = default;

  std::shared_ptr<turnDataPlaneMetrics> metrics_;
  std::shared_ptr<turnRelaySockets> sockets_;
  std::shared_ptr<turnPlaneHooks> hooks_;
  std::unique_ptr<platform::turn::server> server_;
  std::once_flag closeOnce;
  platform::error closeError;  // written once inside closeOnce
};

// Refuses an incomplete configuration, a listen address that is not IPv4
// and a bad port range ("invalid TURN relay port range"); otherwise binds
// the server's UDP socket. A failure leaves no socket open.
platform::result<std::unique_ptr<turnDataPlane>> startTURNDataPlane(boost::asio::io_context& io,
                                                                     turnDataPlaneSettings settings);

}  // namespace relayplane
