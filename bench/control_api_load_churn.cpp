// Churn mode: `connections` workers, each with one keep-alive TLS connection
// at a time from a loopback source address of its own. A worker replaces its
// connection after `answersPerConnection` answers, or when the address's
// per-peer bucket (mirrored on this side) runs low; the new one comes from
// the least recently used address of a pool, so addresses come back once
// their buckets have refilled, and it resumes the TLS session of the old one
// when asked. The work is a mix over accounts of a host and two controllers:
// per round, a lease (upsert or heartbeat), a controller's publish to the
// host, the host's fetch of it and its acknowledgement. Rounds are signed
// ahead (the first `presigned` requests before the load starts, the rest by
// a background signer), so the driver's own cost stays small.
#include "bench/control_api_load_churn.hpp"

#include <array>
#include <deque>

namespace loadbench {
namespace {

// Each round is a lease, a publish, a fetch and an acknowledgement. produceBlock pushes exactly
// this many specs per round, and its unpacking (round i / 4, slot i % 4) depends on that.
constexpr std::size_t roundRequests = 4;
// Rounds signed per produceBlock call, 2000 requests. Round g lives in block g / blockRounds
// because blocks are appended in order and produced_ advances by exactly this much per block.
constexpr std::size_t blockRounds = 500;
// A round signed longer ago than this is skipped rather than sent: its
// requests would be near the end of their lives.
constexpr std::chrono::seconds staleAfter{60};

// The values index kindNames, kindVerifications and workerResult::latencies, so kindCount must
// stay last.
enum requestKind { leaseKind, heartbeatKind, publishKind, fetchKind, acknowledgeKind, kindCount };
constexpr const char* kindNames[kindCount] = {"leaseUpsert", "leaseHeartbeat", "publishDescription",
                                              "fetchDescriptions", "acknowledgeMessages"};
// Lease operations take the account locks and validate twice; mailbox
// operations validate once; a validation checks two signatures.
constexpr int kindVerifications[kindCount] = {4, 4, 2, 2, 2};

// One account with its host and two controllers. Successive rounds of the same identity alternate
// between the controllers.
struct identity {
  account owner;
  device host;
  std::array<device, 2> controllers;
};

struct signedRound {
  std::array<std::string, roundRequests> wire;
  std::array<requestKind, roundRequests> kinds;
};

// finished counts the block's rounds that were sent or skipped. When it reaches blockRounds, the
// rounds are freed but the block stays in blocks_, so later indices still map to the right block.
struct roundBlock {
  std::vector<signedRound> rounds;
  steady::time_point signedAt;
  std::atomic<std::size_t> finished{0};
};

// Signed rounds by global index; blocks are freed once all their rounds ran.
class roundSource {
 public:
  // Only a reference is kept, so ids must outlive the source.
  explicit roundSource(const std::vector<identity>& ids) : ids_(ids) {}

