// Cost of the monthly usage report against the records of its month.
//
// Ledger/N: `monthlyReport` over a ledger whose month holds N records (about
// ten per account, gates evaluated with 10^9 paid users); items are the
// month's records, so items_per_second is the inverse of the cost per record.
// Its `lockHoldMicroseconds` counter is the time the report holds the ledger
// lock (the walk of the month's records and the copy of their figures), timed
// alone; `walkMicroseconds` is the ledger's end-time walk by itself.
//
// MonthOfRetention: a ledger of 100000 records of which 10000 fall in the
// month; its cost per month record should equal Ledger/10000's, since the
// end-time index walks only the month.
//
// Stage/N: the copy's grouping, the accounts and the economics alone, fed N
// records directly (a ledger holds at most 100000), up to 1000000.
//
// Goal: cost per record at 100000 and 1000000 within 1.5 x the cost at 10000,
// and MonthOfRetention within 1.5 x Ledger/10000.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "relay/usage/usage_ledger.hpp"
#include "relay/usage/usage_ledger_reports.hpp"
#include "relay/usage/usage_report.hpp"

namespace {

using namespace usage;
using std::chrono::milliseconds;

constexpr std::int64_t january = 1704067200000;   // 2024-01-01T00:00:00Z
constexpr std::int64_t february = 1706745600000;  // 2024-02-01T00:00:00Z
constexpr std::int64_t dayMs = 86400000;
const std::chrono::system_clock::time_point benchNow{milliseconds(february + 20 * dayMs)};

relayEconomicsInputs gatedInputs() {
  relayEconomicsInputs in;
  in.egressRMBPerGB = 0.6;
  in.relayRegion = "eu-west";
  in.regionalEgressRMBPerGB = {{"eu-west", 0.5}, {"ap-east", 0.9}};
  in.fixedMonthlyInfrastructureRMB = 20000;
  in.netRevenueRMBPerPaidUser = 30;
  in.paidUsers = 1000000000;
  in.allMeasuredAccountsArePaidUsers = true;
  return in;
}

// Record `i` of a set: every tenth a relay window, accounts i / 10, end times
// spread over [from, to).
usageLedgerEvent benchRecord(std::uint64_t i, std::int64_t from, std::int64_t to, std::uint64_t salt) {
  usageLedgerEvent e;
  e.version = 1;
  e.eventID = fmt::format("{:032x}{:032x}", salt, i);
  e.accountKey = fmt::format("{:032x}{:032x}", salt ^ 0xabcdef, i / 10);
  e.endedAtMilliseconds = static_cast<std::uint64_t>(from + static_cast<std::int64_t>((i * 7919) % static_cast<std::uint64_t>(to - from)));
  if (i % 10 == 0) {
    e.source = "relayDataPlane";
    e.authoritativeRelayMilliseconds = 600000 + i % 1000;
    e.authoritativeUDPRelayBytes = 300000000 + i * 17;
    e.authoritativeTCPRelayBytes = i % 3 ? 0 : 50000000;
  } else {
    e.source = "clientSessionReport";
    e.result = "completed";
    e.localDirectMilliseconds = 120000 + i % 5000;
    e.internetDirectMilliseconds = i % 7 * 1000;
    e.udpRelayMilliseconds = i % 4 ? 0 : 600000;
    e.clientReportedRelayBytes = i % 4 ? 0 : 310000000;
  }
  return e;
}

// A ledger file of `inMonth` January records and `outside` records of the
// months before and after it, loaded into a fresh ledger.
class benchLedger {
 public:
  benchLedger(std::uint64_t inMonth, std::uint64_t outside) {
    std::string pattern = (std::filesystem::temp_directory_path() / "usage-report-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    const std::string path = dir_ + "/usage.jsonl";
    {
      std::ofstream out(path, std::ios::binary);
      for (std::uint64_t i = 0; i < inMonth; ++i) out << encodeUsageLedgerLine(benchRecord(i, january, february, 1));
      for (std::uint64_t i = 0; i < outside; ++i) {
        // Half in the three months before, half in February up to now.
        bool before = i % 2 == 0;
        out << encodeUsageLedgerLine(before ? benchRecord(i, january - 90 * dayMs, january, 2)
                                            : benchRecord(i, february, february + 19 * dayMs, 3));
      }
    }
    ::chmod(path.c_str(), 0600);
    auto built = newUsageLedger(path, std::chrono::hours(24 * 120), [] { return benchNow; }, nullptr);
    if (!built || !*built) throw std::runtime_error(built ? "no ledger" : built.error().text());
    ledger_ = std::move(*built);
    // The first report of the day rewrites the file; the measured ones do not.
    auto first = ledger_->monthlyReport("2024-01", gatedInputs());
    if (!first) throw std::runtime_error(first.error().text());
    if (first->clientSessionEvents + first->relayDataPlaneEvents != static_cast<std::int64_t>(inMonth))
      throw std::runtime_error("month records lost");
  }
  ~benchLedger() { std::filesystem::remove_all(dir_); }
  usageLedger& ledger() { return *ledger_; }

 private:
  std::string dir_;
  std::unique_ptr<usageLedger> ledger_;
};

void reportLedger(benchmark::State& state, std::uint64_t inMonth, std::uint64_t outside) {
  benchLedger fixture(inMonth, outside);
  const relayEconomicsInputs inputs = gatedInputs();
  for (auto _ : state) {
    auto report = fixture.ledger().monthlyReport("2024-01", inputs);
    benchmark::DoNotOptimize(report);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(inMonth));

  // The locked part alone: the copy of the month's figures.
  const usageMonth month = *parseUsageMonth("2024-01");
  constexpr int rounds = 20;
  std::chrono::nanoseconds held{0};
  for (int i = 0; i < rounds; ++i) {
    auto lock = fixture.ledger().lockLedger();
    auto start = std::chrono::steady_clock::now();
    auto figures = copyMonthFiguresLocked(fixture.ledger(), month);
    held += std::chrono::steady_clock::now() - start;
    lock.unlock();
    benchmark::DoNotOptimize(figures);
  }
  state.counters["lockHoldMicroseconds"] =
      std::chrono::duration<double, std::micro>(held).count() / rounds;
  std::chrono::nanoseconds walked{0};
  for (int i = 0; i < rounds; ++i) {
    auto lock = fixture.ledger().lockLedger();
    auto start = std::chrono::steady_clock::now();
    std::uint64_t count = 0;
    fixture.ledger().forEachEndedLocked(static_cast<std::uint64_t>(month.startMilliseconds),
                                        static_cast<std::uint64_t>(month.endMilliseconds),
                                        [&](const usageLedgerEvent&) { ++count; });
    walked += std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(count);
  }
  state.counters["walkMicroseconds"] = std::chrono::duration<double, std::micro>(walked).count() / rounds;
}

void BM_MonthlyReportLedger(benchmark::State& state) {
  reportLedger(state, static_cast<std::uint64_t>(state.range(0)), 0);
}
BENCHMARK(BM_MonthlyReportLedger)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_MonthlyReportMonthOfRetention(benchmark::State& state) { reportLedger(state, 10000, 90000); }
BENCHMARK(BM_MonthlyReportMonthOfRetention)->Unit(benchmark::kMillisecond);

void BM_MonthlyReportStage(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  std::vector<monthlyUsageFigures> records;
  records.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) records.push_back(monthlyUsageFiguresOf(benchRecord(i, january, february, 1)));
  // The ledger hands records over in end-time order, which scatters accounts.
  std::shuffle(records.begin(), records.end(), std::mt19937_64(7));
  const relayEconomicsInputs inputs = gatedInputs();
  monthlyLedgerState ledger;
  ledger.generatedAt = benchNow;
  ledger.retention = std::chrono::hours(24 * 120);
  for (auto _ : state) {
    // The copy's grouping by key hash is part of the stage (the ledger does
    // it under its lock).
    monthlyUsageCopy figures;
    for (const auto& r : records) figures.add(r);
    auto report = buildMonthlyUsageReport("2024-01", ledger, inputs, figures);
    benchmark::DoNotOptimize(report);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_MonthlyReportStage)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
