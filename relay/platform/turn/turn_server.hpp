// A TURN server over UDP (RFC 8656 subset, IPv4): Binding, Allocate with
// long-term credentials and stateless nonces, Refresh, CreatePermission,
// ChannelBind, Send/Data indications and ChannelData.
//
// Threads. The server runs on the caller's io_context (run by a pool):
// packet readers there relay ChannelData and Send and answer Binding and
// unauthenticated requests. Authenticated requests that pass the reader's
// stateless checks (size, nonce) go to a small admission pool of the
// server's own, serialised per client 5-tuple and bounded in count, so
// hooks may block without stalling relaying. Deleted events run on another pool of
// the server's own, never on an admission thread, so a created event may
// wait for an earlier allocation's deleted event.
//
// Data path. Client datagrams are read in batches per listening socket and
// leave per allocation and peer in one batch write; peer datagrams are read
// in batches per relay socket and leave for the client in one batch. Runs of
// equal sizes use UDP segmentation offload. The order from one sender to
// one receiver is kept; every datagram passes the permission check first.
//
// Hook order for an Allocate: authenticate -> 5-tuple check -> attribute
// checks -> quota -> generator -> allocationCreated (returns before the
// success is sent) -> success. A retransmitted request (same 5-tuple and
// transaction ID) gets the first answer again without any hook running.
// Every created allocation gets exactly one allocationDeleted, after its
// relay socket's close() has returned and its relay reader has ended:
// whether it expired, was refreshed to 0, its relay read failed, or the
// server closed.
//
// Hooks must be thread-safe and must not throw; they outlive the server.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "relay/platform/error.hpp"
#include "relay/platform/turn/turn_relay_socket.hpp"

namespace platform::turn {

using longTermKey = std::array<std::uint8_t, 16>;

class hooks {
 public:
  virtual ~hooks() = default;
  // Every request that carries MESSAGE-INTEGRITY (Allocate, Refresh,
  // CreatePermission, ChannelBind) and passed the reader's checks (size,
  // REALM, a valid NONCE, the in-flight bounds), with the request's STUN
  // method. No key: 401. The key then checks MESSAGE-INTEGRITY; a mismatch
  // is 401 as well.
  virtual std::optional<longTermKey> authenticate(std::string_view username, const udpEndpoint& source,
                                                  std::uint16_t method) = 0;
  // Allocate, after authentication and before the generator. False: 486.
  virtual bool quota(std::string_view username, const udpEndpoint& source) = 0;
  // Each peer of a CreatePermission or ChannelBind, before anything is
  // installed (IPv4-mapped addresses arrive as IPv4). False: 403.
  virtual bool peerPermitted(const asio::ip::address& peer) = 0;
  // Right after the generator succeeded; the success is sent once this returns.
  virtual void allocationCreated(const udpEndpoint& source, std::string_view username,
                                 const udpEndpoint& relayAddress) = 0;
  virtual void allocationDeleted(const udpEndpoint& source, std::string_view username) = 0;
};

struct serverSettings {
  udpEndpoint listen;  // IPv4; port 0 lets the system choose
  std::string realm;
  std::shared_ptr<turn::hooks> hooks;
  std::shared_ptr<relayAddressGenerator> generator;

  // Granted lifetime: min(max(requested or default, default), maximum).
  std::chrono::seconds maximumLifetime{3600};
  std::chrono::seconds defaultLifetime{600};
  std::chrono::seconds permissionLifetime{300};
  std::chrono::seconds channelLifetime{600};
  std::chrono::seconds nonceLifetime{600};
  // Retransmitted requests within this time get the cached answer.
  std::chrono::seconds responseCacheTime{40};
  // How often expired allocations are looked for.
  std::chrono::milliseconds sweepInterval{250};

  std::size_t listenerSockets = 0;  // 0: min(4, hardware threads), SO_REUSEPORT
  std::size_t admissionThreads = 4;
  std::size_t eventThreads = 2;
  std::size_t maxPermissionsPerAllocation = 256;  // CreatePermission and ChannelBind; over it: 508
  std::string software;  // SOFTWARE of the answers; empty leaves it out

  // Authenticated requests are screened on the packet reader before any
  // state is made for them: a larger one gets 400, one without a valid
  // nonce of this 5-tuple gets 438, and one beyond these counts of requests
  // queued or at work (per client 5-tuple, and in all) is dropped unanswered
  // and counted in serverStats::admissionDrops.
  std::size_t maxAuthenticatedRequestSize = 2048;
  std::size_t maxAdmissionsPerClient = 8;
  std::size_t maxAdmissionsInFlight = 1024;
};

struct serverStats {
  std::size_t allocations = 0;  // live, in the 5-tuple table
  // 5-tuples with a record: an allocation, a request at work or a cached answer.
  std::size_t clients = 0;
  std::size_t admissionsInFlight = 0;  // authenticated requests queued or at work
  std::uint64_t admissionDrops = 0;    // dropped at the in-flight bounds since start
};

class server {
 public:
  // Opens the listening sockets and starts reading. Fails when the listen
  // address is not IPv4, the realm or a hook set is missing, or binding fails.
  static result<std::unique_ptr<server>> start(asio::io_context& io, serverSettings settings);

  // Closes (see close).
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  udpEndpoint localEndpoint() const;

  // Stops reading; once the packet readers have ended and no admission is
  // in flight, "read stopped" holds and no allocation is announced any more.
  // Then closes every relay socket, waits for every deleted event and closes
  // the listening sockets. Blocks; call it from a thread that is not one of
  // the io_context's (the io_context must keep running meanwhile).
  // Idempotent: later calls return the first result.
  error close();

  bool readStopped() const;
  void waitReadStopped() const;
  serverStats stats() const;

  struct impl;

 private:
  explicit server(std::shared_ptr<impl> i) : impl_(std::move(i)) {}
  std::shared_ptr<impl> impl_;
};

}  // namespace platform::turn