  // Signs the next block with `threads` threads.
  void produceBlock(unsigned threads) {
    // Calls are sequential in runChurn: first the pre-load loop, then only the signer thread. Two
    // calls at once would read the same first index.
    const std::size_t first = produced_.load();
    std::vector<requestSpec> specs;
    std::vector<requestKind> kinds;
    // Round g uses identity g % ids.size(), and k counts how often that identity has come round.
    // With 3000 accounts, g = 7005 gives identity 1005 and k = 2: an upsert from controllers[0]. g
    // = 10005 gives k = 3: a heartbeat from controllers[1].
    for (std::size_t g = first; g < first + blockRounds; ++g) {
      const identity& id = ids_[g % ids_.size()];
      const std::size_t k = g / ids_.size();
      const device& h = id.host;
      const device& controller = id.controllers[k % 2];
      // Fresh per round. The acknowledgement names the same message id the publish carried, so the
      // host acknowledges what this round's fetch should return.
      const std::string exchange = platform::randomUUID();
      const std::string message = platform::randomUUID();
      const bool upsert = k % 2 == 0;
      specs.push_back({&h, upsert ? "leaseUpsert" : "leaseHeartbeat", h.id(), {}, {}, {}, {}, 90000});
      kinds.push_back(upsert ? leaseKind : heartbeatKind);
      specs.push_back({&controller, "publishDescription", h.id(), h.id(), exchange, message, std::string(600, 'o'),
                       110000});
      kinds.push_back(publishKind);
      specs.push_back({&h, "fetchDescriptions", h.id(), h.id(), exchange, {}, {}, 110000});
      kinds.push_back(fetchKind);
      requestSpec ack{&h, "acknowledgeMessages", h.id(), h.id(), {}, {}, {}, 110000};
      ack.messageIDs = {message};
      specs.push_back(std::move(ack));
      kinds.push_back(acknowledgeKind);
    }
    // Signing runs in parallel, but the results keep the order of specs, so wire[i] is request i %
    // 4 of round i / 4.
    auto wire = buildAll(specs, threads);
    auto b = std::make_unique<roundBlock>();
    b->rounds.resize(blockRounds);
    for (std::size_t i = 0; i < wire.size(); ++i) {
      b->rounds[i / roundRequests].wire[i % roundRequests] = std::move(wire[i]);
      b->rounds[i / roundRequests].kinds[i % roundRequests] = kinds[i];
    }
    // Stamped after signing ends, so staleness is measured from the end of the block's signing.
    b->signedAt = steady::now();
    {
      std::lock_guard lock(mu_);
      blocks_.push_back(std::move(b));
    }
    // produced_ advances only after the block is in blocks_. A reader that sees g < produced_
    // therefore always finds its block.
    produced_ += blockRounds;
  }

  std::size_t produced() const { return produced_.load(); }

  // The round, or null when not signed yet; `stale` when it is too old to send.
  const signedRound* get(std::size_t g, bool& stale) {
    // Unsigned rounds return null without locking. The lock guards blocks_, which the signer may
    // grow and reallocate at the same moment.
    if (g >= produced_.load()) return nullptr;
    std::lock_guard lock(mu_);
    roundBlock& b = *blocks_[g / blockRounds];
    stale = steady::now() - b.signedAt > staleAfter;
    // The pointer stays usable until every round of its block has been passed to finished.
    // churnWorker calls finished(g) only after its last use of the round.
    return &b.rounds[g % blockRounds];
  }

  // Called once per round, whether sent or skipped as stale. The blockRounds-th call frees the
  // block's requests.
  void finished(std::size_t g) {
    std::lock_guard lock(mu_);
    auto& b = blocks_[g / blockRounds];
    if (++b->finished == blockRounds) b->rounds = {};
  }

 private:
  const std::vector<identity>& ids_;
  std::atomic<std::size_t> produced_{0};
  std::mutex mu_;
  std::vector<std::unique_ptr<roundBlock>> blocks_;  // guarded by mu_
};

// The server's per-peer bucket as this side sees it, a little smaller.
struct addressBucket {
  // Deliberately under the server's per-peer 60 burst and 20/s, matching the throughput mode's
  // -pace-burst and -pace-rate defaults.
  static constexpr double capacity = 55, rate = 19;
  double tokens = capacity;
  steady::time_point at = steady::now();
  // Refills by elapsed seconds times rate, capped at capacity. Tokens 10, then 2 s later: min(55,
  // 10 + 38) = 48.
  double level(steady::time_point now) {
    tokens = std::min(capacity, tokens + std::chrono::duration<double>(now - at).count() * rate);
    at = now;
    return tokens;
  }
  // How long to wait before one token is there; takes it.
  steady::duration take(steady::time_point now) {
    // The token is taken even when it is not there, so tokens can go negative. The wait covers the
    // shortfall: have 0.62 leaves -0.38 and returns 0.38 / 19 = 20 ms, after which level is back
    // near 0.
    const double have = level(now);
    tokens = have - 1;
    if (have >= 1) return steady::duration::zero();
    return std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>((1 - have) / rate));
  }
};

// Addresses in least-recently-used order; a worker holds one at a time.
class addressPool {
 public:
  // Every address starts free, in index order.
  explicit addressPool(std::size_t n) : buckets_(n) {
    for (std::size_t i = 0; i < n; ++i) free_.push_back(i);
  }
  // Pops the address returned longest ago. runChurn requires at least as many addresses as
  // workers, and a worker gives its address back before taking another, so the deque is never
  // empty here.
  std::size_t take() {
    std::lock_guard lock(mu_);
    const std::size_t i = free_.front();
    free_.pop_front();
    return i;
  }
  // Appending to the back means an address is reused only after every address freed before it,
  // which gives its bucket time to refill.
  void give(std::size_t i) {
    std::lock_guard lock(mu_);
    free_.push_back(i);
  }
  // The bucket outlives each holder, so a new holder inherits the mirrored level left by the
  // previous one.
  addressBucket& bucket(std::size_t i) { return buckets_[i]; }  // only its holder touches it

