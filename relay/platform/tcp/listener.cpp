#include "relay/platform/tcp/listener.hpp"

#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/platform/http/address.hpp"
#include "relay/platform/tcp/connection.hpp"

namespace platform::tcp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

result<std::unique_ptr<listener>> listener::bind(asio::any_io_executor executor, const std::string& address) {
  const std::string step = "listen tcp " + address;
  auto hp = http::splitHostPort(address);
  if (!hp) return wrap(hp.error(), step);
  auto port = http::parsePort(hp->port);
  if (!port) return wrap(port.error(), step);

  std::vector<tcp::endpoint> candidates;
  if (hp->host.empty()) {
    candidates.emplace_back(tcp::v6(), *port);
    candidates.emplace_back(tcp::v4(), *port);
  } else {
    error_code ec;
    auto ip = asio::ip::make_address(hp->host, ec);
    if (!ec) {
      candidates.emplace_back(ip, *port);
    } else {
      tcp::resolver resolver(executor);
      auto results = resolver.resolve(hp->host, hp->port, tcp::resolver::numeric_service, ec);
      if (ec || results.empty()) return wrap(makeError(ec ? ec.message() : "no address"), step);
      candidates.push_back(results.begin()->endpoint());
    }
  }
  auto strand = asio::make_strand(executor);
  error last;
  for (const auto& ep : candidates) {
    tcp::acceptor acceptor(strand);
    error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec && hp->host.empty() && ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = wrap(error::fromErrno(ec.value()), step);
      // Only an all-interfaces address falls back to IPv4, and only when
      // the system has no IPv6.
      if (hp->host.empty() && ep.address().is_v6() &&
          (ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL))
        continue;
      return last;
    }
    return std::unique_ptr<listener>(new listener(strand, std::move(acceptor)));
  }
  return last;
}

listener::listener(asio::strand<asio::any_io_executor> strand, tcp::acceptor acceptor)
    : strand_(std::move(strand)), acceptor_(std::move(acceptor)) {
  error_code ec;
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
  asio::post(strand_, [this] {
    error_code ignored;
    acceptor_.close(ignored);
  });
}

}  // namespace platform::tcp
