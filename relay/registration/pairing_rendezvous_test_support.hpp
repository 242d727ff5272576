// A running rendezvous front behind a real TLS listener on loopback, and a
// blocking TLS client bound to a chosen 127.0.0.x address, for the
// rendezvous's session tests. Only *_test.cpp files include this header.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "relay/platform/async/context_threads.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/platform/http/http_test_support.hpp"
#include "relay/registration/pairing_rendezvous.hpp"
#include "relay/registration/pairing_rendezvous_session.hpp"
#include "relay/registration/pairing_rendezvous_store_test_support.hpp"

namespace registration::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Builds the service identity for the listener's port. The private key is the 32-byte seed
// followed by the 32-byte public key, and the service ID is the hex of the public key's SHA-256.
inline service::serviceInfoSigner testIdentity(std::uint16_t port) {
  service::serviceInfoSigner s;
  s.role = "registration";
  s.providerName = "Test";
  s.controlURL = "https://localhost:" + std::to_string(port) + "/v2/control";
  const bytes seed(32, 0x42);
  auto pair = platform::ed25519KeyPairFromSeed(seed);
  s.publicKey = pair->publicKey;
  s.privateKey = seed;
  s.privateKey.insert(s.privateKey.end(), s.publicKey.begin(), s.publicKey.end());
  s.serviceID = platform::encodeHex(platform::sha256(s.publicKey));
  return s;
}

// Blocking TLS client whose every read gives up after `timeout`.
class rendezvousClient {
 public:
  explicit rendezvousClient(std::uint16_t port, const std::string& local = "127.0.0.1",
                            std::chrono::milliseconds timeout = 5s)
      : ctx_(asio::ssl::context::tls_client), stream_(io_, ctx_), timeout_(timeout) {
    auto& sock = stream_.next_layer();
    boost::system::error_code ec;
    sock.open(asio::ip::tcp::v4(), ec);
    if (!ec) sock.bind({asio::ip::make_address(local), 0}, ec);
    if (!ec) sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) {
      stream_.set_verify_mode(asio::ssl::verify_none);
      SSL_set_tlsext_host_name(stream_.native_handle(), "localhost");
      stream_.handshake(asio::ssl::stream_base::client, ec);
    }
    connected_ = !ec;
    if (ec) ADD_FAILURE() << "connect from " << local << ": " << ec.message();
  }

  bool send(std::string_view data) {
    boost::system::error_code ec;
    asio::write(stream_, asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }
  bool send(const bytes& data) { return send(platform::asText(data)); }

  // Exactly `n` bytes, or nothing when the peer closed or the time passed first.
  std::optional<std::string> readExactly(std::size_t n) {
    // Bytes beyond n stay in buffer_ for the next read; on failure, whatever arrived stays
    // buffered too.
    while (buffer_.size() < n)
      if (!readMore()) return std::nullopt;
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }
  std::optional<std::string> readFrame() {
    auto prefix = readExactly(4);
    if (!prefix) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(prefix->data());
    // The length is big-endian over four bytes; bytes 00 00 01 02 give a body of 258 bytes.
    const std::size_t n = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
    return readExactly(n);
  }
  template <class T>
  std::optional<T> readMessage(std::size_t limit = pairingRendezvousMessageLimit) {
    auto body = readFrame();
    if (!body) return std::nullopt;
    T out;
    // A truthy result from the decoder means failure, so a body over limit or one that fails to
    // decode gives nullopt.
    if (decodeBoundedPairingRendezvousJSON(*body, &out, limit)) return std::nullopt;
    return out;
  }
  // Everything until the peer closes; nothing when the time passes first.
  std::optional<std::string> readToClose() {
    // readMore returns false on timeout or once the peer has closed. Only a close sets closed_, so
    // a timeout returns nothing and leaves the buffer in place.
    while (readMore()) {
    }
    if (!closed_) return std::nullopt;
    std::string out;
    out.swap(buffer_);
    return out;
  }
  bool closedWithin() { return readToClose().has_value(); }
  bool connected() const { return connected_; }
  void close() {
    boost::system::error_code ec;
    stream_.next_layer().close(ec);
  }

 private:
  // Races one read against a timer on the private io_context, and whichever finishes first cancels
  // the other. run() returns only after both handlers ran, so the locals they capture by reference
  // are still alive.
  bool readMore() {
    if (closed_) return false;
    std::array<char, 16384> buf;
    boost::system::error_code ec;
    std::size_t n = 0;
    bool timedOut = false;
    asio::steady_timer timer(io_);
    timer.expires_after(timeout_);
    stream_.async_read_some(asio::buffer(buf), [&](boost::system::error_code e, std::size_t got) {
      ec = e;
      n = got;
      timer.cancel();
    });
    timer.async_wait([&](boost::system::error_code e) {
      // A cancelled timer means the read finished first.
      if (e) return;
      timedOut = true;
      stream_.next_layer().cancel();
    });
    // run() left io_ stopped after the previous call, so without restart() it would return at
    // once.
    io_.restart();
    io_.run();
    // Bytes that came with an error are kept.
    buffer_.append(buf.data(), n);
    // A timeout does not mark the stream closed, so a later call can read again.
    if (timedOut) return false;
    if (ec) {
      closed_ = true;
      // EOF or any other error marks the stream closed. Returning true when bytes arrived lets the
      // caller use them before the next call reports the close.
      return n > 0;
    }
    return true;
  }

  asio::io_context io_;
  asio::ssl::context ctx_;
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  std::chrono::milliseconds timeout_;
  bool connected_ = false;
  bool closed_ = false;
  std::string buffer_;
};

