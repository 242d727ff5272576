// Node-to-node relay events in process. The authentication bound is what
// every accepted event costs before the route does anything of its own: the
// SHA-256 of the body, the HMAC of the signing text and the strict decode with
// the envelope checks (BM_AuthenticationBound, and its three parts apart).
// BM_RelayEventRoute sends pre-signed heartbeats of admitted sessions, each
// once, through the control handler with the real authenticator and a
// memory-only session registry: BM_RelayEventRoute / BM_AuthenticationBound
// (items per second) is the share of the bound the route keeps.
// BM_NonceTable shows that `authenticate` costs the same with 1,000, 10,000
// and 99,000 live nonces; BM_NonceFlood that distinct signed nonces never
// take the table above its 100,000 entries.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/relayplane/relay_node_events.hpp"
#include "relay/relayplane/relay_session_store.hpp"
#include "relay/service/control_http.hpp"
#include "relay/service/relay_node_event_records.hpp"

namespace {

namespace http = platform::http;
using namespace std::chrono_literals;
using timePoint = std::chrono::system_clock::time_point;

// One fixed instant serves as both the signing time and every clock, so each event's timestamp is
// checked against the moment it was signed at.
const timePoint t0 = timePoint(std::chrono::milliseconds(1735732800000));
const platform::bytes secret(32, 0x42);

// Both hex fields come from n, e.g. n = 1 gives "00000001-0000-4000-8000-000000000001", so each
// session has its own allocation ID.
std::string allocationOf(int n) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", n, n); }
// The hex SHA-256 of n's decimal digits, so distinct n give distinct 64-character keys.
std::string accountOf(int n) { return platform::encodeHex(platform::sha256(platform::asBytes(std::to_string(n)))); }
// 32 hex digits, zero-padded, e.g. 255 gives 30 zeros then "ff", so every integer maps to a
// distinct nonce.
std::string nonceOf(std::uint64_t n) { return fmt::format("{:032x}", n); }

// Heartbeats of different sessions differ only in allocation and account, and all are observed at
// t0.
std::string heartbeatBody(int session) {
  service::relayNodeEventRequest r;
  r.version = 1;
  r.kind = "sessionHeartbeat";
  r.nodeID = "eu-node-1";
  r.allocationID = allocationOf(session);
  r.accountKey = accountOf(session);
  r.observedAtMilliseconds = service::relayNodeMilliseconds(t0);
  return service::encodeRelayNodeEventRequest(r);
}

struct signedEvent {
  std::string body;
  http::headerMap headers;
};

// The body is moved into the event only after the MAC has been computed over it, since the move
// would leave the body empty for the signature.
signedEvent signEvent(std::string body, std::uint64_t nonce, timePoint at = t0) {
  signedEvent e;
  const std::string ts = service::formatRelayNodeTimestamp(at);
  const std::string n = nonceOf(nonce);
  const auto mac = service::relayNodeSignature(secret, "POST", service::relayNodeEventsPath, ts, n, body);
  e.headers.add("Content-Type", "application/json");
  e.headers.add(service::relayNodeTimestampHeader, ts);
  e.headers.add(service::relayNodeNonceHeader, n);
  e.headers.add(service::relayNodeSignatureHeader, platform::encodeHex(mac));
  e.body = std::move(body);
  return e;
}

// Built by hand rather than through relayNodeSignature: five newline-separated fields ending in
// the hex SHA-256 of session 1's heartbeat body, so the HMAC is timed on a fixed text.
const std::string signingText = [] {
  const std::string body = heartbeatBody(1);
  return "POST\n/internal/v1/relay-events\n20250101120000.000\n00112233445566778899aabbccddeeff\n" +
         platform::encodeHex(platform::sha256(platform::asBytes(body)));
}();

void BM_BodySHA256(benchmark::State& state) {
  const std::string body = heartbeatBody(1);
  for (auto _ : state) benchmark::DoNotOptimize(platform::sha256(platform::asBytes(body)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BodySHA256);

void BM_SigningTextHMAC(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::hmacSha256(secret, platform::asBytes(signingText)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SigningTextHMAC);

void BM_StrictDecode(benchmark::State& state) {
  const std::string body = heartbeatBody(1);
  for (auto _ : state) benchmark::DoNotOptimize(service::decodeRelayNodeEventEnvelope(body, t0));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StrictDecode);

// The three parts run back to back with no handler, registry or routing, so their sum is the least
// an accepted event can cost.
void BM_AuthenticationBound(benchmark::State& state) {
  const std::string body = heartbeatBody(1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(platform::sha256(platform::asBytes(body)));
    benchmark::DoNotOptimize(platform::hmacSha256(secret, platform::asBytes(signingText)));
    benchmark::DoNotOptimize(service::decodeRelayNodeEventEnvelope(body, t0));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuthenticationBound);

constexpr int routeSessions = 1000;
constexpr int routeEvents = 60000;  // below the nonce table's 100,000 per 120 s

void BM_RelayEventRoute(benchmark::State& state) {
  // The registry has an empty path and both it and the handler use a clock stuck at t0, so nothing
  // expires during the run.
  relayplane::relayNodeAuthenticator authenticator(secret);
  auto registry = relayplane::newPersistentCommercialSessionRegistry("", [] { return t0; });
  if (!registry) return state.SkipWithError("registry");
  service::usageLedgerService ledger;
  service::controlHTTPServices services;
  services.commercialSessions = registry->get();
  services.relayNodes = &authenticator;
  services.usageLedger = &ledger;
  auto handler = service::controlHTTPRoutes(std::make_shared<service::controlHTTPHandler>(services, [] { return t0; }));
  for (int i = 0; i < routeSessions; ++i) {
    control::relayAllocation a;
    a.allocationID = allocationOf(i);
    a.exchangeID = "00000000-0000-4000-8000-0000000000ee";
    a.username = "u";
    a.credential = "c";
    a.expiresAtMilliseconds = service::relayNodeMilliseconds(t0 + 600s);
    a.limits = {8000000, 3600, 2000};
    // Slot keys, accounts and fingerprints come from the ranges i, 1000+i and 2000+i, so none
    // collide; reserve and bindAllocation return something only on failure, and admit returns
    // something only on success.
    const std::string slot = accountOf(routeSessions + i);
    if ((*registry)->reserve(slot, accountOf(i), 4, t0 + 600s, t0) ||
        (*registry)->bindAllocation(slot, accountOf(2 * routeSessions + i), t0, a) ||
        !(*registry)->admit("eu-node-1", a.allocationID, accountOf(i), t0))
      return state.SkipWithError("admission");
  }
  std::vector<signedEvent> events;
  events.reserve(routeEvents);
  std::vector<std::string> bodies;
  for (int i = 0; i < routeSessions; ++i) bodies.push_back(heartbeatBody(i));
  // Nonce i is unique to event i, and the bodies cycle through the 1,000 sessions, so each
  // admitted session receives 60 heartbeats.
  for (int i = 0; i < routeEvents; ++i) events.push_back(signEvent(bodies[i % routeSessions], i));

  boost::asio::io_context io;
  std::size_t next = 0;
  int accepted = 0;
  for (auto _ : state) {
    // Iterations(routeEvents) uses each event exactly once; past that, nonces would repeat and
    // those replays would be refused.
    const signedEvent& e = events[next++ % events.size()];
    http::request req("POST", std::string(service::relayNodeEventsPath));
    for (const auto& [name, value] : e.headers) req.headers().add(name, value);
    req.setBody(e.body);
    // The coroutine holds req and accepted by reference, which is sound only because io.run()
    // below finishes it before the next iteration.
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { accepted += (co_await handler(req)).status == 200; },
        boost::asio::detached);
    // run() leaves the context stopped once it has no work, so restart is needed before each run.
    io.restart();
    io.run();
  }
  // The acceptance check applies only when no event was reused, since reused nonces are expected
  // to fail.
  if (state.iterations() <= static_cast<std::int64_t>(events.size()) && accepted != state.iterations())
    state.SkipWithError("a heartbeat was refused");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RelayEventRoute)->Iterations(routeEvents);

void BM_NonceTable(benchmark::State& state) {
  relayplane::relayNodeAuthenticator authenticator(secret);
  // The table is filled at t0 with nonces 0 to live-1; the timed calls use the next 1,000 nonces
  // at t0 + 1 s, so none of them is a replay.
  const auto live = static_cast<std::uint64_t>(state.range(0));
  const std::string body = heartbeatBody(1);
  for (std::uint64_t i = 0; i < live; ++i) {
    auto e = signEvent(body, i);
    if (!authenticator.authenticate("POST", service::relayNodeEventsPath, e.headers, e.body, t0))
      return state.SkipWithError("fill");
  }
  std::vector<signedEvent> timed;
  // Exactly 1,000 prepared events, matching Iterations(1000), because next indexes them without
  // wrapping.
  for (std::uint64_t i = 0; i < 1000; ++i) timed.push_back(signEvent(body, live + i));
  std::size_t next = 0;
  for (auto _ : state) {
    const auto& e = timed[next++];
    benchmark::DoNotOptimize(
        authenticator.authenticate("POST", service::relayNodeEventsPath, e.headers, e.body, t0 + 1s));
  }
  // Reports the table size after the timed calls, i.e. live plus the timed nonces that were
  // admitted.
  state.counters["live"] = static_cast<double>(authenticator.nonceCount());
}
BENCHMARK(BM_NonceTable)->Arg(1000)->Arg(10000)->Arg(99000)->Iterations(1000);

void BM_NonceFlood(benchmark::State& state) {
  const std::string body = heartbeatBody(1);
  std::size_t largest = 0;
  for (auto _ : state) {
    relayplane::relayNodeAuthenticator authenticator(secret);
    // A fresh authenticator for each iteration; 150,000 good events one millisecond apart span 150
    // s, beyond the nonce window.
    for (std::uint64_t i = 0; i < 150000; ++i) {
      auto e = signEvent(body, i, t0 + std::chrono::milliseconds(i));
      authenticator.authenticate("POST", service::relayNodeEventsPath, e.headers, e.body,
                                 t0 + std::chrono::milliseconds(i));
      // A bad MAC never enters the table.
      e.headers.set(service::relayNodeSignatureHeader, std::string(64, '0'));
      // Nonces from 1,000,000 upward never equal a good nonce (at most 149,999), so an admitted
      // forgery would show up as extra table entries.
      e.headers.set(service::relayNodeNonceHeader, nonceOf(1000000 + i));
      authenticator.authenticate("POST", service::relayNodeEventsPath, e.headers, e.body,
                                 t0 + std::chrono::milliseconds(i));
      // The peak table size over every call, reported as largestTable.
      largest = std::max(largest, authenticator.nonceCount());
    }
  }
  state.counters["largestTable"] = static_cast<double>(largest);
}
// A single iteration, since one pass is already 300,000 authenticate calls.
BENCHMARK(BM_NonceFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
