// Cost of the relay node health registry's calls against the number of live
// node records (400 and 4095, below the cap of 4096).
//
// BM_HealthUpdate: a known node's new report (the registry's clock moves by
// 1 ms a call, so every report lands at the newest end of the time index and
// pruning finds nothing). BM_HealthUpdateWithExpiry: each report comes from a
// new node while the oldest record lapses, so every call prunes one record.
// BM_HealthSelectEndpoints: the issuer's selection over 8 configured
// endpoints whose nodes all report.
//
// Goal: every call at 4095 nodes costs at most 1.25 times its cost at 400.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "relay/relayplane/relay_node_health.hpp"

namespace {

using namespace relayplane;
using timePoint = std::chrono::system_clock::time_point;
using std::chrono::microseconds;
using std::chrono::milliseconds;

const timePoint baseTime{milliseconds(1'772'323'200'000)};

service::relayNodeHealthSnapshot report(std::uint32_t active) {
  return {active, 1000, 1000, 1'000'000, true, true, true};
}

std::string nodeName(std::int64_t i) { return fmt::format("node-{:06}", i); }

struct fixture {
  std::shared_ptr<std::int64_t> nowUs = std::make_shared<std::int64_t>(0);
  relayNodeHealthRegistry registry{[n = nowUs] { return baseTime + microseconds(*n); }};
  timePoint now() const { return baseTime + microseconds(*nowUs); }

  // `nodes` records, reported `stepUs` apart, the last at the current time.
  fixture(std::int64_t nodes, std::int64_t stepUs) {
    for (std::int64_t i = 0; i < nodes; ++i) {
      if (i > 0) *nowUs += stepUs;
      if (registry.update(nodeName(i), now(), report(static_cast<std::uint32_t>(i % 900))))
        throw std::runtime_error("fixture report refused");
    }
  }
};

void BM_HealthUpdate(benchmark::State& state) {
  const std::int64_t nodes = state.range(0);
  fixture f(nodes, 1000);
  std::int64_t i = 0;
  for (auto _ : state) {
    *f.nowUs += 1000;
    benchmark::DoNotOptimize(f.registry.update(nodeName(i), f.now(), report(7)));
    if (++i == nodes) i = 0;
  }
}

void BM_HealthUpdateWithExpiry(benchmark::State& state) {
  const std::int64_t nodes = state.range(0);
  // The records span the 90 s lease, one every `step`: each call one step
  // later lets the oldest lapse and adds one, so the count stays `nodes`.
  const std::int64_t step = 90'000'000 / nodes;
  fixture f(nodes, step);
  *f.nowUs = (nodes - 1) * step;
  std::int64_t next = nodes;
  for (auto _ : state) {
    *f.nowUs += step;
    if (f.registry.update(nodeName(next++), f.now(), report(7))) {
      state.SkipWithError("report refused");
      break;
    }
  }
  state.counters["nodes"] = static_cast<double>(f.registry.nodeCount());
}

void BM_HealthSelectEndpoints(benchmark::State& state) {
  const std::int64_t nodes = state.range(0);
  fixture f(nodes, 1000);
  std::vector<control::relayEndpoint> endpoints;
  for (int i = 0; i < 8; ++i) {
    const std::string id = nodeName(i * (nodes / 8));
    endpoints.push_back({"eu", id + ".relay.example", 3478, i % 2 ? "tcp-tls" : "turn-udp", id, 0, 100, false});
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto chosen = f.registry.selectEndpoints(endpoints, fmt::format("{:036}", n++), f.now());
    benchmark::DoNotOptimize(chosen);
  }
}

BENCHMARK(BM_HealthUpdate)->Arg(400)->Arg(4095);
BENCHMARK(BM_HealthUpdateWithExpiry)->Arg(400)->Arg(4095);
BENCHMARK(BM_HealthSelectEndpoints)->Arg(400)->Arg(4095);

}  // namespace

BENCHMARK_MAIN();
