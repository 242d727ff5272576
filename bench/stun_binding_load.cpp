// STUN Binding load driver: answers per server CPU-second of our registration
// STUN responder (serveRegistrationSTUN on one socket, in a child process)
// and of coturn's turnserver in STUN-only mode, one after the other in the
// same run with the same load.
//
// Paced run: about `rate` Binding requests a second from `sources` loopback
// addresses (127.0.1.x), each well under the responder's 16 a second, for
// `seconds`. Every answer is checked (a Binding success with a transaction
// ID the driver sent to that server from that socket, XOR-MAPPED-ADDRESS of
// the socket, a FINGERPRINT that verifies). Server CPU is the sum of the
// scheduler's run time (nanoseconds, /proc/<pid>/task/*/schedstat) over the
// run. Each server runs `rounds` times in turn; the median is reported.
//
// Flood run (ours only): `flood-sources` sockets send as fast as they can for
// `flood-seconds`, far above both buckets: CPU per offered datagram and
// answers a second show the shedding before decoding.
//
//   stun_binding_load [-rate 1000] [-sources 100] [-seconds 10] [-rounds 3]
//                     [-coturn turnserver|none] [-flood-sources 8] [-flood-seconds 3]
//   stun_binding_load serve -port P     (internal)
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "bench/child_process.hpp"
#include "relay/platform/stun/stun_codec.hpp"
#include "relay/registration/registration_stun.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace stun = platform::stun;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

int serve(std::uint16_t port) {
  asio::io_context io;
  auto socket = registration::bindRegistrationSTUNSocket(io.get_executor(), "127.0.0.1:" + std::to_string(port));
  if (!socket) {
    std::fprintf(stderr, "serve: %s\n", socket.error().text().c_str());
    return 1;
  }
  std::stop_source ctx;
  asio::co_spawn(asio::make_strand(io), registration::serveRegistrationSTUN(ctx.get_token(), std::move(*socket)),
                 asio::detached);
  std::thread runner([&] { io.run(); });
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  int sig;
  sigwait(&set, &sig);
  ctx.request_stop();
  runner.join();
  return 0;
}

using childProcess::stopChild;

pid_t spawn(std::vector<std::string> argv) { return childProcess::spawnQuiet(std::move(argv)); }

// Run time of every thread of the process, in nanoseconds.
std::uint64_t cpuNanoseconds(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::uint64_t total = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(dir + "/" + e->d_name + "/schedstat");
      std::uint64_t ran = 0;
      if (in >> ran) total += ran;
    }
    ::closedir(d);
  }
  return total;
}

// Binds port 0 on loopback to learn a free port, then closes the socket so the server can bind
// that port.
std::uint16_t freeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct source {
  int fd = -1;
  sockaddr_in self{};
};

// 250 addresses per third octet, starting from `thirdOctet`. For example, index 260 with octet 11
// gives 127.0.12.11. The sockets are non-blocking, and after binding to port 0, getsockname stores
// the kernel's port in `self` so the XOR-MAPPED-ADDRESS check can compare against it.
std::vector<source> openSources(int count, int thirdOctet) {
  std::vector<source> out;
  for (int i = 0; i < count; ++i) {
    source s;
    s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    s.self.sin_family = AF_INET;
    const std::string ip = "127.0." + std::to_string(thirdOctet + i / 250) + "." + std::to_string(1 + i % 250);
    ::inet_pton(AF_INET, ip.c_str(), &s.self.sin_addr);
    ::bind(s.fd, reinterpret_cast<sockaddr*>(&s.self), sizeof s.self);
    socklen_t len = sizeof s.self;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&s.self), &len);
    out.push_back(s);
  }
  return out;
}

void closeSources(std::vector<source>& sources) {
  for (auto& s : sources) ::close(s.fd);
}

// Transaction IDs carry the source index and a sequence number.
stun::transactionId transaction(std::uint32_t sourceIndex, std::uint64_t sequence) {
  stun::transactionId id{};
  std::memcpy(id.data(), &sourceIndex, 4);
  std::memcpy(id.data() + 4, &sequence, 8);
  return id;
}

platform::bytes bindingRequest(const stun::transactionId& id) {
  // The request has no attributes, and value() throws if building fails.
  return stun::builder(stun::messageType(stun::method::binding, stun::messageClass::request), id).finish().value();
}

struct runResult {
  std::uint64_t sent = 0, answered = 0, bad = 0;
  double seconds = 0, serverCpuSeconds = 0;
};

