// Load driver for the TCP-TLS relay port, with plain blocking sockets and one
// thread per stream end; bytes flow one way, sender to receiver:
//   direct BYTES                       the driver's sender to its receiver
//       over one loopback connection, no hop in between;
//   forward SINK_PORT FORWARDER_PORT BYTES
//       through a one-hop forwarder (socat) listening on FORWARDER_PORT and
//       connecting to the driver's receiver on SINK_PORT;
//   relay PORT ALLOCATION_ID TOKEN BYTES
//       through the relay: the host registers with the token and reads
//       "WAIT\n"; the controller sends a synthetic ClientHello record naming
//       the route; the host reads "GO\n" and that record, then the
//       controller streams BYTES to the host;
//   idle PORT FILE COUNT EXCHANGE
//       COUNT paired sessions, one per "ALLOCATION_ID TOKEN" line of FILE,
//       each relaying the ClientHello and EXCHANGE bytes each way; prints
//       "READY" and holds them idle until a line on standard input, then
//       closes them and prints "CLOSED".
// Figures are printed as "name value unit", one a line: "seconds", "bytes"
// and "hello_bytes" (the ClientHello record the relay carried as well).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_sockets.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr std::size_t bufferSize = 65536;

using loopbackSockets::connectTo;
using loopbackSockets::die;
using loopbackSockets::portOf;

int listenOn(unsigned short port) { return loopbackSockets::listenOn(port, 16); }

void sendAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) die("send");
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::string recvExactly(int fd, std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, out.data() + got, size - got, 0);
    if (n <= 0) die("recv (" + std::to_string(got) + " of " + std::to_string(size) + ")");
    got += static_cast<std::size_t>(n);
  }
  return out;
}

// Streams `bytes` from `from` to `to`; the seconds from the first send to
// the last byte received.
double stream(int from, int to, std::uint64_t bytes) {
  const auto start = clock_type::now();
  std::thread sender([from, bytes] {
    std::vector<char> block(bufferSize, 'x');
    std::uint64_t sent = 0;
    while (sent < bytes) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - sent));
      sendAll(from, block.data(), n);
      sent += n;
    }
  });
  std::vector<char> sink(bufferSize);
  std::uint64_t received = 0;
  while (received < bytes) {
    const ssize_t n = ::recv(to, sink.data(), sink.size(), 0);
    if (n <= 0) die("recv");
    received += static_cast<std::uint64_t>(n);
  }
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  sender.join();
  return seconds;
}

void report(double seconds, std::uint64_t bytes) {
  std::printf("seconds %.6f s\nbytes %llu B\nthroughput %.3f GiB/s\n", seconds,
              static_cast<unsigned long long>(bytes), static_cast<double>(bytes) / seconds / (1 << 30));
}

void put16(std::string& s, std::size_t v) {
  s.push_back(static_cast<char>((v >> 8) & 0xff));
  s.push_back(static_cast<char>(v & 0xff));
}

// One TLS record holding a minimal ClientHello whose server_name is `name`.
std::string clientHello(const std::string& name) {
  std::string ext;
  put16(ext, 0);  // server_name
  put16(ext, name.size() + 5);
  put16(ext, name.size() + 3);
  ext.push_back(0);  // host_name
  put16(ext, name.size());
  ext += name;
  std::string body;
  body += "\x03\x03";
  body += std::string(32, '\x2a');  // random
  body.push_back(0);                // session ID
  put16(body, 2);
  body += "\x13\x01";               // TLS_AES_128_GCM_SHA256
  body += std::string("\x01\x00", 2);  // compression: null
  put16(body, ext.size());
  body += ext;
  std::string hs;
  hs.push_back(1);  // ClientHello
  hs.push_back(static_cast<char>((body.size() >> 16) & 0xff));
  put16(hs, body.size() & 0xffff);
  hs += body;
  std::string record = "\x16\x03\x01";
  put16(record, hs.size());
  return record + hs;
}

std::string routeName(const std::string& allocationID, const std::string& token) {
  const auto digest = platform::sha256(platform::asBytes(token));
  return allocationID + "." + platform::encodeHex(platform::byteView(digest.data(), 16)) + ".tcp.veltharrow";
}

