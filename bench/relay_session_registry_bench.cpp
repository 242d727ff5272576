// Cost of relay session registry operations against the number of live
// slots (1000, 10000, 100000), on a memory-only registry (second argument 0)
// and on one backed by its store file on the machine's disk (1).
//
// Live slots: two per account, both bound; the even one active on node-1.
// Every benchmark runs on a registry of its own, built before timing.
//
// Goals: on a memory-only registry every operation costs the same at every
// size (the 100000 figure within 1.5 times the 1000 figure); on a persistent
// one so does every call that does not write (heartbeat, lookups). A call
// that writes rewrites the whole file, so it is reported beside
// BM_WritePrivateStateFile of the same bytes (one rewrite; reserve + bind +
// release makes three): within 1.2 times of it at every size.
//
// The calls that change the state (admit, end, revoke) take their slots from
// the population in turn; a memory-only registry is rebuilt, untimed, when
// they are used up, a persistent one runs few enough iterations not to need it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/platform/json.hpp"
#include "relay/platform/state_files.hpp"
#include "relay/relayplane/relay_session_registry.hpp"
#include "relay/relayplane/relay_session_store.hpp"

namespace {

using namespace relayplane;
using timePoint = std::chrono::system_clock::time_point;
using std::chrono::seconds;

const timePoint baseTime{std::chrono::milliseconds(1'772'323'200'000)};
const control::relayAllocationLimits limits{8000000, 3600, 2000};

std::string key(const std::string& name) { return control::fullDiagnosticHash(name); }
std::string allocationID(std::uint64_t n) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", n >> 32, n); }

control::relayAllocation allocation(const std::string& id, timePoint expiresAt) {
  control::relayAllocation a;
  a.allocationID = id;
  a.expiresAtMilliseconds = sessionUnixMilliseconds(expiresAt);
  a.limits = limits;
  return a;
}

// A fresh directory on the machine's disk, removed with it.
class benchDirectory {
 public:
  benchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "relay-session-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~benchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Texts of one width back to back, so the benchmark's own reads of them cost
// one cache line each, not a string object and its buffer.
class column {
 public:
  void push_back(const std::string& text) {
    width_ = text.size();
    data_ += text;
  }
  std::string_view operator[](std::size_t i) const { return std::string_view(data_).substr(i * width_, width_); }

 private:
  std::string data_;
  std::size_t width_ = 0;
};

struct population {
  std::size_t size = 0;
  timePoint now = baseTime;
  column reservations, accounts, fingerprints, ids;  // per slot (accounts per slot too)
  std::unique_ptr<benchDirectory> dir;
  std::unique_ptr<commercialSessionRegistry> registry;

