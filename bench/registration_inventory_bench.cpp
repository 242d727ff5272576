// Cost of the registration inventory against its size: 10,000 and 100,000
// devices in the presence table and as many in the file's history (one
// account each). The inventory's own work (`Own` figures: observing a known
// device at the same time and in a heartbeat a second later, a new and a
// legacy device, counts, a presence pruning, deletion readiness
// and the in-memory step of an account deletion) should be flat: the 100,000
// figure within 1.25 times the 10,000 one. `ObserveSigned` is the whole
// observation of a signed request, the two Ed25519 checks included, and
// `SignatureChecks` those checks alone. `Flush` rewrites the whole file, so
// it grows with the file by design; read its bytes_per_second.
//
// Steps that change the state (a new device, a migration, a deletion) run
// over a batch of prepared keys; the batch is put back with the timer paused.
// Each step works on a window of 1024 devices spread over the whole table, so
// the figures show what the structures cost rather than how much of a
// 100,000-entry table the processor caches hold.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/registration/registration_inventory.hpp"

namespace registration {

// The benchmark's own view of the inventory's private state.
class registrationInventoryTestPeer {
 public:
  static void presence(registrationInventory& inv, const std::string& key, std::int64_t seen,
                       inventoryClock::time_point lease) {
    std::lock_guard lock(inv.mu_);
    inv.insertPresenceLocked(key, seen, lease);
  }
  static void erasePresence(registrationInventory& inv, const std::string& key) {
    std::lock_guard lock(inv.mu_);
    inv.erasePresenceLocked(inv.recentDevices_.find(key));
  }
  static void history(registrationInventory& inv, const std::string& account, const std::string& device) {
    std::lock_guard lock(inv.mu_);
    inv.accounts_[account][device] = {1'700'000'000, 1'700'000'100};
    ++inv.revision_;
  }
  static void legacy(registrationInventory& inv, const std::string& device) {
    std::lock_guard lock(inv.mu_);
    inv.devices_[device] = {1'700'000'000, 1'700'000'100};
  }
  // Puts a migrated device back among the legacy records.
  static void unmigrate(registrationInventory& inv, const std::string& account, const std::string& device) {
    std::lock_guard lock(inv.mu_);
    auto a = inv.accounts_.find(account);
    inv.devices_[device] = a->second.at(device);
    a->second.erase(device);
    if (a->second.empty()) inv.accounts_.erase(a);
  }
  static void undelete(registrationInventory& inv, const std::string& account, const std::string& device) {
    std::lock_guard lock(inv.mu_);
    inv.deletedAccounts_.erase(account);
    inv.accounts_[account][device] = {1'700'000'000, 1'700'000'100};
  }
  static platform::error observe(registrationInventory& inv, inventoryClock::time_point now,
                                 inventoryClock::time_point lease, const std::string& device,
                                 const std::string& account) {
    return inv.observeVerified(now, lease, device, account);
  }
  static platform::error forget(registrationInventory& inv, const std::string& account) {
    return inv.forgetAccount(account);
  }
  static void prune(registrationInventory& inv, inventoryClock::time_point now) {
    std::lock_guard lock(inv.mu_);
    inv.nextPrune_ = {};
    inv.prunePresenceLocked(now);
  }
};

}  // namespace registration

