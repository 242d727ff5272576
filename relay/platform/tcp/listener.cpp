/*
 * Binds a listening acceptor on a strand and hands out accepted sockets as coroutine results.
 * Every use of the acceptor runs on that strand: accept spawns acceptOnStrand there and awaits it,
 * and close posts the closing there. A close from any thread therefore cannot race a pending
 * accept, which then ends with errClosed. The file also classifies accept errors as retryable and
 * resets refused sockets.
 */
#include "relay/platform/tcp/listener.hpp"

#include <cerrno>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/platform/http/listening_acceptor.hpp"
#include "relay/platform/tcp/connection.hpp"

namespace platform::tcp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

result<std::unique_ptr<listener>> listener::bind(asio::any_io_executor executor, const std::string& address) {
  const std::string step = "listen tcp " + address;
  auto strand = asio::make_strand(executor);
  http::listenStage failedAt;
  auto acceptor = http::openListeningAcceptor(strand, address, failedAt);
  if (!acceptor) return wrap(acceptor.error(), step);
  return std::unique_ptr<listener>(new listener(strand, std::move(*acceptor)));
}

listener::listener(asio::strand<asio::any_io_executor> strand, tcp::acceptor acceptor)
    : strand_(std::move(strand)), acceptor_(std::move(acceptor)) {
  error_code ec;
  // If local_endpoint fails, local_ stays the default endpoint and port() reports 0.
  local_ = acceptor_.local_endpoint(ec);
}

listener::~listener() = default;

std::string listener::address() const { return endpointText(local_); }
unsigned short listener::port() const { return local_.port(); }

namespace {

struct accepted {
  error_code ec;
  std::optional<tcp::socket> socket;
};

asio::awaitable<accepted> acceptOnStrand(tcp::acceptor* acceptor, asio::any_io_executor target) {
  // A closed acceptor yields operation_aborted, which fromErrorCode maps to errClosed, the same as
  // an accept aborted by close.
  if (!acceptor->is_open()) co_return accepted{asio::error::operation_aborted, std::nullopt};
  auto [ec, socket] = co_await acceptor->async_accept(target, asio::as_tuple(asio::use_awaitable));
  co_return accepted{ec, std::move(socket)};
}

}  // namespace

asio::awaitable<result<tcp::socket>> listener::accept(asio::any_io_executor target) {
  // The acceptor is touched on its strand only, so close() from another
  // thread never races an accept. Built in a statement of its own: GCC 12
  // mishandles temporaries of a co_await operand.
  auto onStrand = asio::co_spawn(strand_, acceptOnStrand(&acceptor_, target), asio::use_awaitable);
  accepted got = co_await std::move(onStrand);
  if (got.ec) co_return fromErrorCode(got.ec);
  co_return std::move(*got.socket);
}

void listener::close() {
  // Captures this without owning it, so the listener must outlive the posted close.
  asio::post(strand_, [this] {
    error_code ignored;
    acceptor_.close(ignored);
  });
}

bool retryableAcceptError(const error& e) {
  switch (e.osCode()) {
    case ECONNABORTED:
    case EPROTO:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

void refuse(tcp::socket& socket) {
  error_code ignored;
  // Linger enabled with a zero timeout makes close send a reset and discard unsent data.
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

}  // namespace platform::tcp
