// The legacy multiplexed relay: one TCP port whose connections are told apart
// by their first byte. 0x16 is a controller's TLS stream, routed by its
// ClientHello's server name to a waiting host and spliced byte for byte
// (TLS is never terminated); "{" is one signed coordinator line (host
// registration, resolve, directory); anything else goes to the optional HTTP
// back end.
//
// Contract:
//   - One relayServer per process, built at start-up in every role; only
//     the role "combined" runs serveRelay on a bound listener.
//   - Each accepted connection runs in a task of its own on the connection
//     executor (one io_context thread each) with the fewest running tasks at
//     its accept; a spliced host is
//     moved onto its controller's thread first, so a splice stays on one
//     thread. A host waiting in a slot holds no task and no read buffer.
//   - Bounds: routes, waiting hosts and connection tasks are capped
//     process-wide (legacyRelayLimits); a connection past the task cap is
//     closed at accept without being read. Every wait has a time limit
//     except a splice's, which shutdown ends (below).
//   - Shutdown: close() (after the listener is closed) refuses new
//     registrations and closes every waiting host; waitConnectionTasks()
//     then waits until a deadline, closes every connection the tasks still
//     hold, and waits for the tasks, which then end at once.
//   - All public members are thread-safe; the server must outlive serveRelay
//     and every connection task (waitConnectionTasks has returned).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "relay/platform/error.hpp"
#include "relay/platform/tcp/buffered_reader.hpp"
#include "relay/platform/tcp/connection.hpp"
#include "relay/platform/tcp/listener.hpp"
#include "relay/relayplane/legacy_relay_protocol.hpp"
#include "relay/relayplane/legacy_relay_replay.hpp"
#include "relay/relayplane/legacy_relay_routes.hpp"
#include "relay/relayplane/legacy_relay_tasks.hpp"

namespace relayplane {

struct legacyRelayLimits {
  legacyRouteLimits routes;
  // Connection tasks at once (dispatch, coordinator lines, controllers with
  // their splices, back-end splices). A splicing task holds up to six
  // descriptors (two sockets, a pipe per direction), so with the waiting
  // hosts' one each the process stays well below a limit of 20000.
  std::size_t maxConnectionTasks = 1024;
  std::size_t replayEntries = legacyReplayTableCapacity;
};

struct legacyRelayTimings {
  std::chrono::milliseconds firstByte{8000};     // the first byte of a connection
  std::chrono::milliseconds clientHello{8000};   // the rest of the ClientHello record after it
  std::chrono::milliseconds coordinatorLine{8000};
  std::chrono::milliseconds hostWait{5000};      // a controller's wait for a host, per attempt
  std::chrono::milliseconds backendDial{3000};
};

struct legacyRelayOptions {
  std::string publicHost;
  std::uint16_t publicPort = 0;
  std::string httpBackend;  // "host:port"; empty: no back end
  legacyRelayLimits limits;
  legacyRelayTimings timings;
  // Clocks, replaceable by tests: Unix milliseconds for the coordinator's
  // checks and answers, the steady clock for route expiry.
  std::function<std::uint64_t()> wallMilliseconds;
  std::function<steadyClock::time_point()> monotonic;
};

class relayServer {
 public:
  explicit relayServer(legacyRelayOptions options);
  relayServer(const relayServer&) = delete;
  relayServer& operator=(const relayServer&) = delete;

  // Refuses every later registration and closes every waiting host.
  void close();
  // Waits until every connection task has ended or `graceEnd` passed; then
  // closes every connection still held and waits for the tasks. True when
  // they ended within the grace.
  bool waitConnectionTasks(steadyClock::time_point graceEnd);

  // Route lookup and creation for a host registration.
  platform::result<std::shared_ptr<routeState>> routeFor(std::string_view hostID, legacyChannel channel,
                                                         const std::string& accountID, const std::string& deviceName);
  // The coordinator's answers.
  resolution resolve(const std::string& hostID, const std::string& accountID, const std::string& channel,
                     std::uint64_t nowMilliseconds);
  directoryResponse directory(const std::string& accountID, std::uint64_t nowMilliseconds);

  std::size_t runningTasks() const { return tasks_.running(); }
  std::size_t routeCount() const { return routes_.routeCount(); }
  std::size_t parkedHosts() const { return routes_.parkedHosts(); }

  // The accept loop (serveRelay) and the connection tasks it starts.
  boost::asio::awaitable<platform::error> serve(platform::tcp::listener& listener,
                                                std::vector<boost::asio::any_io_executor> executors);

 private:
  boost::asio::awaitable<void> handleIncoming(std::shared_ptr<platform::tcp::connection> conn);
  boost::asio::awaitable<void> handleTLSClient(platform::tcp::bufferedConnection client);
  boost::asio::awaitable<void> serveRoutedClient(std::shared_ptr<routeState> route,
                                                 platform::tcp::bufferedConnection client);
  boost::asio::awaitable<void> proxyHTTP(platform::tcp::bufferedConnection client);
  boost::asio::awaitable<void> handleCoordinator(std::shared_ptr<platform::tcp::connection> conn,
                                                 std::shared_ptr<platform::tcp::bufferedReader> reader);
  // Notices a waiting host that goes away (its end of stream or an error)
  // without a task or a buffer: a wait for readability on its socket. Bytes
  // a host sends before "GO\n" are dropped, as those behind its line are.
  void watchParked(std::shared_ptr<routeState> route, std::shared_ptr<platform::tcp::connection> conn);
  boost::asio::awaitable<void> registerHost(std::shared_ptr<platform::tcp::connection> conn,
                                            const authenticationRequest& request);

  const legacyRelayOptions options_;
  legacyRouteTable routes_;  // the server's `mu` and the state it guards
  legacyReplayTable replays_;
  legacyTaskCounter tasks_;
  legacyConnectionTracker tracked_;
};

// The accept loop: runs until the listener is closed (the empty result) or
// fails (its error). A connection aborted before accept, or an accept that
// finds no descriptor, is retried after a pause rather than stopping the
// service.
boost::asio::awaitable<platform::error> serveRelay(platform::tcp::listener& listener, relayServer& server,
                                                   std::vector<boost::asio::any_io_executor> executors);

}  // namespace relayplane
