// Test helpers for the TURN server: recording hooks, a relay socket wrapper
// that counts what it hands on, a blocking loopback client that speaks TURN,
// and an io_context with its own threads. Used by the tests only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "relay/platform/crypto.hpp"
#include "relay/platform/stun/stun_codec.hpp"
#include "relay/platform/turn/turn_server.hpp"

namespace platform::turn::testing {

// An io_context run by `threads` threads until destruction.
class ioThreads {
 public:
  // The work guard keeps run() from returning while no handlers are queued, so the threads stay up
  // until destruction.
  explicit ioThreads(int threads = 4) : work_(asio::make_work_guard(io)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
  }
  // Dropping the guard and then stopping the context ends every run() call, and join waits for
  // each thread.
  ~ioThreads() {
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Counts datagrams that leave readSome, as a metering wrapper would, and
// records when close() returned.
class countingRelaySocket : public relaySocket {
 public:
  explicit countingRelaySocket(std::shared_ptr<relaySocket> base) : base_(std::move(base)) {}
  asio::any_io_executor executor() override { return base_->executor(); }
  asio::awaitable<error> waitReadable() override { return base_->waitReadable(); }
  // Counts only what the base reports as handed on, after its filter has rejected unpermitted
  // peers. An error result adds nothing.
  result<std::size_t> readSome(std::span<const std::span<std::uint8_t>> buffers, std::span<peerDatagram> out,
                               const peerFilter& accept) override {
    auto r = base_->readSome(buffers, out, accept);
    if (r) handedOn += static_cast<int>(*r);
    return r;
  }
  // written counts attempts, whatever the base write returns.
  result<std::size_t> writeTo(byteView data, const udpEndpoint& peer) override {
    ++written;
    return base_->writeTo(data, peer);
  }
  error writeBatch(std::span<const byteView> data, const udpEndpoint& peer) override {
    // A batch adds one for each datagram in it.
    written += static_cast<int>(data.size());
    return base_->writeBatch(data, peer);
  }
  // closed is set after base_->close() returns, whatever its result, so a reader that sees closed
  // knows the close call has finished.
  error close() override {
    auto e = base_->close();
    closed = true;
    return e;
  }
  udpEndpoint localEndpoint() const override { return base_->localEndpoint(); }

  // These are atomic because server threads update them while test threads read them.
  std::atomic<int> handedOn{0};
  std::atomic<int> written{0};
  std::atomic<bool> closed{false};

 private:
  std::shared_ptr<relaySocket> base_;
};

// The hooks and the client derive the password the same way, so their credentials match unless a
// test overrides them.
inline std::string testPassword(std::string_view username) { return "pw-" + std::string(username); }

// Hooks that accept every username with password testPassword(username),
// except those listed as refused, and record what they are called with.
class recordingHooks : public hooks, public relayAddressGenerator {
 public:
  explicit recordingHooks(asio::io_context& io, std::string realm) : io_(io), realm_(std::move(realm)) {}

  // Logs "auth <user> <method>" before running authGate, so the call is recorded even when the
  // gate blocks. A refused user gets no key; any other user gets the long-term key built from the
  // username, this realm and testPassword.
  std::optional<longTermKey> authenticate(std::string_view username, const udpEndpoint&,
                                          std::uint16_t method) override {
    {
      std::lock_guard lock(mu);
      calls.push_back("auth " + std::string(username) + " " + std::to_string(method));
    }
    if (authGate) authGate(username);
    if (refusedUser == username) return std::nullopt;
    return stun::longTermKey(username, realm_, testPassword(username));
  }
  bool quota(std::string_view username, const udpEndpoint&) override {
    {
      std::lock_guard lock(mu);
      calls.push_back("quota " + std::string(username));
    }
    // quotaGate runs outside the lock, so a blocking gate does not stall other hooks or countOf.
    if (quotaGate) quotaGate();
    return quotaAnswer;
  }
  bool peerPermitted(const asio::ip::address& peer) override {
    std::lock_guard lock(mu);
    calls.push_back("peer " + peer.to_string());
    return peer.to_string() != refusedPeer;
  }
  void allocationCreated(const udpEndpoint& source, std::string_view username,
                         const udpEndpoint& relayAddress) override {
    std::lock_guard lock(mu);
    calls.push_back("created " + endpointText(source) + " " + std::string(username) + " " +
                    endpointText(relayAddress));
    ++created;
    cv.notify_all();
  }
  void allocationDeleted(const udpEndpoint& source, std::string_view username) override {
    std::lock_guard lock(mu);
    // Finds the relay socket generated for this source, so the log can say whether it was closed
    // before the deletion was announced.
    auto it = socketOf.find(endpointText(source));
    const bool socketClosed = it != socketOf.end() && it->second->closed;
    calls.push_back("deleted " + endpointText(source) + " " + std::string(username) +
                    (socketClosed ? " after-close" : ""));
    ++deleted;
    cv.notify_all();
  }
  // When generatorError is set, every request fails with that text after being logged. Otherwise a
  // fresh relay socket on an OS-chosen loopback port is wrapped for counting and recorded both in
  // order and by source endpoint. A later allocation from the same source replaces the map entry.
  result<relayAllocation> allocateUdp(const relayRequest& request) override {
    {
      std::lock_guard lock(mu);
      calls.push_back("generate " + std::string(request.username) + (request.evenPort ? " even" : ""));
      if (!generatorError.empty()) return makeError(generatorError);
    }
    auto s = udpRelaySocket::open(io_, udpEndpoint(asio::ip::make_address("127.0.0.1"), 0));
    if (!s) return s.error();
    auto counted = std::make_shared<countingRelaySocket>(*s);
    std::lock_guard lock(mu);
    sockets.push_back(counted);
    socketOf[endpointText(request.source)] = counted;
    return relayAllocation{counted, counted->localEndpoint()};
  }
  // Every TCP request fails with this reason text, which the tests expect as the reason of the
  // 442.
  error allocateTcp(const relayRequest&) override { return makeError("TCP relays are elsewhere"); }

  // Counts logged calls that begin with prefix. rfind at position 0 checks only the start, so
  // "auth alice" counts "auth alice 3".
  int countOf(std::string_view prefix) {
    std::lock_guard lock(mu);
    int n = 0;
    for (auto& c : calls)
      if (c.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  // Waits up to limit for done under mu and returns false on time-out. created and deleted change
  // under mu and notify cv, so predicates over them see consistent values.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, done);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;  // guarded by mu
  std::vector<std::shared_ptr<countingRelaySocket>> sockets;  // guarded by mu
  std::map<std::string, std::shared_ptr<countingRelaySocket>> socketOf;  // guarded by mu: by source
  int created = 0;  // guarded by mu
  int deleted = 0;  // guarded by mu
  // The fields marked "set before use" are written only before the server can call the hooks.
  std::string refusedUser;   // set before use
  std::string refusedPeer;   // set before use
  std::string generatorError;  // guarded by mu
  std::atomic<bool> quotaAnswer{true};
  std::function<void()> quotaGate;  // set before use
  std::function<void(std::string_view username)> authGate;  // set before use

 private:
  asio::io_context& io_;
  std::string realm_;
};

// A blocking UDP socket on 127.0.0.1 with a receive time-out.
class udpPeer {
 public:
  udpPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    setTimeout(std::chrono::milliseconds(2000));
  }
  ~udpPeer() { ::close(fd_); }
  udpPeer(const udpPeer&) = delete;
  udpPeer& operator=(const udpPeer&) = delete;

  void setTimeout(std::chrono::milliseconds t) {
    // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs.
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Room for bursts (the system caps it at net.core.rmem_max).
  void setReceiveBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }
  int fd() const { return fd_; }
  udpEndpoint endpoint() const {
    udpEndpoint ep;
    // getsockname fills ep in place; len starts at the endpoint's capacity.
    socklen_t len = static_cast<socklen_t>(ep.capacity());
    ::getsockname(fd_, ep.data(), &len);
    return ep;
  }
  void sendTo(byteView b, const udpEndpoint& to) {
    ::sendto(fd_, b.data(), b.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
  }
  // Empty when nothing came in time.
  std::optional<std::pair<bytes, udpEndpoint>> receive() {
    // 65536 bytes is room for any UDP payload; the buffer is then cut to the received size.
    bytes buf(65536);
    udpEndpoint from;
    socklen_t len = static_cast<socklen_t>(from.capacity());
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, from.data(), &len);
    // Any recvfrom failure, including the SO_RCVTIMEO time-out, reads as nothing received.
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return std::make_pair(std::move(buf), from);
  }

 private:
  int fd_ = -1;
};

inline stun::transactionId randomId() {
  stun::transactionId id;
  fillRandom(id);
  return id;
}

// A TURN client on a loopback socket, one request at a time.
class turnClient {
 public:
  turnClient(udpEndpoint server, std::string username, std::string realm)
      : server_(server), username_(std::move(username)), realm_(std::move(realm)) {}

  udpPeer socket;
  std::string password;  // empty: testPassword(username)
  bool useFingerprint = true;
  std::string nonce;     // learnt from the first 401

  struct response {
    bytes wire;
    stun::message msg;  // views into wire
    // Returns 0 when there is no ERROR-CODE, which the tests use to mean success.
    int errorCode() const {
      const auto* e = msg.find(stun::attr::errorCode);
      return e ? stun::decodeErrorCode(e->value)->code : 0;
    }
    std::string reason() const {
      const auto* e = msg.find(stun::attr::errorCode);
      return e ? std::string(stun::decodeErrorCode(e->value)->reason) : std::string();
    }
  };

  longTermKey key() const {
    // An empty password falls back to testPassword, so clearing it restores the valid key.
    return stun::longTermKey(username_, realm_, password.empty() ? testPassword(username_) : password);
  }

  // Builds a request; `fill` adds the method's attributes.
  bytes build(std::uint16_t method, const std::function<void(stun::builder&)>& fill, bool authenticated,
              const stun::transactionId& id) const {
    stun::builder b(stun::messageType(method, stun::messageClass::request), id);
    if (fill) fill(b);
    // Credentials go after the method attributes and before FINGERPRINT, because MESSAGE-INTEGRITY
    // covers everything before it and FINGERPRINT must come last.
    if (authenticated) {
      b.addText(stun::attr::username, username_).addText(stun::attr::realm, realm_).addText(stun::attr::nonce, nonce);
      b.addMessageIntegrity(key());
    }
    if (useFingerprint) b.addFingerprint();
    return *std::move(b).finish();
  }

  std::optional<response> exchange(const bytes& request) {
    socket.sendTo(request, server_);
    // Keeps reading until a message with the request's transaction id arrives. Indications,
    // undecodable datagrams and other ids are skipped, and a receive time-out ends the wait with
    // nothing.
    for (;;) {
      auto got = socket.receive();
      if (!got) return std::nullopt;
      response r;
      r.wire = std::move(got->first);
      auto m = stun::decode(r.wire);
      if (!m || m->cls == stun::messageClass::indication) continue;
      // Bytes 8 to 19 of a STUN header hold the transaction id, after the type, the length and the
      // magic cookie.
      if (!std::equal(m->id.begin(), m->id.end(), request.begin() + 8)) continue;
      r.msg = std::move(*m);
      return r;
    }
  }

  // Sends the request authenticated, first fetching a nonce when there is none
  // and retrying once on 438.
  std::optional<response> request(std::uint16_t method, const std::function<void(stun::builder&)>& fill = {}) {
    if (nonce.empty()) {
      auto challenge = exchange(build(method, fill, false, randomId()));
      if (!challenge) return std::nullopt;
      learnNonce(*challenge);
    }
    // Each attempt uses a new transaction id, so the server treats it as a new request and does
    // not replay an earlier answer.
    auto r = exchange(build(method, fill, true, randomId()));
    if (r && r->errorCode() == 438) {
      learnNonce(*r);
      r = exchange(build(method, fill, true, randomId()));
    }
    return r;
  }

  void learnNonce(const response& r) {
    // Keeps the old nonce when the response carries none.
    if (const auto* n = r.msg.find(stun::attr::nonce)) nonce = toText(n->value);
  }

  std::optional<response> allocate(std::uint32_t lifetime = 0) {
    return request(stun::method::allocate, [&](stun::builder& b) {
      b.addRequestedTransport(stun::transportUdp);
      // A lifetime of 0 leaves the attribute out, so the server chooses the lifetime.
      if (lifetime) b.addUint32(stun::attr::lifetime, lifetime);
    });
  }
  std::optional<response> createPermission(const udpEndpoint& peer) {
    return request(stun::method::createPermission,
                   [&](stun::builder& b) { b.addXorAddress(stun::attr::xorPeerAddress, toStunAddress(peer)); });
  }
  std::optional<response> channelBind(std::uint16_t channel, const udpEndpoint& peer) {
    return request(stun::method::channelBind, [&](stun::builder& b) {
      b.addChannelNumber(channel).addXorAddress(stun::attr::xorPeerAddress, toStunAddress(peer));
    });
  }
  std::optional<response> refresh(std::uint32_t lifetime) {
    return request(stun::method::refresh, [&](stun::builder& b) { b.addUint32(stun::attr::lifetime, lifetime); });
  }

  void sendIndication(const udpEndpoint& peer, std::string_view payload) {
    stun::builder b(stun::messageType(stun::method::send, stun::messageClass::indication), randomId());
    b.addXorAddress(stun::attr::xorPeerAddress, toStunAddress(peer)).addText(stun::attr::data, payload);
    if (useFingerprint) b.addFingerprint();
    socket.sendTo(*std::move(b).finish(), server_);
  }
  void sendChannelData(std::uint16_t channel, std::string_view payload, bool pad = true) {
    // The ChannelData header holds a two-byte channel number and a two-byte payload length, both
    // big-endian, followed by the payload.
    bytes b(4 + payload.size());
    b[0] = static_cast<std::uint8_t>(channel >> 8);
    b[1] = static_cast<std::uint8_t>(channel);
    b[2] = static_cast<std::uint8_t>(payload.size() >> 8);
    b[3] = static_cast<std::uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), b.begin() + 4);
    // Rounds up to a multiple of 4: 4 header bytes plus "abc" make 7, padded to 8, while the
    // length field still says 3.
    if (pad) b.resize((b.size() + 3) & ~std::size_t{3}, 0);
    socket.sendTo(b, server_);
  }

  const udpEndpoint& server() const { return server_; }
  // Changes only the user the next requests claim to be; the socket, nonce and password stay as
  // they are.
  void setUsername(std::string u) { username_ = std::move(u); }

 private:
  udpEndpoint server_;
  std::string username_;
  std::string realm_;
};

}  // namespace platform::turn::testing
