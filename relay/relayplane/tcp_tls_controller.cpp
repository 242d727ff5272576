// Controller routing: the server name, the pairing, "GO\n", admission and
// the metered splice, then the pairing end.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/platform/log.hpp"
#include "relay/relayplane/tcp_splice.hpp"
#include "relay/relayplane/tcp_tls_data_plane.hpp"

namespace relayplane {

namespace asio = boost::asio;
using platform::tcp::bufferedConnection;
using platform::tcp::connection;
using platform::tcp::steadyClock;

namespace {

// The host's connection on the controller's executor, moved there by its
// own executor (a socket is touched only on its own thread); null when it
// was closed meanwhile.
asio::awaitable<std::shared_ptr<connection>> bringTo(std::shared_ptr<connection> conn, asio::any_io_executor target) {
  // When the connection already runs on the controller's executor nothing moves; a connection that
  // was closed meanwhile still comes back as null, the same as a failed move.
  if (conn->executor() == target) co_return conn->closed() ? nullptr : conn;
  co_return co_await platform::tcp::moveAcross(conn, target);
}

}  // namespace

// Only a TLS record whose server name parses as a route, and whose slot can be claimed, is paired;
// any other outcome closes the client and nothing else. The host's slot leaves the table here, so
// endPairing must run after the session to stop and detach it.
asio::awaitable<void> tcpTLSDataPlane::handleController(bufferedConnection client) {
  // The rest of the first record gets the first byte's limit again; after
  // pairing the session deadline replaces it.
  client.conn->setReadDeadline(steadyClock::now() + options_.clientHello);
  // Parsing reads through the buffered reader, so the peeked first byte and the whole ClientHello
  // stay buffered and are later forwarded to the host.
  auto name = co_await platform::tcp::clientHelloServerName(*client.reader);
  client.conn->setReadDeadline(std::nullopt);
  if (!name) {
    client.closeNow();
    co_return;
  }
  auto route = parseTCPTLSRouteServerName(*name);
  if (!route) {
    client.closeNow();
    co_return;
  }
  const relayUsageTime now = usage_->now();
  std::shared_ptr<tcpTLSHostSlot> slot;
  {
    std::lock_guard lock(mu);
    auto it = slots_.find(route->allocationID);
    // All five checks must hold. The route tag must match, and the slot must be unexpired on the
    // registry's clock, not the steady clock. There must be room for both connections: with a
    // limit of 4096 and 4095 active, 4097 exceeds it and the controller is refused.
    if (it != slots_.end() && !it->second->stopped && it->second->routeTag == route->routeTag &&
        now < it->second->expiresAt && active_.size() + 2 <= options_.maximumActiveConnections) {
      slot = it->second;
      // Erasing under the lock makes pairing one-to-one: a second controller for the same
      // allocation finds no slot.
      slots_.erase(it);
      slot->controller = client.conn;
      // The cancelled timer no longer runs removeSlot on a slot that is now paired.
      if (slot->timer) slot->timer->cancel();
      active_.insert(client.conn);
      active_.insert(slot->connection);
    }
  }
  if (!slot) {
    client.closeNow();
    co_return;
  }
  // endPairing follows whatever way runPairedSession returned, including every early close.
  co_await runPairedSession(slot, client, now, route->allocationIDAsWritten);
  co_await endPairing(std::move(slot), client.conn);
}

asio::awaitable<void> tcpTLSDataPlane::runPairedSession(std::shared_ptr<tcpTLSHostSlot> slot,
                                                        bufferedConnection client, relayUsageTime now,
                                                        std::string allocationIDAsWritten) {
  static const std::string goLine = "GO\n";
  const platform::byteView goBytes = platform::asBytes(goLine);
  // "WAIT\n" first: the host's connection is the registration's until then.
  co_await slot->answered.wait();
  std::shared_ptr<connection> original;
  {
    std::lock_guard lock(mu);
    original = slot->connection;
  }
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<connection> host = co_await bringTo(original, ex);
  {
    std::lock_guard lock(mu);
    // A moved connection is a new object, so active_ and the slot must point at it; close and
    // endPairing close and erase through these.
    if (host && host != original) {
      active_.erase(original);
      active_.insert(host);
      slot->connection = host;
    }
    // Stopped, or the plane closed, while it moved: the close went to the
    // old connection.
    if (host && (slot->stopped || closed_)) host->closeNow();
  }
  if (!host || host->closed()) {
    client.closeNow();
    co_return;
  }
  // The tighter of the token's limit and the global cap: claims of 1 second give a 1-second
  // deadline. The session deadline goes to the meter on the registry's clock and to the sockets on
  // the steady clock.
  const std::uint32_t seconds = std::min(slot->claims.maximumSessionSeconds, relayUsageMaximumSessionSeconds);
  const relayUsageTime deadline = now + std::chrono::seconds(seconds);
  const auto steadyDeadline = steadyClock::now() + std::chrono::seconds(seconds);
  for (auto* c : {client.conn.get(), host.get()}) {
    c->setReadDeadline(steadyDeadline);
    c->setWriteDeadline(steadyDeadline);
  }
  // "GO\n" goes out before admission, so a refused admission closes a host that has already read
  // it.
  auto written = co_await platform::tcp::writeAll(*host, goBytes);
  if (written.second) {
    host->closeNow();
    client.closeNow();
    co_return;
  }
  const std::string username = relayUsageUsername(slot->claims);
  const bool admitted = co_await usage_->admitCommercialSessionAsync(username, now);
  if (!admitted) {
    host->closeNow();
    client.closeNow();
    co_return;
  }
  auto [entry, usable] = usage_->entryForUsername(username, now);
  if (!entry || !usable) {
    host->closeNow();
    client.closeNow();
    co_return;
  }
  // Created only after admission and a usable entry; allocationDeleted below records the end time
  // once the splice returns.
  usage_->allocationCreated(username, now);
  platform::logf("TCP TLS relay connected allocation_hash={}", control::shortDiagnosticHash(allocationIDAsWritten));
  co_await proxyTCPMetered(client, host, *usage_, std::move(entry), deadline);
  const relayUsageTime ended = usage_->now();
  co_await usage_->allocationDeletedAsync(username, ended);
}

asio::awaitable<void> tcpTLSDataPlane::endPairing(std::shared_ptr<tcpTLSHostSlot> slot,
                                                  std::shared_ptr<connection> controller) {
  // Stopping first ends the splice and refuses later use; activeDone fires before waiting for
  // registrationDone, which the slot's wait needs in that order.
  stopSlot(*slot);
  {
    std::lock_guard lock(mu);
    active_.erase(controller);
    active_.erase(slot->connection);
  }
  slot->fireActiveDone();
  auto registered = slot->registrationDone;
  co_await registered->wait();
  co_await detachSlot(std::move(slot));
}

}  // namespace relayplane
