// The coordinator line of the legacy relay: one signed request per
// connection, verified, answered with one JSON line; a host registration
// leaves its connection waiting in a slot.
#include <map>
#include <set>

#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/platform/log.hpp"
#include "relay/platform/unicode.hpp"
#include "relay/relayplane/legacy_relay.hpp"

namespace relayplane {

namespace asio = boost::asio;
using platform::error;
using platform::tcp::bufferedReader;
using platform::tcp::connection;
using control::shortDiagnosticHash;

namespace {

// Either error only has to be non-empty to make handleCoordinator refuse; the peer is told
// "authentication rejected" whichever one is set.
const error errLegacyReplayedRequest = platform::namedError("replayed request");
const error errLegacyReplayTableFull = platform::namedError("request table full");

// One answer, encoded first and written in one write; a failed write is not
// reported. (Callers build the line in a statement of its own: GCC 12
// mishandles temporaries of a co_await operand.)
asio::awaitable<bool> writeLine(connection& conn, const std::string& line) {
  // writeAll yields a pair whose second member is the error, so true means the whole line went
  // out.
  auto written = co_await platform::tcp::writeAll(conn, platform::asBytes(line));
  co_return !written.second;
}

}  // namespace

// The host ID is lowercased so that resolve matches routes case-insensitively; the test resolves
// an uppercased ID to the same host. Each port field in the answer is the single public port.
resolution relayServer::resolve(const std::string& hostID, const std::string& accountID, const std::string& channel,
                                std::uint64_t now) {
  const std::string host = platform::lowerCase(hostID);
  resolution online{.accepted = true,
                    .publicHost = options_.publicHost,
                    .expiresAtMilliseconds = now + legacyRegistrationTTLMilliseconds,
                    .message = std::string(legacyMessageOnline)};
  // A named channel needs only its own route. Screen sharing and Windows Remote Desktop fill their
  // port field, and any other parsed channel answers online with no port field.
  if (!channel.empty()) {
    auto ch = parseLegacyChannel(channel);
    if (ch && routes_.reachable(host, *ch, accountID)) {
      if (*ch == legacyChannel::screenSharing) online.screenSharingPort = options_.publicPort;
      if (*ch == legacyChannel::windowsRemoteDesktop) online.windowsRemoteDesktopPort = options_.publicPort;
      return online;
    }
  } else if (routes_.reachable(host, legacyChannel::control, accountID) &&
             routes_.reachable(host, legacyChannel::reliableVideo, accountID)) {
    online.controlPort = options_.publicPort;
    online.reliableVideoPort = options_.publicPort;
    return online;
  }
  // An unparseable channel, a missing route or a route of another account all end here alike.
  return resolution{.accepted = false, .message = std::string(legacyMessageDeviceOffline)};
}

// Routes are grouped per host ID. The std::map gives each host one entry and a stable order before
// sortDirectory sets the final one.
directoryResponse relayServer::directory(const std::string& accountID, std::uint64_t now) {
  struct host {
    std::string name;
    std::set<legacyChannel> channels;
  };
  std::map<std::string, host> hosts;
  for (auto& view : routes_.reachableRoutes(accountID)) {
    auto [it, fresh] = hosts.try_emplace(view.hostID);
    if (fresh) it->second.name = std::move(view.deviceName);  // the first route met names the host
    it->second.channels.insert(view.channel);
  }
  std::vector<deviceRecord> devices;
  for (auto& [id, h] : hosts) {
    auto services = legacyDirectoryServices(h.channels);
    // A host whose channels map to no service is left out. For example, a host with only a control
    // route is missing from the directory.
    if (services.empty()) continue;
    devices.push_back({id, std::move(h.name), std::move(services)});
  }
  sortDirectory(devices);
  return directoryResponse{.accepted = true,
                           .devices = std::move(devices),
                           .expiresAtMilliseconds = now + legacyRegistrationTTLMilliseconds,
                           .message = std::string(legacyMessageOnline)};
}

asio::awaitable<void> relayServer::handleCoordinator(std::shared_ptr<connection> conn,
                                                     std::shared_ptr<bufferedReader> reader) {
  // Logs carry only a short hash of the peer address and of the host ID, never the raw values.
  const std::string remoteHash = shortDiagnosticHash(conn->peer());
  // One deadline covers both the read of the request and the writing of the answer, counted from
  // the start of the connection.
  const auto deadline = steadyClock::now() + options_.timings.coordinatorLine;
  conn->setReadDeadline(deadline);
  // The answer gets the same limit: a peer that does not read holds no task.
  conn->setWriteDeadline(deadline);
  // A line longer than legacyMaxRequestBytes, a timeout or an early end of stream gets no answer
  // at all, only a log line and a close.
  auto line = co_await platform::tcp::readBoundedLine(*reader, legacyMaxRequestBytes);
  if (!line) {
    platform::logf("coordinator read failed remote_hash={}", remoteHash);
    conn->closeNow();
    co_return;
  }
  auto request = decodeAuthenticationRequest(*line);
  if (!request) {
    platform::logf("coordinator invalid JSON remote_hash={}", remoteHash);
    const std::string answer = encodeResolutionLine({.message = std::string(legacyMessageInvalidRequest)});
    co_await writeLine(*conn, answer);
    conn->closeNow();
    co_return;
  }
  const std::string_view role = legacyLogRole(request->role);
  const std::string hostHash = shortDiagnosticHash(request->hostDeviceID);
  // Without a wall clock, now is 0, and validateRequest's time checks run against that.
  const std::uint64_t now = options_.wallMilliseconds ? options_.wallMilliseconds() : 0;
  // Only a request that already passes validation reaches the replay table, so malformed or badly
  // signed lines take no entry in it.
  error refused = validateRequest(now, *request);
  if (!refused) {
    // A line seen on the wire must not work twice while it is inside the clock window.
    switch (replays_.admit(now, request->deviceCertificate.claims.deviceID, request->nonce,
                           request->issuedAtMilliseconds)) {
      case legacyReplayTable::outcome::fresh:
        break;
      case legacyReplayTable::outcome::replay:
        refused = errLegacyReplayedRequest;
        break;
      case legacyReplayTable::outcome::full:
        refused = errLegacyReplayTableFull;
        break;
    }
  }
  if (refused) {
    platform::logf("coordinator authentication rejected remote_hash={} role={} host_hash={}", remoteHash, role,
                   hostHash);
    // A refused directory request gets a directory-shaped line ("devices":[]), and every other
    // role gets a resolution line.
    const std::string answer =
        request->role == legacyRoleDirectory
            ? encodeDirectoryLine({.message = std::string(legacyMessageAuthenticationRejected)})
            : encodeResolutionLine({.message = std::string(legacyMessageAuthenticationRejected)});
    co_await writeLine(*conn, answer);
    conn->closeNow();
    co_return;
  }
  platform::logf("coordinator authenticated remote_hash={} role={} host_hash={}", remoteHash, role, hostHash);

  // From here the connection belongs to registerHost, which may keep it open in a slot long after
  // this task ends.
  if (request->role == legacyRoleHostSlot) {
    reader.reset();  // bytes behind the request line are not relayed
    co_await registerHost(std::move(conn), *request);
    co_return;
  }
  // An authenticated role other than hostSlot and resolve is answered as a directory request.
  if (request->role == legacyRoleResolve) {
    auto answer = resolve(request->hostDeviceID, request->account.accountID, request->channel, now);
    platform::logf("resolve result host_hash={} accepted={} message={}", hostHash, answer.accepted,
                   answer.message);
    const std::string line = encodeResolutionLine(answer);
    co_await writeLine(*conn, line);
  } else {
    auto answer = directory(request->account.accountID, now);
    platform::logf("directory result requester_hash={} devices={}", hostHash, answer.devices->size());
    const std::string line = encodeDirectoryLine(answer);
    co_await writeLine(*conn, line);
  }
  conn->closeNow();
}

// routeFor fails when, for example, the host ID is held by another account or close() has already
// run; the host is then told "route unavailable".
asio::awaitable<void> relayServer::registerHost(std::shared_ptr<connection> conn, const authenticationRequest& request) {
  const auto channel = parseLegacyChannel(request.channel);  // validateRequest checked it
  auto route = routeFor(request.hostDeviceID, *channel, request.account.accountID,
                        request.deviceCertificate.claims.deviceName);
  if (!route) {
    const std::string answer = encodeResolutionLine({.message = std::string(legacyMessageRouteUnavailable)});
    co_await writeLine(*conn, answer);
    conn->closeNow();
    co_return;
  }
  const std::string waiting = encodeResolutionLine(
      {.accepted = true, .publicHost = options_.publicHost, .message = std::string(legacyMessageWaiting)});
  // The host is queued only after it has received the waiting line, so a parked host has always
  // been told it waits.
  const bool answered = co_await writeLine(*conn, waiting);
  if (!answered) {  // a host that cannot be told it waits is no slot
    conn->closeNow();
    co_return;
  }
  // Deadlines are cleared because a parked host waits without a time limit until a controller
  // takes it or it goes away.
  conn->setReadDeadline(std::nullopt);
  conn->setWriteDeadline(std::nullopt);
  // Anything but queued (the slot cap, for one) gets a refusal line written under no deadline,
  // then a close.
  if (routes_.enqueueLatestSlot(**route, conn) == legacyRouteTable::enqueueOutcome::queued) {
    // The coroutine ends here; the parked host is held only by the slot and by the pending wait in
    // watchParked.
    watchParked(*route, std::move(conn));
    co_return;
  }
  const std::string refusal = encodeResolutionLine({.message = std::string(legacyMessageSlotCapacityReached)});
  co_await writeLine(*conn, refusal);
  conn->closeNow();
}

void relayServer::watchParked(std::shared_ptr<routeState> route, std::shared_ptr<connection> conn) {
  auto& socket = conn->socket();
  // Each round arms one readability wait. The lambda's copies of route and conn keep both alive
  // while the wait is pending.
  socket.async_wait(asio::socket_base::wait_read, [this, route = std::move(route),
                                                   conn = std::move(conn)](const boost::system::error_code& ec) {
    // Aborted: taken by a controller (moved or cancelled) or closed.
    if (ec || conn->closed() || !routes_.isParked(*route, conn)) return;
    // Up to 512 bytes are dropped per wake-up, so a chatty host costs no buffer beyond this stack
    // array.
    std::uint8_t drop[512];
    boost::system::error_code rec;
    // Non-blocking mode keeps the receive below from stalling the io_context thread when readiness
    // was spurious.
    conn->socket().non_blocking(true, rec);
    const std::size_t n = conn->socket().receive(asio::buffer(drop), 0, rec);
    // Bytes were read and dropped, so the host is still there and the wait is rearmed.
    if (!rec && n > 0) return watchParked(route, conn);
    if (rec == asio::error::would_block || rec == asio::error::try_again) return watchParked(route, conn);
    // An end of stream (zero bytes, no error) or a real error ends the slot. If removeParked
    // returns false, a controller already took the connection, so it is not closed here.
    if (routes_.removeParked(*route, conn)) conn->closeNow();
  });
}

}  // namespace relayplane
