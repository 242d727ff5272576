// TURN admission flood driver: what a flood of bogus authenticated requests
// costs our TURN server, and what an honest client sees meanwhile.
//
// The server runs in this process on loopback. Each flooder socket first
// fetches a valid nonce (an Allocate without credentials gets 401), then
// sends Allocates that carry that nonce, a wrong MESSAGE-INTEGRITY and a new
// transaction ID each, padded to -size bytes, as fast as it can for
// -seconds. An honest client with an allocation refreshes it every 50 ms.
// Reported: the process's resident memory before and at its peak, requests
// sent, the server's in-flight peak and drops, and the honest client's
// Refresh round trips.
//
//   turn_flood_driver [-seconds 10] [-flooders 8] [-size 65000] [-threads 4]
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "relay/platform/crypto.hpp"
#include "relay/platform/stun/stun_codec.hpp"
#include "relay/platform/turn/turn_server.hpp"

namespace {

namespace stun = platform::stun;
namespace turn = platform::turn;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using steadyClock = std::chrono::steady_clock;

// The server's hooks and the honest client derive their keys from this same realm and password, so
// honest requests pass the integrity check. Flooders derive theirs from "wrong".
const std::string realm = "flood.test";
const std::string password = "flood-password";

// Every username gets a key derived from the shared password, so only requests keyed with it
// verify. Quota and peer checks always allow, and the allocation callbacks do nothing.
class acceptAll : public turn::hooks {
 public:
  std::optional<turn::longTermKey> authenticate(std::string_view username, const turn::udpEndpoint&,
                                                std::uint16_t) override {
    return stun::longTermKey(username, realm, password);
  }
  bool quota(std::string_view, const turn::udpEndpoint&) override { return true; }
  bool peerPermitted(const asio::ip::address&) override { return true; }
  void allocationCreated(const turn::udpEndpoint&, std::string_view, const turn::udpEndpoint&) override {}
  void allocationDeleted(const turn::udpEndpoint&, std::string_view) override {}
};

// Reads VmRSS from /proc/self/status in KB; stol skips the leading spaces and stops before " kB".
// Because the server runs in this process, the figure covers the server and the driver together.
// It returns 0 if the line is absent.
long residentKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The one-second receive timeout makes recv return -1 after a second of silence, and that is how
// exchange gives up.
int udpSocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

stun::transactionId randomId() {
  stun::transactionId id;
  platform::fillRandom(id);
  return id;
}

// Sends `req` and waits up to a second for the answer with its ID.
std::optional<platform::bytes> exchange(int fd, const turn::udpEndpoint& server, const platform::bytes& req) {
  ::sendto(fd, req.data(), req.size(), 0, server.data(), static_cast<socklen_t>(server.size()));
  // The transaction ID sits at bytes 8 to 19 of the 20-byte STUN header. Datagrams that are
  // shorter, or that carry another ID, are skipped and the loop keeps reading. A timeout returns
  // nullopt.
  platform::bytes buf(65536);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    if (n >= 20 && std::equal(req.begin() + 8, req.begin() + 20, buf.begin() + 8)) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
  }
}

// Returns an empty string when the answer does not decode or has no NONCE. allocateRequest then
// sends no credentials.
std::string nonceOf(const platform::bytes& answer) {
  auto m = stun::decode(answer);
  if (!m) return {};
  const auto* n = m->find(stun::attr::nonce);
  return n ? platform::toText(n->value) : std::string();
}

// The SOFTWARE text is padTo - 200 bytes: 64800 bytes for the default 65000, and none when padTo
// is 200 or less. With a nonce, USERNAME, REALM and NONCE follow and MESSAGE-INTEGRITY comes last,
// so the MAC covers the padding. Without a nonce there are no credentials, which draws the 401
// that carries a nonce.
platform::bytes allocateRequest(const std::string& user, const std::string& nonce, const platform::byteView key,
                                std::size_t padTo) {
  stun::builder b(stun::messageType(stun::method::allocate, stun::messageClass::request), randomId());
  b.addRequestedTransport(stun::transportUdp);
  if (padTo > 200) b.addText(stun::attr::software, std::string(padTo - 200, 'p'));
  if (!nonce.empty()) {
    b.addText(stun::attr::username, user).addText(stun::attr::realm, realm).addText(stun::attr::nonce, nonce);
    b.addMessageIntegrity(key);
  }
  return *std::move(b).finish();
}

