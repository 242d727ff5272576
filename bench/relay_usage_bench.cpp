// Cost of relay usage registry operations against the number of entries:
// 2000 and 19999 (the registry holds at most 20000). Stateless entries
// (no control store records), each with one active allocation.
//
// Goal, in one run: every operation at 19999 entries costs at most 1.25
// times its cost at 2000. BM_AllowAndRecord's figure is the cost of one
// metered datagram. The window pair writes to a ledger that keeps nothing
// and logs its usage line: run with standard error sent to /dev/null.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/control/control_store.hpp"
#include "relay/relayplane/relay_usage.hpp"
#include "relay/relayplane/relay_usage_ledger.hpp"

namespace {

using namespace relayplane;
using timePoint = std::chrono::system_clock::time_point;

const timePoint start = timePoint(std::chrono::milliseconds(1'760'000'000'000));
const control::relayAllocationLimits wide{8'000'000'000, 3600, 100'000'000};

std::string user(std::int64_t n) { return fmt::format("1760000000:00000000-0000-4000-8000-{:012d}", n); }

// A ledger that keeps nothing and may fail every write.
class nullLedger final : public relayUsageLedger {
 public:
  bool fail = false;
  bool present() const override { return true; }
  platform::error recordRelay(const relayUsageLogEvent&) override {
    return fail ? platform::makeError("disk full") : platform::error{};
  }
  std::size_t retainedEventCount() override { return 0; }
  timePoint now() const override { return start; }
  std::chrono::milliseconds retention() const override { return std::chrono::hours(24 * 120); }
  std::vector<usage::usageLedgerEvent> relayEventsSnapshot() override { return {}; }
  platform::error removeDeliveredRelayEvents(const std::vector<usage::usageLedgerEvent>&) override { return {}; }
  platform::error expireRelayOutbox() override { return {}; }
  void countCollectorRetentionRejected() override {}
};

struct population {
  control::controlStore store;
  std::shared_ptr<relayUsageRegistry> registry = newRelayUsageRegistry(&store, "eu-1", 0, 80);
  timePoint now = start;
  explicit population(std::int64_t entries) {
    registry->enableStatelessAllocations(wide);
    registry->setClock([this] { return now; });
    for (std::int64_t i = 0; i < entries; ++i) {
      registry->entryForUsername(user(i), now);
      registry->allocationCreated(user(i), now);
    }
  }
};

void BM_EntryForExistingUsername(benchmark::State& state) {
  population p(state.range(0));
  const std::string u = user(state.range(0) / 2);
  for (auto _ : state) benchmark::DoNotOptimize(p.registry->entryForUsername(u, p.now));
}

// A new entry each time into a map of that many busy entries; time moves
// past the idle limit, so at 10000 entries or more each call prunes the
// previous new entry.
void BM_EntryForNewUsername(benchmark::State& state) {
  population p(state.range(0));
  std::int64_t next = 1'000'000;
  // Untimed: the first pass drops the busy entries from the idle index.
  p.now += std::chrono::seconds(601);
  p.registry->entryForUsername(user(next++), p.now);
  for (auto _ : state) {
    p.now += std::chrono::seconds(601);
    benchmark::DoNotOptimize(p.registry->entryForUsername(user(next++), p.now));
  }
}

void BM_AllowAndRecord(benchmark::State& state) {
  population p(state.range(0));
  auto e = p.registry->entry(user(0).substr(11));
  for (auto _ : state) {
    p.now += std::chrono::microseconds(1);
    benchmark::DoNotOptimize(p.registry->allowAndRecord(e, 1200, true, relayPathUDP, p.now));
  }
}

void BM_TCPGrantAndRecord(benchmark::State& state) {
  population p(state.range(0));
  auto e = p.registry->entry(user(0).substr(11));
  boost::asio::io_context io;
  for (auto _ : state) {
    p.now += std::chrono::microseconds(1);
    auto done = boost::asio::co_spawn(io, p.registry->waitForTCPForwardingCapacity(e, 1200, {}),
                                      boost::asio::use_future);
    io.restart();
    io.run();
    benchmark::DoNotOptimize(done.get());
    p.registry->recordTCPForwarded(e, 1200, true);
  }
}

void BM_AllocationCreatedDeleted(benchmark::State& state) {
  population p(state.range(0));
  nullLedger ledger;
  p.registry->setUsageLedger(&ledger);
  const std::string u = user(state.range(0));
  p.registry->entryForUsername(u, p.now);
  for (auto _ : state) {
    p.registry->allocationCreated(u, p.now);
    p.registry->allocationDeleted(u, p.now);
  }
}

void BM_Aggregate(benchmark::State& state) {
  population p(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(p.registry->aggregate());
}

void BM_RetryPassWithOneFailedEntry(benchmark::State& state) {
  population p(state.range(0));
  nullLedger ledger;
  p.registry->setUsageLedger(&ledger);
  ledger.fail = true;
  p.registry->allocationDeleted(user(0), p.now);  // one failed entry, which keeps failing
  for (auto _ : state) benchmark::DoNotOptimize(p.registry->retryPendingUsage({}));
}

void BM_AccountStopOfOneEntry(benchmark::State& state) {
  population p(state.range(0));
  // The stops run on a pool, as in the service.
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  p.registry->setExecutor(io.get_executor());
  std::int64_t next = 2'000'000;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string key = control::fullDiagnosticHash(fmt::format("account-{}", next));
    p.registry->entryForUsername(user(next++) + ":" + key, p.now);
    state.ResumeTiming();
    p.registry->stopAccountEntries(key);
  }
  work.reset();
  runner.join();
}

}  // namespace

BENCHMARK(BM_EntryForExistingUsername)->Arg(2000)->Arg(19999);
BENCHMARK(BM_EntryForNewUsername)->Arg(2000)->Arg(19998)->Iterations(5000);
BENCHMARK(BM_AllowAndRecord)->Arg(2000)->Arg(19999);
BENCHMARK(BM_TCPGrantAndRecord)->Arg(2000)->Arg(19999);
BENCHMARK(BM_AllocationCreatedDeleted)->Arg(2000)->Arg(19998);
BENCHMARK(BM_Aggregate)->Arg(2000)->Arg(19999);
BENCHMARK(BM_RetryPassWithOneFailedEntry)->Arg(2000)->Arg(19999);
BENCHMARK(BM_AccountStopOfOneEntry)->Arg(2000)->Arg(19998)->Iterations(2000);

BENCHMARK_MAIN();