namespace {

using namespace registration;
using peer = registrationInventoryTestPeer;
using namespace std::chrono_literals;

const inventoryClock::time_point baseTime{std::chrono::milliseconds(1'760'000'000'000)};
const std::int64_t baseSeconds = 1'760'000'000;
constexpr std::size_t batch = 1024;

std::string key(const char* prefix, std::size_t i) {
  return platform::encodeHex(platform::sha256(platform::asBytes(std::string(prefix) + std::to_string(i))));
}

struct fixture {
  std::string dir;
  std::shared_ptr<registrationInventory> inv;
  std::vector<std::string> presenceKeys, accountKeys, historyKeys;
};

// `n` devices in the presence table (seen over the last hour, half online)
// and `n` accounts of one device each in the history.
fixture makeFixture(std::size_t n) {
  fixture f;
  char pattern[] = "/tmp/inventory-bench-XXXXXX";
  f.dir = ::mkdtemp(pattern);
  f.inv = newRegistrationInventory(f.dir + "/inventory.json", {}).value();
  for (std::size_t i = 0; i < n; ++i) {
    f.presenceKeys.push_back(key("presence", i));
    peer::presence(*f.inv, f.presenceKeys.back(), baseSeconds - static_cast<std::int64_t>(i % 3600),
                   i % 2 ? baseTime + 30s : baseTime - 1s);
    f.accountKeys.push_back(key("account", i));
    f.historyKeys.push_back(key("history", i));
    peer::history(*f.inv, f.accountKeys.back(), f.historyKeys.back());
  }
  return f;
}

void cleanUp(fixture& f) {
  std::error_code ignored;
  std::filesystem::remove_all(f.dir, ignored);
}

void OwnObserveKnown(benchmark::State& state) {
  auto f = makeFixture(static_cast<std::size_t>(state.range(0)));
  const std::size_t stride = f.presenceKeys.size() / batch;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = (i++ % batch) * stride;
    benchmark::DoNotOptimize(peer::observe(*f.inv, baseTime, baseTime + 40s, f.presenceKeys[k], f.accountKeys[k]));
  }
  cleanUp(f);
}

// A known device's heartbeat as the service sees it: the clock moves on (a
// second per pass over the window), so the device's last sighting and its
// lease end move in both indexes.
void OwnObserveHeartbeat(benchmark::State& state) {
  auto f = makeFixture(static_cast<std::size_t>(state.range(0)));
  const std::size_t stride = f.presenceKeys.size() / batch;
  std::size_t i = 0;
  auto now = baseTime;
  for (auto _ : state) {
    const std::size_t k = (i % batch) * stride;
    if (++i % batch == 0) now += 1s;
    benchmark::DoNotOptimize(peer::observe(*f.inv, now, now + 40s, f.presenceKeys[k], f.accountKeys[k]));
  }
  cleanUp(f);
}

void OwnObserveNew(benchmark::State& state) {
  auto f = makeFixture(static_cast<std::size_t>(state.range(0)));
  // Room for the batch: a full table tracks no new device.
  for (std::size_t i = 0; i < batch; ++i) peer::erasePresence(*f.inv, f.presenceKeys[i]);
  std::vector<std::string> fresh;
  for (std::size_t i = 0; i < batch; ++i) fresh.push_back(key("fresh", i));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(peer::observe(*f.inv, baseTime, baseTime + 40s, fresh[i], f.accountKeys[i]));
    if (++i == batch) {
      state.PauseTiming();
      for (const auto& k : fresh) peer::erasePresence(*f.inv, k);
      i = 0;
      state.ResumeTiming();
    }
  }
  cleanUp(f);
}

void OwnObserveLegacy(benchmark::State& state) {
  auto f = makeFixture(static_cast<std::size_t>(state.range(0)));
  std::vector<std::string> legacy;
  for (std::size_t i = 0; i < batch; ++i) {
    legacy.push_back(key("legacy", i));
    peer::legacy(*f.inv, legacy.back());
    peer::presence(*f.inv, legacy.back(), baseSeconds, baseTime);  // known to the presence: only the move counts
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(peer::observe(*f.inv, baseTime, baseTime + 40s, legacy[i], f.accountKeys[i]));
    if (++i == batch) {
      state.PauseTiming();
      for (std::size_t j = 0; j < batch; ++j) peer::unmigrate(*f.inv, f.accountKeys[j], legacy[j]);
      i = 0;
      state.ResumeTiming();
    }
  }
  cleanUp(f);
}

void OwnCounts(benchmark::State& state) {
  auto f = makeFixture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(f.inv->counts(baseTime));
  cleanUp(f);
}

// A pruning pass that finds nothing expired: what a minute's pass costs
// beside the devices it removes.
void OwnPrune(benchmark::State& state) {
  auto f = makeFixture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) peer::prune(*f.inv, baseTime);
  cleanUp(f);
}

void OwnDeletionReady(benchmark::State& state) {
  auto f = makeFixture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(f.inv->deletionReady());
  cleanUp(f);
}