 private:
  std::vector<addressBucket> buckets_;
  std::mutex mu_;
  std::deque<std::size_t> free_;  // guarded by mu_
};

// One per second of the run. The fields are atomics because workers on different pool threads add
// to the same second.
struct secondFigures {
  std::atomic<std::uint64_t> answers{0}, connections{0}, resumed{0}, latencyMicros{0}, healthzMicrosMax{0};
};

// One per worker, touched only by its coroutine and merged after pool.run returns.
struct workerResult {
  std::map<int, std::size_t> statuses;
  std::array<std::vector<double>, kindCount> latencies;
  std::size_t failures = 0, connectFailures = 0, missingDescriptions = 0, staleRounds = 0, starvedWaits = 0;
  double pacedSeconds = 0;
  std::string firstRefusal;
};

// Shared by every worker and the probe. nextRound hands out global round indices, so each round is
// sent by exactly one worker.
struct churnRun {
  const commonOptions& o;
  const churnOptions& c;
  asio::ssl::context& tls;
  tcp::endpoint server;
  roundSource& source;
  addressPool& addresses;
  steady::time_point start, end;
  std::vector<secondFigures>& timeline;
  std::atomic<std::size_t> nextRound{0};

  // Clamped to the last slot, so answers arriving after the planned end still land in the
  // timeline.
  secondFigures& now() {
    const auto s = static_cast<std::size_t>(std::chrono::duration<double>(steady::now() - start).count());
    return timeline[std::min(s, timeline.size() - 1)];
  }
};

// One worker loop: take a round, wait until it is signed, skip it if stale, then send its four
// requests one at a time, reconnecting whenever a replace condition holds.
asio::awaitable<void> churnWorker(churnRun& run, workerResult& w) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  client conn;
  std::size_t address = 0;
  bool holding = false;
  std::uint64_t answers = 0;
  std::shared_ptr<SSL_SESSION> session;
  // Saves the TLS session for resumption, closes the socket and returns the address. It is
  // harmless when nothing is held.
  auto drop = [&] {
    if (conn.stream) {
      if (run.c.resume) {
        SSL* ssl = conn.stream->native_handle();
        // The reference from SSL_get1_session is owned by the shared_ptr and freed with
        // SSL_SESSION_free. It replaces the previously saved session.
        if (SSL_SESSION* s = SSL_get1_session(ssl)) session.reset(s, SSL_SESSION_free);
        // A connection dropped without close_notify would lose its session.
        SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
      }
      boost::system::error_code ec;
      conn.stream->next_layer().close(ec);
      conn.stream.reset();
      conn.buffer.clear();
    }
    // The holding flag ensures an address is never given back twice.
    if (holding) run.addresses.give(address);
    holding = false;
  };
  auto pause = [&](steady::duration d) -> asio::awaitable<void> {
    timer.expires_after(d);
    co_await timer.async_wait(use_awaitable);
  };