// Receives and checks answers on every source until `stop`. coturn adds a
// FINGERPRINT only when the request had one: `requireFingerprint` is for ours.
void receiveAll(std::vector<source>& sources, std::uint64_t* sentPerSource, std::atomic<bool>& stop,
                runResult& r, bool check, bool requireFingerprint = true) {
  std::vector<pollfd> fds;
  for (auto& s : sources) fds.push_back({s.fd, POLLIN, 0});
  std::uint8_t buf[2048];
  while (!stop.load(std::memory_order_relaxed)) {
    // The 50 ms timeout makes the loop recheck the stop flag even when no answers arrive.
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      // Drains the ready socket until the non-blocking recv has nothing left. Every datagram
      // counts as answered, even one later counted as bad.
      for (;;) {
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        ++r.answered;
        if (!check) continue;
        auto m = stun::decode(platform::byteView(buf, static_cast<std::size_t>(n)));
        // A FINGERPRINT that is present must verify. One that is absent is accepted only when
        // requireFingerprint is false, which is the coturn case.
        bool ok = m && m->method == stun::method::binding && m->cls == stun::messageClass::successResponse &&
                  (m->has(stun::attr::fingerprint) ? stun::checkFingerprint(*m) : !requireFingerprint);
        if (ok) {
          std::uint32_t index;
          std::uint64_t sequence;
          std::memcpy(&index, m->id.data(), 4);
          std::memcpy(&sequence, m->id.data() + 4, 8);
          // The answer must arrive on the socket whose index is in its ID, with a sequence that
          // was already sent from that socket. An ID never sent counts as bad.
          ok = index == i && sequence < sentPerSource[i];
          const auto* x = m->find(stun::attr::xorMappedAddress);
          auto mapped = x ? stun::decodeXorAddress(x->value, m->id) : platform::result<stun::address>(stun::errMalformed);
          std::array<std::uint8_t, 4> ip;
          std::memcpy(ip.data(), &sources[i].self.sin_addr, 4);
          // The mapped address must be this socket's own address and port, decoded with the
          // answer's transaction ID.
          ok = ok && mapped && *mapped == stun::address::ipv4(ip, ntohs(sources[i].self.sin_port));
        }
        if (!ok) ++r.bad;
      }
    }
  }
}

