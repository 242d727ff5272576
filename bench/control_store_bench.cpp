// Cost of control store operations against the number of live members: a
// lease heartbeat, and a publish/fetch pair (with the acknowledgement that
// keeps the mailbox from filling), with 10000 and 100000 hosts holding live
// leases. The per-operation time should not grow with the member count.
//
// The Contended variants run the same operations from 8 threads on one store.
// The store's mutex serializes what each call does under it, so their
// items_per_second is bounded by how long a call holds the mutex.
//
// The Server variants run against the state a loaded server holds: 4000
// accounts with one host and one controller each, and about 150000 live
// replay records whose expiries (30 to 90 s after their request) arrive out
// of order. One step is a heartbeat, a publish, a fetch and an
// acknowledgement; the clock moves 400 us per request, so records expire as
// fast as new ones come and the table stays that large.
//
// Requests are built but not signed: the store trusts that the pipeline
// verified them, and signing would only add a constant to every figure.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "relay/control/control_store.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"

namespace {

using namespace control;
using namespace std::chrono_literals;

const controlClock::time_point baseTime = controlClock::time_point(std::chrono::milliseconds(1'760'000'000'000));

std::uint64_t ms(controlClock::time_point t) { return static_cast<std::uint64_t>(unixMilliseconds(t)); }

struct device {
  accountProfile account;
  membershipCertificate certificate;
};

device makeDevice(const accountProfile& account, std::vector<std::string> capabilities) {
  device d;
  d.account = account;
  auto& c = d.certificate.claims;
  c.version = 1;
  c.accountID = account.accountID;
  c.deviceID = platform::randomUUID();
  c.deviceName = "Bench Mac";
  c.deviceSigningPublicKey = platform::bytes(32, 7);
  c.capabilities = std::move(capabilities);
  c.issuedAtMilliseconds = 1'700'000'000'000;
  c.serialNumber = platform::randomUUID();
  d.certificate.accountSignature = platform::bytes(64, 1);
  return d;
}

std::atomic<std::uint64_t> nonceCounter{0};

controlRequest request(const device& d, std::string operation, const std::string& hostDeviceID,
                       controlClock::time_point issued, std::chrono::milliseconds life) {
  controlRequest r;
  r.version = controlProtocolVersion;
  r.operation = std::move(operation);
  r.account = d.account;
  r.deviceCertificate = d.certificate;
  r.hostDeviceID = hostDeviceID;
  r.issuedAtMilliseconds = ms(issued);
  r.expiresAtMilliseconds = ms(issued + life);
  r.nonce.assign(32, 0);
  const std::uint64_t n = ++nonceCounter;  // unique across threads
  std::memcpy(r.nonce.data(), &n, sizeof n);
  r.signature.assign(64, 0);
  return r;
}

// A store with `members` hosts (in `accountCount` accounts) holding live leases.
struct fixture {
  explicit fixture(std::size_t members, std::size_t accountCount = 100)
      : store(controlStoreSettings{std::string(64, 'c')}) {
    for (std::size_t a = 0; a < accountCount; ++a) {
      accountProfile account;
      account.version = 1;
      account.signingPublicKey = platform::randomBytes(32);
      account.accountID = platform::encodeHex(platform::sha256(account.signingPublicKey));
      accounts.push_back(account);
      controllers.push_back(makeDevice(account, {"controller"}));
    }
    for (std::size_t i = 0; i < members; ++i) {
      hosts.push_back(makeDevice(accounts[i % accounts.size()], {"controllable"}));
      const auto& h = hosts.back();
      if (!store.process(request(h, "leaseUpsert", h.certificate.claims.deviceID, baseTime, 90s), baseTime)) {
        throw std::runtime_error("setup lease refused");
      }
    }
  }
  controlStore store;
  std::vector<accountProfile> accounts;
  std::vector<device> controllers;
  std::vector<device> hosts;
};

void BM_LeaseHeartbeat(benchmark::State& state) {
  fixture f(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  auto now = baseTime;
  for (auto _ : state) {
    const auto& h = f.hosts[i++ % f.hosts.size()];
    now += 1us;
    auto answer = f.store.process(request(h, "leaseHeartbeat", h.certificate.claims.deviceID, now, 15s), now);
    if (!answer) state.SkipWithError(answer.error().text().c_str());
    benchmark::DoNotOptimize(answer);
  }
  state.counters["members"] = static_cast<double>(f.store.stateSizes().members);
}

// One offer from a controller to host `n`, the host's fetch (which must find
// it) and its acknowledgement.
bool publishFetchAcknowledge(fixture& f, std::size_t n, controlClock::time_point now) {
  const auto& h = f.hosts[n % f.hosts.size()];
  const auto& c = f.controllers[n % f.hosts.size() % f.controllers.size()];
  const std::string& hostID = h.certificate.claims.deviceID;
  auto publish = request(c, "publishDescription", hostID, now, 60s);
  publish.exchangeID = platform::randomUUID();
  publish.messageID = platform::randomUUID();
  publish.recipientDeviceID = hostID;
  publish.payload.assign(512, 0x42);
  auto published = f.store.process(publish, now);
  auto fetch = request(h, "fetchDescriptions", hostID, now, 60s);
  fetch.recipientDeviceID = hostID;
  auto fetched = f.store.process(fetch, now);
  if (!published || !fetched || fetched->descriptions.size() != 1) return false;
  auto ack = request(h, "acknowledgeMessages", hostID, now, 60s);
  ack.recipientDeviceID = hostID;
  ack.messageIDs = {publish.messageID};
  benchmark::DoNotOptimize(f.store.process(ack, now));
  return true;
}

void BM_PublishFetch(benchmark::State& state) {
  fixture f(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  auto now = baseTime;
  for (auto _ : state) {
    now += 1us;
    if (!publishFetchAcknowledge(f, i++, now)) {
      state.SkipWithError("publish or fetch failed");
      break;
    }
  }
  state.counters["members"] = static_cast<double>(f.store.stateSizes().members);
}

// One fixture for all threads of a contended run, built by thread 0 before
// the timed loop (whose start waits for every thread) and dropped by it after
// the loop (whose end does too). Each thread uses only the hosts whose index
// is its own modulo the thread count; the clock is shared.
struct contended {
  static inline std::unique_ptr<fixture> shared;
  static inline std::atomic<std::int64_t> ticks{0};
  static controlClock::time_point now() { return baseTime + std::chrono::microseconds(++ticks); }
};

// Runs `step(fixture, host index, now)` on every thread; a false step ends
// the run with an error.
template <class Step>
void runContended(benchmark::State& state, Step step) {
  if (state.thread_index() == 0) {
    contended::shared = std::make_unique<fixture>(static_cast<std::size_t>(state.range(0)));
  }
  const std::size_t threads = static_cast<std::size_t>(state.threads());
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    const std::size_t n = i;
    i += threads;
    if (!step(*contended::shared, n, contended::now())) {
      state.SkipWithError("operation failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) contended::shared.reset();
}

void BM_LeaseHeartbeatContended(benchmark::State& state) {
  runContended(state, [](fixture& f, std::size_t n, controlClock::time_point now) {
    const auto& h = f.hosts[n % f.hosts.size()];
    auto answer = f.store.process(request(h, "leaseHeartbeat", h.certificate.claims.deviceID, now, 15s), now);
    benchmark::DoNotOptimize(answer);
    return answer.has_value();
  });
}

void BM_PublishFetchContended(benchmark::State& state) { runContended(state, publishFetchAcknowledge); }

// ---- the server's state

constexpr std::size_t serverAccounts = 4000;
constexpr auto serverTick = 400us;  // per request: ~150000 records live for 30..90 s

// Request lives spread over 30..90 s (whole milliseconds), from the request number.
std::chrono::milliseconds variedLife(std::uint64_t n) {
  std::uint64_t z = n + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return std::chrono::milliseconds(30000 + z % 60001);
}

// Host `n` (one per account) heartbeats, its account's controller publishes
// to it, and it fetches and acknowledges the message. `now` gives each
// request's time.
template <class Now>
bool serverStep(fixture& f, std::size_t n, Now&& now) {
  const auto& h = f.hosts[n % f.hosts.size()];
  const auto& c = f.controllers[n % f.hosts.size()];
  const std::string& hostID = h.certificate.claims.deviceID;
  auto t = now();
  auto heartbeat = request(h, "leaseHeartbeat", hostID, t, variedLife(nonceCounter));
  if (auto beat = f.store.process(heartbeat, t); !beat) {
    // The lease lapsed (the shared clock runs on while a thread is not
    // scheduled): the host registers again, as a client would.
    if (!beat.error().is(errControlHostOffline)) return false;
    auto upsert = request(h, "leaseUpsert", hostID, t, variedLife(nonceCounter));
    if (!f.store.process(upsert, t)) return false;
  }
  t = now();
  auto publish = request(c, "publishDescription", hostID, t, variedLife(nonceCounter));
  publish.exchangeID = platform::randomUUID();
  publish.messageID = platform::randomUUID();
  publish.recipientDeviceID = hostID;
  publish.payload.assign(512, 0x42);
  if (!f.store.process(publish, t)) return false;
  t = now();
  auto fetch = request(h, "fetchDescriptions", hostID, t, variedLife(nonceCounter));
  fetch.recipientDeviceID = hostID;
  auto fetched = f.store.process(fetch, t);
  if (!fetched || fetched->descriptions.size() != 1) return false;
  t = now();
  auto ack = request(h, "acknowledgeMessages", hostID, t, variedLife(nonceCounter));
  ack.recipientDeviceID = hostID;
  ack.messageIDs = {publish.messageID};
  return f.store.process(ack, t).has_value();
}

// Built once, by whichever thread comes first (it takes a while), and kept
// between runs; its clock goes on.
struct server {
  static inline std::atomic<std::int64_t> ticks{0};
  static controlClock::time_point now() { return baseTime + serverTick * ++ticks; }
  static fixture& state() {
    static fixture& built = []() -> fixture& {
      static fixture f(serverAccounts, serverAccounts);
      // 90 s of traffic (the heartbeats keep the leases up): every record
      // live afterwards was made by the steady stream.
      for (std::size_t n = 0; serverTick * ticks.load() < 90s; ++n) {
        if (!serverStep(f, n, now)) throw std::runtime_error("warm-up step failed");
      }
      return f;
    }();
    return built;
  }
};

void BM_ServerStep(benchmark::State& state) {
  fixture& f = server::state();
  std::size_t i = 0;
  for (auto _ : state) {
    if (!serverStep(f, i++, server::now)) {
      state.SkipWithError("server step failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 4);
  state.counters["replays"] = static_cast<double>(f.store.stateSizes().replays);
}

// The same from 8 threads, each on the hosts whose index is its own modulo
// the thread count.
void BM_ServerStepContended(benchmark::State& state) {
  fixture& f = server::state();
  const std::size_t threads = static_cast<std::size_t>(state.threads());
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    const std::size_t n = i;
    i += threads;
    if (!serverStep(f, n, server::now)) {
      state.SkipWithError("server step failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 4);
  if (state.thread_index() == 0) state.counters["replays"] = static_cast<double>(f.store.stateSizes().replays);
}

BENCHMARK(BM_LeaseHeartbeat)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PublishFetch)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
// 10000 hosts: a multiple of the thread count, so no two threads share a host.
BENCHMARK(BM_LeaseHeartbeatContended)->Arg(10000)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PublishFetchContended)->Arg(10000)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServerStep)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServerStepContended)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