inline std::string upgradeRequest(std::string_view role, std::uint16_t port, const bytes& nonce,
                                  std::string_view extra = "") {
  // extra must be whole header lines, each ending in CRLF, because it goes right before the blank
  // line that ends the head; the nonce travels base64-encoded.
  return "POST /v2/pairing-rendezvous/" + std::string(role) + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
         "\r\nConnection: Upgrade\r\nUpgrade: veltharrow-pairing-rendezvous-v1\r\nX-VeltHarrow-Client-Nonce: " +
         platform::encodeBase64(nonce) + "\r\nContent-Length: 0\r\n" + std::string(extra) + "\r\n";
}

// The front behind a TLS listener whose connections run on two threads of
// their own, as the control listener's do.
class rendezvousHarness {
 public:
  // The clock is handed to the front and defaults to the system clock, which waitingHost matches
  // when it stamps bindings.
  explicit rendezvousHarness(pairingRendezvousHTTP::clockFunction now = [] { return std::chrono::system_clock::now(); })
      : contexts_(2) {
    platform::http::serverOptions o;
    o.listenAddress = "127.0.0.1:0";
    o.tls = platform::http::tlsServerOptions{cert_.cert, cert_.key, platform::http::tlsVersion::tls13};
    o.connectionExecutors = contexts_.executors();
    // The handler forwards to chain_, which is set further down because the front needs identity
    // and identity needs the port the listener picked.
    auto made = platform::http::newServer(pool_.executor(), o, [this](platform::http::request& req) {
      return (*chain_)(req);
    });
    if (!made) {
      ADD_FAILURE() << made.error().text();
      return;
    }
    server_ = std::move(*made);
    // The listen address gives port 0, so the system picks a free port, read back through
    // server_->port().
    if (auto err = server_->listen()) ADD_FAILURE() << err.text();
    identity = testIdentity(server_->port());
    auto front = newPairingRendezvousHTTP(&identity, pool_.executor(), std::move(now));
    // A failed step is reported and leaves the harness partly built; port() returns 0 when no
    // server was made.
    if (!front) {
      ADD_FAILURE() << "newPairingRendezvousHTTP failed";
      return;
    }
    this->front = std::move(*front);
    // Requests the front passes on reach this fallback, whose 200 answer naming the path shows
    // they got through.
    chain_ = std::make_shared<platform::http::handler>(this->front->handler(
        [](platform::http::request& req) -> asio::awaitable<platform::http::response> {
          co_return platform::http::response::text(200, "next layer " + req.path());
        }));
    // Serving starts last, once chain_ is set; the future reports when serve() ends.
    served_ = asio::co_spawn(pool_.executor(), server_->serve(), asio::use_future);
  }
  ~rendezvousHarness() {
    // Closes the front before the server, waits up to 10 s for serve() to finish and only then
    // stops the connection threads.
    if (front) front->Close();
    if (server_) {
      server_->shutdownBlocking(1s);
      served_.wait_for(10s);
    }
    contexts_.stop();
  }
  std::uint16_t port() const { return server_ ? server_->port() : 0; }

