// Shared parts of the control API load driver (bench/control_api_load*.cpp):
// identities and pre-signed requests, the verification-rate measurement,
// process figures, and keep-alive TLS clients from their own loopback
// source addresses. Header-only; the driver is one program.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "relay/control/control_membership.hpp"
#include "relay/control/control_protocol.hpp"
#include "relay/platform/state_files.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/platform/flags.hpp"


namespace loadbench {


namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;
using asio::use_awaitable;

// ------------------------------------------------------------ identities

struct account {
  platform::ed25519KeyPair key;
  control::accountProfile profile;
};

struct device {
  const account* owner = nullptr;
  platform::ed25519KeyPair key;
  // The key made once, so that signing a request is one signature rather
  // than a key derivation and a signature; shared by the signing threads.
  std::shared_ptr<EVP_PKEY> signingKey;
  control::membershipCertificate certificate;
  const std::string& id() const { return certificate.claims.deviceID; }
};

inline account newAccount() {
  account a;
  a.key = platform::generateEd25519KeyPair().value();
  a.profile.version = control::accountProfileVersion;
  a.profile.accountID = platform::encodeHex(platform::sha256(a.key.publicKey));
  a.profile.signingPublicKey = a.key.publicKey;
  a.profile.createdAtMilliseconds = 1'700'000'000'000;
  a.profile.registrationState = "registered";
  return a;
}

inline device newDevice(const account& a, std::string capability, std::string name) {
  device d;
  d.owner = &a;
  d.key = platform::generateEd25519KeyPair().value();
  d.signingKey.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, d.key.seed.data(), d.key.seed.size()),
                     EVP_PKEY_free);
  auto& c = d.certificate.claims;
  c.version = control::membershipClaimsVersion;
  c.accountID = a.profile.accountID;
  c.deviceID = platform::randomUUID();
  c.deviceName = std::move(name);
  c.deviceSigningPublicKey = d.key.publicKey;
  c.capabilities = std::vector<std::string>{std::move(capability)};
  c.issuedAtMilliseconds = 1'700'000'000'000;
  c.serialNumber = platform::randomUUID();
  d.certificate.accountSignature =
      platform::ed25519Sign(a.key.seed, platform::asBytes(control::canonicalMembershipClaims(c))).value();
  return d;
}

inline std::uint64_t wallMilliseconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

struct requestSpec {
  const device* signer = nullptr;
  std::string operation;
  std::string hostDeviceID;
  std::string recipientDeviceID;
  std::string exchangeID;
  std::string messageID;
  std::string payload;
  std::uint64_t lifeMilliseconds = 60000;
  std::string extraHeaders;  // each "Name: value\r\n"
  std::vector<std::string> messageIDs;
  std::uint16_t directProbeCount = 0;  // "allocateRelay"
  std::uint64_t directProbeElapsedMilliseconds = 0;
};

// Pure Ed25519 by the device's key.
inline platform::bytes signRequest(const device& d, platform::byteView message) {
  if (!d.signingKey) return platform::ed25519Sign(d.key.seed, message).value();
  platform::bytes signature(platform::ed25519SignatureSize);
  std::size_t size = signature.size();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, d.signingKey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) != 1 ||
      size != signature.size())
    throw std::runtime_error("ed25519 sign");
  return signature;
}

// The whole HTTP/1.1 request, signed now.
inline std::string buildRequest(const requestSpec& s) {
  control::controlRequest r;
  r.version = 2;
  r.operation = s.operation;
  r.account = s.signer->owner->profile;
  r.deviceCertificate = s.signer->certificate;
  r.hostDeviceID = s.hostDeviceID;
  r.recipientDeviceID = s.recipientDeviceID;
  r.exchangeID = s.exchangeID;
  r.messageID = s.messageID;
  r.messageIDs = s.messageIDs;
  r.payload.assign(s.payload.begin(), s.payload.end());
  r.directProbeCount = s.directProbeCount;
  r.directProbeElapsedMilliseconds = s.directProbeElapsedMilliseconds;
  r.issuedAtMilliseconds = wallMilliseconds();
  r.expiresAtMilliseconds = r.issuedAtMilliseconds + s.lifeMilliseconds;
  r.nonce = platform::randomBytes(control::controlNonceBytes);
  r.signature = signRequest(*s.signer, platform::asBytes(control::controlRequestSigningPayload(r)));
  const std::string body = control::encodeControlRequest(r);
  return fmt::format(
      "POST /v2/control HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n{}\r\n{}",
      body.size(), s.extraHeaders, body);
}

// Runs fn(i) for i in [0, n) on `threads` threads.
template <class F>
inline void parallelFor(std::size_t n, unsigned threads, F fn) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < n;) fn(i);
    });
  for (auto& t : pool) t.join();
}

