// Load driver for the first-pairing rendezvous's bridge, with blocking TLS
// sockets and one thread per connection end:
//   rendezvous PORT ROUNDS SPLIT   32 pairings at once per round (hosts and
//       controllers spread over 127.x.y.z addresses to stay inside the
//       per-peer limits), each carrying 262144 bytes: all controller to host
//       (SPLIT 0) or half each way (SPLIT 1);
//   direct CERT KEY ROUNDS SPLIT   the same pairs of TLS 1.3 connections
//       accepted by the driver itself and copied with 16 KiB reads, the
//       reference the bridge is held against;
//   plain ROUNDS SPLIT              the same over plaintext TCP, for orientation.
// Prints "name value unit" lines: bridged bytes per second over the data
// phase (from the first "ready", or the pair's connect in the copies, to the
// last byte) and pairings per second.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <condition_variable>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/registration/pairing_rendezvous_store.hpp"
#include "relay/registration/pairing_rendezvous_wire.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace registration;
// Pairings per round. Each pairing opens two connections, so a round makes 64 at once. In copy
// mode a pairing's index travels in one byte and picks a slot in a vector of 2 * pairs.
constexpr std::size_t pairs = 32;
// Bytes each pairing carries in total, whichever way SPLIT divides them.
constexpr std::size_t perPair = 262144;

// One end of a connection. When `ssl` is set, every read and write goes through TLS; otherwise
// they use the raw `fd`. `local` is the address the socket was bound to and appears only in error
// messages.
struct conn {
  std::string local;
  int fd = -1;
  SSL* ssl = nullptr;
  // Blocks until exactly `n` bytes have arrived. It returns false on end of stream or any error,
  // and bytes already consumed are then lost to the caller.
  bool read(void* p, std::size_t n) {
    auto* c = static_cast<char*>(p);
    while (n > 0) {
      long got = ssl ? SSL_read(ssl, c, static_cast<int>(n)) : ::recv(fd, c, n, 0);
      if (got <= 0) return false;
      c += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  // A single read of at most `n` bytes. It returns the byte count, or zero or less on close or
  // error, with no retry.
  long readSome(void* p, std::size_t n) { return ssl ? SSL_read(ssl, p, static_cast<int>(n)) : ::recv(fd, p, n, 0); }
  // Loops until every byte is written. For plain TCP, MSG_NOSIGNAL turns a write to a closed peer
  // into an error instead of SIGPIPE; TLS writes rely on main ignoring SIGPIPE.
  bool write(const void* p, std::size_t n) {
    const auto* c = static_cast<const char*>(p);
    while (n > 0) {
      long put = ssl ? SSL_write(ssl, c, static_cast<int>(n)) : ::send(fd, c, n, MSG_NOSIGNAL);
      if (put <= 0) return false;
      c += put;
      n -= static_cast<std::size_t>(put);
    }
    return true;
  }
  bool write(std::string_view s) { return write(s.data(), s.size()); }
  // The SSL object is freed before its socket is closed. Both fields are reset, so a second close
  // on the same conn does nothing.
  void close() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
    ssl = nullptr;
    fd = -1;
  }
};

// Client side for both TLS modes: TLS 1.3 only, and the peer certificate is not checked. This is
// how the certificate loaded in direct mode is accepted without any trust setup.
SSL_CTX* clientContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return ctx;
}

// The socket is bound to `local` before connecting, so the server sees each end at its own
// 127.x.y.z peer address. Any bind, connect or handshake failure ends the whole process, since a
// partial round would skew the figures. A null `ctx` gives plain TCP.
conn dial(SSL_CTX* ctx, const std::string& local, std::uint16_t port) {
  conn c;
  c.local = local;
  c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, local.c_str(), &from.sin_addr);
  if (::bind(c.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    std::perror("bind");
    std::_Exit(1);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::perror("connect");
    std::_Exit(1);
  }
  if (ctx) {
    c.ssl = SSL_new(ctx);
    SSL_set_fd(c.ssl, c.fd);
    SSL_set_tlsext_host_name(c.ssl, "localhost");
    if (SSL_connect(c.ssl) != 1) {
      std::fprintf(stderr, "tls handshake failed\n");
      std::_Exit(1);
    }
  }
  return c;
}