int indexOfPercentile(std::size_t n, double q) {
  return static_cast<int>(std::min<double>(static_cast<double>(n) - 1, q * static_cast<double>(n)));
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments are read as flag/value pairs with leading dashes stripped; a trailing flag without a
  // value is ignored.
  std::map<std::string, std::string> flags = {{"seconds", "10"}, {"flooders", "8"}, {"size", "65000"}, {"threads", "4"}};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    while (!k.empty() && k[0] == '-') k.erase(0, 1);
    flags[k] = argv[i + 1];
  }
  const double seconds = std::stod(flags["seconds"]);
  const int flooders = std::stoi(flags["flooders"]);
  const std::size_t size = std::stoul(flags["size"]);
  const int threads = std::stoi(flags["threads"]);

  asio::io_context io;
  // The work guard keeps io.run from returning while the server has nothing queued. It is reset at
  // shutdown so the pool threads can finish.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  const auto lo = asio::ip::make_address("127.0.0.1");
  turn::serverSettings s;
  s.listen = turn::udpEndpoint(lo, 0);
  s.realm = realm;
  s.hooks = std::make_shared<acceptAll>();
  s.generator = *turn::portRangeRelayGenerator::make(io, lo, lo, 0, 0);
  auto started = turn::server::start(io, s);
  if (!started) {
    std::fprintf(stderr, "start: %s\n", started.error().text().c_str());
    return 1;
  }
  auto& srv = **started;
  const auto server = srv.localEndpoint();
  std::this_thread::sleep_for(200ms);
  // This is the baseline for the memory figure, taken after the server has started but before any
  // allocation or flood.
  const long rssBefore = residentKb();

  // The honest client: allocate, then refresh every 50 ms.
  const int honestFd = udpSocket();
  const auto honestKey = stun::longTermKey("honest", realm, password);
  // The first Allocate carries no credentials and exists only to fetch a nonce. That nonce is
  // reused for the real Allocate and for every Refresh that follows.
  std::string honestNonce = nonceOf(*exchange(honestFd, server, allocateRequest("honest", "", honestKey, 0)));
  auto allocated = exchange(honestFd, server, allocateRequest("honest", honestNonce, honestKey, 0));
  if (!allocated || stun::classOf(stun::decode(*allocated)->type) != stun::messageClass::successResponse) {
    std::fprintf(stderr, "the honest client could not allocate\n");
    return 1;
  }

  // `done` tells the flooders to stop; `sent` is incremented by all flooder threads together.
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> sent{0};
  std::vector<std::thread> floods;
  for (int f = 0; f < flooders; ++f)
    floods.emplace_back([&, f] {
      // Each flooder has its own socket and username, so the server sees separate clients. If the
      // challenge goes unanswered, the nonce is empty and the flood requests carry no credentials.
      const int fd = udpSocket();
      const std::string user = "flooder" + std::to_string(f);
      const auto wrongKey = stun::longTermKey(user, realm, "wrong");
      const auto challenge = exchange(fd, server, allocateRequest(user, "", wrongKey, 0));
      // The request is built once; the loop only rewrites its transaction ID, so building a
      // message costs nothing per send.
      platform::bytes req = allocateRequest(user, challenge ? nonceOf(*challenge) : "", wrongKey, size);
      std::uint64_t n = 0;
      while (!done) {
        ++n;
        // The counter overwrites the first 8 of the 12 ID bytes. MESSAGE-INTEGRITY is not
        // recomputed, so every request still carries a MAC the server cannot verify.
        std::memcpy(req.data() + 8, &n, sizeof n);  // a new transaction each time
        // Only sends the kernel accepted are counted.
        if (::sendto(fd, req.data(), req.size(), 0, server.data(), static_cast<socklen_t>(server.size())) > 0)
          ++sent;
      }
      ::close(fd);
    });

  std::vector<double> refreshMs;
  int refreshLost = 0;
  long rssPeak = rssBefore;
  std::size_t inFlightPeak = 0;
  const auto until = steadyClock::now() + std::chrono::duration<double>(seconds);
  while (steadyClock::now() < until) {
    const auto t0 = steadyClock::now();
    // Each Refresh gets a fresh transaction ID and a 600 s lifetime, and is signed with the honest
    // key and the nonce obtained at start.
    stun::builder b(stun::messageType(stun::method::refresh, stun::messageClass::request), randomId());
    b.addUint32(stun::attr::lifetime, 600)
        .addText(stun::attr::username, "honest")
        .addText(stun::attr::realm, realm)
        .addText(stun::attr::nonce, honestNonce)
        .addMessageIntegrity(honestKey);
    // Any reply with the matching ID counts as answered, whether it is a success or an error
    // response.
    auto r = exchange(honestFd, server, *std::move(b).finish());
    if (r)
      refreshMs.push_back(std::chrono::duration<double, std::milli>(steadyClock::now() - t0).count());
    else
      ++refreshLost;
    // Resident memory and the in-flight peak are sampled once per round, so a peak between samples
    // can be missed.
    rssPeak = std::max(rssPeak, residentKb());
    inFlightPeak = std::max(inFlightPeak, srv.stats().admissionsInFlight);
    std::this_thread::sleep_for(50ms);
  }
  done = true;
  // The flooders are joined before the server's stats are read, so the drop count includes the
  // last sends.
  for (auto& t : floods) t.join();
  const auto st = srv.stats();
  // Sorted so pct can index percentiles and back() is the maximum.
  std::sort(refreshMs.begin(), refreshMs.end());
  auto pct = [&](double q) { return refreshMs.empty() ? 0.0 : refreshMs[indexOfPercentile(refreshMs.size(), q)]; };
  std::printf("flooders %d, %zu-byte requests, %.0f s\n", flooders, size, seconds);
  std::printf("sent %llu (%.0f/s)  admission drops %llu  in flight peak %zu  client records %zu\n",
              static_cast<unsigned long long>(sent.load()), static_cast<double>(sent.load()) / seconds,
              static_cast<unsigned long long>(st.admissionDrops), inFlightPeak, st.clients);
  std::printf("resident memory before %ld KB, peak %ld KB\n", rssBefore, rssPeak);
  std::printf("honest Refresh: %zu answered, %d lost, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", refreshMs.size(),
              refreshLost, pct(0.5), pct(0.99), refreshMs.empty() ? 0.0 : refreshMs.back());
  (void)srv.close();
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
  ::close(honestFd);
  return 0;
}