inline std::vector<std::string> buildAll(const std::vector<requestSpec>& specs, unsigned threads) {
  std::vector<std::string> out(specs.size());
  parallelFor(specs.size(), threads, [&](std::size_t i) { out[i] = buildRequest(specs[i]); });
  return out;
}

// ------------------------------------------------------------ measurement

// The verification the service runs per signature, with fresh keys and
// messages of the size of a signing payload, on this thread for `seconds`.
struct verifyRate {
  double perSecond = 0;
  double perCPUSecond = 0;
};

inline double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct verifySample {
  platform::bytes key, message, signature;
};

inline std::vector<verifySample> verifySamples() {
  std::vector<verifySample> samples;
  for (int i = 0; i < 64; ++i) {
    auto k = platform::generateEd25519KeyPair().value();
    auto message = platform::randomBytes(420);
    auto sig = platform::ed25519Sign(k.seed, message).value();
    samples.push_back({k.publicKey, message, sig});
  }
  return samples;
}

// Verifies for `seconds`; adds to the counts.
inline void verifyFor(const std::vector<verifySample>& samples, double seconds, std::uint64_t& count, double& wall,
               double& cpu) {
  bool ok = true;
  const auto start = steady::now();
  const double cpuStart = threadCPUSeconds();
  const auto until = start + std::chrono::duration<double>(seconds);
  while (steady::now() < until) {
    for (const auto& s : samples) ok &= platform::ed25519Verify(s.key, s.message, s.signature);
    count += samples.size();
  }
  wall += std::chrono::duration<double>(steady::now() - start).count();
  cpu += threadCPUSeconds() - cpuStart;
  if (!ok) std::fprintf(stderr, "verification failed\n");
}

inline verifyRate measureVerification(double seconds) {
  const auto samples = verifySamples();
  std::uint64_t count = 0;
  double wall = 0, cpu = 0;
  verifyFor(samples, seconds, count, wall, cpu);
  return {count / wall, count / cpu};
}

// The same measurement in short bursts while a load runs, so that it sees the
// machine as the server does then: this VM's per-core speed differs between
// cores and drifts over a run. The bursts take turns on every online CPU,
// the server's included; one of 20 ms every 200 ms is a small part of any.
class interleavedVerification {
 public:
  interleavedVerification() : samples_(verifySamples()) {
    thread_ = std::thread([this] {
      const long cpus = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
      std::unique_lock lock(mu_);
      for (long burst = 0; !stop_; ++burst) {
        lock.unlock();
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(static_cast<int>(burst % cpus), &one);
        sched_setaffinity(0, sizeof one, &one);  // where it fails, the burst runs where it is
        verifyFor(samples_, 0.02, count_, wall_, cpu_);
        lock.lock();
        cv_.wait_for(lock, std::chrono::milliseconds(180), [this] { return stop_; });
      }
    });
  }
  verifyRate finish() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    return {count_ / wall_, count_ / cpu_};
  }

 private:
  std::vector<verifySample> samples_;
  std::uint64_t count_ = 0;
  double wall_ = 0, cpu_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// utime + stime from a /proc stat file, in seconds.
inline double statCPUSeconds(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields from "state" (3) on; utime is 14 and stime 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline double processCPUSeconds(int pid) { return statCPUSeconds(fmt::format("/proc/{}/stat", pid)); }

// Busy CPU seconds of the whole machine (all but idle and iowait, from
// /proc/stat), to tell the load of other processes from the server's own.
inline double machineBusySeconds() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  unsigned long long v[10] = {};
  in >> cpu;
  for (auto& x : v) in >> x;
  const unsigned long long busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
  return static_cast<double>(busy) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of each thread of a process, by thread id.
inline std::map<std::string, double> threadCPUSeconds(int pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec))
    out[e.path().filename().string()] = statCPUSeconds((e.path() / "stat").string());
  return out;
}

