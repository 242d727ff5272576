/*
 * Wraps a connected Asio TCP socket for coroutine use. readSome, writeSome and the readiness waits
 * all go through transfer. When a deadline is set, transfer arms that direction's steady timer,
 * and if the timer fires first it aborts the pending operation through that direction's
 * cancellation signal. Asio errors become the package's error values through fromErrorCode, with
 * closed_ checked first so anything ended by closeNow reports errClosed. close posts closeNow to
 * the socket's executor, moveTo releases the descriptor and re-adopts it on another executor,
 * moveAcross runs that hop on the owning executor, and dial resolves and connects under one timer
 * whose state lives on the heap.
 */
#include "relay/platform/tcp/connection.hpp"

#include <unistd.h>

#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/platform/http/address.hpp"

namespace platform::tcp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const error errEndOfStream = namedError("EOF");
const error errUnexpectedEnd = namedError("unexpected EOF");
const error errTimeout = namedError("i/o timeout");
const error errClosed = namedError("use of closed network connection");

// The order matters: eof is matched before the category test because Asio's eof is not a system
// code. operation_aborted and bad_descriptor both mean the socket was cancelled or closed under
// the operation. System and generic codes keep their errno through error::fromErrno; any other
// category keeps only its message text.
error fromErrorCode(const error_code& ec) {
  if (ec == asio::error::eof) return errEndOfStream;
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return errClosed;
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return error::fromErrno(ec.value());
  return makeError(ec.message());
}

std::string endpointText(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return http::joinHostPort(address.to_string(), std::to_string(endpoint.port()));
}

std::shared_ptr<connection> connection::adopt(tcp::socket socket) {
  // Built with new because the constructor is private; a shared_ptr owner is required since
  // transfer and close capture shared_from_this.
  return std::shared_ptr<connection>(new connection(std::move(socket)));
}

connection::connection(tcp::socket socket)
    : executor_(socket.get_executor()),
      socket_(std::move(socket)),
      readTimer_(executor_),
      writeTimer_(executor_) {
  // If the peer has already gone, remote_endpoint fails, the error is dropped and peer_ stays
  // empty.
  error_code ec;
  auto remote = socket_.remote_endpoint(ec);
  if (!ec) peer_ = endpointText(remote);
}

connection::~connection() = default;

error connection::transferError(bool reading) const {
  // closed_ is tested first, so a closed connection reports errClosed even when its deadline has
  // also passed; a deadline equal to now already counts as passed.
  if (closed_) return errClosed;
  const auto& deadline = reading ? readDeadline_ : writeDeadline_;
  if (deadline && steadyClock::now() >= *deadline) return errTimeout;
  return {};
}

// The timer, signal, watch counter and timedOut flag exist once per direction, not per call, which
// is why only one read and one write may be in flight.
asio::awaitable<result<std::size_t>> connection::transfer(kind op, std::span<std::uint8_t> buffer) {
  const bool reading = op == kind::read || op == kind::waitRead;
  if (auto refused = transferError(reading)) co_return refused;
  auto& deadline = reading ? readDeadline_ : writeDeadline_;
  auto& timer = reading ? readTimer_ : writeTimer_;
  auto& cancel = reading ? readCancel_ : writeCancel_;
  auto& watch = reading ? readWatch_ : writeWatch_;
  auto& timedOut = reading ? readTimedOut_ : writeTimedOut_;
  const bool watching = deadline.has_value();
  if (watching) {
    // Each armed operation gets a fresh number, and the handler acts only while that number is
    // current. Example: operation 3 finishes and watch becomes 4, so a late handler carrying 3
    // returns without cancelling operation 4.
    const std::uint64_t number = ++watch;
    timedOut = false;
    timer.expires_at(*deadline);
    // The handler holds shared_from_this so the connection outlives a pending timer; a cancelled
    // timer delivers an error code and the handler returns. Total cancellation aborts the socket
    // operation bound to this direction's slot.
    timer.async_wait([self = shared_from_this(), number, reading](const error_code& ec) {
      if (ec || (reading ? self->readWatch_ : self->writeWatch_) != number) return;
      (reading ? self->readTimedOut_ : self->writeTimedOut_) = true;
      (reading ? self->readCancel_ : self->writeCancel_).emit(asio::cancellation_type::total);
    });
  }
  // as_tuple delivers failures as an error_code instead of an exception, and the bound slot lets
  // the timer handler abort exactly this operation.
  auto token = asio::bind_cancellation_slot(cancel.slot(), asio::as_tuple(asio::use_awaitable));
  error_code ec;
  std::size_t n = 0;
  switch (op) {
    case kind::read:
      std::tie(ec, n) = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), token);
      break;
    case kind::write:
      std::tie(ec, n) = co_await socket_.async_write_some(asio::buffer(buffer.data(), buffer.size()), token);
      break;
    case kind::waitRead:
      // Readiness waits have no byte count, so n stays 0 and a successful wait yields 0.
      std::tie(ec) = co_await socket_.async_wait(tcp::socket::wait_read, token);
      break;
    case kind::waitWrite:
      std::tie(ec) = co_await socket_.async_wait(tcp::socket::wait_write, token);
      break;
  }
  // Read before the watch is bumped; timedOut can only have been set by a handler whose number
  // matched this operation.
  const bool expired = watching && timedOut;
  if (watching) {
    ++watch;  // a late timer handler no longer matches
    timer.cancel();
  }
  // A completed operation counts as success even if the timer fired meanwhile, so bytes already
  // moved are never reported as a time-out.
  if (!ec) co_return n;
  // A time-out usually arrives as operation_aborted and is mapped to errTimeout, unless closeNow
  // also ran, in which case errClosed wins.
  if (expired && !closed_) co_return errTimeout;
  if (closed_) co_return errClosed;
  co_return fromErrorCode(ec);
}