// A frame is a 4-byte big-endian length followed by that many bytes of body. For example, a header
// of 00 00 01 02 yields a 258-byte body.
std::optional<std::string> readFrame(conn& c) {
  std::uint8_t head[4];
  if (!c.read(head, 4)) return std::nullopt;
  const std::size_t n = (std::size_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
  std::string body(n, '\0');
  if (!c.read(body.data(), n)) return std::nullopt;
  return body;
}

// The decoder returns a truthy value on failure and caps the body at 4096 bytes. Either a missing
// frame or a decode error ends the process.
template <class T>
T readMessage(conn& c) {
  auto body = readFrame(c);
  T out;
  if (!body || decodeBoundedPairingRendezvousJSON(*body, &out, 4096)) {
    std::fprintf(stderr, "bad frame\n");
    std::_Exit(1);
  }
  return out;
}

// Sends the upgrade request with a fresh 32-byte base64 nonce. It then reads exactly sizeof answer
// bytes as the whole response, so the server's 101 reply must be exactly that long: a shorter one
// blocks here, and a longer one leaves bytes that readFrame would take as a length. The service
// proof that follows supplies the service ID, epoch and challenge used by the registration and the
// claim.
pairingRendezvousServiceProof upgrade(conn& c, std::string_view role, std::uint16_t port) {
  const std::string head = "POST /v2/pairing-rendezvous/" + std::string(role) + " HTTP/1.1\r\nHost: localhost:" +
                           std::to_string(port) +
                           "\r\nConnection: Upgrade\r\nUpgrade: veltharrow-pairing-rendezvous-v1\r\n"
                           "X-VeltHarrow-Client-Nonce: " + platform::encodeBase64(platform::randomBytes(32)) +
                           "\r\nContent-Length: 0\r\n\r\n";
  c.write(head);
  char answer[158] = {};
  if (!c.read(answer, sizeof answer) || std::memcmp(answer, "HTTP/1.1 101", 12) != 0) {
    std::fprintf(stderr, "upgrade refused (%.*s, %s): %.40s\n", static_cast<int>(role.size()), role.data(),
                 c.local.c_str(), answer);
    std::_Exit(1);
  }
  return readMessage<pairingRendezvousServiceProof>(c);
}

// The last group is n + 1 in 12 hex digits. For example, n = 0 gives …-000000000001.
std::string uuid(std::uint64_t n) {
  char out[40];
  std::snprintf(out, sizeof out, "6f1c2d3e-4a5b-4c6d-8e7f-%012llx", static_cast<unsigned long long>(n + 1));
  return out;
}

// Receives until `expected` bytes arrived or the peer closed; returns when.
clock_type::time_point receive(conn& c, std::size_t expected, std::atomic<std::uint64_t>& total) {
  // Reads in 64 KiB chunks and counts whatever arrived, even if the peer closed early. The time
  // returned is taken after the last byte and becomes the pair's data end. With expected 0, as on
  // the controller side of a one-way run, it returns at once.
  std::vector<char> buf(65536);
  std::size_t got = 0;
  while (got < expected) {
    long n = c.readSome(buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  total += got;
  return clock_type::now();
}

// Collects the earliest start and the latest end reported by any pair in one round. The initial
// max and min values mean the first report from any thread always wins. The mutex is needed
// because every pair thread reports here.
struct roundFigures {
  clock_type::time_point dataStart = clock_type::time_point::max();
  clock_type::time_point dataEnd = clock_type::time_point::min();
  std::mutex mu;
  void started(clock_type::time_point t) {
    std::lock_guard l(mu);
    if (t < dataStart) dataStart = t;
  }
  void ended(clock_type::time_point t) {
    std::lock_guard l(mu);
    if (t > dataEnd) dataEnd = t;
  }
};

// One pair's data phase: both ends send their share, then read what the other sent.
void exchange(conn& host, conn& controller, bool split, roundFigures& fig, std::atomic<std::uint64_t>& total) {
  // With SPLIT, each side receives 131072 bytes. Without it, the host receives all 262144 and the
  // controller receives 0.
  const std::size_t toHost = split ? perPair / 2 : perPair;
  const std::size_t toController = perPair - toHost;
  // The host end runs on its own thread, so both ends can send and receive at the same time over
  // blocking sockets.
  std::thread hostSide([&] {
    std::string data(toController, 'h');
    if (toController) host.write(data);
    fig.ended(receive(host, toHost, total));
  });
  std::string data(toHost, 'c');
  controller.write(data);
  fig.ended(receive(controller, toController, total));
  hostSide.join();
}

// Bytes per second uses only the summed data phases, while pairings per second uses the whole wall
// time. Both are zero when their duration is zero.
void report(const char* name, std::uint64_t bytes, double dataSeconds, std::size_t pairings, double totalSeconds) {
  std::printf("%s_bytes_per_second %.0f B/s\n", name, dataSeconds > 0 ? bytes / dataSeconds : 0.0);
  std::printf("%s_pairings_per_second %.1f 1/s\n", name, totalSeconds > 0 ? pairings / totalSeconds : 0.0);
  std::printf("%s_bytes %llu B\n", name, static_cast<unsigned long long>(bytes));
}

int runRendezvous(std::uint16_t port, int rounds, bool split) {
  SSL_CTX* ctx = clientContext();
  std::atomic<std::uint64_t> total{0};
  double dataSeconds = 0;
  const auto begin = clock_type::now();
  // Each round gets fresh figures and a fresh barrier. Only the span from first ready to last byte
  // is added to dataSeconds, so connection setup and any pause between rounds are left out.
  for (int r = 0; r < rounds; ++r) {
    roundFigures fig;
    // Every host waits before any controller connects, so the connections in
    // their first exchange stay within the front's 64.
    std::mutex barrierMu;
    std::condition_variable barrier;
    std::size_t waitingHosts = 0;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < pairs; ++i) {
      threads.emplace_back([&, i] {
        // One host and one controller address per pair and round: far inside
        // the per-peer attempt windows.
        const std::string hostAddress = "127." + std::to_string(10 + r % 100) + "." + std::to_string(i) + ".1";
        const std::string controllerAddress = "127." + std::to_string(110 + r % 100) + "." + std::to_string(i) + ".1";
        conn host = dial(ctx, hostAddress, port);
        auto proof = upgrade(host, "host", port);
        // The seed signs the registration, and its public key goes into the binding.
        const bytes seed = platform::randomBytes(32);
        auto pair = platform::ed25519KeyPairFromSeed(seed);
        // The controller later presents this raw token, while the binding carries only its
        // SHA-256.
        const bytes token = platform::randomBytes(32);
        pairingRendezvousRegistration reg;
        auto& b = reg.binding;
        b.version = 1;
        b.serviceID = proof.claims.serviceID;
        b.serviceEpoch = proof.claims.serviceEpoch;
        // Combines round, pair index and process ID so request IDs differ across pairs, rounds and
        // concurrent drivers. For example, pid 1000, r = 2 and i = 5 give (1000 << 32) | (2 << 20)
        // | 5, and uuid then adds 1.
        b.requestID = uuid((static_cast<std::uint64_t>(r) << 20) | i | (static_cast<std::uint64_t>(::getpid()) << 32));
        b.hostDeviceID = "0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9";
        b.hostSigningPublicKey = pair->publicKey;
        b.descriptorDigest = bytes(32, 1);
        b.tlsCertificateFingerprint = bytes(32, 2);
        auto hash = platform::sha256(token);
        b.controllerTokenHash = bytes(hash.begin(), hash.end());
        b.issuedAtMilliseconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                std::chrono::system_clock::now().time_since_epoch())
                                                                .count());
        // The registration expires 120000 ms, or two minutes, after it is issued.
        b.expiresAtMilliseconds = b.issuedAtMilliseconds + 120000;
        // The signature covers the binding together with the host's own proof challenge, so the
        // host's upgrade must come before the registration.
        reg.signature =
            *platform::ed25519Sign(seed, platform::asBytes(pairingRendezvousSigningPayload(b, proof.claims.challenge)));
        host.write(platform::asText(*encodePairingRendezvousMessage(reg)));
        readMessage<pairingRendezvousReply>(host);  // waiting
        {
          // The last host to arrive wakes the rest. The predicate keeps earlier arrivals waiting
          // through spurious wakeups.
          std::unique_lock l(barrierMu);
          if (++waitingHosts == pairs) barrier.notify_all();
          barrier.wait(l, [&] { return waitingHosts == pairs; });
        }
        // The claim repeats the host's request ID and carries the challenge from the controller's
        // own proof.
        conn controller = dial(ctx, controllerAddress, port);
        auto cproof = upgrade(controller, "controller", port);
        pairingRendezvousClaimMessage claim;
        claim.version = 1;
        claim.serviceID = cproof.claims.serviceID;
        claim.serviceEpoch = cproof.claims.serviceEpoch;
        claim.requestID = b.requestID;
        claim.controllerToken = token;
        claim.challenge = cproof.claims.challenge;
        controller.write(platform::asText(*encodePairingRendezvousMessage(claim)));
        // The host's second reply is "ready". The data phase starts when the first host in the
        // round sees it, and the controller's reply is read only afterwards.
        readMessage<pairingRendezvousReply>(host);  // ready
        fig.started(clock_type::now());
        readMessage<pairingRendezvousReply>(controller);
        exchange(host, controller, split, fig, total);
        host.close();
        controller.close();
      });
    }
    for (auto& t : threads) t.join();
    dataSeconds += std::chrono::duration<double>(fig.dataEnd - fig.dataStart).count();
    // An optional pause between rounds. It counts toward pairings per second but not toward bytes
    // per second.
    if (const char* pause = std::getenv("ROUND_PAUSE_MS"))
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(pause)));
  }
  const double all = std::chrono::duration<double>(clock_type::now() - begin).count();
  const char* name = split ? "rendezvous_split" : "rendezvous_oneway";
  report(name, total.load(), dataSeconds, pairs * rounds, all);
  // Bytes a bridge took into its budget but had not written when the other
  // direction spent the last byte and closed both.
  std::printf("%s_undelivered_bytes %llu B\n", name,
              static_cast<unsigned long long>(perPair * pairs * rounds - total.load()));
  return 0;
}

