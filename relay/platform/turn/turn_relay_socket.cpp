/*
 * Implements relay sockets over a non-blocking UDP socket, and the port-range generator that opens
 * them. Reads and writes go straight to the descriptor with recvmmsg, sendto and sendmmsg, each
 * bracketed by beginIo/endIo so close can wait until no system call is running. The Asio socket
 * object is used only for waiting and, at the end, for closing on its strand. sendDatagrams packs
 * equal-sized runs into UDP_SEGMENT messages and falls back to one sendto per datagram when a
 * route refuses them.
 */
#include "relay/platform/turn/turn_relay_socket.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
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

// A send that fails with these dropped the datagram, as UDP may; it counts as sent.
bool droppedLikeUdp(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == ECONNREFUSED || e == ENOBUFS; }

udpEndpoint fromSockaddr(const sockaddr_storage& ss) {
  udpEndpoint ep;
  // Copies only as many bytes as the family's address structure holds into the endpoint's own
  // storage.
  std::memcpy(ep.data(), &ss, ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  return ep;
}

}  // namespace

std::string endpointText(const udpEndpoint& ep) { return toStunAddress(ep).text(); }

stun::address toStunAddress(const udpEndpoint& ep) {
  auto ip = ep.address();
  // An IPv4-mapped IPv6 address becomes plain IPv4, so a dual-stack socket reports and prints IPv4
  // peers the same way an IPv4 socket does.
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
  // Built through a shared_ptr because close later calls shared_from_this.
  std::shared_ptr<udpRelaySocket> s(new udpRelaySocket(io));
  boost::system::error_code ec;
  s->socket_.open(local.protocol(), ec);
  if (!ec) s->socket_.bind(local, ec);
  if (!ec) s->socket_.native_non_blocking(true, ec);
  if (ec) return error::fromErrno(ec.value());
  // Bursts from a fast peer should queue rather than drop.
  s->socket_.set_option(asio::socket_base::receive_buffer_size(1 << 20), ec);
  // fd_ and local_ are set once here, before the socket is handed out, and are read without the
  // mutex afterwards.
  s->fd_ = s->socket_.native_handle();
  s->local_ = s->socket_.local_endpoint(ec);
  return s;
}

// Counts one raw system call in flight. It is refused once close has begun, so no new call touches
// fd_.
bool udpRelaySocket::beginIo() {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  ++io_;
  return true;
}

void udpRelaySocket::endIo() {
  std::lock_guard lock(mu_);
  // The last call to finish after close began wakes the closer waiting on idle_.
  if (--io_ == 0 && closing_) idle_.notify_all();
}

asio::awaitable<error> udpRelaySocket::waitReadable() {
  {
    std::lock_guard lock(mu_);
    if (closing_) co_return errRelaySocketClosed;
  }
  boost::system::error_code ec;
  co_await socket_.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  // Closing the Asio socket on the strand cancels a pending wait with operation_aborted, which is
  // reported as the closed error.
  if (ec == asio::error::operation_aborted) co_return errRelaySocketClosed;
  if (ec) co_return error::fromErrno(ec.value());
  co_return error{};
}

result<std::size_t> udpRelaySocket::readSome(std::span<const std::span<std::uint8_t>> buffers,
                                             std::span<peerDatagram> out, const peerFilter& accept) {
  constexpr std::size_t most = 64;
  // Reads at most 64 datagrams per call, also bounded by the caller's buffers and descriptors; for
  // example, 8 buffers and 100 descriptors read up to 8.
  const std::size_t want = std::min({buffers.size(), out.size(), most});
  if (want == 0) return std::size_t{0};
  std::array<mmsghdr, most> msgs;
  std::array<iovec, most> iov;
  std::array<sockaddr_storage, most> from;
  for (;;) {
    for (std::size_t i = 0; i < want; ++i) {
      iov[i] = {buffers[i].data(), buffers[i].size()};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_len = 0;
    }
    if (!beginIo()) return errRelaySocketClosed;
    const int n = ::recvmmsg(fd_, msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
    const int e = errno;
    endIo();
    if (n > 0) {
      std::size_t taken = 0;
      // Example: of five datagrams where the filter refuses the first and third, the second,
      // fourth and fifth end up in buffers 0, 1 and 2.
      for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        const udpEndpoint peer = fromSockaddr(from[i]);
        if (accept && !accept(peer)) continue;
        // Refused datagrams leave a gap; later ones move up so out[i] stays buffers[i].
        if (taken != i) std::memmove(buffers[taken].data(), buffers[i].data(), msgs[i].msg_len);
        out[taken] = {msgs[i].msg_len, peer};
        ++taken;
      }
      // Getting fewer than asked means the queue was drained. Only a full batch that was all
      // refused can have more queued behind it, so only that case reads again.
      if (taken > 0 || static_cast<std::size_t>(n) < want) return taken;
      continue;  // a whole batch refused: look at what is still queued
    }
    if (n == 0 || e == EAGAIN || e == EWOULDBLOCK) return std::size_t{0};
    // ICMP reports of earlier sends and interrupted calls are not a failure of the socket.
    if (e == EINTR || e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH) continue;
    return error::fromErrno(e);
  }
}

