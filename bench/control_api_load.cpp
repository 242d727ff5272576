// Load driver for POST "/v2/control" of a running relay over keep-alive TLS.
//
//   control_api_load -mode throughput -operation heartbeat|pairs ...
//     Pre-signs every request, then sends them from many connections, each
//     bound to its own loopback source address, and reports requests per
//     second, latency percentiles and the server's CPU time (from
//     /proc/<pid>/stat) beside the Ed25519 verification rate of one core
//     measured in the same run: in short bursts during the load (the figure
//     the ratio uses) and quietly before and after it.
//   control_api_load -mode longpoll ...
//     Holds N long-polling "fetchDescriptions" (each device polls its own
//     mailbox), samples the server's resident memory, then wakes each poll
//     with one "publishDescription" and reports the wake latency percentiles.
//
// The service limits requests per peer address (60 burst, 20/s) and per
// signing device (20 burst, 4/s), and holds at most 10000 buckets of each.
// The driver stays inside them: every connection has its own source address
// and paces itself with a bucket a little below the server's, and no device
// signs more requests than its burst. Output is "name: value" lines.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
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

#include "relay/control/control_membership.hpp"
#include "relay/control/control_protocol.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/platform/flags.hpp"

namespace {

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
  control::membershipCertificate certificate;
  const std::string& id() const { return certificate.claims.deviceID; }
};

account newAccount() {
  account a;
  a.key = platform::generateEd25519KeyPair().value();
  a.profile.version = control::accountProfileVersion;
  a.profile.accountID = platform::encodeHex(platform::sha256(a.key.publicKey));
  a.profile.signingPublicKey = a.key.publicKey;
  a.profile.createdAtMilliseconds = 1'700'000'000'000;
  a.profile.registrationState = "registered";
  return a;
}

device newDevice(const account& a, std::string capability, std::string name) {
  device d;
  d.owner = &a;
  d.key = platform::generateEd25519KeyPair().value();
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

std::uint64_t wallMilliseconds() {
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
};

// The whole HTTP/1.1 request, signed now.
std::string buildRequest(const requestSpec& s) {
  control::controlRequest r;
  r.version = 2;
  r.operation = s.operation;
  r.account = s.signer->owner->profile;
  r.deviceCertificate = s.signer->certificate;
  r.hostDeviceID = s.hostDeviceID;
  r.recipientDeviceID = s.recipientDeviceID;
  r.exchangeID = s.exchangeID;
  r.messageID = s.messageID;
  r.payload.assign(s.payload.begin(), s.payload.end());
  r.issuedAtMilliseconds = wallMilliseconds();
  r.expiresAtMilliseconds = r.issuedAtMilliseconds + s.lifeMilliseconds;
  r.nonce = platform::randomBytes(control::controlNonceBytes);
  r.signature =
      platform::ed25519Sign(s.signer->key.seed, platform::asBytes(control::controlRequestSigningPayload(r))).value();
  const std::string body = control::encodeControlRequest(r);
  return fmt::format(
      "POST /v2/control HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n{}\r\n{}",
      body.size(), s.extraHeaders, body);
}

// Runs fn(i) for i in [0, n) on `threads` threads.
template <class F>
void parallelFor(std::size_t n, unsigned threads, F fn) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < n;) fn(i);
    });
  for (auto& t : pool) t.join();
}

