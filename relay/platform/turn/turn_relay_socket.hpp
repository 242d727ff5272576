// Relay sockets: the UDP socket through which one TURN allocation talks to
// its peers, and the generator that makes them.
//
// The server reads a relay socket from one task at a time, on the socket's
// `executor()`: it awaits `waitReadable` and then takes what is waiting
// with `readSome`, in batches. It writes to it from its packet readers on
// any thread. `close` may come from any thread, at any time, also while a
// wait is pending: the wait then ends with `errRelaySocketClosed`. After
// `close` returns no read or write is in progress and none starts again;
// the port itself is released on the socket's executor right after.
// Implementations (a metering wrapper, say) keep these rules, and keep
// `readSome`'s `accept` call ahead of anything they do with a datagram: it
// is the server's permission check, so a datagram it refuses must not
// count. A wrapper should pass `writeBatch` on to the socket it wraps, so
// batches keep their one system call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include "relay/platform/bytes.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/stun/stun_codec.hpp"

namespace platform::turn {

namespace asio = boost::asio;
using udpEndpoint = asio::ip::udp::endpoint;

// "a.b.c.d:port" (IPv4-mapped IPv6 shown as IPv4): the one printer for
// source and relay addresses, so hook implementations can key maps by it.
std::string endpointText(const udpEndpoint& ep);
stun::address toStunAddress(const udpEndpoint& ep);
udpEndpoint fromStunAddress(const stun::address& a);

// Sends `data` to `to` on the UDP socket `fd` without waiting, in order:
// runs of equal-sized datagrams go as one UDP_SEGMENT (GSO) message where
// the system takes it, and all of it in as few sendmmsg calls as it can.
// Datagrams the socket cannot take now are dropped, as UDP would. Returns
// 0 or the errno of the first other failure (the rest is still sent).
int sendDatagrams(int fd, std::span<const byteView> data, const udpEndpoint& to);

// Reads and writes after closing fail with this error.
extern const error errRelaySocketClosed;

struct peerDatagram {
  std::size_t size = 0;
  udpEndpoint peer;
};

// Decides, before anything else happens to it, whether a datagram from
// `peer` is wanted; refused datagrams are discarded and the read goes on.
using peerFilter = std::function<bool(const udpEndpoint& peer)>;

class relaySocket {
 public:
  virtual ~relaySocket() = default;

  // Where `waitReadable` must be awaited and `readSome` called.
  virtual asio::any_io_executor executor() = 0;
  // Ends when `readSome` may find a datagram, at once when one is queued
  // already (the server waits right after a short batch, without reading
  // the queue empty first), or with an error: closing
  // (`errRelaySocketClosed`) or a failure of the socket. Any error ends the
  // allocation.
  virtual asio::awaitable<error> waitReadable() = 0;
  // Without waiting: the datagrams that `accept` takes from those queued,
  // at most one per buffer, into `buffers[i]` described by `out[i]` (a
  // longer one is cut to its buffer). Zero-length datagrams are returned
  // too. 0: nothing is queued (any more); wait again. Any error ends the
  // allocation.
  virtual result<std::size_t> readSome(std::span<const std::span<std::uint8_t>> buffers,
                                       std::span<peerDatagram> out, const peerFilter& accept) = 0;
  // Sends one datagram without waiting. A datagram the socket cannot take
  // now is dropped and reported as sent, as UDP would.
  virtual result<std::size_t> writeTo(byteView data, const udpEndpoint& peer) = 0;
  // Sends `data` to `peer` in order, each as `writeTo` would, and returns
  // the first failure. The default calls `writeTo` for each and stops there.
  virtual error writeBatch(std::span<const byteView> data, const udpEndpoint& peer);
  // Idempotent; every call returns the first call's result.
  virtual error close() = 0;
  virtual udpEndpoint localEndpoint() const = 0;
};

// A plain UDP relay socket over Asio.
class udpRelaySocket final : public relaySocket, public std::enable_shared_from_this<udpRelaySocket> {
 public:
  // Binds `local` (port 0: the system picks one).
  static result<std::shared_ptr<udpRelaySocket>> open(asio::io_context& io, const udpEndpoint& local);

  udpRelaySocket(const udpRelaySocket&) = delete;
  udpRelaySocket& operator=(const udpRelaySocket&) = delete;

  asio::any_io_executor executor() override { return strand_; }
  asio::awaitable<error> waitReadable() override;
  result<std::size_t> readSome(std::span<const std::span<std::uint8_t>> buffers, std::span<peerDatagram> out,
                               const peerFilter& accept) override;
  result<std::size_t> writeTo(byteView data, const udpEndpoint& peer) override;
  error writeBatch(std::span<const byteView> data, const udpEndpoint& peer) override;
  error close() override;
  udpEndpoint localEndpoint() const override { return local_; }

 private:
  explicit udpRelaySocket(asio::io_context& io);
  bool beginIo();
  void endIo();

  asio::strand<asio::io_context::executor_type> strand_;
  asio::ip::udp::socket socket_;  // the Asio object is touched only on strand_
  int fd_ = -1;                   // raw syscalls, bracketed by beginIo/endIo
  udpEndpoint local_;

  std::mutex mu_;
  std::condition_variable idle_;
  bool closing_ = false;  // guarded by mu_
  int io_ = 0;            // guarded by mu_: syscalls in progress
};

struct relayRequest {
  std::string_view username;
  std::string_view realm;
  udpEndpoint source;
  bool evenPort = false;  // EVEN-PORT with R=0: an even port is preferred
};

struct relayAllocation {
  std::shared_ptr<relaySocket> socket;
  // What XOR-RELAYED-ADDRESS advertises and the created event reports.
  udpEndpoint relayAddress;
};

// Makes relay sockets. Called from the server's admission threads, so it
// may block.
class relayAddressGenerator {
 public:
  virtual ~relayAddressGenerator() = default;
  virtual result<relayAllocation> allocateUdp(const relayRequest& request) = 0;
  // REQUESTED-TRANSPORT TCP: the error's text becomes the 442 reason phrase.
  virtual error allocateTcp(const relayRequest& request);
};

extern const error errTcpRelayUnsupported;

// Binds relay sockets on `bindHost` at a random free port of [minPort,
// maxPort] (up to 64 tries), or at a system-chosen port when both are 0, and
// advertises `publicIp` with the bound port.
class portRangeRelayGenerator : public relayAddressGenerator {
 public:
  static result<std::shared_ptr<portRangeRelayGenerator>> make(asio::io_context& io,
                                                               asio::ip::address bindHost,
                                                               asio::ip::address publicIp,
                                                               std::uint16_t minPort,
                                                               std::uint16_t maxPort);
  result<relayAllocation> allocateUdp(const relayRequest& request) override;

 private:
  portRangeRelayGenerator(asio::io_context& io, asio::ip::address bindHost, asio::ip::address publicIp,
                          std::uint16_t minPort, std::uint16_t maxPort)
      : io_(io), bindHost_(bindHost), publicIp_(publicIp), minPort_(minPort), maxPort_(maxPort) {}
  asio::io_context& io_;
  asio::ip::address bindHost_;
  asio::ip::address publicIp_;
  std::uint16_t minPort_;
  std::uint16_t maxPort_;
};

extern const error errInvalidRelayPortRange;
extern const error errNoFreeRelayPort;

}  // namespace platform::turn