runResult paced(pid_t server, std::uint16_t port, int rate, int count, double seconds, int octet, bool ours) {
  auto sources = openSources(count, octet);
  std::vector<std::uint64_t> sent(sources.size(), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  runResult r;
  std::atomic<bool> stop{false};
  std::thread receiver([&] { receiveAll(sources, sent.data(), stop, r, true, ours); });
  const auto cpu0 = cpuNanoseconds(server);
  const auto start = steady::now();
  const auto tick = 10ms;
  // Requests are sent in 10 ms ticks. rate 1000 gives 10 per tick, or 1000 a second. The floor of
  // 1 means any rate below 100 still sends 100 a second.
  const int perTick = std::max(1, rate / 100);
  std::size_t next = 0;
  for (auto t = start; t < start + std::chrono::duration<double>(seconds); t += tick) {
    // If sending falls behind, sleep_until returns at once and the missed ticks go out back to
    // back.
    std::this_thread::sleep_until(t);
    for (int k = 0; k < perTick; ++k, next = (next + 1) % sources.size()) {
      const auto req = bindingRequest(transaction(static_cast<std::uint32_t>(next), sent[next]));
      // The count rises before the send, so an answer can never carry a sequence the check
      // considers unsent.
      ++sent[next];
      ::sendto(sources[next].fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ++r.sent;
    }
  }
  // The 300 ms drain is included in both the elapsed time and the server CPU figure.
  std::this_thread::sleep_for(300ms);  // the last answers
  r.seconds = std::chrono::duration<double>(steady::now() - start).count();
  r.serverCpuSeconds = static_cast<double>(cpuNanoseconds(server) - cpu0) / 1e9;
  stop = true;
  receiver.join();
  closeSources(sources);
  return r;
}

runResult flood(pid_t server, std::uint16_t port, int count, double seconds) {
  // Flood sources use third octet 3, separate from the paced rounds' 11 and above and 21 and
  // above.
  auto sources = openSources(count, 3);
  std::vector<std::uint64_t> sent(sources.size(), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  runResult r;
  std::atomic<bool> stop{false}, stopSending{false};
  std::thread receiver([&] { receiveAll(sources, sent.data(), stop, r, false); });
  std::vector<std::thread> senders;
  std::vector<std::uint64_t> counts(sources.size(), 0);
  const auto cpu0 = cpuNanoseconds(server);
  const auto start = steady::now();
  for (std::size_t i = 0; i < sources.size(); ++i)
    senders.emplace_back([&, i] {
      // Each sender repeats one identical request on its own non-blocking socket. A send counts
      // only when sendto accepts it, and each thread keeps its own counter, which is summed after
      // the join.
      const auto req = bindingRequest(transaction(static_cast<std::uint32_t>(i), 0));
      while (!stopSending.load(std::memory_order_relaxed)) {
        if (::sendto(sources[i].fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0)
          ++counts[i];
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stopSending = true;
  for (auto& t : senders) t.join();
  std::this_thread::sleep_for(300ms);
  r.seconds = std::chrono::duration<double>(steady::now() - start).count();
  r.serverCpuSeconds = static_cast<double>(cpuNanoseconds(server) - cpu0) / 1e9;
  stop = true;
  receiver.join();
  for (auto c : counts) r.sent += c;
  closeSources(sources);
  return r;
}

pid_t startOurs(std::uint16_t port) {
  char self[4096];
  // readlink does not add a terminating NUL, so one is written here, leaving an empty path if the
  // call fails. The child is this same binary in serve mode.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = 0;
  return spawn({self, "serve", "-port", std::to_string(port)});
}

pid_t startCoturn(const std::string& binary, std::uint16_t port) {
  // Runs coturn in STUN-only mode on loopback UDP, with TCP, TLS, DTLS and the CLI switched off
  // and logs sent to stdout.
  return spawn({binary, "-n", "-S", "--listening-ip=127.0.0.1", "-p", std::to_string(port), "--no-tcp", "--no-tls",
                "--no-dtls", "--no-cli", "--log-file=stdout", "--simple-log"});
}

// Answers, not requests sent, divided by server CPU seconds. It gives 0 when no CPU time was
// measured.
double perCpuSecond(const runResult& r) { return r.serverCpuSeconds > 0 ? r.answered / r.serverCpuSeconds : 0; }

void report(const char* name, int round, const runResult& r) {
  std::printf("%-7s round %d: sent %llu answered %llu bad %llu in %.1f s, server CPU %.3f s, %.0f answers per CPU-second\n",
              name, round, static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.answered),
              static_cast<unsigned long long>(r.bad), r.seconds, r.serverCpuSeconds, perCpuSecond(r));
}

// For an even count this takes the upper middle value. For example, {3, 1, 2, 4} gives 3. An empty
// list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags = {{"rate", "1000"},   {"sources", "100"},   {"seconds", "10"},
                                              {"rounds", "3"},    {"coturn", "turnserver"},
                                              {"flood-sources", "8"}, {"flood-seconds", "3"}, {"port", "0"}};
  const bool serving = argc > 1 && std::string(argv[1]) == "serve";
  // Arguments are read in "-name value" pairs with leading dashes stripped, so -rate and --rate
  // are the same flag. Unknown names are stored as well, and a trailing argument with no value is
  // ignored.
  for (int i = serving ? 2 : 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    while (!k.empty() && k[0] == '-') k.erase(0, 1);
    flags[k] = argv[i + 1];
  }
  if (serving) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Blocked before serve starts its io thread, so that thread inherits the mask and only sigwait
    // takes these signals.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return serve(static_cast<std::uint16_t>(std::stoi(flags["port"])));
  }
  const int rate = std::stoi(flags["rate"]);
  const int sources = std::stoi(flags["sources"]);
  const double seconds = std::stod(flags["seconds"]);
  const int rounds = std::stoi(flags["rounds"]);
  std::printf("paced: %d requests/s from %d sources (%.1f/s each), %.0f s, %d rounds\n", rate, sources,
              static_cast<double>(rate) / sources, seconds, rounds);
  std::vector<double> ours, theirs;
  for (int round = 1; round <= rounds; ++round) {
    {
      const auto port = freeUdpPort();
      const pid_t pid = startOurs(port);
      // Gives the child time to bind before requests start; coturn gets 1000 ms.
      std::this_thread::sleep_for(500ms);
      // A fresh range of source addresses each round: no bucket carries over.
      const auto r = paced(pid, port, rate, sources, seconds, 10 + round, true);
      report("ours", round, r);
      ours.push_back(perCpuSecond(r));
      stopChild(pid);
    }
    if (flags["coturn"] != "none") {
      const auto port = freeUdpPort();
      const pid_t pid = startCoturn(flags["coturn"], port);
      std::this_thread::sleep_for(1000ms);
      const auto r = paced(pid, port, rate, sources, seconds, 20 + round, false);
      report("coturn", round, r);
      theirs.push_back(perCpuSecond(r));
      stopChild(pid);
    }
  }
  std::printf("median answers per CPU-second: ours %.0f", median(ours));
  // A ratio above 1 means ours answers more Bindings per CPU-second than coturn.
  if (!theirs.empty()) std::printf(", coturn %.0f, ratio %.2f", median(theirs), median(ours) / median(theirs));
  std::printf("\n");

  // The flood uses its own fresh server after all paced rounds, so no bucket state from those
  // rounds carries over.
  const auto port = freeUdpPort();
  const pid_t pid = startOurs(port);
  std::this_thread::sleep_for(500ms);
  const auto f = flood(pid, port, std::stoi(flags["flood-sources"]), std::stod(flags["flood-seconds"]));
  stopChild(pid);
  // CPU nanoseconds per offered datagram. For example, 0.5 s of server CPU over 1,000,000
  // datagrams gives 500 ns.
  std::printf("flood: offered %llu datagrams in %.1f s (%.0f/s), answered %.0f/s, server CPU %.3f s, %.0f ns per offered\n",
              static_cast<unsigned long long>(f.sent), f.seconds, f.sent / f.seconds, f.answered / f.seconds,
              f.serverCpuSeconds, f.sent ? f.serverCpuSeconds * 1e9 / static_cast<double>(f.sent) : 0.0);
  return 0;
}