result<std::size_t> udpRelaySocket::writeTo(byteView data, const udpEndpoint& peer) {
  if (!beginIo()) return errRelaySocketClosed;
  const ssize_t n = ::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT, peer.data(),
                             static_cast<socklen_t>(peer.size()));
  const int e = errno;
  endIo();
  if (n >= 0) return static_cast<std::size_t>(n);
  if (droppedLikeUdp(e)) return data.size();
  return error::fromErrno(e);
}

error udpRelaySocket::writeBatch(std::span<const byteView> data, const udpEndpoint& peer) {
  if (!beginIo()) return errRelaySocketClosed;
  const int e = sendDatagrams(fd_, data, peer);
  endIo();
  return e ? error::fromErrno(e) : error{};
}

error relaySocket::writeBatch(std::span<const byteView> data, const udpEndpoint& peer) {
  // writeTo already reports drops as sent, so only other errors end the loop, and the datagrams
  // after the failing one stay unsent.
  for (const auto& d : data)
    if (auto r = writeTo(d, peer); !r) return r.error();
  return {};
}

namespace {

// What the kernel takes in one UDP_SEGMENT message.
constexpr std::size_t maxSegments = 64;
// Caps a run's total payload. A run of 1472-byte datagrams stops at 44 segments (64768 bytes),
// since a 45th would make 66240.
constexpr std::size_t maxSegmentedBytes = 65000;

// Segments up to what fits an Ethernet frame: larger ones would be refused
// on most routes (EINVAL), so they go one by one from the start.
constexpr std::size_t maxSegmentSize = 1472;

// A route that cannot segment refuses the message with one of these; the
// datagrams then go one by one. A kernel without UDP_SEGMENT at all is
// remembered, so it is not asked again.
bool segmentationRefused(int e) { return e == EINVAL || e == EIO || e == EOPNOTSUPP || e == ENOPROTOOPT; }
// These two mean the kernel lacks the option, not just this route, so they switch segmentation off
// for the whole process.
bool segmentationUnknown(int e) { return e == EOPNOTSUPP || e == ENOPROTOOPT; }

// Shared by every socket in the process and read once per sendDatagrams call. It is only ever
// cleared, never set again.
std::atomic<bool> segmentationWorks{true};

}  // namespace

