// A legacy relay on a loopback port for tests, with blocking peers: plain
// POSIX sockets with receive time-outs, driven from the test's thread.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "relay/platform/async/context_threads.hpp"
#include "relay/platform/log.hpp"
#include "relay/relayplane/legacy_relay.hpp"
#include "relay/relayplane/legacy_relay_test_support.hpp"

namespace relayplane::legacyTest {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Keeps every log line for the checks.
class capturedLog : public platform::logSink {
 public:
  // Called from any thread that logs, hence the lock.
  void write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // Substring match on any captured line.
  bool has(std::string_view text) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Counts lines that contain the text, not the number of occurrences.
  int count(std::string_view text) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A fake steady clock the route table reads.
struct manualClock {
  // Shared, so every function made by fn() sees later advances, including one already handed to
  // the route table.
  std::shared_ptr<std::atomic<std::int64_t>> offsetMs = std::make_shared<std::atomic<std::int64_t>>(0);
  steadyClock::time_point base = steadyClock::now();
  // Captures the shared offset and the base by value; the returned function stays valid after this
  // clock is gone.
  std::function<steadyClock::time_point()> fn() const {
    return [o = offsetMs, b = base] { return b + std::chrono::milliseconds(o->load()); };
  }
  void advance(std::chrono::milliseconds d) { *offsetMs += d.count(); }
};

class relayHarness {
 public:
  // The work guard keeps io_.run() from returning while nothing is queued yet.
  explicit relayHarness(legacyRelayOptions options = defaults())
      : work_(asio::make_work_guard(io_)), threads_(2) {
    log_ = std::make_shared<capturedLog>();
    // Replaces the process-wide log sink until stop() restores standard error.
    platform::setLogSink(log_);
    pool_ = std::thread([this] { io_.run(); });
    // Tests that do not set a wall clock get fixedNow for every reading.
    if (!options.wallMilliseconds) options.wallMilliseconds = [] { return fixedNow; };
    server_ = std::make_unique<relayServer>(std::move(options));
    // Port 0 lets the system pick a free port, read back next.
    auto l = platform::tcp::listener::bind(io_.get_executor(), "127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().text());
    listener_ = std::move(*l);
    port_ = listener_->port();
    // The future resolves with serveRelay's error when the serving loop ends.
    served_ = asio::co_spawn(io_, serveRelay(*listener_, *server_, threads_.executors()), asio::use_future);
  }
  ~relayHarness() { stop(); }

  static legacyRelayOptions defaults() {
    legacyRelayOptions o;
    o.publicHost = "relay.test";
    o.publicPort = 8081;
    return o;
  }

  // The order matters: the listener closes first so no new connection arrives, then the server
  // closes and its tasks get up to 2 s, and the serving future up to 5 s. The threads and io_ stop
  // only after that. stopped_ makes a second call and the destructor's call do nothing.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    listener_->close();
    server_->close();
    server_->waitConnectionTasks(steadyClock::now() + 2s);
    served_.wait_for(5s);
    threads_.stop();
    work_.reset();
    io_.stop();
    pool_.join();
    platform::restoreStandardErrorLog();
  }

  relayServer& server() { return *server_; }
  unsigned short port() const { return port_; }
  const capturedLog& log() const { return *log_; }
  std::future<platform::error>& served() { return served_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread pool_;
  platform::contextThreads threads_;
  std::shared_ptr<capturedLog> log_;
  std::unique_ptr<relayServer> server_;
  std::unique_ptr<platform::tcp::listener> listener_;
  unsigned short port_ = 0;
  std::future<platform::error> served_;
  bool stopped_ = false;
};

// A blocking loopback peer.
class peer {
 public:
  explicit peer(unsigned short port, std::chrono::milliseconds timeout = 3000ms) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Splits the time-out into seconds and microseconds: 3000 ms gives 3 s and 0 µs, 1500 ms gives
    // 1 s and 500000 µs. The time-outs make blocking reads and sends return instead of hanging a
    // test.
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is recorded rather than thrown.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  peer(const peer&) = delete;
  peer& operator=(const peer&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE; the loop
      // resends after partial sends.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // One line with its newline; "" on the end of the stream or a time-out.
  std::string readLine() {
    std::string line;
    char c;
    // Reads one byte at a time so nothing after the newline is consumed.
    while (::recv(fd_, &c, 1, 0) == 1) {
      line += c;
      if (c == '\n') return line;
    }
    return line;
  }
  // Exactly n bytes, or fewer on the end or a time-out.
  std::string readExactly(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      // Zero is the end of stream; a negative value is a time-out or an error.
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // True when the relay closed the connection (end of stream or reset)
  // rather than leaving it open until the time-out.
  bool closedByRelay() {
    char c;
    // Zero is an orderly close. EAGAIN or EWOULDBLOCK is the receive time-out, so false, and any
    // other error, such as a reset, counts as closed. A byte that does arrive also gives false.
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 0) return true;
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Waits until the relay holds `n` waiting hosts: "waiting" is written just
// before the connection is queued.
inline bool waitParked(relayServer& server, std::size_t n) {
  // Polls up to 500 times, 5 ms apart: about 2.5 s in all.
  for (int i = 0; i < 500 && server.parkedHosts() < n; ++i) std::this_thread::sleep_for(5ms);
  return server.parkedHosts() >= n;
}

// The first flight of a real TLS client naming `serverName`.
inline std::string clientHello(const std::string& serverName) {
  // Memory BIOs stand in for the socket: SSL_set_bio hands both to ssl, which frees them. With no
  // reply the handshake cannot finish and stops after writing the ClientHello into out, which is
  // copied before ssl goes.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_tlsext_host_name(ssl.get(), serverName.c_str());
  SSL_set_connect_state(ssl.get());
  (void)SSL_do_handshake(ssl.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A blocking listener for a test's HTTP back end or stand-in peer.
class backEnd {
 public:
  // Binds port 0 on loopback and reads the chosen port back with getsockname.
  backEnd() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~backEnd() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The next connection's descriptor (blocking).
  int acceptOne() { return ::accept(fd_, nullptr, nullptr); }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

}  // namespace relayplane::legacyTest