inline long residentKiB(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

inline double selfCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// The run's figures beside the one-core Ed25519 verification rate: the rate
// measured during the load is the one a goal is judged by; the quiet ones
// before and after are shown beside it. `goal` is printed with the ratio.
inline void printVerificationSummary(std::size_t ok, double serverCPU, const verifyRate& before,
                                     const verifyRate& during, const verifyRate& after,
                                     double verificationsPerRequest, const char* goal) {
  const double perCore = static_cast<double>(ok) / serverCPU;
  const double verifyBound = during.perCPUSecond / verificationsPerRequest;
  const double quietBound = (before.perCPUSecond + after.perCPUSecond) / 2 / verificationsPerRequest;
  std::printf("ed25519_verify_per_cpu_second_one_core: during the load %.0f; quiet, before %.0f and after %.0f\n",
              during.perCPUSecond, before.perCPUSecond, after.perCPUSecond);
  std::printf("verifications_per_request: %.2f\n", verificationsPerRequest);
  std::printf("verification_bound_requests_per_core_second: %.0f (quiet: %.0f)\n", verifyBound, quietBound);
  std::printf("served_requests_per_server_core_second: %.0f\n", perCore);
  std::printf("ratio_to_verification_bound: %.1f%% (%sagainst the quiet measurements %.1f%%)\n",
              100.0 * perCore / verifyBound, goal, 100.0 * perCore / quietBound);
}

inline double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// ------------------------------------------------------------ connections

// A loopback source address per index: 127.<a>.<b>.<c>, never .0 or .255.
inline asio::ip::address_v4 sourceAddress(unsigned base, std::size_t i) {
  const unsigned c = 1 + i % 250;
  const unsigned b = (i / 250) % 250;
  const unsigned a = base + static_cast<unsigned>(i / 62500);
  return asio::ip::address_v4((127u << 24) | (a << 16) | (b << 8) | c);
}

struct httpAnswer {
  int status = 0;
  std::string body;
};

using tlsStream = asio::ssl::stream<tcp::socket>;

struct client {
  std::unique_ptr<tlsStream> stream;
  std::string buffer;
};

// `resume`, when given, is offered for resumption.
inline asio::awaitable<void> connectClient(client& c, asio::ssl::context& tls, tcp::endpoint server,
                                           asio::ip::address_v4 source, SSL_SESSION* resume = nullptr) {
  auto ex = co_await asio::this_coro::executor;
  c.stream = std::make_unique<tlsStream>(ex, tls);
  auto& sock = c.stream->next_layer();
  sock.open(tcp::v4());
  sock.bind(tcp::endpoint(source, 0));
  co_await sock.async_connect(server, use_awaitable);
  sock.set_option(tcp::no_delay(true));
  SSL_set_tlsext_host_name(c.stream->native_handle(), "localhost");
  if (resume) SSL_set_session(c.stream->native_handle(), resume);
  c.stream->set_verify_callback(asio::ssl::host_name_verification("localhost"));
  co_await c.stream->async_handshake(asio::ssl::stream_base::client, use_awaitable);
}

inline asio::awaitable<httpAnswer> readAnswer(client& c) {
  auto more = [&]() -> asio::awaitable<void> {
    const std::size_t old = c.buffer.size();
    c.buffer.resize(old + 16384);
    std::size_t n = co_await c.stream->async_read_some(asio::buffer(c.buffer.data() + old, 16384), use_awaitable);
    c.buffer.resize(old + n);
  };
  std::size_t headEnd;
  while ((headEnd = c.buffer.find("\r\n\r\n")) == std::string::npos) co_await more();
  httpAnswer a;
  if (c.buffer.size() >= 12) a.status = std::atoi(c.buffer.c_str() + 9);
  std::size_t length = 0;
  {
    std::string head = c.buffer.substr(0, headEnd);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return std::tolower(ch); });
    auto at = head.find("\r\ncontent-length:");
    if (at == std::string::npos) throw std::runtime_error("answer without Content-Length");
    length = std::stoul(head.substr(at + 17));
  }
  const std::size_t total = headEnd + 4 + length;
  while (c.buffer.size() < total) co_await more();
  a.body = c.buffer.substr(headEnd + 4, length);
  c.buffer.erase(0, total);
  co_return a;
}

// A client-side mirror of the server's per-peer bucket, a little smaller.
struct pacer {
  double capacity, rate, tokens;
  steady::time_point at = steady::now();
  pacer(double cap, double r) : capacity(cap), rate(r), tokens(cap) {}
  // How long to wait before the next request may go.
  steady::duration take() {
    const auto now = steady::now();
    tokens = std::min(capacity, tokens + std::chrono::duration<double>(now - at).count() * rate);
    at = now;
    if (tokens >= 1) {
      tokens -= 1;
      return steady::duration::zero();
    }
    const double wait = (1 - tokens) / rate;
    tokens = 0;
    at = now + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(wait));
    return std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(wait));
  }
};

struct outcome {
  std::map<int, std::size_t> statuses;
  std::vector<std::pair<int, double>> latencies;  // (kind, milliseconds)
  std::size_t failures = 0;
  double pacedSeconds = 0;
  std::string firstRefusal;
};

