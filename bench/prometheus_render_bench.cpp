// Cost of one Prometheus scrape, in process, against the records behind it.
//
// Render/N/E: `renderRelayPrometheusMetrics` over a ledger of N measured
// sessions spread over 7 days and both rollout cohorts, 36 control HTTP
// cells, and a usage registry of E entries (20000 is a registry's maximum);
// the economics report comes from a cache that stays fresh, as it does for
// all but one scrape in 5 minutes. Items are the ledger's records, so
// items_per_second is the inverse of the cost per record. Counters:
// `bytesPerScrape`; `lockHoldMicroseconds`, the time the six experience
// snapshots and the retained count hold the ledger lock (their locked copies
// timed alone); `walkMicroseconds`, one plain pass over the same records
// (the 7-day window) under the lock; `aggregateMicroseconds`, the
// registry's `aggregate` alone.
//
// Goal: cost per record at 100000 within 1.5 x the cost at 10000.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "relay/relayplane/relay_usage.hpp"
#include "relay/usage/economics_metrics_cache.hpp"
#include "relay/usage/prometheus_metrics.hpp"
#include "relay/usage/usage_experience.hpp"
#include "relay/usage/usage_ledger.hpp"
#include "relay/usage/usage_ledger_reports.hpp"

namespace relayplane {

// Places live entries as the data planes' allocations would.
class relayUsageRegistryTestPeer {
 public:
  static void place(relayUsageRegistry& r, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto e = std::make_shared<relayUsageEntry>(fmt::format("{:08x}-0000-4000-8000-000000000000", i),
                                                 fmt::format("{:064x}", i), fmt::format("{:064x}", i + count));
      e->activeAllocations = i % 2 ? 1 : 0;
      std::lock_guard lock(r.mu);
      r.putEntryLocked(e);
    }
  }
};

}  // namespace relayplane