std::vector<std::string> buildAll(const std::vector<requestSpec>& specs, unsigned threads) {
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

double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct verifySample {
  platform::bytes key, message, signature;
};

std::vector<verifySample> verifySamples() {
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
void verifyFor(const std::vector<verifySample>& samples, double seconds, std::uint64_t& count, double& wall,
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

verifyRate measureVerification(double seconds) {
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

// utime + stime of a process, in seconds.
double processCPUSeconds(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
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

long residentKiB(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

double selfCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// ------------------------------------------------------------ connections

// A loopback source address per index: 127.<a>.<b>.<c>, never .0 or .255.
asio::ip::address_v4 sourceAddress(unsigned base, std::size_t i) {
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

asio::awaitable<void> connectClient(client& c, asio::ssl::context& tls, tcp::endpoint server,
                                    asio::ip::address_v4 source) {
  auto ex = co_await asio::this_coro::executor;
  c.stream = std::make_unique<tlsStream>(ex, tls);
  auto& sock = c.stream->next_layer();
  sock.open(tcp::v4());
  sock.bind(tcp::endpoint(source, 0));
  co_await sock.async_connect(server, use_awaitable);
  sock.set_option(tcp::no_delay(true));
  SSL_set_tlsext_host_name(c.stream->native_handle(), "localhost");
  c.stream->set_verify_callback(asio::ssl::host_name_verification("localhost"));
  co_await c.stream->async_handshake(asio::ssl::stream_base::client, use_awaitable);
}

asio::awaitable<httpAnswer> readAnswer(client& c) {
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
asio::awaitable<void> runJob(connectionJob& job, client& c, double paceCapacity, double paceRate) {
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

std::unique_ptr<asio::ssl::context> clientTLS(const commonOptions& o) {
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
void connectAll(std::vector<client>& clients, clientPool& pool, asio::ssl::context& tls, const commonOptions& o,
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

void printLatencies(const char* label, std::vector<double> v) {
  if (v.empty()) return;
  const double p50 = percentile(v, 50), p90 = percentile(v, 90), p99 = percentile(v, 99);
  std::printf("%s_latency_ms: p50 %.2f  p90 %.2f  p99 %.2f  max %.2f  (n=%zu)\n", label, p50, p90, p99, v.back(),
              v.size());
}

// ------------------------------------------------------------ throughput

int runThroughput(const commonOptions& o, const std::string& operation, std::uint64_t connections,
                  std::uint64_t devicesPerConnection, std::uint64_t requestsPerDevice, double verifySeconds) {
  const bool pairs = operation == "pairs";
  if (!pairs && operation != "heartbeat") {
    std::fprintf(stderr, "-operation must be heartbeat or pairs\n");
    return 2;
  }
  // Lease operations take the account locks and validate twice; mailbox
  // operations validate once. A validation checks two signatures: the
  // account's over the membership claims and the device's over the request.
  const int verificationsPerRequest = pairs ? 2 : 4;

  // Identities: heartbeat, one host per account; pairs, a host and a
  // controller per account.
  const std::size_t units = connections * devicesPerConnection;
  std::vector<account> accounts(units);
  std::vector<device> hosts(units), controllers(pairs ? units : 0);
  parallelFor(units, o.signThreads, [&](std::size_t i) {
    accounts[i] = newAccount();
    hosts[i] = newDevice(accounts[i], "controllable", "Studio Mac");
    if (pairs) controllers[i] = newDevice(accounts[i], "controller", "Travel iPad");
  });

  auto tls = clientTLS(o);
  clientPool pool(static_cast<unsigned>(o.threads));
  std::vector<client> clients(connections);
  std::size_t connectFailures = 0;
  connectAll(clients, pool, *tls, o, [&](std::size_t i) { return sourceAddress(o.sourceBase, i); },
             connectFailures);
  if (connectFailures) {
    std::fprintf(stderr, "%zu connections failed\n", connectFailures);
    return 1;
  }

  // Warm-up: every host takes its lease (one device token each).
  {
    std::vector<requestSpec> specs;
    for (auto& h : hosts) specs.push_back({&h, "leaseUpsert", h.id()});
    auto bodies = buildAll(specs, o.signThreads);
    std::vector<connectionJob> jobs(connections);
    for (std::size_t i = 0; i < units; ++i) {
      jobs[i / devicesPerConnection].requests.push_back(&bodies[i]);
      jobs[i / devicesPerConnection].kinds.push_back(0);
    }
    for (std::size_t c = 0; c < connections; ++c)
      asio::co_spawn(pool.context(c), runJob(jobs[c], clients[c], 50, 18), asio::detached);
    pool.run();
    std::size_t ok = 0;
    for (auto& j : jobs) ok += j.result.statuses[200];
    if (ok != units) {
      for (auto& j : jobs)
        if (!j.result.firstRefusal.empty()) {
          std::fprintf(stderr, "warm-up refusal: %s\n", j.result.firstRefusal.c_str());
          break;
        }
      std::fprintf(stderr, "warm-up: %zu of %zu leases\n", ok, units);
      return 1;
    }
  }

  const verifyRate verify = measureVerification(verifySeconds);

  // Pre-signed load: per connection, round r sends every device's r-th
  // request (pairs: the controller's offer, then the host's fetch of that
  // exchange), so a device's requests are spread over the run.
  std::vector<requestSpec> specs;
  std::vector<int> kinds;
  std::vector<std::size_t> owner;
  for (std::size_t c = 0; c < connections; ++c) {
    for (std::uint64_t r = 0; r < requestsPerDevice; ++r) {
      for (std::uint64_t d = 0; d < devicesPerConnection; ++d) {
        const std::size_t u = c * devicesPerConnection + d;
        const device& h = hosts[u];
        if (pairs) {
          const device& k = controllers[u];
          const std::string exchange = platform::randomUUID();
          specs.push_back({&k, "publishDescription", h.id(), h.id(), exchange, platform::randomUUID(),
                           std::string(600, 'o'), 110000});
          kinds.push_back(1);
          owner.push_back(c);
          specs.push_back({&h, "fetchDescriptions", h.id(), h.id(), exchange, {}, {}, 110000});
          kinds.push_back(2);
          owner.push_back(c);
        } else {
          specs.push_back({&h, "leaseHeartbeat", h.id(), {}, {}, {}, {}, 60000});
          kinds.push_back(0);
          owner.push_back(c);
        }
      }
    }
  }
  const auto signStart = steady::now();
  auto bodies = buildAll(specs, o.signThreads);
  const double signSeconds = std::chrono::duration<double>(steady::now() - signStart).count();
  std::vector<connectionJob> jobs(connections);
  for (std::size_t i = 0; i < specs.size(); ++i) {
    jobs[owner[i]].requests.push_back(&bodies[i]);
    jobs[owner[i]].kinds.push_back(kinds[i]);
  }
  // Let the server's peer and device buckets refill after the warm-up.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  const double serverCPU0 = processCPUSeconds(static_cast<int>(o.serverPID));
  const double selfCPU0 = selfCPUSeconds();
  const auto start = steady::now();
  interleavedVerification verifyDuring;
  for (std::size_t c = 0; c < connections; ++c)
    asio::co_spawn(pool.context(c), runJob(jobs[c], clients[c], 55, 19), asio::detached);
  pool.run(o.busyPoll);
  const verifyRate during = verifyDuring.finish();
  const double wall = std::chrono::duration<double>(steady::now() - start).count();
  const double serverCPU = processCPUSeconds(static_cast<int>(o.serverPID)) - serverCPU0;
  const double selfCPU = selfCPUSeconds() - selfCPU0;

  std::map<int, std::size_t> statuses;
  std::size_t failures = 0;
  double paced = 0;
  std::vector<double> all, publish, fetch;
  std::string refusal;
  for (auto& j : jobs) {
    for (auto [s, n] : j.result.statuses) statuses[s] += n;
    failures += j.result.failures;
    paced += j.result.pacedSeconds;
    if (refusal.empty()) refusal = j.result.firstRefusal;
    for (auto [kind, ms] : j.result.latencies) {
      all.push_back(ms);
      if (kind == 1) publish.push_back(ms);
      if (kind == 2) fetch.push_back(ms);
    }
  }
  const verifyRate verifyAfter = measureVerification(verifySeconds);
  const double ok = static_cast<double>(statuses[200]);
  const double rps = ok / wall;
  const double serverCores = serverCPU / wall;
  const double perCore = ok / serverCPU;
  // Per CPU second, as the server's time is. The measurement taken during the
  // load is the one the goal is judged by; the quiet ones before and after
  // are shown beside it.
  const double verifyBound = during.perCPUSecond / verificationsPerRequest;
  const double quietBound = (verify.perCPUSecond + verifyAfter.perCPUSecond) / 2 / verificationsPerRequest;

  std::printf("operation: %s\n", pairs ? "publishDescription + fetchDescriptions pairs" : "leaseHeartbeat");
  std::printf("connections: %llu (one loopback source address each), devices: %zu, accounts: %zu\n",
              static_cast<unsigned long long>(connections), units * (pairs ? 2 : 1), units);
  std::printf("requests: %zu pre-signed in %.2f s on %llu threads\n", specs.size(), signSeconds,
              static_cast<unsigned long long>(o.signThreads));
  std::string st;
  for (auto [s, n] : statuses) st += fmt::format(" {}:{}", s, n);
  std::printf("statuses:%s  failures: %zu\n", st.c_str(), failures);
  if (!refusal.empty()) std::printf("first non-200: %.300s\n", refusal.c_str());
  std::printf("wall_seconds: %.3f\n", wall);
  std::printf("requests_per_second: %.0f\n", rps);
  printLatencies("all", all);
  if (pairs) {
    printLatencies("publish", publish);
    printLatencies("fetch", fetch);
  }
  std::printf("client_pacing_wait_seconds_total: %.2f (summed over connections)\n", paced);
  std::printf("server_cpu_seconds: %.2f  server_cores_used: %.2f\n", serverCPU, serverCores);
  std::printf("client_cpu_seconds: %.2f  client_cores_used: %.2f\n", selfCPU, selfCPU / wall);
  std::printf("ed25519_verify_per_cpu_second_one_core: during the load %.0f; quiet, before %.0f and after %.0f\n",
              during.perCPUSecond, verify.perCPUSecond, verifyAfter.perCPUSecond);
  std::printf("verifications_per_request: %d\n", verificationsPerRequest);
  std::printf("verification_bound_requests_per_core_second: %.0f (quiet: %.0f)\n", verifyBound, quietBound);
  std::printf("served_requests_per_server_core_second: %.0f\n", perCore);
  std::printf("ratio_to_verification_bound: %.1f%% (goal >= 70%%; against the quiet measurements %.1f%%)\n",
              100.0 * perCore / verifyBound, 100.0 * perCore / quietBound);
  return (failures == 0 && statuses.size() == 1) ? 0 : 1;
}

// ------------------------------------------------------------ long poll

int runLongPoll(const commonOptions& o, std::uint64_t polls, std::uint64_t pollsPerAddress,
                std::uint64_t publishers, double publishRate, std::uint64_t waitMilliseconds) {
  if (polls % 2) ++polls;
  const std::size_t pairsCount = polls / 2;
  std::vector<account> accounts(pairsCount);
  std::vector<device> hosts(pairsCount), controllers(pairsCount);
  parallelFor(pairsCount, o.signThreads, [&](std::size_t i) {
    accounts[i] = newAccount();
    hosts[i] = newDevice(accounts[i], "controllable", "Studio Mac");
    controllers[i] = newDevice(accounts[i], "controller", "Travel iPad");
  });
  const int pid = static_cast<int>(o.serverPID);
  const long rssStart = residentKiB(pid);

  auto tls = clientTLS(o);
  clientPool pool(static_cast<unsigned>(o.threads));
  std::size_t failed = 0;
  // Publishers first, on their own addresses after the pollers' range.
  const std::size_t pollAddresses = (polls + pollsPerAddress - 1) / pollsPerAddress;
  std::vector<client> pubs(publishers);
  connectAll(pubs, pool, *tls, o, [&](std::size_t i) { return sourceAddress(o.sourceBase, pollAddresses + i); },
             failed);
  if (failed) return 1;

  // Warm-up: hosts take their leases, so the controllers' offers find them.
  {
    std::vector<requestSpec> specs;
    for (auto& h : hosts) specs.push_back({&h, "leaseUpsert", h.id(), {}, {}, {}, {}, 90000});
    auto bodies = buildAll(specs, o.signThreads);
    std::vector<connectionJob> jobs(publishers);
    for (std::size_t i = 0; i < specs.size(); ++i) {
      jobs[i % publishers].requests.push_back(&bodies[i]);
      jobs[i % publishers].kinds.push_back(0);
    }
    for (std::size_t c = 0; c < publishers; ++c)
      asio::co_spawn(pool.context(c), runJob(jobs[c], pubs[c], 50, 18), asio::detached);
    pool.run();
    std::size_t ok = 0;
    for (auto& j : jobs) ok += j.result.statuses[200];
    if (ok != specs.size()) {
      std::fprintf(stderr, "warm-up: %zu of %zu leases\n", ok, specs.size());
      return 1;
    }
  }

  // Poll i: even i the host's own mailbox, odd i the controller's. Publish i
  // wakes poll i: the controller's offer to the host, the host's answer to
  // the controller.
  std::vector<requestSpec> pollSpecs, pubSpecs;
  const std::string waitHeader = fmt::format("X-VeltHarrow-Control-Wait-Milliseconds: {}\r\n", waitMilliseconds);
  for (std::size_t p = 0; p < pairsCount; ++p) {
    const device& h = hosts[p];
    const device& k = controllers[p];
    const std::string exchange = platform::randomUUID();
    pollSpecs.push_back({&h, "fetchDescriptions", h.id(), h.id(), {}, {}, {}, 115000, waitHeader});
    pollSpecs.push_back({&k, "fetchDescriptions", h.id(), k.id(), {}, {}, {}, 115000, waitHeader});
    pubSpecs.push_back({&k, "publishDescription", h.id(), h.id(), exchange, platform::randomUUID(),
                        std::string(600, 'o'), 115000});
    pubSpecs.push_back({&h, "publishDescription", h.id(), k.id(), exchange, platform::randomUUID(),
                        std::string(600, 'a'), 115000});
  }

  std::vector<client> pollers(polls);
  connectAll(pollers, pool, *tls, o, [&](std::size_t i) { return sourceAddress(o.sourceBase, i / pollsPerAddress); },
             failed);
  if (failed) {
    std::fprintf(stderr, "%zu poll connections failed\n", failed);
    return 1;
  }
  auto pollBodies = buildAll(pollSpecs, o.signThreads);
  auto pubBodies = buildAll(pubSpecs, o.signThreads);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long rssConnected = residentKiB(pid);

  // The polls: each writes its request and waits for the answer on its own.
  std::vector<steady::time_point> answeredAt(polls);
  std::vector<std::atomic<int>> pollStatus(polls);  // the watchdog reads them too
  std::vector<char> pollWoken(polls, 0);
  std::atomic<std::size_t> early{0};
  std::atomic<bool> publishing{false};
  std::vector<std::thread> runners;
  for (std::size_t i = 0; i < polls; ++i) {
    asio::co_spawn(
        pool.context(i),
        [&, i]() -> asio::awaitable<void> {
          try {
            co_await asio::async_write(*pollers[i].stream, asio::buffer(pollBodies[i]), use_awaitable);
            httpAnswer a = co_await readAnswer(pollers[i]);
            answeredAt[i] = steady::now();
            pollStatus[i] = a.status;
            if (!publishing.load()) ++early;
            pollWoken[i] = a.body.find("\"message\":\"mailbox\"") != std::string::npos &&
                           a.body.find("\"descriptions\":[{") != std::string::npos;
          } catch (const std::exception&) {
            pollStatus[i] = -1;
          }
        },
        asio::detached);
  }
  const double serverCPUBefore = processCPUSeconds(pid);
  // The publishers' streams belong to the pool's contexts while their
  // coroutines run on pubContext: a pool context must keep running after its
  // last poll is answered, or a publisher's read completion queued on it is
  // never delivered.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  for (std::size_t t = 0; t < o.threads; ++t) keepRunning.emplace_back(pool.context(t).get_executor());
  for (std::size_t t = 0; t < o.threads; ++t) runners.emplace_back([&, t] { pool.context(t).run(); });
  const auto pollStart = steady::now();
  // The polls are in once the server's CPU time stops moving.
  double last = processCPUSeconds(pid);
  for (int quiet = 0, rounds = 0; quiet < 3 && rounds < 50; ++rounds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double now = processCPUSeconds(pid);
    quiet = (now - last < 0.02) ? quiet + 1 : 0;
    last = now;
  }
  const double pollSetupSeconds = std::chrono::duration<double>(steady::now() - pollStart).count();
  const double pollCPU = last - serverCPUBefore;
  const long rssWaiting = residentKiB(pid);

  // Wake every poll with one publish, paced to `publishRate` in total.
  publishing = true;
  std::vector<steady::time_point> sentAt(polls), publishedAt(polls);
  std::vector<std::atomic<int>> pubStatus(polls);
  const auto publishStart = steady::now();
  asio::io_context pubContext(1);
  // Per publisher, for the watchdog: 1 writing, 2 reading the answer.
  std::vector<std::atomic<int>> pubPhase(publishers);
  for (std::size_t c = 0; c < publishers; ++c) {
    asio::co_spawn(
        pubContext,
        [&, c]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor);
          for (std::size_t i = c; i < polls; i += publishers) {
            timer.expires_at(publishStart + std::chrono::duration_cast<steady::duration>(
                                                std::chrono::duration<double>(static_cast<double>(i) / publishRate)));
            co_await timer.async_wait(use_awaitable);
            sentAt[i] = steady::now();
            try {
              pubPhase[c] = 1;
              co_await asio::async_write(*pubs[c].stream, asio::buffer(pubBodies[i]), use_awaitable);
              pubPhase[c] = 2;
              httpAnswer a = co_await readAnswer(pubs[c]);
              pubPhase[c] = 0;
              publishedAt[i] = steady::now();
              pubStatus[i] = a.status;
            } catch (const std::exception&) {
              pubStatus[i] = -1;
              co_return;
            }
          }
        },
        asio::detached);
  }
  // A run that does not end says which requests still have no answer.
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    for (int waited = 0; waited < 1200 && !finished.load(); ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (waited % 300 != 299) continue;
      std::size_t polling = 0, unpublished = 0;
      std::string first;
      for (std::size_t i = 0; i < polls; ++i) {
        if (pollStatus[i] == 0 && polling++ < 3) first += fmt::format(" poll {}", i);
        if (pubStatus[i] == 0 && unpublished++ < 3)
          first += fmt::format(" publish {} (its connection {})", i, pubPhase[i % publishers] == 1 ? "writing" : "reading");
      }
      std::fprintf(stderr, "still waiting: %zu polls, %zu publishes without an answer:%s\n", polling, unpublished,
                   first.c_str());
    }
  });
  pubContext.run();
  const double publishSeconds = std::chrono::duration<double>(steady::now() - publishStart).count();
  keepRunning.clear();
  for (auto& t : runners) t.join();
  finished = true;
  watchdog.join();
  const long rssAfter = residentKiB(pid);

  std::map<int, std::size_t> pollStatuses, pubStatuses;
  std::vector<double> wakeFromSend, wakeFromAnswer;
  std::size_t woken = 0;
  for (std::size_t i = 0; i < polls; ++i) {
    ++pollStatuses[pollStatus[i]];
    ++pubStatuses[pubStatus[i]];
    if (pollStatus[i] == 200 && pollWoken[i] && pubStatus[i] == 200) {
      ++woken;
      wakeFromSend.push_back(std::chrono::duration<double, std::milli>(answeredAt[i] - sentAt[i]).count());
      wakeFromAnswer.push_back(std::chrono::duration<double, std::milli>(answeredAt[i] - publishedAt[i]).count());
    }
  }
  auto statusText = [](const std::map<int, std::size_t>& m) {
    std::string s;
    for (auto [k, n] : m) s += fmt::format(" {}:{}", k, n);
    return s;
  };
  std::printf("long_polls: %zu (%zu accounts, each a host and a controller polling its own mailbox), wait header %llu ms\n",
              static_cast<std::size_t>(polls), pairsCount, static_cast<unsigned long long>(waitMilliseconds));
  std::printf("poll source addresses: %zu (%llu polls each); publisher connections: %llu\n", pollAddresses,
              static_cast<unsigned long long>(pollsPerAddress), static_cast<unsigned long long>(publishers));
  std::printf("server_rss_kib: start %ld, %zu connections idle %ld, polls waiting %ld, after %ld\n", rssStart,
              static_cast<std::size_t>(polls + publishers), rssConnected, rssWaiting, rssAfter);
  std::printf("rss_per_idle_tls_connection_bytes: %.0f\n",
              (rssConnected - rssStart) * 1024.0 / static_cast<double>(polls + publishers));
  std::printf("rss_per_waiting_request_bytes: %.0f (on top of its idle connection)\n",
              (rssWaiting - rssConnected) * 1024.0 / static_cast<double>(polls));
  std::printf("rss_per_waiting_request_with_connection_bytes: %.0f\n",
              (rssWaiting - rssStart) * 1024.0 / static_cast<double>(polls));
  std::printf("polls_in_seconds: %.2f  server_cpu_for_polls_seconds: %.2f\n", pollSetupSeconds, pollCPU);
  std::printf("answered_before_publishing: %zu\n", early.load());
  std::printf("publish: %.0f/s target, %.2f s  statuses:%s\n", publishRate, publishSeconds,
              statusText(pubStatuses).c_str());
  std::printf("poll statuses:%s  woken with the description: %zu\n", statusText(pollStatuses).c_str(), woken);
  printLatencies("wake_from_publish_sent", wakeFromSend);
  printLatencies("wake_from_publish_answered", wakeFromAnswer);
  return (woken == polls && early.load() == 0) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  commonOptions o;
  std::string mode, operation;
  std::uint64_t connections = 0, devicesPerConnection = 0, requestsPerDevice = 0, polls = 0, pollsPerAddress = 0,
                publishers = 0, wait = 0;
  double verifySeconds = 0, publishRate = 0;
  platform::flagSet fs("control_api_load");
  fs.text("mode", &mode, "throughput", "throughput or longpoll");
  fs.text("host", &o.host, "127.0.0.1", "server address");
  fs.unsignedInteger("port", &o.port, 0, "server port");
  fs.text("ca", &o.caFile, "", "PEM certificate that signs the server's");
  fs.unsignedInteger("server-pid", &o.serverPID, 0, "server process, for /proc CPU time and memory");
  fs.unsignedInteger("threads", &o.threads, 3, "client I/O threads");
  fs.unsignedInteger("sign-threads", &o.signThreads, 8, "threads that pre-sign requests");
  fs.unsignedInteger("source-base", &o.sourceBase, 10, "second octet of the first loopback source address");
  fs.boolean("busy-poll", &o.busyPoll, true, "throughput: the client threads poll rather than sleep while the load runs");
  fs.text("operation", &operation, "heartbeat", "throughput: heartbeat or pairs");
  fs.unsignedInteger("connections", &connections, 1000, "throughput: connections (one source address each)");
  fs.unsignedInteger("devices-per-connection", &devicesPerConnection, 7, "throughput: accounts per connection");
  fs.unsignedInteger("requests-per-device", &requestsPerDevice, 18,
                     "throughput: requests each device signs (the device burst is 20)");
  fs.number("verify-seconds", &verifySeconds, 2, "seconds of the one-core verification measurement");
  fs.unsignedInteger("polls", &polls, 10000, "longpoll: waiting requests");
  fs.unsignedInteger("polls-per-address", &pollsPerAddress, 20, "longpoll: poll connections per source address");
  fs.unsignedInteger("publishers", &publishers, 250, "longpoll: publisher connections");
  fs.number("publish-rate", &publishRate, 2000, "longpoll: publishes per second in total");
  fs.unsignedInteger("wait", &wait, 20000, "longpoll: X-VeltHarrow-Control-Wait-Milliseconds");
  fs.parseOrExit(argc, argv);
  if (!o.port || o.caFile.empty() || !o.serverPID) {
    std::fprintf(stderr, "-port, -ca and -server-pid are required\n");
    return 2;
  }
  if (mode == "throughput")
    return runThroughput(o, operation, connections, devicesPerConnection, requestsPerDevice, verifySeconds);
  if (mode == "longpoll") return runLongPoll(o, polls, pollsPerAddress, publishers, publishRate, wait);
  std::fprintf(stderr, "-mode must be throughput or longpoll\n");
  return 2;
}
