/*
 * Builds and serves the account-deletion endpoint. `newServiceAccountDeletionHTTP` checks the
 * store, workflow, identity and optional rendezvous, copies the identity, installs the workflow's
 * readiness hook and starts a thread that prunes idle limiter buckets once per maintenance
 * interval until `close`. `handler` routes the exact path, behind security headers and the
 * optional metrics wrapper, to `deleteRequest`. That method runs fixed admission steps: peer
 * limit, slot, media type, bounded body, decoding, account limit, account lock, then the workflow
 * and the receipt. The limiters, the in-flight count and the maintenance flag are shared by every
 * request task and the maintenance thread.
 */
#include "relay/service/service_account_deletion_http.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <optional>
#include <variant>

#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/service/control_http_helpers.hpp"
#include "relay/service/service_role.hpp"
#include "relay/service/service_text.hpp"

namespace service {

namespace http = platform::http;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Both construction errors; the tests compare their texts exactly.
const platform::error errIncompleteIdentity =
    platform::makeError("service deletion requires a complete service identity and workflow");
const platform::error errMismatchedIdentity =
    platform::makeError("service deletion requires matching independent identity and durable stores");

// Each answer but the receipt and the pending 202 goes through here, with status "incomplete" and
// `retryAfterSeconds` left at zero, so that key is omitted from the body.
void answer(http::response& w, int status, std::string code) {
  serviceAccountDeletionStatus s;
  s.code = std::move(code);
  s.status = "incomplete";
  writeControlJSON(w, status, s);
}

// Used for the 429 and "busy" 503 answers; the header value is a literal "5".
void retryLater(http::response& w, int status, std::string code) {
  answer(w, status, std::move(code));
  w.headers.set("Retry-After", "5");
}

// Gives the in-flight slot back on every way out.
struct slotRelease {
  // Built only after a successful `fetch_add`, so each `co_return` after that point gives exactly
  // one slot back.
  std::atomic<std::size_t>& count;
  ~slotRelease() { count.fetch_sub(1, std::memory_order_acq_rel); }
};

// The media type of "Content-Type" without parameters, trimmed and lower-cased.
std::string mediaType(std::string_view header) {
  // Example: " APPLICATION/JSON; charset=utf-8" becomes " APPLICATION/JSON", then
  // "APPLICATION/JSON" after trimming, then "application/json". Only ASCII letters are lowered,
  // whatever the locale.
  header = header.substr(0, header.find(';'));
  std::string out(trimSpace(header));
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// Requires a 64-byte private key and a public key of the Ed25519 size, both checked by the caller.
// The service ID must be the hex SHA-256 of the public key and equal the store's ID. The seed must
// derive a public key equal both to the private key's second half and to `signer.publicKey`.
bool validIdentityFor(const serviceInfoSigner& signer, const control::controlStore& store) {
  if (platform::encodeHex(platform::sha256(signer.publicKey)) != signer.serviceID ||
      signer.serviceID != store.settings().serviceID)
    return false;
  auto derived = platform::ed25519KeyPairFromSeed(platform::byteView(signer.privateKey).first(32));
  if (!derived) return false;
  const platform::byteView secondHalf = platform::byteView(signer.privateKey).subspan(32);
  if (derived->publicKey.size() != secondHalf.size() ||
      !std::equal(secondHalf.begin(), secondHalf.end(), derived->publicKey.begin()) ||
      !std::equal(secondHalf.begin(), secondHalf.end(), signer.publicKey.begin()))
    return false;
  return true;
}

}  // namespace

platform::result<std::shared_ptr<serviceAccountDeletionHTTP>> newServiceAccountDeletionHTTP(
    control::controlStore* store, std::shared_ptr<controlHTTPHandler> workflow, const serviceInfoSigner* signer,
    serviceAccountDeletionPairing* pairing) {
  // Null and size checks come first, so `validIdentityFor` can slice the private key at 32 without
  // going out of range.
  if (!store || !workflow || !workflow->services().requests || !signer || signer->privateKey.size() != 64 ||
      signer->publicKey.size() != platform::ed25519PublicKeySize)
    return errIncompleteIdentity;

  if (!validIdentityFor(*signer, *store)) return errMismatchedIdentity;
  // Only "registration" or "relay" is accepted, and it must match the store's role name, so a
  // "combined" identity is refused.
  const std::string_view storeRole = serviceRoleName(store->settings().role);
  if ((signer->role != "registration" && signer->role != "relay") || signer->role != storeRole)
    return errMismatchedIdentity;
  // Blank or space-only paths count as missing.
  if (trimSpace(store->settings().revocationPath).empty() ||
      trimSpace(store->settings().accountDeletionJournalPath).empty())
    return errMismatchedIdentity;
  if (signer->role == "relay" && !workflow->services().usageLedger) return errMismatchedIdentity;
  // A rendezvous is allowed only for a registration identity, and only one that has its store and
  // the same service ID.
  if (pairing && (!pairing->hasStore() || signer->role != "registration" || pairing->serviceID() != signer->serviceID))
    return errMismatchedIdentity;

  serviceDeletionSigningIdentity copy;
  copy.privateKey = signer->privateKey;
  copy.publicKey = signer->publicKey;
  copy.serviceID = signer->serviceID;
  if (pairing) {
    // The hook keeps a raw pointer, so the pairing must stay alive for as long as the workflow can
    // call it.
    workflow->deletionReadiness = [pairing](const control::accountDeletionRecord& record, std::chrono::system_clock::time_point now) {
      return pairing->accountDeletionReady(record, now);
    };
  } else {
    workflow->deletionReadiness = [](const control::accountDeletionRecord&, std::chrono::system_clock::time_point) {
      return true;
    };
  }
  // The constructor is private and reached here as a friend, which is why `std::make_shared`
  // cannot be used.
  std::shared_ptr<serviceAccountDeletionHTTP> endpoint(
      new serviceAccountDeletionHTTP(*store, std::move(workflow), std::move(copy)));
  // The thread starts only once the endpoint is fully built; `close`, also run by the destructor,
  // joins it before the members it uses are destroyed.
  endpoint->maintenance_ = std::thread([e = endpoint.get()] { e->runMaintenance(); });
  return endpoint;
}

serviceAccountDeletionHTTP::serviceAccountDeletionHTTP(control::controlStore& store,
                                                       std::shared_ptr<controlHTTPHandler> workflow,
                                                       serviceDeletionSigningIdentity signer)
    : store_(store), workflow_(std::move(workflow)), signer_(std::move(signer)) {}

serviceAccountDeletionHTTP::~serviceAccountDeletionHTTP() { close(); }

void serviceAccountDeletionHTTP::runMaintenance() {
  std::unique_lock lock(maintenanceMu_);
  // The predicate makes `wait_for` return true once `cancelled_` is set, which ends the loop.
  // Otherwise each timeout runs one pruning pass.
  while (!maintenanceWake_.wait_for(lock, serviceAccountDeletionMaintenanceInterval, [this] { return cancelled_; })) {
    // The mutex is not held while pruning, so `close` can set the flag at any moment; the limiters
    // lock themselves.
    lock.unlock();
    pruneIdleLimiters(workflow_->now());
    lock.lock();
  }
}

void serviceAccountDeletionHTTP::close() {
  // `call_once` makes a second call, including the destructor's, return at once. The flag is set
  // under the mutex before the notify, so the waiting thread cannot miss it.
  std::call_once(closeOnce_, [this] {
    {
      std::lock_guard lock(maintenanceMu_);
      cancelled_ = true;
    }
    maintenanceWake_.notify_all();
    if (maintenance_.joinable()) maintenance_.join();
  });
}

void serviceAccountDeletionHTTP::pruneIdleLimiters(timePoint now) {
  remoteLimiter_.pruneIdle(now);
  accountLimiter_.pruneIdle(now);
}

http::handler serviceAccountDeletionHTTP::handler(http::handler next) {
  // The returned handler shares the endpoint.
  http::handler endpoint = [self = shared_from_this()](http::request& req) -> boost::asio::awaitable<http::response> {
    // The comparison is case-sensitive: "post" is answered 405.
    if (req.method() != "POST") {
      http::response w;
      answer(w, 405, "method-not-allowed");
      w.headers.set("Allow", "POST");
      co_return w;
    }
    co_return co_await self->deleteRequest(req);
  };
  // Only the endpoint, 405 answers included, is wrapped; requests passed on to `next` are not
  // counted.
  if (metrics) endpoint = metrics(std::move(endpoint));
  return securityHeaders([endpoint = std::move(endpoint), next = std::move(next)](
                             http::request& req) -> boost::asio::awaitable<http::response> {
    // The path is compared exactly: a trailing slash goes to `next`, and the query does not take
    // part.
    if (req.path() == serviceAccountDeletionPath) co_return co_await endpoint(req);
    co_return co_await next(req);
  });
}

boost::asio::awaitable<http::response> serviceAccountDeletionHTTP::deleteRequest(http::request& req) {
  http::response w;
  // 1. The peer limit, before anything is read.
  const timePoint admitted = workflow_->now();
  // The peer is limited by a hash of its address before anything is read, so a peer that never
  // sends its body is still refused at once.
  const std::string peerKey = control::fullDiagnosticHash(remoteAddressKey(req.remote().text()));
  if (!remoteLimiter_.allow(peerKey, admitted)) {
    retryLater(w, 429, "rate-limited");
    co_return w;
  }
  // 2. A slot, without waiting.
  if (inflight_.fetch_add(1, std::memory_order_acq_rel) >= serviceAccountDeletionInflight) {
    inflight_.fetch_sub(1, std::memory_order_acq_rel);
    retryLater(w, 503, "busy");
    co_return w;
  }
  slotRelease slot{inflight_};

  // 3.-5. Media type, bounded body, decoding and validation.
  if (mediaType(req.headers().value("Content-Type")) != "application/json") {
    answer(w, 415, "json-required");
    co_return w;
  }
  // At most 16384 bytes are read. Too large gives 413, and any other read failure gives 400.
  auto body = co_await req.readBody(serviceAccountDeletionMaximumBytes);
  if (!body) {
    if (body.error().is(http::errBodyTooLarge)) {
      answer(w, 413, "request-too-large");
    } else {
      answer(w, 400, "invalid-request");
    }
    co_return w;
  }
  // Every decoding or validation failure gives the same 401, so the client cannot tell which check
  // refused it.
  auto decoded = decodeServiceAccountDeletionRequest(*body, signer_.serviceID, admitted);
  if (decoded.error) {
    answer(w, 401, "authentication-rejected");
    co_return w;
  }
  const serviceAccountDeletionRequest& request = decoded.request;
  const std::string& accountID = request.account.accountID;

  // 6. The account limit, only for authenticated requests.
  const std::string accountKey = control::fullDiagnosticHash(accountID);
  if (!accountLimiter_.allow(accountKey, admitted)) {
    retryLater(w, 429, "rate-limited");
    co_return w;
  }

  // 7. The account's data lock, given up when the request ends first. It
  // travels with the answer and is released once that has been written.
  std::optional<control::accountDataRelease> lock = store_.accountLocks().tryAcquire(accountKey);
  if (!lock) {
    // Index 1 means the request ended first. An empty acquire result is treated the same way, as
    // 503.
    auto raced = co_await (store_.accountLocks().acquire(accountKey) || req.done().wait());
    if (raced.index() != 0 || !std::get<0>(raced)) {
      answer(w, 503, "retry-required");
      co_return w;
    }
    lock.emplace(std::move(*std::get<0>(raced)));
  }
  // Moving the lock into the response keeps it held until the answer is written.
  w.heldUntilWritten = std::make_shared<control::accountDataRelease>(std::move(*lock));

  // 8. A request that ended meanwhile goes no further.
  if (req.ended()) {
    answer(w, 503, "retry-required");
    co_return w;
  }

  // 9. The request again at the deletion time, and the owner's standing.
  const timePoint deletionTime = workflow_->now();
  if (request.validate(signer_.serviceID, deletionTime) ||
      store_.authorizeAccountDeletion(accountID, request.deviceCertificate)) {
    answer(w, 401, "authentication-rejected");
    co_return w;
  }

  // 10. The workflow, off this connection's thread.
  std::optional<platform::result<control::accountDeletionReceipt>> completed;
  // `completed` is captured by reference and stays alive across the `co_await`. If the runner
  // reports busy or never ran the lambda, the answer is 503.
  const platform::error busy = co_await workflow_->services().requests->runBlocking(
      [&] { completed.emplace(workflow_->deleteAccountData(accountID, deletionTime)); });
  if (busy || !completed) {
    answer(w, 503, "retry-required");
    co_return w;
  }
  if (!*completed) {
    const platform::error& err = completed->error();
    // Only this outcome is a 202, carrying both the body field and the header.
    if (err.is(errServiceAccountDeletionPending)) {
      serviceAccountDeletionStatus pending;
      pending.code = "temporary-data-draining";
      pending.retryAfterSeconds = serviceAccountDeletionRetrySeconds;
      pending.status = "pending";
      writeControlJSON(w, 202, pending);
      w.headers.set("Retry-After", "5");
    } else if (err.is(control::errRegistrationInventoryUnattributed)) {
      answer(w, 409, "history-attribution-required");
    } else if (err.is(control::errRelayDeletionUnattributed)) {
      answer(w, 409, "allocation-attribution-required");
    } else {
      answer(w, 503, "retry-required");
    }
    co_return w;
  }

  // 11.-12. The receipt at a third clock reading.
  auto receipt = newServiceAccountDeletionReceipt(request, &signer_, **completed, workflow_->now());
  if (!receipt) {
    answer(w, 503, "fresh-proof-required");
    co_return w;
  }
  writeControlJSON(w, 200, *receipt);
  co_return w;
}

}  // namespace service