asio::awaitable<result<std::size_t>> connection::readSome(std::span<std::uint8_t> into) {
  // An empty buffer returns 0 at once, before the closed and deadline checks, and no timer is
  // armed.
  if (into.empty()) co_return std::size_t{0};
  co_return co_await transfer(kind::read, into);
}

asio::awaitable<result<std::size_t>> connection::writeSome(byteView from) {
  if (from.empty()) co_return std::size_t{0};
  // The write does not change the buffer; one transfer routine serves both.
  std::span<std::uint8_t> buffer(const_cast<std::uint8_t*>(from.data()), from.size());
  co_return co_await transfer(kind::write, buffer);
}

error connection::closeWrite() {
  if (closed_) return errClosed;
  error_code ec;
  // Only the send direction is shut down, so reads keep working: the peer sees the end of the
  // stream while its reply can still arrive.
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  return ec ? fromErrorCode(ec) : error{};
}

void connection::closeNow() {
  // Repeated calls do nothing. Cancelling both timers makes their handlers return on the error
  // code. Closing the socket ends pending operations with operation_aborted, which transfer
  // reports as errClosed because closed_ is already set.
  if (closed_) return;
  closed_ = true;
  error_code ec;
  readTimer_.cancel();
  writeTimer_.cancel();
  socket_.close(ec);
}

void connection::close() {
  // The captured shared_ptr keeps the connection alive until the posted closeNow runs on its
  // executor.
  asio::post(executor_, [self = shared_from_this()] { self->closeNow(); });
}

result<std::shared_ptr<connection>> connection::moveTo(const asio::any_io_executor& target) {
  if (closed_) return errClosed;
  error_code ec;
  // The protocol (v4 or v6) must be read before release, because assign on the new socket needs
  // it.
  const auto protocol = socket_.local_endpoint(ec).protocol();
  if (ec) return fromErrorCode(ec);
  // release detaches the descriptor without closing it. Setting closed_ afterwards makes later
  // calls here fail with errClosed while the socket on target owns the descriptor.
  const int fd = socket_.release(ec);
  if (ec) return fromErrorCode(ec);
  closed_ = true;
  tcp::socket moved(target);
  moved.assign(protocol, fd, ec);
  // On failure no socket owns the descriptor, so it is closed directly.
  if (ec) {
    ::close(fd);
    return fromErrorCode(ec);
  }
  auto next = adopt(std::move(moved));
  // Copied so the text stays the same even if the new socket can no longer read its remote
  // endpoint.
  next->peer_ = peer_;
  return next;
}

namespace {

// What the dial's timer may touch after the dialling frame is gone.
struct dialState {
  explicit dialState(const asio::any_io_executor& ex) : resolver(ex), socket(ex), timer(ex) {}
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer timer;
  bool done = false;
  bool timedOut = false;
};

}  // namespace

namespace {

// The result of a hop as a type co_spawn can hand back.
struct movedConnection {
  std::shared_ptr<connection> conn;  // null when the move failed
};

asio::awaitable<movedConnection> moveOnItsThread(std::shared_ptr<connection> conn, asio::any_io_executor target) {
  // Runs on the connection's own executor; a failed move becomes a null pointer, and its error is
  // not passed on.
  auto moved = conn->moveTo(target);
  co_return movedConnection{moved ? *moved : nullptr};
}

}  // namespace

asio::awaitable<std::shared_ptr<connection>> moveAcross(std::shared_ptr<connection> conn,
                                                        asio::any_io_executor target) {
  // Not linked to the caller's cancellation: the move is short, and Asio's
  // cross-executor hand-over of a cancellation can outlive the hop.
  auto hop = asio::co_spawn(conn->executor(), moveOnItsThread(conn, target),
                            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  // The caller resumes on its own executor only after the hop on the connection's executor has
  // finished.
  movedConnection moved = co_await std::move(hop);
  co_return moved.conn;
}

asio::awaitable<result<std::shared_ptr<connection>>> dial(asio::any_io_executor executor, std::string address,
                                                          steadyClock::duration limit) {
  auto hp = http::splitHostPort(address);
  if (!hp) co_return hp.error();
  // The state is shared with the timer handler, which may run after this frame ends; done makes a
  // late firing do nothing.
  auto state = std::make_shared<dialState>(executor);
  state->timer.expires_after(limit);
  // On expiry the handler cancels resolution and closes the socket, ending whichever step is
  // pending; with a 2s limit, a resolve that takes 3s ends with errTimeout.
  state->timer.async_wait([state](const error_code& ec) {
    if (ec || state->done) return;
    state->timedOut = true;
    state->resolver.cancel();
    error_code ignored;
    state->socket.close(ignored);
  });
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [rec, endpoints] = co_await state->resolver.async_resolve(hp->host, hp->port, token);
  error_code ec = rec;
  // If the timer fired during resolution, connect is skipped even though the resolve may have
  // succeeded.
  if (!ec && !state->timedOut) {
    auto [cec, chosen] = co_await asio::async_connect(state->socket, endpoints, token);
    (void)chosen;
    ec = cec;
  }
  state->done = true;
  state->timer.cancel();
  // timedOut is checked before ec because the aborted step's ec would only say the operation was
  // aborted.
  if (state->timedOut) co_return errTimeout;
  if (ec) co_return fromErrorCode(ec);
  // Disables Nagle's algorithm so small writes are sent immediately.
  state->socket.set_option(tcp::no_delay(true), ec);
  co_return connection::adopt(std::move(state->socket));
}

}  // namespace platform::tcp