  // A round started before the end still sends all four of its requests, even past the end.
  while (steady::now() < run.end) {
    const std::size_t g = run.nextRound.fetch_add(1);
    bool stale = false;
    const signedRound* r;
    // Counted once per 1 ms pause while the signer is behind.
    while (!(r = run.source.get(g, stale))) {
      ++w.starvedWaits;
      co_await pause(std::chrono::milliseconds(1));
    }
    // Stale rounds are still marked finished, so their block can be freed.
    if (stale) {
      ++w.staleRounds;
      run.source.finished(g);
      continue;
    }
    for (std::size_t i = 0; i < roundRequests; ++i) {
      // No stream covers the first request and any request after a failed one. A zero
      // answersPerConnection or lowTokens disables that trigger.
      const bool replace = !conn.stream ||
                           (run.c.answersPerConnection && answers >= run.c.answersPerConnection) ||
                           (run.c.lowTokens > 0 && run.addresses.bucket(address).level(steady::now()) < run.c.lowTokens);
      if (replace) {
        drop();
        // With as many addresses as workers, a worker can get back the address it just gave up.
        address = run.addresses.take();
        holding = true;
        bool connected = false;
        try {
          // session is null before the first connection or when resume is off, which means a full
          // handshake.
          co_await connectClient(conn, run.tls, run.server,
                                 sourceAddress(static_cast<unsigned>(run.o.sourceBase), address), session.get());
          connected = true;
          auto& sec = run.now();
          ++sec.connections;
          if (SSL_session_reused(conn.stream->native_handle())) ++sec.resumed;
        } catch (const std::exception& e) {
          if (w.firstRefusal.empty()) w.firstRefusal = fmt::format("connect: {}", e.what());
        }
        // On failure the address is returned, and after 10 ms the same slot is retried through
        // --i; at i = 0 the unsigned wrap is undone by the loop's ++i. The worker ends after its
        // 101st failed connect.
        if (!connected) {
          if (++w.connectFailures > 100) co_return;
          drop();
          co_await pause(std::chrono::milliseconds(10));
          --i;
          continue;
        }
        // The answer count restarts only with a new connection.
        answers = 0;
      }
      // A positive wait means the mirrored bucket was empty. The pause is added to pacedSeconds.
      if (auto wait = run.addresses.bucket(address).take(steady::now()); wait > steady::duration::zero()) {
        w.pacedSeconds += std::chrono::duration<double>(wait).count();
        co_await pause(wait);
      }
      // Taken after pacing, so latencies exclude the driver's own waiting.
      const auto sent = steady::now();
      try {
        // One request in flight per connection: write, then read its answer.
        co_await asio::async_write(*conn.stream, asio::buffer(r->wire[i]), use_awaitable);
        httpAnswer a = co_await readAnswer(conn);
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(steady::now() - sent).count();
        ++answers;
        ++w.statuses[a.status];
        auto& sec = run.now();
        ++sec.answers;
        sec.latencyMicros += static_cast<std::uint64_t>(micros);
        // Only 200 answers go into the per-kind latencies. Their counts later drive the
        // verification estimate.
        if (a.status == 200) {
          w.latencies[r->kinds[i]].push_back(static_cast<double>(micros) / 1000.0);
          // A successful fetch with an empty descriptions list means this round's publish was not
          // found.
          if (r->kinds[i] == fetchKind && a.body.find("\"descriptions\":[{") == std::string::npos)
            ++w.missingDescriptions;
        } else if (w.firstRefusal.empty()) {
          w.firstRefusal = fmt::format("{} {}: {}", kindNames[r->kinds[i]], a.status, a.body);
        }
      } catch (const std::exception& e) {
        // The failed request is not retried. Dropping the connection makes the next slot
        // reconnect.
        ++w.failures;
        if (w.firstRefusal.empty()) w.firstRefusal = e.what();
        drop();
      }
    }
    run.source.finished(g);
  }
  drop();
}

// GET /healthz every 100 ms on a connection of its own, for the timeline.
asio::awaitable<void> healthProbe(churnRun& run, std::vector<double>& latencies) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  client conn;
  static const std::string probe = "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n";
  try {
    co_await connectClient(conn, run.tls, run.server,
                           sourceAddress(static_cast<unsigned>(run.o.sourceBase), run.c.addresses + 1));
    while (steady::now() < run.end) {
      const auto sent = steady::now();
      co_await asio::async_write(*conn.stream, asio::buffer(probe), use_awaitable);
      httpAnswer a = co_await readAnswer(conn);
      // The probe ends on the first non-200 answer or on any exception.
      if (a.status != 200) break;
      const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(steady::now() - sent).count();
      latencies.push_back(static_cast<double>(micros) / 1000.0);
      auto& max = run.now().healthzMicrosMax;
      // Raises the second's maximum only when this latency is larger. compare_exchange_weak
      // reloads seen when it fails.
      for (auto seen = max.load(); static_cast<std::uint64_t>(micros) > seen &&
                                   !max.compare_exchange_weak(seen, static_cast<std::uint64_t>(micros));) {
      }
      timer.expires_after(std::chrono::milliseconds(100));
      co_await timer.async_wait(use_awaitable);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "healthz probe: %s\n", e.what());
  }
}

}  // namespace

