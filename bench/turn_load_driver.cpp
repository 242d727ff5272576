// TURN relay load driver: measures relayed packets per second, and per
// server core, of a running relay (-target), of our TURN layer alone (the
// serve mode, no metering) and of coturn's turnserver on loopback, in the
// same run with the same credentials (shared-secret mode).
//
// For each server: A allocations (one client socket each) allocate, create a
// permission and bind a channel to a UDP echo peer run by the driver, then
// send ChannelData for D seconds keeping W datagrams in flight per
// allocation, or, with -rate, at R datagrams a second in all, paced. Every
// echoed datagram is two relayed packets (client->peer, peer->client).
// Server CPU comes from /proc/<pid>/stat over the timed run only.
//
// Credentials: with -credentials FILE (one "username password" pair a line,
// as the relay issued them) allocation i uses pair i/2, so each username
// carries two allocations from two client sockets; the layer and coturn get
// -secret, which must be the relay's TURN shared secret so that the same
// pairs pass there. Without it the driver makes "expiry:loadN" usernames.
//
//   turn_load_driver [-allocations 64] [-window 8] [-seconds 5] [-threads 2]
//                    [-payload 100] [-coturn turnserver|none] [-layer on|off]
//                    [-credentials FILE] [-target PORT -pid PID] [-cpus LIST]
//                    [-rate R] [-driver-threads N]
//   turn_load_driver serve -port P -secret S -realm R -threads N   (internal)
//
// -cpus pins the servers the driver starts (taskset -c LIST); -threads is
// their thread count and, unless -driver-threads says otherwise, the driver's own.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <array>
#include <fstream>
#include <functional>
#include <sstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "bench/child_process.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/platform/stun/stun_codec.hpp"
#include "relay/platform/turn/turn_server.hpp"

extern char** environ;

namespace {

namespace stun = platform::stun;
namespace turn = platform::turn;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// The password is the base64 HMAC-SHA1 of the username under the shared secret. The driver,
// secretHooks and the external server given --static-auth-secret all derive the same password this
// way.
std::string sharedSecretPassword(const std::string& secret, const std::string& username) {
  const auto mac = platform::hmacSha1(platform::asBytes(secret), platform::asBytes(username));
  return platform::encodeBase64(mac);
}

// ---- serve: our server with shared-secret credentials ----

class secretHooks : public turn::hooks {
 public:
  // Any username is accepted; its key is derived from that username with the shared secret. The
  // expiry prefix in generated usernames is not examined here.
  secretHooks(std::string secret, std::string realm) : secret_(std::move(secret)), realm_(std::move(realm)) {}
  std::optional<turn::longTermKey> authenticate(std::string_view username, const turn::udpEndpoint&,
                                                std::uint16_t) override {
    const std::string u(username);
    return stun::longTermKey(u, realm_, sharedSecretPassword(secret_, u));
  }
  bool quota(std::string_view, const turn::udpEndpoint&) override { return true; }
  bool peerPermitted(const asio::ip::address&) override { return true; }
  void allocationCreated(const turn::udpEndpoint&, std::string_view, const turn::udpEndpoint&) override {}
  void allocationDeleted(const turn::udpEndpoint&, std::string_view) override {}

