#include "relay/platform/turn/turn_relay_socket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/platform/crypto.hpp"

namespace platform::turn {

const error errRelaySocketClosed = namedError("use of closed network connection");
const error errTcpRelayUnsupported = namedError("TCP relay allocations are not supported");
const error errInvalidRelayPortRange = namedError("invalid TURN relay port range");
const error errNoFreeRelayPort = namedError("no free relay port");

namespace {

udpEndpoint fromSockaddr(const sockaddr_storage& ss) {
  udpEndpoint ep;
  std::memcpy(ep.data(), &ss, ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  return ep;
}

}  // namespace

std::string endpointText(const udpEndpoint& ep) { return toStunAddress(ep).text(); }

stun::address toStunAddress(const udpEndpoint& ep) {
  auto ip = ep.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v4()) return stun::address::ipv4(ip.to_v4().to_bytes(), ep.port());
  return stun::address::ipv6(ip.to_v6().to_bytes(), ep.port());
}

udpEndpoint fromStunAddress(const stun::address& a) {
  if (a.isIpv4()) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), a.ip.data(), 4);
    return {asio::ip::address_v4(b), a.port};
  }
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), a.ip.data(), 16);
  return {asio::ip::address_v6(b), a.port};
}

udpRelaySocket::udpRelaySocket(asio::io_context& io) : strand_(asio::make_strand(io)), socket_(strand_) {}

result<std::shared_ptr<udpRelaySocket>> udpRelaySocket::open(asio::io_context& io, const udpEndpoint& local) {
  std::shared_ptr<udpRelaySocket> s(new udpRelaySocket(io));
  boost::system::error_code ec;
  s->socket_.open(local.protocol(), ec);
  if (!ec) s->socket_.bind(local, ec);
  if (!ec) s->socket_.native_non_blocking(true, ec);
  if (ec) return error::fromErrno(ec.value());
  // Bursts from a fast peer should queue rather than drop.
  s->socket_.set_option(asio::socket_base::receive_buffer_size(1 << 20), ec);
  s->fd_ = s->socket_.native_handle();
  s->local_ = s->socket_.local_endpoint(ec);
  return s;
}

bool udpRelaySocket::beginIo() {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  ++io_;
  return true;
}

void udpRelaySocket::endIo() {
  std::lock_guard lock(mu_);
  if (--io_ == 0 && closing_) idle_.notify_all();
}

asio::awaitable<result<peerDatagram>> udpRelaySocket::readFrom(std::span<std::uint8_t> buffer,
                                                               const peerFilter& accept) {
  for (;;) {
    if (!beginIo()) co_return errRelaySocketClosed;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&ss), &len);
    const int e = errno;
    endIo();
    if (n >= 0) {
      const udpEndpoint peer = fromSockaddr(ss);
      if (accept && !accept(peer)) continue;
      co_return peerDatagram{static_cast<std::size_t>(n), peer};
    }
    if (e == EAGAIN || e == EWOULDBLOCK) {
      boost::system::error_code ec;
      co_await socket_.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return errRelaySocketClosed;
      if (ec) co_return error::fromErrno(ec.value());
      continue;
    }
    // ICMP reports of earlier sends and interrupted calls are not a failure of the socket.
    if (e == EINTR || e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH) continue;
    co_return error::fromErrno(e);
  }
}

result<std::size_t> udpRelaySocket::writeTo(byteView data, const udpEndpoint& peer) {
  if (!beginIo()) return errRelaySocketClosed;
  const ssize_t n = ::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT, peer.data(),
                             static_cast<socklen_t>(peer.size()));
  const int e = errno;
  endIo();
  if (n >= 0) return static_cast<std::size_t>(n);
  if (e == EAGAIN || e == EWOULDBLOCK || e == ECONNREFUSED || e == ENOBUFS) return data.size();
  return error::fromErrno(e);
}

error udpRelaySocket::close() {
  {
    std::unique_lock lock(mu_);
    if (closing_) {
      idle_.wait(lock, [&] { return io_ == 0; });
      return {};
    }
    closing_ = true;
    idle_.wait(lock, [&] { return io_ == 0; });
  }
  // The Asio object belongs to the strand: closing there cancels a waiting
  // read and only then gives the descriptor back, so no other socket can
  // inherit its number while a read still refers to it.
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ec;
    self->socket_.close(ec);
  });
  return {};
}

error relayAddressGenerator::allocateTcp(const relayRequest&) { return errTcpRelayUnsupported; }

result<std::shared_ptr<portRangeRelayGenerator>> portRangeRelayGenerator::make(
    asio::io_context& io, asio::ip::address bindHost, asio::ip::address publicIp, std::uint16_t minPort,
    std::uint16_t maxPort) {
  const bool systemPorts = minPort == 0 && maxPort == 0;
  if (!systemPorts && (minPort == 0 || maxPort < minPort)) return errInvalidRelayPortRange;
  return std::shared_ptr<portRangeRelayGenerator>(
      new portRangeRelayGenerator(io, bindHost, publicIp, minPort, maxPort));
}

result<relayAllocation> portRangeRelayGenerator::allocateUdp(const relayRequest& request) {
  auto opened = [&](std::uint16_t port) -> result<relayAllocation> {
    auto s = udpRelaySocket::open(io_, udpEndpoint(bindHost_, port));
    if (!s) return s.error();
    const auto port2 = (*s)->localEndpoint().port();
    return relayAllocation{*s, udpEndpoint(publicIp_, port2)};
  };
  if (minPort_ == 0) return opened(0);
  const std::uint32_t span = std::uint32_t{maxPort_} - minPort_ + 1;
  error last = errNoFreeRelayPort;
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::uint32_t r;
    fillRandom(std::span(reinterpret_cast<std::uint8_t*>(&r), sizeof r));
    std::uint32_t port = minPort_ + r % span;
    if (request.evenPort && (port & 1)) port = port > minPort_ ? port - 1 : port + 1;
    if (port > maxPort_) continue;
    auto a = opened(static_cast<std::uint16_t>(port));
    if (a) return a;
    last = a.error();
    if (a.error().osCode() != EADDRINUSE) return last;
  }
  return wrap(last, "no free relay port after 64 attempts");
}

}  // namespace platform::turn