struct pairedSession {
  int host = -1;
  int controller = -1;
  std::string hello;
};

// Registers the host, pairs the controller, and checks what the host reads.
pairedSession pair(unsigned short port, const std::string& allocationID, const std::string& token) {
  pairedSession s;
  s.host = connectTo(port);
  const std::string line = "{\"version\":1,\"role\":\"host\",\"accessToken\":\"" + token + "\"}\n";
  sendAll(s.host, line.data(), line.size());
  if (recvExactly(s.host, 5) != "WAIT\n") die("the host was not told WAIT");
  s.hello = clientHello(routeName(allocationID, token));
  s.controller = connectTo(port);
  sendAll(s.controller, s.hello.data(), s.hello.size());
  if (recvExactly(s.host, 3) != "GO\n") die("the host was not told GO");
  if (recvExactly(s.host, s.hello.size()) != s.hello) die("the host did not read the ClientHello as sent");
  return s;
}

int usage() {
  std::fprintf(stderr,
               "usage: tcp_relay_load direct BYTES | forward SINK_PORT FORWARDER_PORT BYTES |\n"
               "       relay PORT ALLOCATION_ID TOKEN BYTES | idle PORT FILE COUNT EXCHANGE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  if (mode == "direct" && argc == 3) {
    const std::uint64_t bytes = std::strtoull(argv[2], nullptr, 10);
    const int l = listenOn(0);
    const int from = connectTo(portOf(l));
    const int to = ::accept(l, nullptr, nullptr);
    if (to < 0) die("accept");
    report(stream(from, to, bytes), bytes);
    return 0;
  }
  if (mode == "forward" && argc == 5) {
    const int l = listenOn(static_cast<unsigned short>(std::atoi(argv[2])));
    const std::uint64_t bytes = std::strtoull(argv[4], nullptr, 10);
    std::printf("LISTENING\n");
    std::fflush(stdout);
    std::string go;
    std::getline(std::cin, go);  // the forwarder is up
    const int from = connectTo(static_cast<unsigned short>(std::atoi(argv[3])));
    const int to = ::accept(l, nullptr, nullptr);
    if (to < 0) die("accept");
    report(stream(from, to, bytes), bytes);
    return 0;
  }
  if (mode == "relay" && argc == 6) {
    const auto port = static_cast<unsigned short>(std::atoi(argv[2]));
    const std::uint64_t bytes = std::strtoull(argv[5], nullptr, 10);
    auto s = pair(port, argv[3], argv[4]);
    const double seconds = stream(s.controller, s.host, bytes);
    report(seconds, bytes);
    std::printf("hello_bytes %zu B\n", s.hello.size());
    // The controller ends its stream; the host reads the end once the relay
    // has closed the session.
    ::shutdown(s.controller, SHUT_WR);
    char c;
    if (::recv(s.host, &c, 1, 0) != 0) die("the host's stream did not end");
    ::close(s.controller);
    ::close(s.host);
    return 0;
  }
  if (mode == "idle" && argc == 6) {
    const auto port = static_cast<unsigned short>(std::atoi(argv[2]));
    std::ifstream file(argv[3]);
    const int count = std::atoi(argv[4]);
    const std::size_t exchange = std::strtoull(argv[5], nullptr, 10);
    std::vector<pairedSession> sessions;
    std::string id, token;
    const std::string toHost(exchange, 'c'), toController(exchange, 'h');
    while (static_cast<int>(sessions.size()) < count && file >> id >> token) {
      auto s = pair(port, id, token);
      sendAll(s.controller, toHost.data(), toHost.size());
      if (recvExactly(s.host, exchange) != toHost) die("controller bytes");
      sendAll(s.host, toController.data(), toController.size());
      if (recvExactly(s.controller, exchange) != toController) die("host bytes");
      sessions.push_back(s);
    }
    if (static_cast<int>(sessions.size()) != count) die("fewer allocations than sessions");
    std::printf("READY %zu\n", sessions.size());
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    for (auto& s : sessions) {
      ::close(s.controller);
      ::close(s.host);
    }
    std::printf("CLOSED\n");
    return 0;
  }
  return usage();
}
