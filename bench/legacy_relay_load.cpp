// Load driver for the legacy relay port, with plain blocking sockets and one
// thread per stream end:
//   relay PORT STREAMS DIRECTION SECONDS   hosts register with signed lines,
//       controllers send one ClientHello record naming the route, then bulk
//       bytes flow (DIRECTION "toHost" or "toController") through the splice;
//   raw STREAMS SECONDS                    the same copy between the driver's
//       own loopback sockets, no hop in between;
//   forward SINK_PORT FORWARDER_PORT STREAMS SECONDS
//       through a one-hop forwarder (socat) listening on FORWARDER_PORT and
//       connecting to the driver's sink on SINK_PORT;
//   routes PORT COUNT PREFIX               COUNT hosts with distinct IDs
//       register and wait (eight at a time); prints the registration rate and "READY", leaves
//       (closes every host) at a line on standard input, prints "LEFT".
// Every figure is printed as "name value unit" on a line of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "relay/control/control_membership.hpp"
#include "bench/loopback_sockets.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/platform/json.hpp"
#include "relay/relayplane/legacy_relay_protocol.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr std::size_t bufferSize = 65536;

using loopbackSockets::connectTo;
using loopbackSockets::die;
using loopbackSockets::portOf;

int listenOn(unsigned short port) { return loopbackSockets::listenOn(port, 4096); }

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) die("send");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One answer line. The relay sends nothing behind it until the peer acts,
// so a read may take whatever has arrived.
std::string readLine(int fd) {
  std::string line;
  char b[512];
  while (line.find('\n') == std::string::npos) {
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    line.append(b, static_cast<std::size_t>(n));
  }
  return line;
}

void readExactly(int fd, std::size_t n) {
  std::vector<char> b(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, b.data() + got, n - got, 0);
    if (r <= 0) die("read");
    got += static_cast<std::size_t>(r);
  }
}

// One account and one host device per stream, signed with the platform's
// Ed25519 the way a device signs.
struct signer {
  platform::ed25519KeyPair accountKey = *platform::generateEd25519KeyPair();
  control::accountProfile profile;
  signer() {
    profile.version = 1;
    profile.signingPublicKey = accountKey.publicKey;
    profile.accountID = platform::encodeHex(platform::sha256(accountKey.publicKey));
    profile.registrationState = "registered";
  }
  std::string hostSlotLine(const std::string& hostID, const platform::ed25519KeyPair& deviceKey) const {
    relayplane::authenticationRequest r;
    r.version = 1;
    r.role = "hostSlot";
    r.account = profile;
    auto& c = r.deviceCertificate.claims;
    c.version = 1;
    c.accountID = profile.accountID;
    c.deviceID = hostID;
    c.deviceName = "Bench Mac";
    c.deviceSigningPublicKey = deviceKey.publicKey;
    c.capabilities = std::vector<std::string>{"controllable"};
    c.serialNumber = hostID;
    r.deviceCertificate.accountSignature =
        *platform::ed25519Sign(accountKey.seed, platform::asBytes(control::canonicalMembershipClaims(c)));
    r.hostDeviceID = hostID;
    r.channel = "control";
    r.issuedAtMilliseconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    r.nonce = platform::randomBytes(32);
    r.signature = *platform::ed25519Sign(deviceKey.seed, platform::asBytes(relayplane::legacySigningText(r)));
    return platform::json::encodeLine(r);
  }
};

// One TLS record holding a ClientHello with only a server_name extension.
std::string clientHello(const std::string& name) {
  std::string ext;
  auto put16 = [](std::string& s, std::size_t v) {
    s += char(v >> 8);
    s += char(v & 0xff);
  };
  put16(ext, 0);
  put16(ext, name.size() + 5);
  put16(ext, name.size() + 3);
  ext += '\0';
  put16(ext, name.size());
  ext += name;
  std::string body = "\x03\x03" + std::string(32, 'r') + std::string("\x00", 1);
  put16(body, 2);
  body += "\x13\x01";
  body += std::string("\x01\x00", 2);
  put16(body, ext.size());
  body += ext;
  std::string hs = "\x01";
  hs += char(0);
  put16(hs, body.size());
  hs += body;
  std::string record = "\x16\x03\x01";
  put16(record, hs.size());
  return record + hs;
}

