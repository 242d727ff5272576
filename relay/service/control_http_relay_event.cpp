// POST "/internal/v1/relay-events": the signed events of data-plane-only
// relay nodes. Nothing is decoded before the signature, freshness and nonce
// are checked; an authenticated request has spent its nonce whatever its
// answer. The route writes no audit line and no log line.
#include <cctype>

#include "relay/control/control_protocol.hpp"
#include "relay/service/control_http.hpp"
#include "relay/service/control_http_helpers.hpp"
#include "relay/service/relay_node_event_records.hpp"

namespace service {
namespace http = platform::http;

namespace {

bool jsonMediaType(std::string_view contentType) {
  contentType = contentType.substr(0, contentType.find(';'));
  while (!contentType.empty() && std::isspace(static_cast<unsigned char>(contentType.front())))
    contentType.remove_prefix(1);
  while (!contentType.empty() && std::isspace(static_cast<unsigned char>(contentType.back())))
    contentType.remove_suffix(1);
  return http::equalsIgnoreCase(contentType, "application/json");
}

http::response answer(int status, relayNodeEventResponse body) {
  http::response w;
  writeControlJSON(w, status, body);
  return w;
}

http::response refusal(int status, std::string text) {
  relayNodeEventResponse body;
  body.error = std::move(text);
  return answer(status, std::move(body));
}

// Within `window` of `now` either way, both ends included.
bool within(std::chrono::system_clock::time_point t, std::chrono::system_clock::time_point now,
            std::chrono::seconds window) {
  return t >= now - window && t <= now + window;
}

}  // namespace

boost::asio::awaitable<http::response> controlHTTPHandler::relayEvent(http::request& req) {
  // 1. One clock reading for every step.
  const auto now = now_();

  // 2. Media type, before the body is read.
  if (!jsonMediaType(req.headers().value("Content-Type"))) co_return refusal(415, "JSON required");

  // 3. The exact bytes read, then the signature over them.
  auto body = co_await req.readBody(relayNodeMaximumBodyBytes);
  if (!body || !services_.relayNodes ||
      !services_.relayNodes->authenticate(req.method(), req.path(), req.headers(), *body, now))
    co_return refusal(401, "authentication rejected");

  // 4.-5. The strict record and the envelope checks.
  auto decoded = decodeRelayNodeEventEnvelope(*body, now);
  if (!decoded) co_return refusal(400, "invalid relay event");
  relayNodeEventRequest& event = *decoded;

  controlRequestStore* const store = services_.requests;
  // Blocking work (a ledger append with fsync, a registry rewriting its
  // store file) runs where it holds no connection's thread.
  auto blocking = [&](auto call, bool blocks = true) -> boost::asio::awaitable<platform::error> {
    if (!store || !blocks) co_return call();
    platform::error result;
    if (platform::error busy = co_await store->runBlocking([&] { result = call(); })) co_return busy;
    co_return result;
  };

  // 6. The kind.
  if (event.kind == relayNodeEventHealthUpdate) {
    const auto observedAt = relayNodeTime(event.observedAtMilliseconds);
    if (!event.allocationID.empty() || !event.accountKey.empty() || event.usage || !event.health ||
        !within(observedAt, now, relayNodeHealthClockWindow) || !services_.relayHealth)
      co_return refusal(400, "invalid relay health event");
    if (services_.relayHealth->update(event.nodeID, observedAt, *event.health))
      co_return refusal(400, "invalid relay health event");
    co_return answer(200, {.ok = true});
  }

  if (event.kind == relayNodeEventUsageComplete) {
    if (!event.allocationID.empty() || !event.accountKey.empty() || event.health || !event.usage ||
        event.usage->source != usage::usageSourceRelayDataPlane)
      co_return refusal(400, "invalid relay usage event");
    const usage::usageLedgerEvent& usageEvent = *event.usage;
    platform::error recorded = co_await blocking([&] { return services_.usageLedger->record(usageEvent); });
    if (recorded) {
      const auto cutoff = usage::usageLedgerRetentionCutoff(recorded);
      if (event.requireUsageReceipt && cutoff) {
        relayNodeEventResponse refused;
        refused.error = "usage event outside collector retention";
        // A cutoff before the epoch cannot be carried; it is then no cutoff.
        refused.usageRetentionCutoffMilliseconds = *cutoff > 0 ? static_cast<std::uint64_t>(*cutoff) : 0;
        co_return answer(410, std::move(refused));
      }
      co_return refusal(503, "usage persistence unavailable");
    }
    relayNodeEventResponse accepted{.ok = true};
    if (event.requireUsageReceipt) {
      // The ledger has taken (or, for a deleted account, dropped) the event;
      // a receipt then promises a deletion that survives a restart.
      if (store && store->accountKeyDeleted(usageEvent.accountKey) && !store->hasAccountDeletionJournal())
        co_return refusal(503, "durable deletion record required");
      accepted.usageReceipt = usage::relayUsageReceipt(usageEvent);
    }
    co_return answer(200, std::move(accepted));
  }

  const bool start = event.kind == relayNodeEventSessionStart;
  const bool heartbeat = event.kind == relayNodeEventSessionHeartbeat;
  const bool end = event.kind == relayNodeEventSessionEnd;
  if (!start && !heartbeat && !end) co_return refusal(400, "invalid relay event kind");
  if (event.usage || event.health || !control::isUUID(event.allocationID) || !usage::validUsageKey(event.accountKey))
    co_return refusal(400, "invalid relay session event");

  relaySessionService* const sessions = services_.commercialSessions;
  const auto registryRefusal = [](const platform::error& err) {
    return refusal(err.is(errRelaySessionUnknown) ? 404 : 409, "relay session rejected");
  };
  const bool durable = services_.commercialSessionsDurable;
  if (end) {
    platform::error ended = co_await blocking(
        [&] { return sessions->end(event.nodeID, event.allocationID, event.accountKey, now); }, durable);
    if (ended) co_return registryRefusal(ended);
    // The registry's mutex is released: the store's may be taken now.
    if (store) store->releaseCommercialAllocation(event.allocationID, event.accountKey);
    co_return answer(200, {.ok = true});
  }

  // Admissions rewrite a durable registry's file; heartbeats are not written.
  platform::result<relaySessionService::timePoint> lease = errRelaySessionUnknown;
  platform::error busy = co_await blocking(
      [&] {
        lease = start ? sessions->admit(event.nodeID, event.allocationID, event.accountKey, now)
                      : sessions->heartbeat(event.nodeID, event.allocationID, event.accountKey, now);
        return platform::error{};
      },
      start && durable);
  if (busy) co_return registryRefusal(busy);
  if (!lease) co_return registryRefusal(lease.error());
  co_return answer(200, {.ok = true, .leaseExpiresAtMilliseconds = relayNodeMilliseconds(*lease)});
}

}  // namespace service