  // front is given this member's address, so the harness must not move while front lives.
  service::serviceInfoSigner identity;
  std::shared_ptr<pairingRendezvousHTTP> front;

 private:
  platform::http::testing::testCertificate cert_;
  platform::http::testing::ioPool pool_{2};
  platform::contextThreads contexts_;
  std::unique_ptr<platform::http::server> server_;
  std::shared_ptr<platform::http::handler> chain_;
  std::future<platform::error> served_;
};

// An upgraded test connection; `binding` is set for a waiting host.
struct opened {
  std::unique_ptr<rendezvousClient> client;
  pairingRendezvousServiceProof proof;
  pairingRendezvousBinding binding;
};

// Connects, asks for the upgrade (with `after` in the same write) and reads
// the 101 answer and the proof.
inline opened openRole(rendezvousHarness& h, std::string_view role, const std::string& local,
                       std::string_view after = "") {
  opened o;
  o.client = std::make_unique<rendezvousClient>(h.port(), local);
  const bytes nonce(32, 0x33);
  EXPECT_TRUE(o.client->send(upgradeRequest(role, h.port(), nonce) + std::string(after)));
  // The 101 head is read as exactly 158 bytes, the length the comparison expects, which leaves the
  // proof frame that follows in the buffer.
  auto head = o.client->readExactly(158);
  EXPECT_EQ(head, std::string(pairingRendezvousSwitchingProtocols()));
  auto proof = o.client->readMessage<pairingRendezvousServiceProof>();
  EXPECT_TRUE(proof);
  if (proof) o.proof = *proof;
  return o;
}

// Dereferences the encoder's result, so the message must encode.
inline std::string frameOf(const auto& message) { return platform::toText(*encodePairingRendezvousMessage(message)); }

// A host that registered and heard "waiting".
inline opened waitingHost(rendezvousHarness& h, unsigned n, const std::string& local) {
  auto host = openRole(h, "host", local);
  // The key label n + 1 follows the request number, so distinct n below 255 give distinct host
  // keys.
  const testHost key(static_cast<std::uint8_t>(n + 1));
  // Stamped with the wall clock that the harness's store judges bindings by by default. The
  // binding lives 120000 ms, which the waiting reply's deadline repeats.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  host.binding = testBinding(h.front->store(), key, n, now);
  // Signed over the challenge this connection's proof carried, since a signature over any other
  // challenge is refused.
  auto reg = signRegistration(host.binding, key, host.proof.claims.challenge);
  EXPECT_TRUE(host.client->send(frameOf(reg)));
  auto waiting = host.client->readMessage<pairingRendezvousReply>();
  EXPECT_TRUE(waiting);
  if (waiting) {
    EXPECT_EQ(waiting->status, "waiting");
    EXPECT_EQ(waiting->requestID, testRequestID(n));
    EXPECT_EQ(waiting->deadlineMilliseconds, static_cast<std::uint64_t>(now + 120000));
  }
  return host;
}

template <class Predicate>
bool eventually(Predicate p, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the limit, so a condition that becomes true during the final sleep still
  // counts.
  return p();
}

}  // namespace registration::testing