  const std::string& path() const { return registry->path(); }
};

// The stored form of slot j of the population.
persistedCommercialSessionRecord storedSlot(const population& p, std::size_t j) {
  persistedCommercialSessionRecord r;
  r.reservationKey = std::string(p.reservations[j]);
  r.requestFingerprint = std::string(p.fingerprints[j]);
  r.allocationID = std::string(p.ids[j]);
  r.allocationExpiresAtMilliseconds = sessionUnixMilliseconds(p.now + seconds(800));
  r.allocationLimits = limits;
  r.accountKey = std::string(p.accounts[j]);
  r.maximumSessions = 4;
  r.maximumDurationSeconds = limits.maximumSessionSeconds;
  r.reservedUntilMilliseconds = sessionUnixMilliseconds(p.now + seconds(900));
  if (j % 2 == 0) {
    r.active = true;
    r.nodeID = "node-1";
    r.sessionDeadlineMilliseconds = sessionUnixMilliseconds(p.now + seconds(3600));
  }
  return r;
}

// N live slots. A persistent registry loads them from a file written at
// once (a rewrite per slot would take hours at 100000); the memory-only one
// is filled through its calls.
population populate(std::size_t n, bool persistent) {
  // The store holds at most 100000 slots: a persistent registry leaves room
  // for the benchmark's own reservations.
  if (persistent) n = std::min(n, commercialSessionStoreMaximumRecords - 4);
  population p;
  p.size = n;
  for (std::size_t j = 0; j < n; ++j) {
    p.reservations.push_back(key(fmt::format("reservation-{}", j)));
    p.accounts.push_back(key(fmt::format("account-{}", j / 2)));
    p.fingerprints.push_back(key(fmt::format("fingerprint-{}", j)));
    p.ids.push_back(allocationID(j));
  }
  std::string path;
  if (persistent) {
    p.dir = std::make_unique<benchDirectory>();
    path = p.dir->file("sessions.json");
    persistedCommercialSessionState state{1, {}};
    for (std::size_t j = 0; j < n; ++j) state.records.push_back(storedSlot(p, j));
    const std::string text = platform::json::encode(state);
    if (auto err = platform::writePrivateStateFile(path, platform::asBytes(text), ".bench-*")) {
      throw std::runtime_error(err.text());
    }
  }
  auto made = newPersistentCommercialSessionRegistry(path, [&p] { return p.now; });
  if (!made) throw std::runtime_error(made.error().text());
  p.registry = std::move(*made);
  if (persistent) {
    // A running registry has every slot's record encoded since its first
    // write after the load; this one too, before anything is timed.
    const std::string k = key("warm-up");
    if (p.registry->reserve(k, key("warm-up-account"), 1, p.now + seconds(60), p.now) ||
        p.registry->releaseReservation(k)) {
      throw std::runtime_error("warm-up write failed");
    }
    return p;
  }
  commercialSessionRegistry& r = *p.registry;
  for (std::size_t j = 0; j < n; ++j) {
    bool ok = !r.reserve(p.reservations[j], p.accounts[j], 4, p.now + seconds(900), p.now) &&
              !r.bindAllocation(p.reservations[j], p.fingerprints[j], p.now,
                                allocation(std::string(p.ids[j]), p.now + seconds(800)));
    if (ok && j % 2 == 0) ok = r.admit("node-1", p.ids[j], p.accounts[j], p.now).has_value();
    if (!ok) throw std::runtime_error("populate failed");
  }
  return p;
}

bool persistentArgument(const benchmark::State& state) { return state.range(1) != 0; }

void BM_BoundAllocation(benchmark::State& state) {
  population p = populate(static_cast<std::size_t>(state.range(0)), persistentArgument(state));
  std::size_t j = 0;
  for (auto _ : state) {
    j = (j + 7919) % p.size;
    auto found = p.registry->boundAllocation(p.reservations[j], p.accounts[j], p.fingerprints[j], p.now);
    if (!found || !found->found) {
      state.SkipWithError("lookup failed");
      break;
    }
  }
}

void BM_TrackedAllocations(benchmark::State& state) {
  population p = populate(static_cast<std::size_t>(state.range(0)), persistentArgument(state));
  std::size_t j = 0;
  for (auto _ : state) {
    j = (j + 7919) % p.size;
    benchmark::DoNotOptimize(p.registry->trackedAllocations(p.accounts[j], p.now));
  }
}

// The most frequent call: never writes, whatever the registry.
void BM_Heartbeat(benchmark::State& state) {
  population p = populate(static_cast<std::size_t>(state.range(0)), persistentArgument(state));
  std::size_t j = 0;
  for (auto _ : state) {
    j = (j + 7920) % p.size;  // even: active slots
    if (!p.registry->heartbeat("node-1", p.ids[j], p.accounts[j], p.now)) {
      state.SkipWithError("heartbeat failed");
      break;
    }
  }
}

// Seconds `count` rewrites of a file of the registry's present bytes take.
double rewrite(const population& p, int count) {
  const auto data = platform::readPrivateStateFile(p.path(), commercialSessionStoreMaximumBytes);
  if (!data) throw std::runtime_error(data.error().text());
  const std::string copy = p.dir->file("copy.json");
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (platform::writePrivateStateFile(copy, *data, std::string(commercialSessionStorePattern))) {
      throw std::runtime_error("rewrite failed");
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// The calls that write. Each iteration runs `call` on the next slot index
// (from `offset` by `stride`); calls that use up the population's slots
// take those below `consumes` times the population (a fraction: the rest
// stays live) and then rebuild a memory-only registry untimed. On a
// persistent registry each call comes with `rewrites` untimed calls of
// writePrivateStateFile of a file of the same bytes, and the counters give
// their mean ("rewrite_ms") and the ratio of the call's time to it
// ("ratio"), both from the same moments of the same run.
template <class F>
void writing(benchmark::State& state, double consumes, std::size_t stride, std::size_t offset, int rewrites,
             F call) {
  using clock = std::chrono::steady_clock;
  const bool persistent = persistentArgument(state);
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  population p = populate(n, persistent);
  std::size_t next = offset;
  double callSeconds = 0, rewriteSeconds = 0;
  std::uint64_t iteration = 0;
  for (auto _ : state) {
    if (consumes > 0 && next >= static_cast<std::size_t>(consumes * static_cast<double>(p.size))) {
      state.PauseTiming();
      p = populate(n, persistent);
      next = offset;
      state.ResumeTiming();
    }
    // The bound: as many rewrites of a file of the bytes the registry holds
    // (the call changes them by a record or two). Back-to-back rewrites
    // slow whichever runs second, so the order alternates.
    const bool boundFirst = persistent && (iteration++ % 2 == 0);
    if (boundFirst) rewriteSeconds += rewrite(p, rewrites);
    const auto began = clock::now();
    const bool ok = call(p, next);
    const auto ended = clock::now();
    next += stride;
    if (!ok) {
      state.SkipWithError("call failed");
      break;
    }
    if (!persistent) continue;
    const double seconds = std::chrono::duration<double>(ended - began).count();
    state.SetIterationTime(seconds);
    callSeconds += seconds;
    if (!boundFirst) rewriteSeconds += rewrite(p, rewrites);
  }
  state.counters["slots"] = static_cast<double>(p.registry->size());
  if (persistent && rewriteSeconds > 0) {
    state.counters["rewrite_ms"] = 1000 * rewriteSeconds / static_cast<double>(state.iterations());
    state.counters["ratio"] = callSeconds / rewriteSeconds;
  }
}

// Reserve, bind and release a slot of an account that holds none: the
// pipeline's work for one "allocateRelay" whose processing failed (three
// rewrites).
void BM_ReserveBindRelease(benchmark::State& state) {
  const std::string account = key("bench-account"), fingerprint = key("bench-fingerprint");
  writing(state, 0, 1, 0, 3, [&](population& p, std::size_t n) {
    const std::string k = key(fmt::format("bench-{}", n));
    const auto a = allocation(allocationID((1ull << 40) + n), p.now + seconds(300));
    return !p.registry->reserve(k, account, 4, p.now + seconds(600), p.now) &&
           !p.registry->bindAllocation(k, fingerprint, p.now, a) && !p.registry->releaseReservation(k);
  });
}

// A new admission of a bound slot.
void BM_Admit(benchmark::State& state) {
  writing(state, 1, 2, 1, 1, [](population& p, std::size_t j) {
    return p.registry->admit("node-1", p.ids[j], p.accounts[j], p.now).has_value();
  });
}

// The end of an active session (a quarter of the slots end before a rebuild).
void BM_End(benchmark::State& state) {
  writing(state, 0.5, 2, 0, 1,
          [](population& p, std::size_t j) { return !p.registry->end("node-1", p.ids[j], p.accounts[j], p.now); });
}

// An account's two slots removed (a quarter of the slots go before a rebuild).
void BM_RevokeAccount(benchmark::State& state) {
  writing(state, 0.25, 2, 0, 1, [](population& p, std::size_t j) { return !p.registry->revokeAccount(p.accounts[j]); });
}

// Pruning: each iteration reserves a slot that ends 1 us later and moves the
// clock past it, so every call prunes exactly the slot of the one before.
void BM_ReserveAndPrune(benchmark::State& state) {
  const std::string account = key("bench-account");
  writing(state, 0, 1, 0, 1, [&](population& p, std::size_t n) {
    const std::string k = key(fmt::format("short-{}", n));
    const bool ok = !p.registry->reserve(k, account, 4, p.now + std::chrono::microseconds(1), p.now);
    p.now += std::chrono::microseconds(1);
    return ok;
  });
}

// One rewrite of the store file the persistent registry writes at this size.
void BM_WritePrivateStateFile(benchmark::State& state) {
  population p = populate(static_cast<std::size_t>(state.range(0)), true);
  const auto data = platform::readPrivateStateFile(p.path(), commercialSessionStoreMaximumBytes);
  if (!data) throw std::runtime_error(data.error().text());
  const std::string path = p.dir->file("copy.json");
  for (auto _ : state) {
    if (platform::writePrivateStateFile(path, *data, std::string(commercialSessionStorePattern))) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data->size()));
  state.counters["bytes"] = static_cast<double>(data->size());
}

void sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t persistent : {0, 1}) {
    for (std::int64_t n : {1000, 10000, 100000}) b->Args({n, persistent});
  }
  b->Unit(benchmark::kMicrosecond);
}

// Writing calls on a memory-only registry.

void writingSizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t n : {1000, 10000, 100000}) b->Args({n, 0});
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_BoundAllocation)->Apply(sizes);
BENCHMARK(BM_TrackedAllocations)->Apply(sizes);
BENCHMARK(BM_Heartbeat)->Apply(sizes);
BENCHMARK(BM_ReserveBindRelease)->Apply(writingSizes);
BENCHMARK(BM_Admit)->Apply(writingSizes);
BENCHMARK(BM_End)->Apply(writingSizes);
BENCHMARK(BM_RevokeAccount)->Apply(writingSizes);
BENCHMARK(BM_ReserveAndPrune)->Apply(writingSizes);

// Persistent writing calls, and the rewrite they are measured against, run
// a fixed number of iterations: fewer where a rewrite takes long, and within
// what the population provides.
const bool persistentWritingRegistered = [] {
  using function = void (*)(benchmark::State&);
  const std::pair<const char*, function> calls[] = {{"BM_WritePrivateStateFile", BM_WritePrivateStateFile},
                                                    {"BM_ReserveBindRelease", BM_ReserveBindRelease},
                                                    {"BM_Admit", BM_Admit},
                                                    {"BM_End", BM_End},
                                                    {"BM_RevokeAccount", BM_RevokeAccount},
                                                    {"BM_ReserveAndPrune", BM_ReserveAndPrune}};
  for (const auto& [name, call] : calls) {
    for (std::int64_t n : {1000, 10000, 100000}) {
      const std::int64_t iterations = n >= 100000 ? 10 : n >= 10000 ? 50 : 200;
      auto* b = benchmark::RegisterBenchmark(name, call)->Args({n, 1})->Iterations(iterations);
      b->Unit(benchmark::kMillisecond);
      if (call != BM_WritePrivateStateFile) b->UseManualTime();  // the call alone, not its untimed rewrites
    }
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