 private:
  std::string secret_;
  std::string realm_;
};

// Runs this layer on the given loopback port, with one listener socket per thread. The pool starts
// only after the server is up. SIGTERM and SIGINT were blocked in main before this point, so every
// thread inherits the mask and the signal reaches sigwait instead of ending the process.
int serve(std::map<std::string, std::string> flags) {
  const int threads = std::stoi(flags["threads"]);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto hooks = std::make_shared<secretHooks>(flags["secret"], flags["realm"]);
  const auto lo = asio::ip::make_address("127.0.0.1");
  turn::serverSettings s;
  s.listen = turn::udpEndpoint(lo, static_cast<std::uint16_t>(std::stoi(flags["port"])));
  s.realm = flags["realm"];
  s.hooks = hooks;
  s.generator = *turn::portRangeRelayGenerator::make(io, lo, lo, 0, 0);
  s.listenerSockets = static_cast<std::size_t>(threads);
  auto srv = turn::server::start(io, s);
  if (!srv) {
    std::fprintf(stderr, "serve: %s\n", srv.error().text().c_str());
    return 1;
  }
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  int sig;
  sigwait(&set, &sig);
  (void)(*srv)->close();
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
  return 0;
}

// ---- driving ----

int udpSocket(std::uint16_t port = 0) {
  // Binds to loopback (port 0 picks a free one) and returns -1 if the bind fails.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Requests 4 MiB send and receive buffers; the kernel may cap the value.
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  return fd;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

std::uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Gets a port number by binding an ephemeral UDP port and closing it; a server started afterwards
// is then told to listen there.
std::uint16_t freeUdpPort() {
  const int fd = udpSocket();
  const auto p = portOf(fd);
  ::close(fd);
  return p;
}

// Echo peers: each socket sends every datagram back to where it came from.
class echoPeers {
 public:
  // One socket and one thread per peer; each thread starts echoing at once. The fd is captured by
  // value so the thread does not read fds_ while later peers are being added.
  explicit echoPeers(int count) {
    for (int i = 0; i < count; ++i) {
      fds_.push_back(udpSocket());
      threads_.emplace_back([this, fd = fds_.back()] { run(fd); });
    }
  }
  // shutdown wakes any thread blocked in recvmmsg, so it sees stop_ and returns. The threads are
  // joined before their fds are closed.
  ~echoPeers() {
    stop_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  // Peers are shared round-robin: with 2 peers, allocations 0, 2, 4 use peer 0 and 1, 3, 5 use
  // peer 1.
  std::uint16_t port(std::size_t i) const { return portOf(fds_[i % fds_.size()]); }

 private:
  // The headers are rebuilt on every pass because recvmmsg overwrites msg_namelen and the iov
  // lengths are shortened below.
  void run(int fd) {
    constexpr int batch = 64;
    std::vector<std::array<std::uint8_t, 2048>> bufs(batch);
    std::array<mmsghdr, batch> msgs{};
    std::array<iovec, batch> iov{};
    std::array<sockaddr_in, batch> from{};
    while (!stop_) {
      for (int i = 0; i < batch; ++i) {
        iov[i] = {bufs[i].data(), bufs[i].size()};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      }
      // MSG_WAITFORONE blocks until one datagram arrives, then takes whatever else is already
      // queued, up to 64, without waiting.
      const int n = ::recvmmsg(fd, msgs.data(), batch, MSG_WAITFORONE, nullptr);
      if (n <= 0) {
        if (stop_) return;
        continue;
      }
      // Each iov is trimmed to the received length, and msg_name still holds the sender, so
      // sendmmsg returns each datagram unchanged to where it came from.
      for (int i = 0; i < n; ++i) iov[i].iov_len = msgs[i].msg_len;
      int sent = 0;
      while (sent < n) {
        // sendmmsg may send only part of the batch, so it resumes from the first unsent message.
        // On an error the rest of the batch is dropped.
        const int k = ::sendmmsg(fd, msgs.data() + sent, static_cast<unsigned>(n - sent), 0);
        if (k <= 0) break;
        sent += k;
      }
    }
  }
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
};

// The counters are updated only by the worker thread that owns the client and are read after the
// workers are joined.
struct allocationClient {
  int fd = -1;
  std::uint16_t channel = 0;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
};

// Up to three sends. Each one reads until recv times out, using the one-second timeout that setUp
// sets, and datagrams that do not decode or carry another ID are skipped. No answer therefore
// takes at least three seconds.
std::optional<stun::message> exchange(int fd, const sockaddr_in& server, const platform::bytes& req,
                                      platform::bytes& buf) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    ::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0) break;  // time-out: send again
      auto m = stun::decode(platform::byteView(buf.data(), static_cast<std::size_t>(n)));
      if (m && std::equal(m->id.begin(), m->id.end(), req.begin() + 8)) return std::move(*m);
    }
  }
  return std::nullopt;
}

struct credential {
  std::string username;
  std::string password;
};