void OwnDeleteAccountInMemory(benchmark::State& state) {
  auto f = makeFixture(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(peer::forget(*f.inv, f.accountKeys[i]));
    if (++i == batch) {
      state.PauseTiming();
      for (std::size_t j = 0; j < batch; ++j) peer::undelete(*f.inv, f.accountKeys[j], f.historyKeys[j]);
      i = 0;
      state.ResumeTiming();
    }
  }
  cleanUp(f);
}

struct signedRequest {
  control::controlRequest request;
};

signedRequest makeSigned() {
  const auto accountKey = platform::generateEd25519KeyPair().value();
  const auto deviceKey = platform::generateEd25519KeyPair().value();
  control::controlRequest r;
  r.version = control::controlProtocolVersion;
  r.operation = "leaseHeartbeat";
  r.account.version = control::accountProfileVersion;
  r.account.signingPublicKey = accountKey.publicKey;
  r.account.accountID = platform::encodeHex(platform::sha256(accountKey.publicKey));
  r.account.createdAtMilliseconds = 1'700'000'000'000;
  r.account.registrationState = "registered";
  auto& c = r.deviceCertificate.claims;
  c.version = control::membershipClaimsVersion;
  c.accountID = r.account.accountID;
  c.deviceID = platform::randomUUID();
  c.deviceName = "Bench Mac";
  c.deviceSigningPublicKey = deviceKey.publicKey;
  c.capabilities = std::vector<std::string>{"controllable"};
  c.issuedAtMilliseconds = 1'700'000'000'000;
  c.serialNumber = platform::randomUUID();
  r.deviceCertificate.accountSignature =
      platform::ed25519Sign(accountKey.seed, platform::asBytes(control::canonicalMembershipClaims(c))).value();
  r.hostDeviceID = c.deviceID;
  r.issuedAtMilliseconds = static_cast<std::uint64_t>(control::unixMilliseconds(baseTime));
  r.expiresAtMilliseconds = r.issuedAtMilliseconds + 45000;
  r.nonce = platform::randomBytes(control::controlNonceBytes);
  r.signature =
      platform::ed25519Sign(deviceKey.seed, platform::asBytes(control::controlRequestSigningPayload(r))).value();
  return {std::move(r)};
}

void ObserveSigned(benchmark::State& state) {
  auto f = makeFixture(static_cast<std::size_t>(state.range(0)));
  const auto s = makeSigned();
  if (auto e = f.inv->observeDevice(baseTime, baseTime + 40s, s.request)) state.SkipWithError(e.text().c_str());
  for (auto _ : state) benchmark::DoNotOptimize(f.inv->observeDevice(baseTime, baseTime + 40s, s.request));
  cleanUp(f);
}

void SignatureChecks(benchmark::State& state) {
  const auto s = makeSigned();
  for (auto _ : state) benchmark::DoNotOptimize(control::validateControlRequest(s.request, baseTime));
}

void Flush(benchmark::State& state) {
  auto f = makeFixture(static_cast<std::size_t>(state.range(0)));
  std::int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    peer::history(*f.inv, f.accountKeys[0], f.historyKeys[0]);  // moves the revision
    state.ResumeTiming();
    if (auto e = f.inv->flush()) state.SkipWithError(e.text().c_str());
    bytes += static_cast<std::int64_t>(std::filesystem::file_size(f.dir + "/inventory.json"));
  }
  state.SetBytesProcessed(bytes);
  cleanUp(f);
}

BENCHMARK(OwnObserveKnown)->Arg(10000)->Arg(100000);
BENCHMARK(OwnObserveHeartbeat)->Arg(10000)->Arg(100000);
BENCHMARK(OwnObserveNew)->Arg(10000)->Arg(100000);
BENCHMARK(OwnObserveLegacy)->Arg(10000)->Arg(100000);
BENCHMARK(OwnCounts)->Arg(10000)->Arg(100000);
BENCHMARK(OwnPrune)->Arg(10000)->Arg(100000);
BENCHMARK(OwnDeletionReady)->Arg(10000)->Arg(100000);
BENCHMARK(OwnDeleteAccountInMemory)->Arg(10000)->Arg(100000);
BENCHMARK(ObserveSigned)->Arg(10000)->Arg(100000);
BENCHMARK(SignatureChecks);
BENCHMARK(Flush)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