// The reference: the driver accepts each pair itself and copies it.
int runCopy(SSL_CTX* serverCtx, int rounds, bool split, const char* name) {
  // Binds to port 0 on loopback, then reads back the port the kernel chose.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
  ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::listen(listener, 1024);
  socklen_t len = sizeof at;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
  const std::uint16_t port = ntohs(at.sin_port);
  // In direct mode the client ends use TLS without certificate checks; in plain mode they use raw
  // TCP.
  SSL_CTX* ctx = serverCtx ? clientContext() : nullptr;
  std::atomic<std::uint64_t> total{0};
  double dataSeconds = 0;
  const auto begin = clock_type::now();
  for (int r = 0; r < rounds; ++r) {
    roundFigures fig;
    std::vector<std::thread> server;
    // Server: accept both ends of every pair (the first byte names the pair), then copy.
    std::vector<conn> accepted(2 * pairs);
    server.emplace_back([&] {
      std::vector<std::thread> copiers;
      std::mutex acceptMu;
      std::vector<std::thread> handshakes;
      // Copies in 16 KiB reads. When either side stops, both sockets are shut down, so the copier
      // going the other way and the client reads end too.
      auto copy = [](conn* from, conn* to) {
        std::vector<char> buf(16384);
        for (;;) {
          long n = from->readSome(buf.data(), buf.size());
          if (n <= 0 || !to->write(buf.data(), static_cast<std::size_t>(n))) break;
        }
        ::shutdown(to->fd, SHUT_RDWR);
        ::shutdown(from->fd, SHUT_RDWR);
      };
      // Accepts exactly two ends per pair, then runs each handshake on its own thread so a slow
      // handshake does not hold up the next accept.
      for (std::size_t k = 0; k < 2 * pairs; ++k) {
        int fd = ::accept(listener, nullptr, nullptr);
        handshakes.emplace_back([&, fd] {
          conn c;
          c.fd = fd;
          ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          if (serverCtx) {
            c.ssl = SSL_new(serverCtx);
            SSL_set_fd(c.ssl, c.fd);
            if (SSL_accept(c.ssl) != 1) {
              std::fprintf(stderr, "server handshake failed\n");
              std::_Exit(1);
            }
          }
          std::uint8_t id[2];
          c.read(id, 2);
          // Byte 0 is the pair index and byte 1 is 0 for the host or 1 for the controller. For
          // example, pair 5's controller takes slot 11, and its mate is slot 10.
          const std::size_t slot = 2 * id[0] + id[1];
          std::lock_guard l(acceptMu);
          // Whichever end of a pair is stored second starts both copiers. Pointers into `accepted`
          // stay valid because the vector is never resized.
          accepted[slot] = c;
          const std::size_t mate = slot ^ 1;
          if (accepted[mate].fd >= 0) {
            copiers.emplace_back(copy, &accepted[slot], &accepted[mate]);
            copiers.emplace_back(copy, &accepted[mate], &accepted[slot]);
          }
        });
      }
      // Handshakes are joined first because their threads add to `copiers`. Only after all of them
      // finish is that vector complete and safe to join.
      for (auto& t : handshakes) t.join();
      for (auto& t : copiers) t.join();
      for (auto& c : accepted) c.close();
    });
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < pairs; ++i) {
      clients.emplace_back([&, i] {
        conn host = dial(ctx, "127.0.0.1", port);
        std::uint8_t hid[2] = {static_cast<std::uint8_t>(i), 0};
        host.write(hid, 2);
        conn controller = dial(ctx, "127.0.0.1", port);
        std::uint8_t cid[2] = {static_cast<std::uint8_t>(i), 1};
        controller.write(cid, 2);
        // Here the data phase starts once both ends of the pair have connected and sent their IDs.
        fig.started(clock_type::now());
        exchange(host, controller, split, fig, total);
        host.close();
        controller.close();
      });
    }
    for (auto& t : clients) t.join();
    for (auto& t : server) t.join();
    dataSeconds += std::chrono::duration<double>(fig.dataEnd - fig.dataStart).count();
  }
  const double all = std::chrono::duration<double>(clock_type::now() - begin).count();
  report(name, total.load(), dataSeconds, pairs * rounds, all);
  ::close(listener);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // An SSL_write to a closed peer would otherwise raise SIGPIPE and kill the driver.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  // The rendezvous arguments are PORT ROUNDS SPLIT, and any nonzero SPLIT means half each way.
  if (mode == "rendezvous" && argc == 5)
    return runRendezvous(static_cast<std::uint16_t>(std::stoi(argv[2])), std::stoi(argv[3]), std::stoi(argv[4]) != 0);
  if (mode == "direct" && argc == 6) {
    // Server side for direct mode: TLS 1.3 minimum, with the certificate chain and a PEM private
    // key taken from the given files.
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx, argv[2]) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, argv[3], SSL_FILETYPE_PEM) != 1) {
      std::fprintf(stderr, "cannot load %s / %s\n", argv[2], argv[3]);
      return 1;
    }
    const bool split = std::stoi(argv[5]) != 0;
    return runCopy(ctx, std::stoi(argv[4]), split, split ? "direct_tls_split" : "direct_tls_oneway");
  }
  if (mode == "plain" && argc == 4) {
    const bool split = std::stoi(argv[3]) != 0;
    return runCopy(nullptr, std::stoi(argv[2]), split, split ? "plain_tcp_split" : "plain_tcp_oneway");
  }
  std::fprintf(stderr,
               "usage: rendezvous_bridge_load rendezvous PORT ROUNDS SPLIT | direct CERT KEY ROUNDS SPLIT | "
               "plain ROUNDS SPLIT\n");
  // Wrong arguments print the usage and return 2; a certificate that fails to load returns 1.
  return 2;
}
