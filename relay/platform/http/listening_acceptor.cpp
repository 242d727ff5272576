/*
 * Turns an address text into candidate endpoints and returns the first acceptor that opens, binds
 * and listens on one of them. The failedAt out-parameter is moved forward before each stage, so on
 * any early return it names the stage that failed.
 */
#include "relay/platform/http/listening_acceptor.hpp"

#include <cerrno>
#include <vector>

#include <boost/asio/ip/v6_only.hpp>

#include "relay/platform/http/address.hpp"
#include "relay/platform/http/stream_io.hpp"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

result<tcp::acceptor> openListeningAcceptor(const asio::any_io_executor& executor, std::string_view address,
                                            listenStage& failedAt) {
  failedAt = listenStage::address;
  auto hp = splitHostPort(address);
  if (!hp) return hp.error();
  auto port = parsePort(hp->port);
  if (!port) return port.error();

  std::vector<tcp::endpoint> candidates;
  // An empty host tries the IPv6 wildcard first and the IPv4 wildcard second, so ":8080" gives two
  // candidates.
  if (hp->host.empty()) {
    candidates.emplace_back(tcp::v6(), *port);
    candidates.emplace_back(tcp::v4(), *port);
  } else {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(hp->host, ec);
    if (!ec) {
      candidates.emplace_back(ip, *port);
    } else {
      // A name (typically "localhost"): its first address, in the
      // resolver's order.
      failedAt = listenStage::resolve;
      tcp::resolver resolver(executor);
      // numeric_service makes the port text be read as a number, never looked up as a service
      // name.
      auto results = resolver.resolve(hp->host, hp->port, tcp::resolver::numeric_service, ec);
      if (ec || results.empty()) return makeError(ec ? ec.message() : "no address");
      candidates.push_back(results.begin()->endpoint());
    }
  }

  failedAt = listenStage::bind;
  error last;
  for (const auto& ep : candidates) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    // Turning v6_only off lets the wildcard IPv6 socket take IPv4 connections too; an IP literal
    // or a name keeps the system default.
    if (!ec && hp->host.empty() && ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return acceptor;
    last = detail::fromErrorCode(ec);
    // Only an all-interfaces address falls back from IPv6 to IPv4, and only
    // when IPv6 itself is missing.
    if (!(hp->host.empty() && ep.address().is_v6() &&
          (ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL)))
      break;
  }
  // Holds the error of the last candidate tried.
  return last;
}

}  // namespace platform::http
