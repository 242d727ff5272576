// Helpers shared by this directory's tests: an io_context pool, a throw-away
// certificate made with the openssl CLI, a blocking loopback client for
// writing raw bytes (plain or TLS), and shell commands with captured output.
// Only *_test.cpp files include this header.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <sys/socket.h>
#include <sys/wait.h>

#include "relay/platform/http/server.hpp"

namespace platform::http::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A pool like the service's: several threads on one io_context.
class ioPool {
 public:
  explicit ioPool(int threads = 4) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ioPool() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs a coroutine on the pool and waits for it, at most `limit`.
  template <class T>
  std::optional<T> run(asio::awaitable<T> a, std::chrono::milliseconds limit = 20s) {
    // co_spawn hands back a default-constructed value first; result<T> has none.
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(inner); };
    auto f = asio::co_spawn(io_, wrapped(std::move(a)), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A temporary directory removed at the end of the test.
class tempDir {
 public:
  tempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "http-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~tempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

struct commandResult {
  int status = -1;
  std::string output;  // stdout and stderr
};

inline commandResult runCommand(const std::string& cmd) {
  commandResult r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A self-signed certificate for "localhost" and 127.0.0.1.
struct testCertificate {
  tempDir dir;
  std::string cert = dir.file("cert.pem");
  std::string key = dir.file("key.pem");
  bool ok = false;
  testCertificate() {
    auto r = runCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                        " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
                        " -keyout " + key + " -out " + cert);
    ok = r.status == 0;
    if (!ok) ADD_FAILURE() << "openssl req failed: " << r.output;
  }
};

// Blocking loopback client with a receive time-out, so a test never hangs.
class rawClient {
 public:
  // A connect or handshake failure is a test failure unless `mayFail`.
  rawClient(std::uint16_t port, bool tls, std::chrono::milliseconds recvTimeout = 5s,
            const char* host = "127.0.0.1", bool mayFail = false)
      : ctx_(asio::ssl::context::tls_client), tlsStream_(io_, ctx_), tls_(tls) {
    auto& sock = tlsStream_.next_layer();
    boost::system::error_code ec;
    sock.connect({asio::ip::make_address(host), port}, ec);
    if (ec) {
      if (!mayFail) ADD_FAILURE() << "connect: " << ec.message();
      return;
    }
    recvTimeout_ = recvTimeout;
    if (tls_) {
      tlsStream_.set_verify_mode(asio::ssl::verify_none);
      tlsStream_.handshake(asio::ssl::stream_base::client, ec);
      if (ec && !mayFail) ADD_FAILURE() << "tls handshake: " << ec.message();
    }
    connected_ = !ec;
  }

  bool connected() const { return connected_; }
  std::uint16_t localPort() {
    boost::system::error_code ec;
    auto ep = tlsStream_.next_layer().local_endpoint(ec);
    return ec ? 0 : ep.port();
  }
  int nativeHandle() { return tlsStream_.next_layer().native_handle(); }

  bool send(std::string_view data) {
    boost::system::error_code ec;
    if (tls_)
      asio::write(tlsStream_, asio::buffer(data.data(), data.size()), ec);
    else
      asio::write(tlsStream_.next_layer(), asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

  // Reads until `want` appears (returns everything read so far), the peer
  // closes, or the receive time-out passes.
  std::string readUntil(std::string_view want) {
    while (buffer_.find(want) == std::string::npos) {
      if (!readMore()) break;
    }
    return buffer_;
  }
  // Reads until the peer closes (true) or the time-out passes (false).
  bool readToClose() {
    while (readMore()) {
    }
    return closed_;
  }
  const std::string& received() const { return buffer_; }
  bool closed() const { return closed_; }

  void close() {
    boost::system::error_code ec;
    tlsStream_.next_layer().close(ec);
  }

 private:
  // One read with a time-out, run on the client's own io_context (a TLS
  // stream may hold decrypted or undecrypted bytes the socket no longer shows).
  bool readMore() {
    std::array<char, 4096> buf;
    boost::system::error_code ec;
    std::size_t n = 0;
    bool timedOut = false;
    asio::steady_timer timer(io_);
    timer.expires_after(recvTimeout_);
    auto done = [&](boost::system::error_code e, std::size_t got) {
      ec = e;
      n = got;
      timer.cancel();
    };
    if (tls_)
      tlsStream_.async_read_some(asio::buffer(buf), done);
    else
      tlsStream_.next_layer().async_read_some(asio::buffer(buf), done);
    timer.async_wait([&](boost::system::error_code e) {
      if (e) return;
      timedOut = true;
      tlsStream_.next_layer().cancel();
    });
    io_.restart();
    io_.run();
    if (n > 0) buffer_.append(buf.data(), n);
    if (timedOut) return false;
    if (ec) {
      closed_ = true;
      return false;
    }
    return true;
  }

  asio::io_context io_;
  asio::ssl::context ctx_;
  asio::ssl::stream<asio::ip::tcp::socket> tlsStream_;
  bool tls_;
  std::chrono::milliseconds recvTimeout_{5000};
  bool connected_ = false;
  bool closed_ = false;
  std::string buffer_;
};

// A running server on 127.0.0.1 with an ephemeral port; shut down at the end.
class runningServer {
 public:
  runningServer(ioPool& pool, serverOptions options, handler h) : pool_(pool) {
    if (options.listenAddress.empty()) options.listenAddress = "127.0.0.1:0";
    auto made = newServer(pool.executor(), std::move(options), std::move(h));
    if (!made) {
      ADD_FAILURE() << "newServer: " << made.error().text();
      return;
    }
    srv_ = std::move(*made);
    if (auto e = srv_->listen()) {
      ADD_FAILURE() << "listen: " << e.text();
      return;
    }
    served_ = asio::co_spawn(pool.executor(), srv_->serve(), asio::use_future);
  }
  ~runningServer() {
    if (srv_ && !stopped_) stop(1s);
  }

  server& get() { return *srv_; }
  std::uint16_t port() const { return srv_ ? srv_->port() : 0; }
  std::string url(bool tls, std::string_view path = "/") const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }

  // Shuts down and returns what serve() returned.
  std::optional<error> stop(std::chrono::milliseconds grace) {
    stopped_ = true;
    srv_->shutdownBlocking(grace);
    if (served_.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return served_.get();
  }
  std::future<error>& served() { return served_; }

 private:
  ioPool& pool_;
  std::unique_ptr<server> srv_;
  std::future<error> served_;
  bool stopped_ = false;
};

}  // namespace platform::http::testing