int sendDatagrams(int fd, std::span<const byteView> data, const udpEndpoint& to) {
  constexpr std::size_t most = 64;
  std::array<mmsghdr, most> msgs;
  std::array<iovec, most> iov;
  std::array<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>, most> control;
  int failure = 0;
  const bool segment = segmentationWorks.load(std::memory_order_relaxed);
  std::size_t base = 0;
  while (base < data.size()) {
    // Messages over at most `most` datagrams; a message is one datagram or
    // a run of equal sizes (the last may be shorter) sent as segments.
    const std::size_t count = std::min(most, data.size() - base);
    std::size_t m = 0;
    for (std::size_t i = 0; i < count;) {
      const std::size_t size = data[base + i].size();
      std::size_t j = i + 1;
      // Only non-empty datagrams up to maxSegmentSize start a run. For example, ten 100s followed
      // by a 37 become one message of 11 segments with segment size 100.
      if (segment && size > 0 && size <= maxSegmentSize) {
        std::size_t total = size;
        while (j < count && j - i < maxSegments && data[base + j].size() == size && total + size <= maxSegmentedBytes) {
          total += size;
          ++j;
        }
        // A single shorter datagram may close the run, since the kernel cuts segments at the given
        // size and lets only the last one be smaller.
        if (j < count && j - i < maxSegments && data[base + j].size() > 0 && data[base + j].size() < size &&
            total + data[base + j].size() <= maxSegmentedBytes)
          ++j;
      }
      for (std::size_t k = i; k < j; ++k)
        iov[k] = {const_cast<std::uint8_t*>(data[base + k].data()), data[base + k].size()};
      msghdr& h = msgs[m].msg_hdr;
      h = {};
      h.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
      h.msg_namelen = static_cast<socklen_t>(to.size());
      h.msg_iov = &iov[i];
      h.msg_iovlen = j - i;
      if (j - i > 1) {
        h.msg_control = control[m].data();
        h.msg_controllen = control[m].size();
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto gso = static_cast<std::uint16_t>(size);
        std::memcpy(CMSG_DATA(c), &gso, sizeof gso);
      }
      ++m;
      i = j;
    }
    for (std::size_t k = 0; k < m;) {
      const int n = ::sendmmsg(fd, msgs.data() + k, static_cast<unsigned>(m - k), MSG_DONTWAIT);
      if (n > 0) {
        k += static_cast<std::size_t>(n);
        continue;
      }
      const int e = errno;
      if (n < 0 && e == EINTR) continue;
      // Message k failed; the ones before it went out.
      const msghdr& h = msgs[k].msg_hdr;
      if (h.msg_iovlen > 1 && segmentationRefused(e)) {
        // segment was loaded at entry, so the rest of this call still tries segmenting; later
        // calls do not.
        if (segmentationUnknown(e)) segmentationWorks.store(false, std::memory_order_relaxed);
        // Resends the refused run with one sendto per datagram. Drops are ignored and only the
        // first other errno is kept.
        for (std::size_t d = 0; d < h.msg_iovlen; ++d) {
          const iovec& v = h.msg_iov[d];
          if (::sendto(fd, v.iov_base, v.iov_len, MSG_DONTWAIT, to.data(), static_cast<socklen_t>(to.size())) < 0 &&
              !droppedLikeUdp(errno) && !failure)
            failure = errno;
        }
      } else if (!droppedLikeUdp(e) && !failure) {
        failure = e;
      }
      ++k;
    }
    // Runs never cross a chunk of 64 datagrams, so a run of 70 equal sizes becomes at least two
    // messages.
    base += count;
  }
  return failure;
}

error udpRelaySocket::close() {
  {
    // A second close waits for the same idle point as the first and then returns, so every call
    // returns only after I/O has stopped.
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
    // The captured shared_ptr keeps the object alive until this posted close has run.
    boost::system::error_code ec;
    self->socket_.close(ec);
  });
  return {};
}

error relayAddressGenerator::allocateTcp(const relayRequest&) { return errTcpRelayUnsupported; }

result<std::shared_ptr<portRangeRelayGenerator>> portRangeRelayGenerator::make(
    asio::io_context& io, asio::ip::address bindHost, asio::ip::address publicIp, std::uint16_t minPort,
    std::uint16_t maxPort) {
  // Both zero means system-chosen ports. Otherwise minPort must be non-zero and no greater than
  // maxPort, so 0..100 and 200..100 are refused.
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
  // Counted in 32 bits so the full range 1..65535 gives 65535 without overflow. For example,
  // 50000..50009 gives 10, and ports are 50000 + r % 10.
  const std::uint32_t span = std::uint32_t{maxPort_} - minPort_ + 1;
  error last = errNoFreeRelayPort;
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::uint32_t r;
    fillRandom(std::span(reinterpret_cast<std::uint8_t*>(&r), sizeof r));
    std::uint32_t port = minPort_ + r % span;
    // An odd pick moves down by one, or up when it is the odd minPort itself. With minPort =
    // maxPort = 50001 the move gives 50002, which is out of range, so every attempt is skipped.
    if (request.evenPort && (port & 1)) port = port > minPort_ ? port - 1 : port + 1;
    if (port > maxPort_) continue;
    auto a = opened(static_cast<std::uint16_t>(port));
    if (a) return a;
    last = a.error();
    // Only a port already in use is worth another random try; any other bind failure is returned
    // at once.
    if (a.error().osCode() != EADDRINUSE) return last;
  }
  return wrap(last, "no free relay port after 64 attempts");
}

}  // namespace platform::turn