// Sender and receiver of one stream for `seconds`; returns the bytes received.
std::uint64_t stream(int from, int to, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> received{0};
  std::thread reader([&] {
    std::vector<char> b(bufferSize);
    for (;;) {
      const ssize_t n = ::recv(to, b.data(), b.size(), 0);
      if (n <= 0) break;
      received += static_cast<std::uint64_t>(n);
    }
  });
  std::thread writer([&] {
    std::vector<char> b(bufferSize, 'x');
    while (!stop) {
      if (::send(from, b.data(), b.size(), MSG_NOSIGNAL) <= 0) break;
    }
    ::shutdown(from, SHUT_WR);
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::uint64_t atStop = received.load();
  stop = true;
  writer.join();
  ::shutdown(to, SHUT_RDWR);
  reader.join();
  return atStop;
}

void report(const char* name, std::uint64_t bytes, double seconds) {
  std::printf("%s %.1f MB/s\n", name, double(bytes) / seconds / 1e6);
}

void runStreams(const char* name, int streams, double seconds, const std::function<std::pair<int, int>(int)>& open) {
  std::vector<std::pair<int, int>> ends;
  for (int i = 0; i < streams; ++i) ends.push_back(open(i));
  std::vector<std::uint64_t> got(streams);
  std::vector<std::thread> runs;
  for (int i = 0; i < streams; ++i)
    runs.emplace_back([&, i] { got[i] = stream(ends[i].first, ends[i].second, seconds); });
  for (auto& t : runs) t.join();
  std::uint64_t total = 0;
  for (auto g : got) total += g;
  for (auto& [a, b] : ends) {
    ::close(a);
    ::close(b);
  }
  report(name, total, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fprintf(stderr, "usage: see the header of bench/legacy_relay_load.cpp\n");
    return 2;
  }
  const std::string mode = args[0];
  if (mode == "relay" && args.size() == 5) {
    const auto port = static_cast<unsigned short>(std::stoi(args[1]));
    const int streams = std::stoi(args[2]);
    const bool toHost = args[3] == "toHost";
    const double seconds = std::stod(args[4]);
    signer account;
    runStreams(("relay_" + args[3] + "_" + args[2]).c_str(), streams, seconds, [&](int i) {
      const auto deviceKey = *platform::generateEd25519KeyPair();
      const std::string hostID = "bench-host-" + std::to_string(::getpid()) + "-" + std::to_string(i);
      const int host = connectTo(port);
      sendAll(host, account.hostSlotLine(hostID, deviceKey));
      if (readLine(host).find("\"waiting\"") == std::string::npos) die("host not waiting");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const int controller = connectTo(port);
      const std::string hello = clientHello("control." + hostID + ".veltharrow");
      sendAll(controller, hello);
      readExactly(host, 3 + hello.size());
      return toHost ? std::pair{controller, host} : std::pair{host, controller};
    });
    return 0;
  }
  if (mode == "raw" && args.size() == 3) {
    const int l = listenOn(0);
    runStreams(("raw_" + args[1]).c_str(), std::stoi(args[1]), std::stod(args[2]), [&](int) {
      const int a = connectTo(portOf(l));
      const int b = ::accept(l, nullptr, nullptr);
      return std::pair{a, b};
    });
    return 0;
  }
  if (mode == "forward" && args.size() == 5) {
    const int sink = listenOn(static_cast<unsigned short>(std::stoi(args[1])));
    const auto forwarder = static_cast<unsigned short>(std::stoi(args[2]));
    runStreams(("forward_" + args[3]).c_str(), std::stoi(args[3]), std::stod(args[4]), [&](int) {
      const int a = connectTo(forwarder);
      const int b = ::accept(sink, nullptr, nullptr);
      return std::pair{a, b};
    });
    return 0;
  }
  if (mode == "routes" && args.size() == 4) {
    const auto port = static_cast<unsigned short>(std::stoi(args[1]));
    const int count = std::stoi(args[2]);
    signer account;
    const auto deviceKey = *platform::generateEd25519KeyPair();
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) lines.push_back(account.hostSlotLine(args[3] + "-" + std::to_string(i), deviceKey));
    // Eight registering threads, as many hosts coming online at once would.
    constexpr int registrars = 8;
    std::vector<int> hosts(lines.size(), -1);
    const auto start = clock_type::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < registrars; ++w)
      workers.emplace_back([&, w] {
        for (std::size_t i = w; i < lines.size(); i += registrars) {
          const int fd = connectTo(port);
          sendAll(fd, lines[i]);
          if (readLine(fd).find("\"waiting\"") == std::string::npos) die("host not waiting");
          hosts[i] = fd;
        }
      });
    for (auto& t : workers) t.join();
    const double took = std::chrono::duration<double>(clock_type::now() - start).count();
    std::printf("registrations_per_second %.0f /s\n", count / took);
    std::printf("READY\n");
    std::fflush(stdout);
    std::string ignored;
    std::getline(std::cin, ignored);
    for (int fd : hosts) ::close(fd);
    std::printf("LEFT\n");
    std::fflush(stdout);
    return 0;
  }
  std::fprintf(stderr, "legacy_relay_load: unknown mode or arguments\n");
  return 2;
}