int runChurn(const commonOptions& o, const churnOptions& c) {
  if (!c.connections || !c.accounts || c.addresses < c.connections) {
    std::fprintf(stderr, "churn: -connections and -accounts must be positive, -addresses at least -connections\n");
    return 2;
  }
  std::vector<identity> ids(c.accounts);
  parallelFor(ids.size(), static_cast<unsigned>(o.signThreads), [&](std::size_t i) {
    ids[i].owner = newAccount();
    ids[i].host = newDevice(ids[i].owner, "controllable", "Studio Mac");
    ids[i].controllers[0] = newDevice(ids[i].owner, "controller", "Travel iPad");
    ids[i].controllers[1] = newDevice(ids[i].owner, "controller", "Desk Phone");
  });
  roundSource source(ids);
  const auto signStart = steady::now();
  while (source.produced() * roundRequests < c.presigned) source.produceBlock(static_cast<unsigned>(o.signThreads));
  const double signSeconds = std::chrono::duration<double>(steady::now() - signStart).count();
  const std::size_t presigned = source.produced() * roundRequests;
  // Measured before any load runs.
  const verifyRate verify = measureVerification(c.verifySeconds);

  auto tls = clientTLS(o);
  addressPool addresses(c.addresses);
  // Sixty seconds of slack beyond the planned length for slots clamped in by now().
  std::vector<secondFigures> timeline(static_cast<std::size_t>(c.seconds) + 60);
  churnRun run{o,
               c,
               *tls,
               tcp::endpoint(asio::ip::make_address(o.host), static_cast<unsigned short>(o.port)),
               source,
               addresses,
               {},
               {},
               timeline};
  clientPool pool(static_cast<unsigned>(o.threads));
  std::vector<workerResult> results(c.connections);
  std::vector<double> healthz;

  const int pid = static_cast<int>(o.serverPID);
  const double serverCPU0 = processCPUSeconds(pid);
  const double selfCPU0 = selfCPUSeconds();
  run.start = steady::now();
  // Set just before the workers start, so start covers neither signing nor the verification
  // measurement.
  run.end = run.start + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(c.seconds));

  // Background signing keeps about ten seconds of rounds ahead of the senders,
  // and never fewer than two blocks.
  std::atomic<bool> stop{false};
  std::vector<double> serverCores;  // per second
  // Each second it measures how fast round indices are taken, stale skips included. It then keeps
  // max(1000, 10 × rate) rounds signed ahead: at 2000 rounds/s, 20000 rounds. It uses a quarter of
  // the sign threads, at least one.
  std::thread signer([&] {
    std::size_t lastTaken = 0;
    auto lastAt = steady::now();
    double rate = 0;
    while (!stop.load()) {
      const std::size_t taken = run.nextRound.load();
      const auto now = steady::now();
      if (now - lastAt >= std::chrono::seconds(1)) {
        rate = static_cast<double>(taken - lastTaken) / std::chrono::duration<double>(now - lastAt).count();
        lastTaken = taken;
        lastAt = now;
      }
      const auto ahead = static_cast<std::size_t>(std::max(2.0 * blockRounds, rate * 10));
      if (source.produced() < taken + ahead)
        source.produceBlock(std::max(1u, static_cast<unsigned>(o.signThreads) / 4));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // Per second, the server's CPU and that of its busiest thread: a thread
  // that holds most of the busy connections shows as one near a whole core
  // while the total stays low.
  std::vector<double> busiestThread, machineBusy;
  // Wakes on whole-second marks from start and records per-second deltas. A server thread counts
  // only if it existed at the previous sample.
  std::thread sampler([&] {
    double last = serverCPU0, lastMachine = machineBusySeconds();
    auto lastThreads = threadCPUSeconds(pid);
    for (auto next = run.start + std::chrono::seconds(1); !stop.load(); next += std::chrono::seconds(1)) {
      std::this_thread::sleep_until(next);
      const double cpu = processCPUSeconds(pid);
      auto threads = threadCPUSeconds(pid);
      double busiest = 0;
      for (const auto& [tid, seconds] : threads)
        if (auto it = lastThreads.find(tid); it != lastThreads.end()) busiest = std::max(busiest, seconds - it->second);
      const double machine = machineBusySeconds();
      // CPU seconds within one second, which reads directly as cores used.
      serverCores.push_back(cpu - last);
      busiestThread.push_back(busiest);
      machineBusy.push_back(machine - lastMachine);
      lastMachine = machine;
      last = cpu;
      lastThreads = std::move(threads);
    }
  });
  interleavedVerification verifyDuring;
  for (std::size_t i = 0; i < c.connections; ++i)
    asio::co_spawn(pool.context(i), churnWorker(run, results[i]), asio::detached);
  asio::co_spawn(pool.context(c.connections), healthProbe(run, healthz), asio::detached);
  // Returns once every worker and the probe have ended.
  pool.run(o.busyPoll);
  const verifyRate during = verifyDuring.finish();
  const double wall = std::chrono::duration<double>(steady::now() - run.start).count();
  const double serverCPU = processCPUSeconds(pid) - serverCPU0;
  const double selfCPU = selfCPUSeconds() - selfCPU0;
  // Stops the signer and sampler only after the load has finished.
  stop = true;
  signer.join();
  sampler.join();
  const verifyRate verifyAfter = measureVerification(c.verifySeconds);

  workerResult all;
  for (auto& r : results) {
    for (auto [s, n] : r.statuses) all.statuses[s] += n;
    for (std::size_t k = 0; k < kindCount; ++k)
      all.latencies[k].insert(all.latencies[k].end(), r.latencies[k].begin(), r.latencies[k].end());
    all.failures += r.failures;
    all.connectFailures += r.connectFailures;
    all.missingDescriptions += r.missingDescriptions;
    all.staleRounds += r.staleRounds;
    all.starvedWaits += r.starvedWaits;
    all.pacedSeconds += r.pacedSeconds;
    if (all.firstRefusal.empty()) all.firstRefusal = r.firstRefusal;
  }

  std::printf("mode: churn; %llu connections, each replaced after %llu answers%s%s; %llu source addresses\n",
              static_cast<unsigned long long>(c.connections), static_cast<unsigned long long>(c.answersPerConnection),
              c.lowTokens > 0 ? fmt::format(" or when its address has under {} tokens", c.lowTokens).c_str() : "",
              c.resume ? ", TLS sessions resumed" : ", full handshakes",
              static_cast<unsigned long long>(c.addresses));
  std::printf("accounts: %llu (a host and two controllers each); %zu requests pre-signed in %.2f s, %zu in all\n",
              static_cast<unsigned long long>(c.accounts), presigned, signSeconds,
              source.produced() * roundRequests);
  std::printf(
      "timeline (second: answers/s, new connections, resumed, mean latency ms, server cores, its busiest thread's "
      "cores, busy cores of the whole machine, healthz max ms):\n");
  // Truncated, so a partial last second is left out of the timeline and the quarter means.
  const auto seconds = static_cast<std::size_t>(wall);
  std::vector<double> perSecond;
  std::uint64_t connections = 0, resumed = 0;
  for (std::size_t s = 0; s < std::min(seconds, timeline.size()); ++s) {
    const auto& f = timeline[s];
    const double n = static_cast<double>(f.answers.load());
    perSecond.push_back(n);
    connections += f.connections;
    resumed += f.resumed;
    std::printf("  %3zu: %6.0f %5llu %5llu %7.2f %5.2f %5.2f %5.2f %6.2f\n", s, n,
                static_cast<unsigned long long>(f.connections.load()),
                static_cast<unsigned long long>(f.resumed.load()), n ? f.latencyMicros / n / 1000.0 : 0.0,
                s < serverCores.size() ? serverCores[s] : 0.0, s < busiestThread.size() ? busiestThread[s] : 0.0,
                s < machineBusy.size() ? machineBusy[s] : 0.0, f.healthzMicrosMax / 1000.0);
  }
  auto meanOf = [&](std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t s = from; s < to; ++s) sum += perSecond[s];
    return to > from ? sum / static_cast<double>(to - from) : 0.0;
  };
  // With 60 seconds, quarter is 15: seconds 0-14 against 45-59. Under 4 seconds, quarter is 0 and
  // both means are 0.
  const std::size_t quarter = perSecond.size() / 4;
  const double firstQuarter = meanOf(0, quarter), lastQuarter = meanOf(perSecond.size() - quarter, perSecond.size());

  // operator[] inserts a 200 key when none exists, which the exit test below relies on.
  std::size_t ok = all.statuses[200], verifications = 0;
  for (std::size_t k = 0; k < kindCount; ++k) verifications += all.latencies[k].size() * kindVerifications[k];
  // Verifications from successful answers weighted per kind. 2.5 is what one full round gives: (4
  // + 2 + 2 + 2) / 4.
  const double perRequestVerifications = ok ? static_cast<double>(verifications) / static_cast<double>(ok) : 2.5;
  std::string st;
  for (auto [s, n] : all.statuses) st += fmt::format(" {}:{}", s, n);
  std::printf("statuses:%s  failures: %zu  connect failures: %zu  fetches without their description: %zu\n",
              st.c_str(), all.failures, all.connectFailures, all.missingDescriptions);
  if (!all.firstRefusal.empty()) std::printf("first non-200: %.300s\n", all.firstRefusal.c_str());
  std::printf("rounds skipped as stale: %zu  signer starved the senders: %zu times\n", all.staleRounds,
              all.starvedWaits);
  std::printf("connections_opened: %llu (resumed %llu)\n", static_cast<unsigned long long>(connections),
              static_cast<unsigned long long>(resumed));
  std::printf("wall_seconds: %.3f\n", wall);
  std::printf("answers_per_second: %.0f\n", static_cast<double>(ok) / wall);
  std::printf("first_quarter_answers_per_second: %.0f  last_quarter: %.0f  last/first: %.3f\n", firstQuarter,
              lastQuarter, firstQuarter > 0 ? lastQuarter / firstQuarter : 0.0);
  // The busiest thread's CPU over the whole server's, summed over the range and limited to seconds
  // the sampler recorded.
  auto share = [&](std::size_t from, std::size_t to) {
    double busiest = 0, total = 0;
    for (std::size_t s = from; s < std::min(to, busiestThread.size()); ++s) {
      busiest += busiestThread[s];
      total += serverCores[s];
    }
    return total > 0 ? busiest / total : 0.0;
  };
  std::printf("busiest_server_thread_share_of_server_cpu: first quarter %.2f, last quarter %.2f\n", share(0, quarter),
              share(perSecond.size() - quarter, perSecond.size()));
  std::vector<double> everything;
  for (std::size_t k = 0; k < kindCount; ++k) {
    printLatencies(kindNames[k], all.latencies[k]);
    everything.insert(everything.end(), all.latencies[k].begin(), all.latencies[k].end());
  }
  printLatencies("all", everything);
  printLatencies("healthz", healthz);
  std::printf("client_pacing_wait_seconds_total: %.2f (summed over connections)\n", all.pacedSeconds);
  std::printf("server_cpu_seconds: %.2f  server_cores_used: %.2f\n", serverCPU, serverCPU / wall);
  std::printf("client_cpu_seconds: %.2f  client_cores_used: %.2f\n", selfCPU, selfCPU / wall);
  printVerificationSummary(ok, serverCPU, verify, during, verifyAfter, perRequestVerifications, "");
  // Since the 200 key always exists, a single key means every answer was 200, or that there were
  // no answers.
  return (all.failures == 0 && all.connectFailures == 0 && all.statuses.size() == 1) ? 0 : 1;
}

}  // namespace loadbench