// Allocate, permission, channel: false on any refusal.
bool setUp(allocationClient& c, std::uint16_t serverPort, std::uint16_t peerPort, const credential& cred,
           std::uint16_t channel) {
  // The one-second receive timeout drives the retries in exchange; after set-up the workers
  // receive with MSG_DONTWAIT.
  c.fd = udpSocket();
  timeval tv{1, 0};
  ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const sockaddr_in server = loopback(serverPort);
  platform::bytes buf(4096);
  const std::string& user = cred.username;
  const std::string& password = cred.password;
  std::string realm, nonce;
  auto id = [] {
    stun::transactionId t;
    platform::fillRandom(t);
    return t;
  };
  // The first round goes without credentials while the nonce is empty. A 401, or a 438 for a stale
  // nonce, supplies a nonce (and realm) and the request is retried signed. Because nonce and realm
  // persist across calls, requests after the Allocate are signed from their first round.
  // FINGERPRINT is added after MESSAGE-INTEGRITY, as the last attribute.
  auto request = [&](std::uint16_t method, const std::function<void(stun::builder&)>& fill) -> bool {
    for (int round = 0; round < 3; ++round) {
      stun::builder b(stun::messageType(method, stun::messageClass::request), id());
      fill(b);
      if (!nonce.empty()) {
        b.addText(stun::attr::username, user).addText(stun::attr::realm, realm).addText(stun::attr::nonce, nonce);
        b.addMessageIntegrity(stun::longTermKey(user, realm, password));
      }
      b.addFingerprint();
      auto m = exchange(c.fd, server, *std::move(b).finish(), buf);
      if (!m) return false;
      if (m->cls == stun::messageClass::successResponse) return true;
      const auto* e = m->find(stun::attr::errorCode);
      // An error response without ERROR-CODE gives code 0 and is reported as a refusal.
      const int code = e ? stun::decodeErrorCode(e->value)->code : 0;
      if ((code == 401 || code == 438) && m->has(stun::attr::nonce)) {
        nonce = platform::toText(m->find(stun::attr::nonce)->value);
        if (const auto* r = m->find(stun::attr::realm)) realm = platform::toText(r->value);
        continue;
      }
      std::fprintf(stderr, "request %#x refused: %d\n", method, code);
      return false;
    }
    return false;
  };
  const auto peer = stun::address::ipv4({127, 0, 0, 1}, peerPort);
  if (!request(stun::method::allocate, [](stun::builder& b) {
        b.addRequestedTransport(stun::transportUdp).addUint32(stun::attr::lifetime, 3600);
      }))
    return false;
  if (!request(stun::method::createPermission,
               [&](stun::builder& b) { b.addXorAddress(stun::attr::xorPeerAddress, peer); }))
    return false;
  if (!request(stun::method::channelBind, [&](stun::builder& b) {
        b.addChannelNumber(channel).addXorAddress(stun::attr::xorPeerAddress, peer);
      }))
    return false;
  c.channel = channel;
  return true;
}

// The process name in /proc/<pid>/stat sits in parentheses and may contain spaces, so parsing
// starts after the last ')'. Field 3 follows ") ", and utime and stime are fields 14 and 15, in
// clock ticks. It returns 0 when the file cannot be read, for example for pid 0 when -pid was not
// given.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ok stays false when set-up fails, and report prints a failure line instead of figures.
struct runResult {
  double seconds = 0;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  double serverCpu = 0;
  bool ok = false;
};

struct driveSettings {
  int window = 8;
  double seconds = 5;
  int payload = 100;
  int threads = 2;         // the driver's own
  // When rate is 0 each echo triggers the next send; otherwise sending is paced by the clock.
  double rate = 0;  // datagrams a second in all; 0: keep `window` in flight
};

