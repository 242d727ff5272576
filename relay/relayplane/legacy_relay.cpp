/*
 * Accepts TCP connections for the legacy relay and sorts each one by its first byte. A TLS
 * handshake is routed by the ClientHello's server name to a Host connection waiting on that route;
 * '{' goes to coordinator handling; anything else is proxied to the HTTP backend when one is set.
 * serve places each connection on the executor with the fewest running tasks and caps the total
 * number of tasks. Handlers track their connections, so waitConnectionTasks can close them once
 * the grace period ends. routes_ holds the routes and their waiting hosts for all handlers.
 */
#include "relay/relayplane/legacy_relay.hpp"

#include <atomic>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/platform/http/refusal_log.hpp"
#include "relay/platform/log.hpp"
#include "relay/platform/tcp/proxy.hpp"

namespace relayplane {

namespace asio = boost::asio;
using platform::error;
using platform::tcp::bufferedConnection;
using platform::tcp::bufferedReader;
using platform::tcp::connection;
using control::shortDiagnosticHash;

namespace {

// TLS records of content type 22 (0x16) carry handshakes, so a ClientHello record starts with this
// byte.
constexpr std::uint8_t tlsHandshakeByte = 0x16;

// The connection on `target`, moved there by its own executor when it lives
// elsewhere (a socket is touched only on its own thread).
asio::awaitable<std::shared_ptr<connection>> bringTo(std::shared_ptr<connection> conn, asio::any_io_executor target) {
  // A host on the client's executor needs no move; cancelling its socket's pending operations
  // frees it for this task.
  if (conn->executor() == target) {
    // Already here: only the watch for its departure is pending on it.
    boost::system::error_code ignored;
    conn->socket().cancel(ignored);
    co_return conn;
  }
  auto moved = co_await platform::tcp::moveAcross(conn, target);
  // A connection that could not be moved is closed, and the null result tells the caller to look
  // for another host.
  if (!moved) conn->close();
  co_return moved;
}

}  // namespace

// The route table is sized by limits.routes and reads the monotonic clock; the replay cache is
// sized by limits.replayEntries.
relayServer::relayServer(legacyRelayOptions options)
    : options_(std::move(options)),
      routes_(options_.limits.routes, options_.monotonic),
      replays_(options_.limits.replayEntries) {}

platform::result<std::shared_ptr<routeState>> relayServer::routeFor(std::string_view hostID, legacyChannel channel,
                                                                    const std::string& accountID,
                                                                    const std::string& deviceName) {
  bool created = false;
  // `created` is set only when this call made the route, so the allocation line is logged once per
  // route.
  auto route = routes_.routeFor(hostID, channel, accountID, deviceName, created);
  if (route && created)
    platform::logf("route allocated host_hash={} channel={}", shortDiagnosticHash((*route)->key.hostID),
                   legacyChannelName(channel));
  return route;
}

void relayServer::close() {
  // routes_.close hands back the connections parked on routes; each is closed here.
  for (auto& parked : routes_.close()) parked->close();
}

// Waits for the handlers until graceEnd; if some remain, it closes every tracked connection so
// they finish, waits without a limit, and returns false.
bool relayServer::waitConnectionTasks(steadyClock::time_point graceEnd) {
  if (tasks_.waitUntil(graceEnd)) return true;
  tracked_.closeAll();
  tasks_.wait();
  return false;
}

asio::awaitable<error> relayServer::serve(platform::tcp::listener& listener,
                                          std::vector<asio::any_io_executor> executors) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // Running tasks per connection thread: each connection goes to the thread
  // with the fewest at its accept (a spliced host joins its controller's).
  auto placed = std::make_shared<std::vector<std::atomic<std::size_t>>>(executors.size());
  // Connections past the task cap are counted, one paced line per burst.
  platform::http::detail::refusalLog refusals;
  auto logRefusals = [&](std::uint64_t n) {
    platform::logf("legacy relay connections refused refused={} running={} max_tasks={}", n, tasks_.running(),
                   options_.limits.maxConnectionTasks);
  };
  // Runs when serve's frame ends, by any co_return or by destruction, and logs refusals not yet
  // reported.
  struct finalLine {
    platform::http::detail::refusalLog& refusals;
    decltype(logRefusals)& log;
    ~finalLine() {
      if (auto n = refusals.take()) log(*n);
    }
  } guard{refusals, logRefusals};
  for (;;) {
    // Fewest running tasks wins, with ties going to the lowest index: counts {2,1,1} pick index 1.
    // Relaxed loads suffice for a balancing hint.
    std::size_t at = 0;
    for (std::size_t i = 1; i < placed->size(); ++i)
      if ((*placed)[i].load(std::memory_order_relaxed) < (*placed)[at].load(std::memory_order_relaxed)) at = i;
    const asio::any_io_executor ex = executors[at];
    // Accepting onto the chosen executor puts the socket on that thread from the start.
    auto socket = co_await listener.accept(ex);
    if (!socket) {
      // A closed listener ends serving without error, and a non-retryable error is returned; a
      // retryable one waits 50 ms, so repeated failures do not spin.
      if (socket.error().is(platform::tcp::errClosed)) co_return error{};
      if (!platform::tcp::retryableAcceptError(socket.error())) co_return socket.error();
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Over the cap the socket is refused and counted; refusals yields a count only when a line is
    // due, so a burst logs once.
    if (!tasks_.tryAdd(options_.limits.maxConnectionTasks)) {
      platform::tcp::refuse(*socket);
      if (auto n = refusals.refused(steadyClock::now())) logRefusals(*n);
      continue;
    }
    // An accepted connection also reports any refusal count that has come due.
    if (auto n = refusals.due(steadyClock::now())) logRefusals(*n);
    boost::system::error_code ignored;
    socket->set_option(asio::ip::tcp::no_delay(true), ignored);
    auto conn = connection::adopt(std::move(*socket));
    (*placed)[at].fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(ex, handleIncoming(std::move(conn)), [this, placed, at](std::exception_ptr) {
      (*placed)[at].fetch_sub(1, std::memory_order_relaxed);
      tasks_.done();
    });
  }
}

asio::awaitable<void> relayServer::handleIncoming(std::shared_ptr<connection> conn) {
  // Tracked for the whole handler, so waitConnectionTasks can close it after the grace period.
  auto tracked = tracked_.track(conn);
  try {
    auto reader = std::make_shared<bufferedReader>(conn);
    // The first byte must come within timings.firstByte; peek leaves it in the reader for
    // whichever handler follows.
    conn->setReadDeadline(steadyClock::now() + options_.timings.firstByte);
    auto first = co_await reader->peek(1);
    if (!first) {
      conn->closeNow();
      co_return;
    }
    // Cleared before dispatch; each handler sets its own deadline.
    conn->setReadDeadline(std::nullopt);
    const std::uint8_t b = (*first)[0];
    // Each awaited call gets named arguments: GCC 12 mishandles temporaries
    // of a co_await operand.
    bufferedConnection buffered{conn, reader};
    if (b == tlsHandshakeByte) {
      co_await handleTLSClient(buffered);
    } else if (b == '{') {
      // `buffered` gives up its references before conn and reader are handed on.
      buffered = {};
      co_await handleCoordinator(conn, std::move(reader));
    } else {
      co_await proxyHTTP(buffered);
    }
  } catch (...) {
    // Only an allocation failure gets here; the connection ends.
    conn->closeNow();
  }
}

asio::awaitable<void> relayServer::handleTLSClient(bufferedConnection client) {
  // The rest of the record gets the same time the first byte had.
  client.conn->setReadDeadline(steadyClock::now() + options_.timings.clientHello);
  // Parsed from the same reader, so the peeked byte belongs to the record.
  auto name = co_await platform::tcp::clientHelloServerName(*client.reader);
  client.conn->setReadDeadline(std::nullopt);
  if (!name) {
    platform::logf("TLS routing rejected remote_hash={} result=invalid-client-hello",
                   shortDiagnosticHash(client.peer()));
    client.closeNow();
    co_return;
  }
  auto parsed = parseLegacyServerName(*name);
  if (!parsed) {
    client.closeNow();
    co_return;
  }
  const std::string_view channel = legacyChannelName(parsed->channel);
  // A client is refused at once when the route is missing or it has no waiting Host slot.
  auto [route, waiting] = routes_.lookup(routeKey{parsed->hostID, parsed->channel});
  if (!route) {
    platform::logf("TLS route missing host_hash={} channel={}", shortDiagnosticHash(parsed->hostID), channel);
    client.closeNow();
    co_return;
  }
  if (waiting == 0) {
    platform::logf("TLS route has no Host slot host_hash={} channel={}", shortDiagnosticHash(parsed->hostID),
                   channel);
    client.closeNow();
    co_return;
  }
  co_await serveRoutedClient(std::move(route), std::move(client));
}

asio::awaitable<void> relayServer::serveRoutedClient(std::shared_ptr<routeState> route, bufferedConnection client) {
  const auto ex = co_await asio::this_coro::executor;
  const std::string hostHash = shortDiagnosticHash(route->key.hostID);
  const std::string_view channel = legacyChannelName(route->key.channel);
  static const std::string go = "GO\n";
  for (;;) {
    // A fresh waiter for each try: takeOrWait either hands over a parked host now or queues the
    // waiter and sets `queued`.
    auto waiter = std::make_shared<slotWaiter>(ex);
    bool queued = false;
    auto host = routes_.takeOrWait(*route, waiter, queued);
    if (!host && queued) {
      waiter->timer.expires_after(options_.timings.hostWait);
      co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // After the timer returns, whether it expired or was cancelled, finishWait settles the
      // waiter; a null host then means a timeout.
      host = routes_.finishWait(*route, waiter);
    }
    if (!host) {
      platform::logf("TLS route timed out waiting for Host host_hash={} channel={}", hostHash, channel);
      client.closeNow();
      co_return;
    }
    // The host may live on another executor; null means it could not be moved, and the loop tries
    // the next one.
    host = co_await bringTo(std::move(host), ex);
    if (!host) continue;  // it went away while waiting: try the next one
    auto trackedHost = tracked_.track(host);
    const platform::byteView goBytes = platform::asBytes(go);
    // A failed "GO\n" write closes that host and moves on to the next.
    auto written = co_await platform::tcp::writeAll(*host, goBytes);
    if (written.second) {
      host->closeNow();
      continue;
    }
    platform::logf("TLS route connected host_hash={} channel={}", hostHash, channel);
    co_await platform::tcp::proxy(client, host);
    // The client is closed once the proxy returns.
    client.closeNow();
    co_return;
  }
}

asio::awaitable<void> relayServer::proxyHTTP(bufferedConnection client) {
  // With no backend set, connections that are neither TLS nor '{' are just closed.
  if (options_.httpBackend.empty()) {
    client.closeNow();
    co_return;
  }
  const auto ex = co_await asio::this_coro::executor;
  // Dialling is bounded by timings.backendDial.
  auto backend = co_await platform::tcp::dial(ex, options_.httpBackend, options_.timings.backendDial);
  if (!backend) {
    platform::logLine("HTTP backend unavailable");
    client.closeNow();
    co_return;
  }
  // The backend is tracked too, so the closing at grace end reaches both sides.
  auto trackedBackend = tracked_.track(*backend);
  co_await platform::tcp::proxy(client, *backend);
  client.closeNow();
}

asio::awaitable<error> serveRelay(platform::tcp::listener& listener, relayServer& server,
                                  std::vector<asio::any_io_executor> executors) {
  // Forwards to the server's own accept loop.
  return server.serve(listener, std::move(executors));
}

}  // namespace relayplane
