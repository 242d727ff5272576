// POST "/v2/control" in process, beside what bounds it: the Ed25519
// verification of the envelope alone. The pipeline verifies every request
// once (twice for operations that take account locks), so
// BM_EnvelopeVerification (x2 for the lease operations) / BM_ControlPipeline*
// shows how much of the signature-bound rate the rest of the pipeline keeps. Requests are signed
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
  void add(control::controlRequest r) {
    bodies.push_back(control::encodeControlRequest(r));
    requests.push_back(std::move(r));
  }
};

// `count` requests of `operation` from `devices` hosts, issued at baseTime.
signedSet makeRequests(const std::string& operation, int devices, int count) {
  signedSet set;
  std::vector<ts::testDevice> hosts;
  auto account = ts::newTestAccount();
  for (int i = 0; i < devices; ++i) hosts.push_back(ts::newHost(account));
  for (int i = 0; i < count; ++i)
    set.add(ts::leaseRequest(hosts[i % devices], operation, ts::baseTime + std::chrono::milliseconds(i), 60s));
  return set;
}

// A warm-up (each host's lease) and the timed requests, in the order sent.
struct workload {
  signedSet setup, timed;
};

// Lease operations from `count / 16` hosts, each with its lease taken first.
workload leaseWorkload(const std::string& operation, int count) {
  workload w;
  const int devices = count / 16;
  std::vector<ts::testDevice> hosts;
  auto account = ts::newTestAccount();
  for (int i = 0; i < devices; ++i) hosts.push_back(ts::newHost(account));
  for (const auto& h : hosts) w.setup.add(ts::leaseRequest(h, "leaseUpsert", ts::baseTime - 1s, 60s));
  for (int i = 0; i < count; ++i)
    w.timed.add(ts::leaseRequest(hosts[i % devices], operation, ts::baseTime + std::chrono::milliseconds(i), 60s));
  return w;
}

// Offer and fetch pairs: per account a host (lease taken first) and a
// controller; the controller publishes a 600-byte description, the host
// fetches that exchange.
workload pairWorkload(int pairs) {
  workload w;
  const int accounts = pairs / 8;
  for (int a = 0; a < accounts; ++a) {
    auto account = ts::newTestAccount();
    auto host = ts::newHost(account);
    auto controller = ts::newController(account);
    w.setup.add(ts::leaseRequest(host, "leaseUpsert", ts::baseTime - 1s, 60s));
    for (int i = 0; i < pairs / accounts; ++i) {
      const std::string exchange = platform::randomUUID();
      const auto at = ts::baseTime + std::chrono::milliseconds(i);
      w.timed.add(ts::publishRequest(controller, host.deviceID(), host.deviceID(), at, platform::randomUUID(),
                                     exchange, platform::bytes(600, 'o')));
      w.timed.add(ts::fetchRequest(host, host.deviceID(), at, exchange));
    }
  }
  return w;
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

void runPipeline(benchmark::State& state, const workload& load) {
  platform::setLogSink(std::make_shared<discardLog>());
  control::controlStore store;
  service::controlStoreRequests requests(store);
  service::controlHTTPServices services;
  services.requests = &requests;
  service::controlHTTPHandler h(services, [] { return ts::baseTime + 1s; });
  boost::asio::io_context io;
  std::size_t peer = 0;
  auto send = [&](const std::string& body) {
    platform::http::request req("POST", "/v2/control");
    req.headers().set("Content-Type", "application/json");
    // Fewer peers than the limiter's 10000 keys, each far below its 60 tokens.
    req.setRemote({fmt::format("10.0.{}.{}", (peer >> 8) & 15, peer & 255), 443});
    ++peer;
    req.setBody(body);
    auto f = boost::asio::co_spawn(io, h.control(req), boost::asio::use_future);
    io.run();
    io.restart();
    return f.get();
  };
  for (const auto& body : load.setup.bodies) {
    if (auto w = send(body); w.status != 200) {
      state.SkipWithError(("warm-up: " + w.body).c_str());
      return;
    }
  }
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == load.timed.bodies.size()) {
      state.SkipWithError("ran out of pre-signed requests");
      break;
    }
    auto w = send(load.timed.bodies[i++]);
    if (w.status != 200) state.SkipWithError(w.body.c_str());
  }
  state.SetItemsProcessed(state.iterations());
  platform::restoreStandardErrorLog();
}

// Every iteration is a fresh request: 16 per device stay inside the device
// bucket.
void BM_ControlPipelineLeaseHeartbeat(benchmark::State& state) {
  runPipeline(state, leaseWorkload("leaseHeartbeat", 16000));
}
BENCHMARK(BM_ControlPipelineLeaseHeartbeat)->Iterations(15000);

void BM_ControlPipelineLeaseUpsert(benchmark::State& state) { runPipeline(state, leaseWorkload("leaseUpsert", 16000)); }
BENCHMARK(BM_ControlPipelineLeaseUpsert)->Iterations(15000);

// One iteration is one request, alternately an offer and its fetch.
void BM_ControlPipelinePublishFetch(benchmark::State& state) { runPipeline(state, pairWorkload(8000)); }
BENCHMARK(BM_ControlPipelinePublishFetch)->Iterations(15000);

}  // namespace

BENCHMARK_MAIN();