// All allocations are set up one after another before the clock starts. Allocation i gets channel
// 0x4000 + i, so 64 allocations use 0x4000 through 0x403F. Any set-up failure closes the sockets
// opened so far and returns a result that is not ok.
runResult drive(pid_t serverPid, std::uint16_t serverPort, const std::vector<credential>& creds,
                const driveSettings& d) {
  runResult res;
  const int driverThreads = d.threads;
  const int window = d.window;
  const int payload = d.payload;
  const bool paced = d.rate > 0;
  echoPeers peers(std::max(1, driverThreads));
  const int allocations = static_cast<int>(creds.size());
  std::vector<allocationClient> clients(creds.size());
  for (int i = 0; i < allocations; ++i) {
    const auto& cred = creds[static_cast<std::size_t>(i)];
    if (!setUp(clients[static_cast<std::size_t>(i)], serverPort, peers.port(static_cast<std::size_t>(i)), cred,
               static_cast<std::uint16_t>(0x4000 + i))) {
      std::fprintf(stderr, "set-up of allocation %d failed\n", i);
      for (auto& c : clients)
        if (c.fd >= 0) ::close(c.fd);
      return res;
    }
  }
  const sockaddr_in server = loopback(serverPort);
  std::atomic<bool> stop{false};
  // A ChannelData frame: a 2-byte channel, a 2-byte length, then the payload filled with 0xAB. A
  // payload of 100 gives a 104-byte datagram.
  auto frame = [&](const allocationClient& c) {
    platform::bytes f(4 + static_cast<std::size_t>(payload), 0xAB);
    f[0] = static_cast<std::uint8_t>(c.channel >> 8);
    f[1] = static_cast<std::uint8_t>(c.channel);
    f[2] = static_cast<std::uint8_t>(payload >> 8);
    f[3] = static_cast<std::uint8_t>(payload);
    return f;
  };
  // Server CPU and wall time are both read just before the workers start, so set-up is excluded
  // from the figures.
  const double cpu0 = cpuSeconds(serverPid);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < driverThreads; ++t) {
    // Worker t takes clients t, t + N, t + 2N and so on, and registers each in its own epoll with
    // a pointer back to the client. In window mode each client is primed with `window` datagrams:
    // 64 allocations, 2 threads and window 8 put 256 in flight per thread.
    workers.emplace_back([&, t] {
      const int ep = ::epoll_create1(0);
      std::vector<allocationClient*> mine;
      for (std::size_t i = static_cast<std::size_t>(t); i < clients.size(); i += static_cast<std::size_t>(driverThreads)) {
        auto* c = &clients[i];
        mine.push_back(c);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = c;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
        if (paced) continue;
        const auto f = frame(*c);
        for (int w = 0; w < window; ++w) {
          ::sendto(c->fd, f.data(), f.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
          ++c->sent;
        }
      }
      std::vector<platform::bytes> frames;
      for (auto* c : mine) frames.push_back(frame(*c));
      // Paced: this thread's share of the rate, sent round-robin over its
      // allocations on a 1 ms tick, whatever comes back.
      const double share = paced ? d.rate / driverThreads : 0;
      const auto paceStart = std::chrono::steady_clock::now();
      std::uint64_t pacedSent = 0;
      std::size_t next = 0;
      std::array<epoll_event, 64> evs{};
      std::array<std::uint8_t, 4096> buf{};
      bool sending = true;
      auto lastData = std::chrono::steady_clock::now();
      for (;;) {
        // After stop, sending ends but receiving continues until a second passes with no data, so
        // late echoes are still counted.
        if (sending && stop) sending = false;
        if (paced && sending && !mine.empty()) {
          const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - paceStart).count();
          const auto due = static_cast<std::uint64_t>(elapsed * share);
          for (; pacedSent < due; ++pacedSent) {
            auto* c = mine[next];
            const auto& f = frames[next];
            next = (next + 1) % mine.size();
            ::sendto(c->fd, f.data(), f.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
            ++c->sent;
          }
        }
        // A 1 ms wait in paced mode lets the pacing loop run about every millisecond; 50 ms
        // otherwise.
        const int n = ::epoll_wait(ep, evs.data(), evs.size(), paced ? 1 : 50);
        if (n <= 0) {
          if (!sending && std::chrono::steady_clock::now() - lastData > 1s) break;  // drained
          continue;
        }
        lastData = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) {
          auto* c = static_cast<allocationClient*>(evs[i].data.ptr);
          for (;;) {
            // Drains the socket without blocking until recv reports nothing left.
            const ssize_t k = ::recv(c->fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (k < 0) break;
            // Only ChannelData is counted: a first byte of 0x40 to 0x7F covers channel numbers
            // 0x4000 to 0x7FFF, and anything shorter than the 4-byte header is skipped.
            if (k < 4 || buf[0] < 0x40 || buf[0] > 0x7F) continue;
            ++c->received;
            // In window mode each echo is sent straight back, so the number in flight per
            // allocation stays at `window` minus losses.
            if (sending && !paced) {
              // Reuse the echoed datagram as the next one to send.
              ::sendto(c->fd, buf.data(), 4 + static_cast<std::size_t>(payload), 0,
                       reinterpret_cast<const sockaddr*>(&server), sizeof server);
              ++c->sent;
            }
          }
        }
      }
      ::close(ep);
    });
  }
  // t1 and cpu1 are taken when sending stops, before the drain, so the drain second is not part of
  // the timed figures, but echoes that arrive during it still count as received.
  std::this_thread::sleep_for(std::chrono::duration<double>(d.seconds));
  stop = true;
  const auto t1 = std::chrono::steady_clock::now();
  const double cpu1 = cpuSeconds(serverPid);
  for (auto& w : workers) w.join();
  res.seconds = std::chrono::duration<double>(t1 - t0).count();
  res.serverCpu = cpu1 - cpu0;
  for (auto& c : clients) {
    res.sent += c.sent;
    res.received += c.received;
    ::close(c.fd);
  }
  res.ok = true;
  return res;
}