namespace {

using namespace usage;
using std::chrono::milliseconds;

constexpr std::int64_t dayMs = 86400000;
constexpr std::int64_t nowMs = 1767225600000 + 20 * dayMs;  // 2026-01-21T00:00:00Z
const std::chrono::system_clock::time_point benchNow{milliseconds(nowMs)};

usageLedgerEvent measuredSession(std::uint64_t i, std::uint64_t n) {
  usageLedgerEvent e;
  e.version = 1;
  e.eventID = fmt::format("{:032x}{:032x}", 7, i);
  e.accountKey = fmt::format("{:032x}{:032x}", 9, i / 10);
  e.source = "clientSessionReport";
  // Appended as sessions end: file order is end-time order, as in a ledger.
  e.endedAtMilliseconds = static_cast<std::uint64_t>(nowMs - 7 * dayMs + 1 +
                                                     static_cast<std::int64_t>(i) * (7 * dayMs - 2) /
                                                         static_cast<std::int64_t>(n));
  e.result = i % 13 ? "completed" : "failed";
  e.localDirectMilliseconds = 120000 + i % 5000;
  e.experienceMeasured = true;
  e.firstFrameMilliseconds = i % 13 ? 200 + i % 900 : 0;
  e.rolloutCohort = i % 2 ? "included" : "excluded";
  if (i % 13 == 0) return e;  // a failed session without a first frame tried no recovery
  e.recoveryAttemptCount = static_cast<std::uint16_t>(i % 4);
  for (std::uint64_t r = 0; r < i % 3 && r < i % 4; ++r) e.recoveryDurationsMilliseconds.push_back(500 + 100 * r);
  return e;
}

class benchLedger {
 public:
  explicit benchLedger(std::uint64_t n) {
    std::string pattern = (std::filesystem::temp_directory_path() / "prometheus-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    const std::string path = dir_ + "/usage.jsonl";
    {
      std::ofstream out(path, std::ios::binary);
      for (std::uint64_t i = 0; i < n; ++i) out << encodeUsageLedgerLine(measuredSession(i, n));
    }
    ::chmod(path.c_str(), 0600);
    auto built = newUsageLedger(path, std::chrono::hours(24 * 120), [] { return benchNow; }, nullptr);
    if (!built || !*built) throw std::runtime_error(built ? "no ledger" : built.error().text());
    ledger_ = std::move(*built);
    if (ledger_->retainedEventCount() != n) throw std::runtime_error("records lost");
  }
  ~benchLedger() { std::filesystem::remove_all(dir_); }
  usageLedger* get() { return ledger_.get(); }

 private:
  std::string dir_;
  std::unique_ptr<usageLedger> ledger_;
};

relayEconomicsInputs inputs() {
  relayEconomicsInputs in;
  in.egressRMBPerGB = 0.6;
  in.relayRegion = "eu-west";
  in.netRevenueRMBPerPaidUser = 30;
  in.paidUsers = 1000;
  in.allMeasuredAccountsArePaidUsers = true;
  return in;
}

void BM_Render(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const auto entries = static_cast<std::size_t>(state.range(1));
  benchLedger ledger(n);
  auto registry = relayplane::newRelayUsageRegistry(nullptr, "eu-west", 0, 80);
  relayplane::relayUsageRegistryTestPeer::place(*registry, entries);
  controlHTTPMetrics control;
  for (const char* route : {"account_deletion", "control", "health", "not_found", "readiness", "relay_events"})
    for (int status : {101, 200, 302, 404, 503, 600}) control.observe(route, status, milliseconds(3));
  relayEconomicsMetricsCache cache;
  const relayEconomicsInputs economics = inputs();
  relayOperationalSources sources;
  sources.control = &control;
  sources.economicsCache = &cache;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = renderRelayPrometheusMetrics(*registry, ledger.get(), economics, sources, benchNow);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
  state.counters["bytesPerScrape"] = static_cast<double>(bytes);

  constexpr int rounds = 10;
  const auto start24h = *sessionExperienceWindowStart(benchNow, std::chrono::hours(24));
  const auto start7d = *sessionExperienceWindowStart(benchNow, std::chrono::hours(24 * 7));
  std::chrono::nanoseconds held{0}, walked{0}, aggregated{0};
  for (int i = 0; i < rounds; ++i) {
    for (std::int64_t from : {start24h, start7d})
      for (std::string_view cohort : {"", "included", "excluded"}) {
        auto lock = ledger.get()->lockLedger();
        const auto t = std::chrono::steady_clock::now();
        auto samples = copyExperienceSamplesLocked(*ledger.get(), from, cohort);
        held += std::chrono::steady_clock::now() - t;
        lock.unlock();
        benchmark::DoNotOptimize(samples);
      }
    {
      auto lock = ledger.get()->lockLedger();
      const auto t = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(ledger.get()->retainedEventCountLocked());
      held += std::chrono::steady_clock::now() - t;
    }
    {
      auto lock = ledger.get()->lockLedger();
      const auto t = std::chrono::steady_clock::now();
      std::uint64_t count = 0;
      ledger.get()->forEachEndedLocked(static_cast<std::uint64_t>(start7d), UINT64_MAX,
                                       [&](const usageLedgerEvent& e) { count += e.firstFrameMilliseconds; });
      walked += std::chrono::steady_clock::now() - t;
      benchmark::DoNotOptimize(count);
    }
    const auto t = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(registry->aggregate());
    aggregated += std::chrono::steady_clock::now() - t;
  }
  state.counters["lockHoldMicroseconds"] = std::chrono::duration<double, std::micro>(held).count() / rounds;
  state.counters["walkMicroseconds"] = std::chrono::duration<double, std::micro>(walked).count() / rounds;
  state.counters["aggregateMicroseconds"] = std::chrono::duration<double, std::micro>(aggregated).count() / rounds;
}
BENCHMARK(BM_Render)
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({10000, 20000})
    ->Args({100000, 20000})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