// Several threads, each with its own io_context; connection i runs on thread i % n.
class clientPool {
 public:
  explicit clientPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
  }
  asio::io_context& context(std::size_t i) { return *contexts_[i % contexts_.size()]; }
  // `busy`: the threads poll instead of sleeping in epoll_wait. On loopback
  // the sender pays for waking a sleeping receiver (an interprocessor
  // interrupt, costly on a VM), so a driver that sleeps between answers
  // charges its own wake-ups to the server's CPU time; a busy driver on a
  // CPU of its own does not.
  void run(bool busy = false) {
    std::vector<std::thread> pool;
    for (auto& c : contexts_)
      pool.emplace_back([&c, busy] {
        if (!busy) {
          c->run();
        } else {
          while (!c->stopped())
            if (c->poll() == 0) sched_yield();
        }
        c->restart();
      });
    for (auto& t : pool) t.join();
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
};

struct connectionJob {
  std::vector<const std::string*> requests;
  std::vector<int> kinds;
  outcome result;
};

// One connection: its requests in order, each after the pacer allows it.
inline asio::awaitable<void> runJob(connectionJob& job, client& c, double paceCapacity, double paceRate) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  pacer pace(paceCapacity, paceRate);
  for (std::size_t i = 0; i < job.requests.size(); ++i) {
    if (auto wait = pace.take(); wait > steady::duration::zero()) {
      job.result.pacedSeconds += std::chrono::duration<double>(wait).count();
      timer.expires_after(wait);
      co_await timer.async_wait(use_awaitable);
    }
    const auto start = steady::now();
    try {
      co_await asio::async_write(*c.stream, asio::buffer(*job.requests[i]), use_awaitable);
      httpAnswer a = co_await readAnswer(c);
      const double ms = std::chrono::duration<double, std::milli>(steady::now() - start).count();
      ++job.result.statuses[a.status];
      if (a.status == 200) {
        job.result.latencies.emplace_back(job.kinds[i], ms);
        // A fetch in a pair must find the description just published.
        if (job.kinds[i] == 2 && a.body.find("\"descriptions\":[{") == std::string::npos) ++job.result.failures;
      } else if (job.result.firstRefusal.empty()) {
        job.result.firstRefusal = fmt::format("{} {}", a.status, a.body);
      }
    } catch (const std::exception& e) {
      ++job.result.failures;
      if (job.result.firstRefusal.empty()) job.result.firstRefusal = e.what();
      co_return;
    }
  }
}

struct commonOptions {
  std::string host = "127.0.0.1";
  std::uint64_t port = 0;
  std::string caFile;
  std::uint64_t serverPID = 0;
  std::uint64_t threads = 3;
  std::uint64_t signThreads = 8;
  std::uint64_t sourceBase = 10;
  bool busyPoll = true;
};

inline std::unique_ptr<asio::ssl::context> clientTLS(const commonOptions& o) {
  auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  tls->set_verify_mode(asio::ssl::verify_peer);
  tls->load_verify_file(o.caFile);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_3_VERSION);
  return tls;
}

// Connects every client (source address per `addressOf(i)`), a bounded
// number of handshakes at a time, and sends each one GET /healthz: the
// server gives a fresh connection only its header time-out before the first
// request, a kept-alive one its idle time-out.
inline void connectAll(std::vector<client>& clients, clientPool& pool, asio::ssl::context& tls, const commonOptions& o,
                const std::function<asio::ip::address_v4(std::size_t)>& addressOf, std::size_t& failed) {
  const tcp::endpoint server(asio::ip::make_address(o.host), static_cast<unsigned short>(o.port));
  std::atomic<std::size_t> bad{0};
  const std::size_t contexts = o.threads, workers = 32;
  static const std::string probe = "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n";
  for (std::size_t t = 0; t < contexts; ++t) {
    for (std::size_t w = 0; w < workers; ++w) {
      asio::co_spawn(
          pool.context(t),
          [&, t, w]() -> asio::awaitable<void> {
            for (std::size_t i = t + contexts * w; i < clients.size(); i += contexts * workers) {
              try {
                co_await connectClient(clients[i], tls, server, addressOf(i));
                co_await asio::async_write(*clients[i].stream, asio::buffer(probe), use_awaitable);
                httpAnswer a = co_await readAnswer(clients[i]);
                if (a.status != 200) throw std::runtime_error(fmt::format("GET /healthz: {}", a.status));
              } catch (const std::exception& e) {
                if (bad.fetch_add(1) == 0) std::fprintf(stderr, "connect: %s\n", e.what());
                clients[i].stream.reset();
              }
            }
          },
          asio::detached);
    }
  }
  pool.run();
  failed = bad.load();
}

inline void printLatencies(const char* label, std::vector<double> v) {
  if (v.empty()) return;
  const double p50 = percentile(v, 50), p90 = percentile(v, 90), p99 = percentile(v, 99);
  std::printf("%s_latency_ms: p50 %.2f  p90 %.2f  p99 %.2f  max %.2f  (n=%zu)\n", label, p50, p90, p99, v.back(),
              v.size());
}


}  // namespace loadbench