// Under taskset when `cpus` is not empty; taskset execs, so the pid is the server's.
pid_t spawn(std::vector<std::string> argv, const std::string& cpus) {
  if (!cpus.empty()) argv.insert(argv.begin(), {"taskset", "-c", cpus});
  return childProcess::spawnQuiet(std::move(argv));
}

using childProcess::stopChild;

// One line per server; the wrapper script reads the "per-cpu-second" and
// "lost" fields.
void report(const char* name, const runResult& r) {
  if (!r.ok) {
    std::printf("%-7s failed to set up\n", name);
    return;
  }
  const double relayed = 2.0 * static_cast<double>(r.received) / r.seconds;
  const double cores = r.serverCpu / r.seconds;
  const std::uint64_t lost = r.sent - r.received;
  std::printf("%-7s relayed %10.0f packets/s  server cores %.2f  per-cpu-second %10.0f  sent %llu echoed %llu lost %llu\n",
              name, relayed, cores, cores > 0 ? relayed / cores : 0.0, static_cast<unsigned long long>(r.sent),
              static_cast<unsigned long long>(r.received), static_cast<unsigned long long>(lost));
  std::fflush(stdout);
}

// "username password" a line; blank lines are skipped.
std::optional<std::vector<credential>> readCredentials(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::vector<credential> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    credential c;
    if (!(fields >> c.username)) continue;
    if (!(fields >> c.password)) return std::nullopt;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags = {
      {"allocations", "64"}, {"window", "8"},   {"seconds", "5"},      {"threads", "2"},
      {"payload", "100"},    {"coturn", "turnserver"}, {"layer", "on"}, {"secret", "load-driver-secret"},
      {"realm", "load.test"}, {"credentials", ""}, {"target", ""},    {"pid", ""},
      {"cpus", ""},          {"rate", "0"},   {"driver-threads", ""}};
  int first = 1;
  // In serve mode argv[1] is the word "serve", so flags start at argv[2].
  const bool serving = argc > 1 && std::string(argv[1]) == "serve";
  if (serving) first = 2;
  for (int i = first; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    while (!k.empty() && k[0] == '-') k.erase(0, 1);
    flags[k] = argv[i + 1];
  }
  if (serving) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // The signals are blocked before serve creates any thread, so every thread inherits the mask
    // and only sigwait receives them.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return serve(flags);
  }
  const int allocations = std::stoi(flags["allocations"]);
  driveSettings d;
  d.window = std::stoi(flags["window"]);
  d.seconds = std::stod(flags["seconds"]);
  const int serverThreads = std::stoi(flags["threads"]);
  // The driver uses as many threads as the servers unless -driver-threads is set.
  d.threads = flags["driver-threads"].empty() ? serverThreads : std::stoi(flags["driver-threads"]);
  d.payload = std::stoi(flags["payload"]);
  d.rate = std::stod(flags["rate"]);
  const std::string& secret = flags["secret"];
  const std::string& realm = flags["realm"];
  const std::string& cpus = flags["cpus"];

  std::vector<credential> creds;
  if (!flags["credentials"].empty()) {
    auto pairs = readCredentials(flags["credentials"]);
    // Each line serves two allocations, so 65 allocations need 33 lines.
    if (!pairs || pairs->size() * 2 < static_cast<std::size_t>(allocations)) {
      std::fprintf(stderr, "%s: want %d \"username password\" lines, two allocations each\n",
                   flags["credentials"].c_str(), (allocations + 1) / 2);
      return 2;
    }
    for (int i = 0; i < allocations; ++i) creds.push_back((*pairs)[static_cast<std::size_t>(i / 2)]);
  } else {
    // Generated usernames carry a Unix time one hour ahead followed by ":loadN", the shared-secret
    // username form, with the password derived from the secret.
    const auto expiry = std::to_string(std::time(nullptr) + 3600);
    for (int i = 0; i < allocations; ++i) {
      const std::string user = expiry + ":load" + std::to_string(i);
      creds.push_back({user, sharedSecretPassword(secret, user)});
    }
  }
  // The temporary strings behind the c_str pointers live until the end of the full expression, so
  // they are still valid while printf runs.
  std::printf("allocations %d, %s, payload %d bytes, %.0f s, %d server threads, %d driver threads\n", allocations,
              d.rate > 0 ? ("paced at " + flags["rate"] + " datagrams/s").c_str()
                         : ("window " + flags["window"]).c_str(),
              d.payload, d.seconds, serverThreads, d.threads);

  if (!flags["target"].empty()) {
    const auto port = static_cast<std::uint16_t>(std::stoi(flags["target"]));
    // Without -pid, the pid is 0, cpuSeconds reads 0, and server cores are reported as 0.
    const pid_t pid = flags["pid"].empty() ? 0 : static_cast<pid_t>(std::stol(flags["pid"]));
    report("relay", drive(pid, port, creds, d));
  }
  if (flags["layer"] != "off") {
    const auto port = freeUdpPort();
    char self[4096];
    // readlink does not add a terminator, so one is written; if it fails (n is -1), the path is
    // left empty.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = 0;
    // The driver runs itself again in serve mode on a fresh port, with the same secret and realm,
    // so the same credentials pass.
    const pid_t pid = spawn({self, "serve", "-port", std::to_string(port), "-secret", secret, "-realm", realm,
                             "-threads", std::to_string(serverThreads)},
                            cpus);
    // The pause gives the child time to bind before the first Allocate; the external server below
    // gets a full second.
    std::this_thread::sleep_for(500ms);
    report("layer", drive(pid, port, creds, d));
    stopChild(pid);
  }
  if (flags["coturn"] != "none") {
    const auto port = freeUdpPort();
    // The external server listens and relays only on loopback, uses the shared secret, permits
    // loopback peers (the echo peers are on loopback), relays from ports 40000 to 45000, has
    // quotas and bandwidth caps off, and has TLS, DTLS and TCP disabled.
    const pid_t pid = spawn({flags["coturn"], "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                             "-p", std::to_string(port), "--use-auth-secret", "--static-auth-secret=" + secret,
                             "--realm=" + realm, "--allow-loopback-peers", "--no-tls", "--no-dtls", "--no-tcp",
                             "--no-cli", "--relay-threads=" + std::to_string(serverThreads), "--min-port=40000",
                             "--max-port=45000", "--total-quota=0", "--user-quota=0", "--max-bps=0",
                             "--log-file=stdout", "--simple-log"},
                            cpus);
    std::this_thread::sleep_for(1000ms);
    report("coturn", drive(pid, port, creds, d));
    stopChild(pid);
  }
  return 0;
}
