/*
 * Binds a listener and runs an accept loop that gives each accepted connection a pending-handshake
 * token and spawns a handler on the next executor in turn. The handler's first byte chooses the
 * path: '{' goes to host registration, the TLS handshake record byte goes to controller pairing,
 * and anything else is closed. The counter wg_ tracks every spawned handler, and its completion
 * handler returns the token whichever way the handler ended. close runs once: it closes the
 * listener, marks the plane closed, empties the slot table and closes active connections under mu,
 * retires the taken slots on executor_, and then waits for wg_.
 */
#include "relay/relayplane/tcp_tls_data_plane.hpp"

#include <cerrno>
#include <future>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/platform/unicode.hpp"

namespace relayplane {

namespace asio = boost::asio;
using platform::error;
using platform::tcp::bufferedConnection;
using platform::tcp::bufferedReader;
using platform::tcp::connection;
using platform::tcp::steadyClock;

const error errIncompleteTCPTLSConfiguration = platform::namedError("incomplete TCP TLS data-plane configuration");

namespace {

constexpr std::uint8_t tlsHandshakeByte = 0x16;
constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

}  // namespace

platform::result<std::shared_ptr<tcpTLSDataPlane>> startTCPTLSDataPlane(
    asio::any_io_executor executor, const std::string& listenAddress, const relayCredentialIssuer* issuer,
    control::controlStore* store, std::shared_ptr<relayUsageRegistry> usage, bool requireLocalControlAllocation,
    tcpTLSDataPlaneOptions options) {
  const std::string address(platform::trimSpace(listenAddress));
  // Checked before binding, so an incomplete configuration opens no socket.
  if (address.empty() || !issuer || !store || !usage) return errIncompleteTCPTLSConfiguration;
  auto bound = platform::tcp::listener::bind(executor, address);
  if (!bound) return bound.error();
  // The constructor is private, which rules out make_shared; the friend function uses new instead.
  return std::shared_ptr<tcpTLSDataPlane>(new tcpTLSDataPlane(std::move(*bound), executor, issuer, store,
                                                              std::move(usage), requireLocalControlAllocation,
                                                              std::move(options)));
}

tcpTLSDataPlane::tcpTLSDataPlane(std::unique_ptr<platform::tcp::listener> listener, asio::any_io_executor executor,
                                 const relayCredentialIssuer* issuer, control::controlStore* store,
                                 std::shared_ptr<relayUsageRegistry> usage, bool requireLocalControlAllocation,
                                 tcpTLSDataPlaneOptions options)
    : listener_(std::move(listener)),
      executor_(std::move(executor)),
      issuer_(issuer),
      store_(store),
      usage_(std::move(usage)),
      requireLocalControlAllocation_(requireLocalControlAllocation),
      options_(std::move(options)) {}

tcpTLSDataPlane::~tcpTLSDataPlane() = default;

std::string tcpTLSDataPlane::address() const { return listener_->address(); }

tcpDataPlaneSizes tcpTLSDataPlane::sizes() const {
  std::lock_guard lock(mu);
  return {slots_.size(), options_.maximumHostSlots, active_.size(), options_.maximumActiveConnections};
}

void tcpTLSDataPlane::releasePendingHandshake() { pending_.fetch_sub(1); }

asio::awaitable<error> tcpTLSDataPlane::serve() {
  asio::steady_timer pause(executor_);
  auto self = shared_from_this();
  for (;;) {
    asio::any_io_executor ex = executor_;
    if (!options_.executors.empty())
      ex = options_.executors[nextExecutor_.fetch_add(1) % options_.executors.size()];
    auto socket = co_await listener_->accept(ex);
    if (!socket) {
      // Closing the listener ends the loop with an empty error; retryable errors pause 50 ms so a
      // persistent condition doesn't spin.
      if (socket.error().is(platform::tcp::errClosed)) co_return error{};
      if (!platform::tcp::retryableAcceptError(socket.error())) co_return socket.error();
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // A token without waiting: past the limit the connection costs one
    // accept and one close.
    if (pending_.fetch_add(1) >= options_.maximumPendingHandshakes) {
      releasePendingHandshake();
      platform::tcp::refuse(*socket);
      continue;
    }
    // Counted before spawning, so close's wg_.wait cannot miss a handler that is just starting.
    wg_.tryAdd(unbounded);
    boost::system::error_code ignored;
    socket->set_option(asio::ip::tcp::no_delay(true), ignored);
    auto conn = connection::adopt(std::move(*socket));
    // The completion handler runs even if the coroutine threw, releasing the token and the wg_
    // count; self keeps the plane alive until then.
    asio::co_spawn(ex, handle(std::move(conn)), [self](std::exception_ptr) {
      self->releasePendingHandshake();
      self->wg_.done();
    });
  }
}

asio::awaitable<void> tcpTLSDataPlane::handle(std::shared_ptr<connection> conn) {
  try {
    auto reader = std::make_shared<bufferedReader>(conn);
    conn->setReadDeadline(steadyClock::now() + options_.firstByte);
    // peek leaves the byte buffered, so the registration line or ClientHello is read whole by the
    // chosen path.
    auto first = co_await reader->peek(1);
    if (!first) {
      conn->closeNow();
      co_return;
    }
    // Cleared so each path applies its own limit.
    conn->setReadDeadline(std::nullopt);
    const std::uint8_t b = (*first)[0];
    if (b == '{') {
      co_await handleHostRegistration(conn, std::move(reader));
    } else if (b == tlsHandshakeByte) {
      bufferedConnection client{conn, std::move(reader)};
      co_await handleController(std::move(client));
    } else {
      conn->closeNow();
    }
  } catch (...) {
    // Only an allocation failure gets here; the connection ends.
    conn->closeNow();
  }
}

error tcpTLSDataPlane::close() {
  // Only the first call shuts down; later calls return at once without waiting.
  if (closing_.exchange(true)) return {};
  listener_->close();
  std::vector<std::shared_ptr<tcpTLSHostSlot>> taken;
  {
    std::lock_guard lock(mu);
    closed_ = true;
    for (auto& [key, slot] : slots_) taken.push_back(slot);
    slots_.clear();
    for (const auto& c : active_) c->close();
  }
  if (!taken.empty()) {
    std::promise<void> retired;
    auto finished = retired.get_future();
    auto self = shared_from_this();
    asio::co_spawn(
        executor_,
        [self, taken = std::move(taken)]() -> asio::awaitable<void> {
          // Slots are retired one after another on executor_; the calling thread blocks on the
          // future meanwhile, so it must not be a thread that runs executor_.
          for (const auto& slot : taken) co_await self->retireSlot(slot);
        },
        [&retired](std::exception_ptr) { retired.set_value(); });
    finished.wait();
  }
  // Waits for handlers and armed timers, so no handler still uses the plane after close returns.
  wg_.wait();
  return {};
}

}  // namespace relayplane
