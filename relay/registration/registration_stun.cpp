/*
 * Binds the UDP socket for the STUN responder and runs its receive loop. openBound turns an
 * address into candidate endpoints and binds the first that works. serveRegistrationSTUN owns that
 * socket and makes it non-blocking. For each datagram it applies the size check, then the global
 * token bucket, then the per-source bucket, then the answer decision, and finally a send bounded
 * in time by sendWithin. A stop_callback on the shared context posts the close to the loop's own
 * executor, which makes the pending receive fail and ends the loop.
 */
#include "relay/registration/registration_stun.hpp"

#include <array>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/platform/async/timers.hpp"
#include "relay/platform/http/address.hpp"
#include "relay/platform/turn/turn_relay_socket.hpp"
#include "relay/registration/registration_stun_answer.hpp"
#include "relay/service/control_rate_limiter.hpp"

namespace registration {

namespace asio = boost::asio;
namespace stun = platform::stun;
using udp = asio::ip::udp;
using platform::error;
using platform::result;

namespace {

// Codes of Boost's system or generic category are errno values, so they become the same errno
// errors the platform makes directly (the port-in-use test compares that text); any other category
// keeps only its message.
error fromErrorCode(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return error::fromErrno(ec.value());
  return platform::makeError(ec.message());
}

// splitHostPort's or parsePort's error is returned as it is, so an address without a port fails
// here before any socket is made.
result<udp::socket> openBound(const asio::any_io_executor& executor, const std::string& address) {
  auto hp = platform::http::splitHostPort(address);
  if (!hp) return hp.error();
  auto port = platform::http::parsePort(hp->port);
  if (!port) return port.error();

  std::vector<udp::endpoint> candidates;
  boost::system::error_code ec;
  // Empty host means every local address: IPv6 is tried first, so that a dual-stack socket serves
  // both families, with IPv4 as the fallback.
  if (hp->host.empty()) {
    candidates.emplace_back(udp::v6(), *port);
    candidates.emplace_back(udp::v4(), *port);
  } else if (auto ip = asio::ip::make_address(hp->host, ec); !ec) {
    candidates.emplace_back(ip, *port);
  } else {
    udp::resolver resolver(executor);
    // numeric_service keeps the port from being looked up as a service name; only the resolver's
    // first result is tried.
    auto results = resolver.resolve(hp->host, hp->port, udp::resolver::numeric_service, ec);
    if (ec || results.empty()) return platform::makeError(ec ? ec.message() : "no address");
    candidates.push_back(results.begin()->endpoint());
  }

  // Holds the error of the latest attempt; it is what returns when no candidate binds.
  error last;
  for (const auto& ep : candidates) {
    udp::socket socket(executor);
    socket.open(ep.protocol(), ec);
    // Every local address: IPv6 also takes IPv4 clients (as ::ffff:a.b.c.d).
    if (!ec && hp->host.empty() && ep.address().is_v6()) socket.set_option(asio::ip::v6_only(false), ec);
    if (!ec) socket.bind(ep, ec);
    if (!ec) return socket;
    last = fromErrorCode(ec);
    // Only the IPv6 wildcard attempt may fall back to IPv4, and only when the host lacks IPv6
    // (family not supported or address not available); any other failure, such as a port in use,
    // stops at once.
    if (!(hp->host.empty() && ep.address().is_v6() &&
          (ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL)))
      break;
  }
  return last;
}

// A send that would block waits for room until `limit` has passed, then is
// abandoned; send errors are ignored.
asio::awaitable<void> sendWithin(udp::socket& socket, platform::byteView answer, const udp::endpoint& to,
                                 std::chrono::system_clock::duration limit) {
  boost::system::error_code ec;
  socket.send_to(asio::buffer(answer.data(), answer.size()), to, 0, ec);
  // Success or any hard error ends the send here; a limit already spent (zero or negative) drops
  // the answer instead of waiting.
  if (ec != asio::error::would_block || limit <= limit.zero()) co_return;
  // Waits until the socket is writable, then tries the send once more; a failed wait gives up
  // without sending.
  auto retry = [&]() -> asio::awaitable<void> {
    auto [waited] = co_await socket.async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (waited) co_return;
    boost::system::error_code ignored;
    socket.send_to(asio::buffer(answer.data(), answer.size()), to, 0, ignored);
  };
  // The outcome is discarded: an answer that is not sent in time is simply lost, like a dropped
  // datagram.
  auto bounded = platform::withTimeout(retry(), std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
  (void)co_await std::move(bounded);
}

}  // namespace

// Adds the "listen udp <address>" context to any bind error, with the system's cause after it.
result<udp::socket> bindRegistrationSTUNSocket(const asio::any_io_executor& executor, const std::string& address) {
  auto socket = openBound(executor, address);
  if (!socket) return platform::wrap(socket.error(), "listen udp " + address);
  return socket;
}

asio::awaitable<error> serveRegistrationSTUN(std::stop_token ctx, udp::socket socket,
                                             registrationSTUNOptions options) {
  const auto self = co_await asio::this_coro::executor;
  // Shared, so the posted close still holds a live socket even if the loop has ended first.
  auto conn = std::make_shared<udp::socket>(std::move(socket));
  {
    // Sends never block the loop; a full send buffer is waited for, bounded.
    boost::system::error_code ignored;
    conn->non_blocking(true, ignored);
  }
  // The closing action runs on the context's thread and only posts the close
  // to this loop's executor, which alone touches the socket.
  std::stop_callback closeAtEnd(ctx, [self, conn] {
    asio::post(self, [conn] {
      boost::system::error_code ignored;
      conn->close(ignored);
    });
  });

  // Both limiters live in this frame, so each socket's loop rations on its own.
  service::controlRateLimiter global(registrationSTUNGlobalCapacity, registrationSTUNGlobalRefill);
  service::controlRateLimiter perSource(registrationSTUNSourceCapacity, registrationSTUNSourceRefill);
  // One byte larger than the largest accepted size, so any longer datagram yields n = 577 and
  // fails the size check.
  std::array<std::uint8_t, registrationSTUNBufferBytes> buffer;
  udp::endpoint from;
  error result;
  for (;;) {
    auto [ec, n] = co_await conn->async_receive_from(asio::buffer(buffer), from,
                                                     asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Stop, cancellation or a closed socket is a normal end and leaves `result` empty; any other
      // receive error is returned.
      const bool ended = ctx.stop_requested() || !conn->is_open() || ec == asio::error::operation_aborted ||
                         ec == asio::error::bad_descriptor;
      if (!ended) result = fromErrorCode(ec);
      break;
    }
    // Wrong sizes are dropped before any token is taken.
    if (!registrationSTUNSizeAccepted(n)) continue;
    // One reading serves both buckets and the send deadline.
    const auto now = options.clock();
    // The global bucket first: a datagram it refuses costs its source nothing.
    if (!global.allow("all", now)) continue;
    const stun::address source = platform::turn::toStunAddress(from);
    // Keyed by the IP text alone, so every port of one host shares a bucket.
    if (!perSource.allow(source.ipText(), now)) continue;
    auto answer = registrationSTUNAnswer(platform::byteView(buffer.data(), n), source);
    if (!answer) continue;
    // The limit runs from `now`: time spent deciding is subtracted, so with a frozen clock the
    // whole second remains.
    co_await sendWithin(*conn, *answer, from, now + registrationSTUNWriteLimit - options.clock());
  }
  // Closed on every exit, even if the posted close has not run yet.
  boost::system::error_code ignored;
  conn->close(ignored);
  co_return result;
}

}  // namespace registration
