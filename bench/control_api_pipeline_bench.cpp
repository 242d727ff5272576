// POST "/v2/control" in process, beside what bounds it: the Ed25519
// verification of the envelope alone. The pipeline verifies every request
// once (twice for operations that take account locks), so
// BM_ControlPipeline* / BM_EnvelopeVerification shows how much of the
// signature-bound rate the rest of the pipeline keeps. Requests are signed
// up front, spread over many devices and peer addresses so the limiters do
// not refuse them, and each is sent once (no replay answers).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "relay/control/control_store_test_support.hpp"
#include "relay/platform/log.hpp"
#include "relay/service/control_http.hpp"
#include "relay/service/control_http_pipeline_store.hpp"

namespace {

namespace ts = control::testSupport;
using namespace std::chrono_literals;

class discardLog : public platform::logSink {
 public:
  void write(std::string_view) override {}
};

struct signedSet {
  std::vector<control::controlRequest> requests;
  std::vector<std::string> bodies;
};

// `count` requests of `operation` from `devices` hosts, issued at baseTime.
signedSet makeRequests(const std::string& operation, int devices, int count) {
  signedSet set;
  std::vector<ts::testDevice> hosts;
  auto account = ts::newTestAccount();
  for (int i = 0; i < devices; ++i) hosts.push_back(ts::newHost(account));
  for (int i = 0; i < count; ++i) {
    const auto& d = hosts[i % devices];
    auto r = ts::leaseRequest(d, operation, ts::baseTime + std::chrono::milliseconds(i), 60s);
    set.bodies.push_back(control::encodeControlRequest(r));
    set.requests.push_back(std::move(r));
  }
  return set;
}

void BM_EnvelopeVerification(benchmark::State& state) {
  auto set = makeRequests("leaseHeartbeat", 64, 4096);
  std::size_t i = 0;
  for (auto _ : state) {
    auto err = control::validateControlRequest(set.requests[i++ % set.requests.size()], ts::baseTime);
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnvelopeVerification);

void runPipeline(benchmark::State& state, const std::string& operation) {
  platform::setLogSink(std::make_shared<discardLog>());
  // Every iteration is a fresh request: 20 per device fit the device bucket.
  const int count = 20000;
  auto set = makeRequests(operation, count / 16, count);
  control::controlStore store;
  service::controlStoreRequests requests(store);
  service::controlHTTPServices services;
  services.requests = &requests;
  service::controlHTTPHandler h(services, [] { return ts::baseTime + 1s; });
  boost::asio::io_context io;
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == set.bodies.size()) {
      state.SkipWithError("ran out of pre-signed requests");
      break;
    }
    platform::http::request req("POST", "/v2/control");
    req.headers().set("Content-Type", "application/json");
    // Fewer peers than the limiter's 10000 keys, each far below its 60 tokens.
    req.setRemote({fmt::format("10.0.{}.{}", (i >> 8) & 15, i & 255), 443});
    req.setBody(set.bodies[i++]);
    auto f = boost::asio::co_spawn(io, h.control(req), boost::asio::use_future);
    io.run();
    io.restart();
    auto w = f.get();
    if (w.status != 200 && w.status != 404) state.SkipWithError(w.body.c_str());
  }
  state.SetItemsProcessed(state.iterations());
  platform::restoreStandardErrorLog();
}

void BM_ControlPipelineLeaseHeartbeat(benchmark::State& state) { runPipeline(state, "leaseHeartbeat"); }
BENCHMARK(BM_ControlPipelineLeaseHeartbeat)->Iterations(15000);

void BM_ControlPipelineLeaseUpsert(benchmark::State& state) { runPipeline(state, "leaseUpsert"); }
BENCHMARK(BM_ControlPipelineLeaseUpsert)->Iterations(15000);

}  // namespace

BENCHMARK_MAIN();
