// In-process costs of the control front: the health route through the whole
// chain (manifest wrapper, security headers, router), the rate limiter with
// many live keys, a full limiter refusing new keys (pruning takes only what
// expired, so this stays flat), and a freshly signed manifest.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <vector>

#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/service/control_http.hpp"
#include "relay/service/control_rate_limiter.hpp"
#include "relay/service/service_info.hpp"

namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

struct benchStore : service::controlStoreStatus {
  std::string_view serviceRole() const override { return "registration"; }
  bool primaryFenced() const override { return false; }
};

std::shared_ptr<const service::serviceInfoSigner> benchSigner() {
  service::serviceInfoConfig c;
  c.role = "registration";
  c.version = 1;
  c.providerName = "Bench";
  c.controlURL = "https://control.example/v2/control";
  c.stunServers = {{"stun.example", 3478}, {"stun2.example", 3478}};
  c.signingPrivateKeyBase64 = platform::encodeBase64(platform::randomBytes(32));
  return std::make_shared<const service::serviceInfoSigner>(*service::newServiceInfoSigner(c));
}

void BM_HealthzThroughChain(benchmark::State& state) {
  benchStore store;
  auto h = service::withServiceInfo(service::newControlHTTPHandlerWithCommercialState({.store = &store}),
                                    benchSigner(), [] { return std::chrono::system_clock::now(); });
  boost::asio::io_context io;
  for (auto _ : state) {
    http::request req("GET", "/healthz");
    auto f = boost::asio::co_spawn(io, h(req), boost::asio::use_future);
    io.run();
    io.restart();
    benchmark::DoNotOptimize(f.get().body);
  }
}
BENCHMARK(BM_HealthzThroughChain);

void BM_ManifestRoute(benchmark::State& state) {
  auto signer = benchSigner();
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(platform::json::encodeLine(signer->manifest(now)));
}
BENCHMARK(BM_ManifestRoute);

std::vector<std::string> keys(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("198.51." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  return out;
}

// A known key among `state.range(0)` live buckets, with time moving on.
void BM_LimiterKnownKeys(benchmark::State& state) {
  service::controlRateLimiter limiter(60, 20);
  const auto k = keys(static_cast<std::size_t>(state.range(0)));
  auto now = std::chrono::system_clock::now();
  for (const auto& key : k) limiter.allow(key, now);
  std::size_t i = 0;
  for (auto _ : state) {
    now += 1ms;
    benchmark::DoNotOptimize(limiter.allow(k[i++ % k.size()], now));
  }
}
BENCHMARK(BM_LimiterKnownKeys)->Arg(1000)->Arg(10000);

// A flood of new keys against a full limiter whose buckets are all recent:
// every call runs a pruning pass and is refused.
void BM_LimiterFullFloodOfNewKeys(benchmark::State& state) {
  service::controlRateLimiter limiter(60, 20);
  auto now = std::chrono::system_clock::now();
  for (const auto& key : keys(service::controlMaximumRateBuckets)) limiter.allow(key, now);
  std::uint64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(limiter.allow("203.0.113." + std::to_string(i++), now));
}
BENCHMARK(BM_LimiterFullFloodOfNewKeys);

}  // namespace

BENCHMARK_MAIN();
