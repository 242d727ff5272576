// Cost of control store operations against the number of live members: a
// lease heartbeat, and a publish/fetch pair (with the acknowledgement that
// keeps the mailbox from filling), with 10000 and 100000 hosts holding live
// leases. The per-operation time should not grow with the member count.
//
// Requests are built but not signed: the store trusts that the pipeline
// verified them, and signing would only add a constant to every figure.
#include <benchmark/benchmark.h>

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

std::uint64_t nonceCounter = 0;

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
  const std::uint64_t n = ++nonceCounter;
  std::memcpy(r.nonce.data(), &n, sizeof n);
  r.signature.assign(64, 0);
  return r;
}

// A store with `members` hosts (in 100 accounts) holding live leases.
struct fixture {
  explicit fixture(std::size_t members) : store(controlStoreSettings{std::string(64, 'c')}) {
    for (int a = 0; a < 100; ++a) {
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

void BM_PublishFetch(benchmark::State& state) {
  fixture f(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  auto now = baseTime;
  for (auto _ : state) {
    const std::size_t n = i++ % f.hosts.size();
    const auto& h = f.hosts[n];
    const auto& c = f.controllers[n % f.controllers.size()];
    const std::string& hostID = h.certificate.claims.deviceID;
    now += 1us;
    auto publish = request(c, "publishDescription", hostID, now, 60s);
    publish.exchangeID = platform::randomUUID();
    publish.messageID = platform::randomUUID();
    publish.recipientDeviceID = hostID;
    publish.payload.assign(512, 0x42);
    auto published = f.store.process(publish, now);
    auto fetch = request(h, "fetchDescriptions", hostID, now, 60s);
    fetch.recipientDeviceID = hostID;
    auto fetched = f.store.process(fetch, now);
    if (!published || !fetched || fetched->descriptions.size() != 1) {
      state.SkipWithError("publish or fetch failed");
      break;
    }
    auto ack = request(h, "acknowledgeMessages", hostID, now, 60s);
    ack.recipientDeviceID = hostID;
    ack.messageIDs = {publish.messageID};
    benchmark::DoNotOptimize(f.store.process(ack, now));
  }
  state.counters["members"] = static_cast<double>(f.store.stateSizes().members);
}

BENCHMARK(BM_LeaseHeartbeat)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PublishFetch)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
