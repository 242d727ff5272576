// POST "/v2/control": every request passes one fixed pipeline. Admission
// (per-peer limit, media type, body bound, strict decoding) costs no
// signature check; the envelope check comes next, then the role, the client
// rollout policy, the per-device and invitation limits, the account locks of
// the mutating operations with a second envelope check under a fresh clock,
// account deletion, the store's deletion and authorization checks, the
// long-poll header, the store's processing, the mailbox long poll, the work
// after "revokeMembership" and "reportSession", and one audit line.
// "allocateRelay" passes the replay lookup, the relay session registry's
// durable replay and its reservation before processing, and the binding
// after it, under one process-wide asynchronous mutex.
//
// Answers keep the request's first clock reading as their time, except the
// two that report a later state (after a mailbox wait, after a deletion).
// Clients see only the generic texts; the audit line carries identifiers as
// short diagnostic hashes.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <variant>

#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/control/control_replay.hpp"
#include "relay/platform/async/event.hpp"
#include "relay/platform/async/signal.hpp"
#include "relay/platform/log.hpp"
#include "relay/service/control_http.hpp"
#include "relay/service/control_http_helpers.hpp"
#include "relay/service/control_http_pipeline_steps.hpp"
#include "relay/service/service_role.hpp"

namespace service {
namespace http = platform::http;
using namespace boost::asio::experimental::awaitable_operators;
using sysClock = std::chrono::system_clock;

namespace {

// The waiting request's client went away or the server is stopping.
const platform::error errControlRequestEnded = platform::namedError("control request ended");

std::uint64_t unixMillisecondsOf(sysClock::time_point t) {
  const auto ms = control::unixMilliseconds(t);
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// The connection is gone; whatever is returned is never written, and the
// connection is closed rather than kept for another request.
http::response noAnswer() { return unansweredResponse(); }

bool is(std::string_view operation, control::controlOperation op) {
  return operation == control::controlOperationName(op);
}

// What an answer holds until it has been written: the account locks and,
// for "allocateRelay", the allocation mutex. Members go in reverse order, so
// the allocation mutex is released first.
struct heldUntilAnswered {
  controlAccountLockHold accounts;
  platform::asyncMutex::guard allocation;
};

std::chrono::system_clock::time_point timeOfMilliseconds(std::uint64_t ms) {
  // Request times were validated to lie near the clock.
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
}

}  // namespace

boost::asio::awaitable<http::response> controlHTTPHandler::control(http::request& req) {
  using op = control::controlOperation;
  // 1. The one clock reading every later step uses.
  const sysClock::time_point now = now_();
  http::response w;

  controlRequestStore* store = services_.requests;
  if (!store) {
    writeControlError(w, 503, now, "temporarily unavailable");
    co_return w;
  }

  // 2. Per-peer limit, before anything is read.
  const std::string peer = remoteAddressKey(req.remote().text());
  if (!remoteLimiter.allow(peer, now)) {
    w.headers.set("Retry-After", "1");
    writeControlError(w, 429, now, "rate limited");
    co_return w;
  }
  // 3. Media type; the body stays unread on refusal.
  if (!controlMediaTypeIsJSON(req.headers().value("Content-Type"))) {
    writeControlError(w, 415, now, "JSON required");
    co_return w;
  }
  // 4. Bounded body, strict decoding.
  auto body = co_await req.readBody(controlMaximumHTTPBodyBytes);
  if (!body) {
    writeControlError(w, 400, now, "invalid request");
    co_return w;
  }
  auto decoded = control::decodeControlRequest(*body);
  if (!decoded) {
    writeControlError(w, 400, now, "invalid request");
    co_return w;
  }
  const control::controlRequest& request = *decoded;
  const std::string& accountID = request.account.accountID;
  const std::string_view operation = request.operation;

  // From here on every refusal that names a category writes the audit line
  // first; `category` empty means none.
  auto refuse = [&](int status, std::string_view message, std::string_view category) {
    if (!category.empty()) auditControlRequest(false, category, now, now_(), request);
    writeControlError(w, status, now, message);
  };
  auto refuseStoreError = [&](const platform::error& err) {
    const controlStoreAnswer a = controlStoreError(err);
    refuse(a.status, a.message, a.category);
  };

  // 5. Envelope.
  if (control::validateControlRequest(request, now)) {
    refuse(401, "authentication rejected", "authentication");
    co_return w;
  }
  // 6. Role.
  if (!permitsServiceOperation(store->serviceRoleText(), store->relayAccessKeyPath(),
                               req.headers().value("Authorization"), request)) {
    refuse(403, serviceOperationRefusedMessage, {});
    co_return w;
  }
  // 7. Client rollout policy, only with an issuer that carries one.
  std::optional<control::clientRolloutPolicy> policy;
  if (services_.issuer && services_.clientRollout) {
    auto metadata = controlClientMetadataForRequest(req.headers().value(clientPlatformHeader),
                                                    req.headers().value(clientVersionHeader),
                                                    req.headers().value(clientBuildHeader), request);
    if (!metadata) {
      refuse(400, "invalid client metadata", "client-metadata");
      co_return w;
    }
    policy = services_.clientRollout->policyFor(request, *metadata, now);
    if (policy->updateRequired) {
      auditControlRequest(false, "client-update-required", now, now_(), request);
      control::controlResponse answer;
      answer.version = controlProtocolVersion;
      answer.accepted = false;
      answer.serverTimeMilliseconds = unixMillisecondsOf(now);
      answer.clientPolicy = *policy;
      answer.message = "client update required";
      writeControlJSON(w, 426, answer);
      co_return w;
    }
  }
  auto withPolicy = [&](control::controlResponse answer) {
    if (policy) answer.clientPolicy = *policy;  // a copy per answer
    return answer;
  };

  // 8. Per-device limit.
  if (!deviceLimiter.allow(accountID + ":" + control::lowerIdentifier(request.deviceCertificate.claims.deviceID),
                           now)) {
    auditControlRequest(false, "device-rate-limit", now, now_(), request);
    w.headers.set("Retry-After", "1");
    writeControlError(w, 429, now, "rate limited");
    co_return w;
  }
  // 9. Invitation limits: the peer's token is spent only when the account's
  // limiter let the request through.
  if (controlInvitationLimited(operation) &&
      (!invitationLimiter.allow(accountID, now) || !invitationRemoteLimiter.allow(peer, now))) {
    w.headers.set("Retry-After", "12");
    writeControlError(w, 429, now, "rate limited");
    co_return w;
  }

  // 10. Account locks, given up when the request ends while waiting. Once
  // taken they travel with the answer and are released after it is written.
  controlAccountLockHold locks;
  if (auto free = store->tryLockAccountData(request)) {
    // Nothing to wait for (no lock, or every lock free), so nothing to race
    // against the request's end.
    locks = std::move(*free);
  } else {
    auto locking = store->lockAccountData(request);
    auto ended = req.done().wait();
    auto raced = co_await (std::move(locking) || std::move(ended));
    if (raced.index() != 0 || !std::get<0>(raced)) {
      writeControlError(w, 503, now, "temporarily unavailable");
      co_return w;
    }
    locks = std::move(*std::get<0>(raced));
  }
  std::shared_ptr<heldUntilAnswered> held;
  if (locks.holds()) {
    held = std::make_shared<heldUntilAnswered>();
    held->accounts = std::move(locks);
    w.heldUntilWritten = held;
    if (req.ended()) co_return noAnswer();
    if (control::validateControlRequest(request, now_())) {
      writeControlError(w, 401, now, "authentication rejected");
      co_return w;
    }
  }

  // 11. Account deletion ends here.
  if (is(operation, op::deleteAccount)) {
    if (auto err = store->authorizeAccountDeletion(accountID, request.deviceCertificate)) {
      refuseStoreError(err);
      co_return w;
    }
    // The workflow waits on fsyncs and other stores: never on this thread.
    std::optional<platform::result<control::accountDeletionReceipt>> receipt;
    const platform::error busy =
        co_await store->runBlocking([&] { receipt.emplace(deleteAccountData(accountID, now)); });
    if (busy || !*receipt) {
      refuse(503, "temporarily unavailable", "account-delete-store");
      co_return w;
    }
    auditControlRequest(true, "account-deleted", now, now_(), request);
    control::controlResponse answer;
    answer.version = controlProtocolVersion;
    answer.accepted = true;
    answer.serverTimeMilliseconds = std::max(unixMillisecondsOf(now_()), (*receipt)->completedAtMilliseconds);
    answer.accountDeletion = **receipt;
    answer.message = "account deleted";
    writeControlJSON(w, 200, withPolicy(std::move(answer)));
    co_return w;
  }

  // 12.-14. Deleted account, store-side authorization, long-poll header.
  // process() makes the first two checks itself, in this order, as its first
  // steps under the store's mutex, so a request with a usable wait header
  // goes straight to it: one trip through that mutex instead of three. The
  // header's refusal and the relay allocation path need them first.
  auto wait = requestedMailboxLongPoll(req.headers().value(controlMailboxWaitHeader), operation);
  if (!wait || is(operation, op::allocateRelay)) {
    if (store->accountDeleted(accountID)) {
      refuse(410, "account deleted", "account-deleted");
      co_return w;
    }
    if (auto err = store->authorizeControlRequest(request, now)) {
      refuseStoreError(err);
      co_return w;
    }
    if (!wait) {
      refuse(400, "invalid mailbox wait", "mailbox-wait");
      co_return w;
    }
  }

  // A relay session registry with a store file waits on its fsync in every
  // writing call; such calls then run where they hold no connection's thread.
  auto sessionWrite = [&](auto call) -> boost::asio::awaitable<platform::error> {
    if (!services_.commercialSessionsDurable) co_return call();
    platform::error result;
    if (platform::error busy = co_await store->runBlocking([&] { result = call(); })) co_return busy;
    co_return result;
  };

  // 15.-18. Relay allocation, serialised process-wide from the replay lookup
  // to the binding; the mutex is held until the answer has been written.
  relaySessionService* const sessions = services_.commercialSessions;
  const bool allocating = is(operation, op::allocateRelay);
  std::string reservationKey, fingerprint, sessionKey;
  bool reserved = false;  // a slot reserved here, to bind or give back
  if (allocating) {
    if (sessions) {
      std::optional<platform::asyncMutex::guard> admission = commercialAllocationMu.tryLock();
      if (!admission) {
        auto locking = commercialAllocationMu.lock();
        auto ended = req.done().wait();
        auto raced = co_await (std::move(locking) || std::move(ended));
        if (raced.index() != 0) co_return noAnswer();
        if (!std::get<0>(raced)) {
          writeControlError(w, 503, now, "temporarily unavailable");
          co_return w;
        }
        admission = std::move(*std::get<0>(raced));
      }
      if (!held) {
        held = std::make_shared<heldUntilAnswered>();
        w.heldUntilWritten = held;
      }
      held->allocation = std::move(*admission);
      if (req.ended()) co_return noAnswer();
    }
    // 16. The store's cached answer.
    auto replayed = store->replayedResponse(request, now);
    if (!replayed) {
      refuseStoreError(replayed.error());
      co_return w;
    }
    if (*replayed) {
      auditControlRequest(true, "idempotent-replay", now, now_(), request);
      writeControlJSON(w, 200, withPolicy(std::move(**replayed)));
      co_return w;
    }
    // 17. The allocation the session registry bound to this request, after a
    // restart or when another node served the first attempt.
    if (sessions) {
      reservationKey = control::controlReplayKey(request);
      fingerprint = control::controlRequestFingerprint(request);
      sessionKey = control::fullDiagnosticHash(accountID);
    }
    if (sessions && services_.issuer) {
      auto bound = sessions->boundAllocation(reservationKey, sessionKey, fingerprint, now);
      if (!bound) {
        if (bound.error().is(control::errControlReplay))
          refuse(409, "request conflict", "replay-conflict");
        else
          refuse(503, "temporarily unavailable", "commercial-session-store");
        co_return w;
      }
      if (bound->found) {
        auto reissued = services_.issuer->reissue(now, request, bound->snapshot);
        if (!reissued) {
          refuse(503, "temporarily unavailable", "commercial-session-restore");
          co_return w;
        }
        auto restored = store->restoreCommercialRelayReplay(request, *reissued, now);
        if (!restored) {
          refuseStoreError(restored.error());
          co_return w;
        }
        auditControlRequest(true, "durable-idempotent-replay", now, now_(), request);
        writeControlJSON(w, 200, withPolicy(std::move(*restored)));
        co_return w;
      }
    }
    // 18. Admission.
    if (!services_.issuer) {
      writeControlError(w, 503, now, "relay unavailable");
      co_return w;
    }
    if (sessions) {
      store->retainCommercialAllocations(accountID, sessions->trackedAllocations(sessionKey, now));
      // Every refusal, an argument or write error included, is the cap's.
      const auto reservedUntil = timeOfMilliseconds(request.expiresAtMilliseconds);
      if (co_await sessionWrite([&] {
            return sessions->reserve(reservationKey, sessionKey,
                                     static_cast<std::uint8_t>(control::controlMaximumAccountAllocations),
                                     reservedUntil, now);
          })) {
        refuse(429, "capacity reached", "capacity");
        co_return w;
      }
      reserved = true;
    }
  }

  // 19. Processing. A revocation (of a membership or a grant) is answered
  // once the revocation store is rewritten, so it runs where it may wait on
  // the file system.
  std::optional<platform::result<control::controlResponse>> processed;
  if (is(operation, op::revokeMembership) || is(operation, op::revokeControlGrant)) {
    if (auto err = co_await store->runBlocking([&] { processed.emplace(store->process(request, now)); })) {
      refuseStoreError(err);
      co_return w;
    }
  } else {
    processed.emplace(store->process(request, now));
  }
  if (!*processed) {
    // The slot is free for the next attempt; a failed release is not reported.
    if (reserved) (void)co_await sessionWrite([&] { return sessions->releaseReservation(reservationKey); });
    refuseStoreError(processed->error());
    co_return w;
  }
  control::controlResponse answer = std::move(**processed);

  // 20. Mailbox long poll, without any lock held.
  if (wait->count() > 0 && answer.descriptions.empty()) {
    auto envelopes = co_await waitForMailbox(req, *wait, request);
    if (!envelopes) {
      if (req.ended() || envelopes.error().is(errControlRequestEnded)) co_return noAnswer();
      refuseStoreError(envelopes.error());
      co_return w;
    }
    answer.descriptions = std::move(*envelopes);
    answer.serverTimeMilliseconds = unixMillisecondsOf(now_());
    answer.message = "mailbox";
  }

  // 21. Binding; on failure the store's allocation and replay records go and
  // the slot is freed, so a retry is processed anew.
  if (reserved && answer.relayAllocation) {
    if (co_await sessionWrite(
            [&] { return sessions->bindAllocation(reservationKey, fingerprint, now, *answer.relayAllocation); })) {
      store->rollbackRelayAllocation(request, answer.relayAllocation->allocationID);
      (void)co_await sessionWrite([&] { return sessions->releaseReservation(reservationKey); });
      refuse(503, "temporarily unavailable", "internal");
      co_return w;
    }
  }

  // Only the session steps below need the hashed account key.
  const auto accountKey = [&] { return control::fullDiagnosticHash(accountID); };
  // 22. A revoked membership also ends the account's relay sessions; the
  // revocation itself stays in force when that fails.
  if (is(operation, op::revokeMembership) && services_.commercialSessions) {
    const std::string revokedKey = accountKey();
    if (co_await sessionWrite([&] { return services_.commercialSessions->revokeAccount(revokedKey); })) {
      refuse(503, "temporarily unavailable", "commercial-session-store");
      co_return w;
    }
  }
  // 23. Session report: ledger first, then the allocations it closes, then
  // the usage line. Plain log lines come before the audit line.
  if (is(operation, op::reportSession)) {
    const std::string sessionAccountKey = accountKey();
    auto usage = sessionUsageLogEventForRequest(now, policy ? &*policy : nullptr, request);
    if (!usage) {
      refuse(503, "temporarily unavailable", "internal");
      co_return w;
    }
    if (services_.usageLedger) {
      // Each record is flushed to disk before it counts, so the append runs
      // where it holds no connection's thread; a busy worker fails it alike.
      platform::error recorded;
      platform::error busy =
          co_await store->runBlocking([&] { recorded = services_.usageLedger->recordSession(*usage); });
      if (busy || recorded) {
        platform::logLine("session usage persistence failed");
        refuse(503, "temporarily unavailable", "usage-store");
        co_return w;
      }
    }
    for (const std::string& allocationID : store->commercialAllocationsForSession(now, request)) {
      if (services_.commercialSessions) {
        if (co_await sessionWrite(
                [&] { return services_.commercialSessions->releaseAllocation(allocationID, sessionAccountKey); })) {
          platform::logLine("session allocation release persistence failed");
          refuse(503, "temporarily unavailable", "commercial-session-store");
          co_return w;
        }
      }
      store->releaseCommercialAllocation(allocationID, sessionAccountKey);
    }
    logSessionUsage(*usage);
  }

  // 24.
  auditControlRequest(true, "ok", now, now_(), request);
  writeControlJSON(w, 200, withPolicy(std::move(answer)));
  co_return w;
}

boost::asio::awaitable<platform::result<std::vector<control::controlDescriptionEnvelope>>>
controlHTTPHandler::waitForMailbox(http::request& req, std::chrono::milliseconds wait,
                                   const control::controlRequest& request) {
  using steady = std::chrono::steady_clock;
  const steady::time_point deadline = steady::now() + wait;
  for (;;) {
    // Re-reading authorizes again, so a device revoked meanwhile gets nothing.
    auto snapshot = services_.requests->mailboxSnapshot(request, now_());
    if (!snapshot) co_return snapshot.error();
    if (!snapshot->descriptions.empty()) co_return std::move(snapshot->descriptions);
    const auto remaining = deadline - steady::now();
    if (remaining <= steady::duration::zero()) co_return std::vector<control::controlDescriptionEnvelope>{};
    auto woken = snapshot->signal->waitFor(remaining);
    auto ended = req.done().wait();
    if (snapshot->grantRevoked) {
      // A revoked grant may have taken messages from any mailbox: read again.
      auto revoked = snapshot->grantRevoked->wait();
      auto raced = co_await (std::move(woken) || std::move(ended) || std::move(revoked));
      if (raced.index() == 1) co_return errControlRequestEnded;
      if (raced.index() == 2) continue;
      if (!std::get<0>(raced)) co_return std::vector<control::controlDescriptionEnvelope>{};  // timed out
      continue;
    }
    auto raced = co_await (std::move(woken) || std::move(ended));
    if (raced.index() != 0) co_return errControlRequestEnded;
    if (!std::get<0>(raced)) co_return std::vector<control::controlDescriptionEnvelope>{};  // timed out
  }
}

}  // namespace service
