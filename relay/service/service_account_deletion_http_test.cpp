// The account-deletion endpoint through the platform HTTP server on
// loopback: the layer and its exact answers, the order of the admission
// steps, the limits, the slots, the owner check, the workflow's outcomes, the
// receipt, and the construction checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/control/control_store_test_support.hpp"
#include "relay/service/service_account_deletion_http_test_support.hpp"

namespace service {
namespace {

using namespace deletionTesting;
using peer = control::controlStoreTestPeer;

// The exact line `answer` writes: keys in alphabetical order, `retryAfterSeconds` omitted at zero,
// and one trailing newline.
std::string statusBody(std::string_view code) {
  return "{\"code\":\"" + std::string(code) + "\",\"status\":\"incomplete\",\"version\":1}\n";
}

// The security layer wraps the whole handler, so these headers also appear on the next layer's
// 404.
void expectSecurityHeaders(const httpAnswer& a) {
  EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  EXPECT_EQ(a.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(a.header("Content-Security-Policy"), "default-src 'none'; frame-ancestors 'none'");
}

// On a decode failure the test is marked failed and an empty receipt is returned, so later checks
// fail instead of crashing.
serviceAccountDeletionReceipt receiptOf(const httpAnswer& a) {
  auto r = platform::json::decode<serviceAccountDeletionReceipt>(a.body, 1 << 16);
  EXPECT_TRUE(r) << a.body;
  return r ? *r : serviceAccountDeletionReceipt{};
}

TEST(ServiceAccountDeletionHTTP, LayerAnswersAndPassesOnWithExactBodies) {
  deletionService svc;
  const testOwner owner = newOwner();
  const std::string valid = svc.signedBody(owner);
  // An empty `body` is not compared; a null `allow` expects no Allow header.
  struct testCase {
    const char* name;
    std::string request;
    int status;
    std::string body;  // empty: not compared
    const char* allow = nullptr;
  };
  // The method is checked before the media type, so GET with no type is 405. An empty or malformed
  // body reads successfully and fails in decoding, giving 401, not 400. 16385 spaces is one byte
  // over the 16384 bound, giving 413.
  const testCase cases[] = {
      {"GET", requestText("GET", "/v1/account-deletion", "", ""), 405, statusBody("method-not-allowed"), "POST"},
      {"PUT", requestText("PUT", "/v1/account-deletion", valid), 405, statusBody("method-not-allowed"), "POST"},
      {"lower-case post", requestText("post", "/v1/account-deletion", valid), 405, statusBody("method-not-allowed"),
       "POST"},
      {"trailing slash", requestText("POST", "/v1/account-deletion/", valid), 404, "next layer\n"},
      {"other path", requestText("GET", "/healthz", "", ""), 404, "next layer\n"},
      {"no media type", requestText("POST", "/v1/account-deletion", valid, ""), 415, statusBody("json-required")},
      {"other JSON media type", requestText("POST", "/v1/account-deletion", valid, "application/problem+json"), 415,
       statusBody("json-required")},
      {"text", requestText("POST", "/v1/account-deletion", valid, "text/plain"), 415, statusBody("json-required")},
      {"empty body", requestText("POST", "/v1/account-deletion", ""), 401, statusBody("authentication-rejected")},
      {"over the bound", requestText("POST", "/v1/account-deletion", std::string(16385, ' ')), 413,
       statusBody("request-too-large")},
      {"not JSON", requestText("POST", "/v1/account-deletion", "{"), 401, statusBody("authentication-rejected")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const httpAnswer a = svc.exchange(c.request);
    EXPECT_EQ(a.status, c.status) << a.head;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
    expectSecurityHeaders(a);
    EXPECT_EQ(a.header("Allow"), c.allow ? c.allow : "");
    // None of these answers is a limit, busy or pending answer, so none may carry Retry-After.
    EXPECT_FALSE(a.hasHeader("Retry-After"));
    if (c.status != 404) {
      EXPECT_EQ(a.header("Content-Type"), "application/json");
    }
  }
  // No request in the table got past the checks.
  EXPECT_FALSE(svc.store->accountDeleted(owner.accountID()));

  // The query plays no part; the media type is read without case and parameters.
  const httpAnswer ok = svc.exchange(
      requestText("POST", "/v1/account-deletion?x=1", valid, " APPLICATION/JSON; charset=utf-8"));
  EXPECT_EQ(ok.status, 200) << ok.body;
  expectSecurityHeaders(ok);
  EXPECT_TRUE(svc.store->accountDeleted(owner.accountID()));
}

// The signed JSON is padded with spaces to exactly 16384 bytes; trailing white space after the
// value is allowed, and the body is within the bound.
TEST(ServiceAccountDeletionHTTP, ABodyOfExactlyTheBoundIsRead) {
  deletionService svc;
  const testOwner owner = newOwner();
  std::string body = svc.signedBody(owner);
  body.append(serviceAccountDeletionMaximumBytes - body.size(), ' ');
  const httpAnswer a = svc.post(body);
  EXPECT_EQ(a.status, 200) << a.body;
}

TEST(ServiceAccountDeletionHTTP, ReceiptVerifiesAndARepeatKeepsTheDeletion) {
  deletionService svc;
  const testOwner owner = newOwner();
  const std::string firstBody = svc.signedBody(owner);
  const httpAnswer first = svc.post(firstBody);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  EXPECT_FALSE(first.hasHeader("Retry-After"));
  const auto receipt = receiptOf(first);
  // The answer body is the receipt's own encoding and nothing more.
  EXPECT_EQ(first.body, platform::json::encodeLine(receipt)) << "the receipt's own form, one newline";
  const auto request = platform::json::decode<serviceAccountDeletionRequest>(firstBody, 1 << 16).value();
  EXPECT_EQ(receipt.serviceID, svc.signer.serviceID);
  EXPECT_EQ(receipt.accountID, owner.accountID());
  // The fingerprint ties the receipt to the exact request bytes that were signed.
  EXPECT_EQ(receipt.requestFingerprint, request.fingerprint());
  EXPECT_TRUE(platform::ed25519Verify(svc.signer.publicKey, platform::asBytes(receipt.signingPayload()),
                                      receipt.signature));
  const auto record = peer::deletion(*svc.store, owner.accountID());
  ASSERT_TRUE(record);
  EXPECT_EQ(receipt.receipt.receiptID, record->receiptID);
  EXPECT_NE(record->completedAtMilliseconds, 0u);

  // The pause makes the second issue time strictly later; a fresh body gets a new fingerprint.
  std::this_thread::sleep_for(5ms);
  const httpAnswer again = svc.post(svc.signedBody(owner));
  ASSERT_EQ(again.status, 200) << again.body;
  const auto second = receiptOf(again);
  // A repeat finds the existing deletion and returns its stored receipt unchanged, with only the
  // wrapper fields new.
  EXPECT_EQ(second.receipt, receipt.receipt) << "same receipt ID, tombstone and completion";
  EXPECT_NE(second.requestFingerprint, receipt.requestFingerprint);
  EXPECT_GT(second.issuedAtMilliseconds, receipt.issuedAtMilliseconds);
}

TEST(ServiceAccountDeletionHTTP, OwnerChecksRefuseWith401) {
  deletionService svc;
  const testOwner owner = newOwner();
  // Passes decoding (step 5), refused by the store at step 9.
  peer::revokeDevice(*svc.store, owner.accountID(), owner.certificate.claims.deviceID);
  EXPECT_EQ(svc.post(svc.signedBody(owner)).body, statusBody("authentication-rejected"));
  EXPECT_FALSE(svc.store->accountDeleted(owner.accountID()));

  // A device made with {"controller"} is refused with 401 as well.
  const testOwner controller = newOwner({"controller"});
  EXPECT_EQ(svc.post(svc.signedBody(controller)).status, 401);
  // A request for another service.
  const testOwner other = newOwner();
  // A validly signed request naming another service ID fails decoding's scope check; that account
  // stays untouched.
  EXPECT_EQ(svc.post(platform::json::encode(newRequest(other, std::string(64, 'a'),
                                                      static_cast<std::uint64_t>(control::unixMilliseconds(
                                                          std::chrono::system_clock::now())))))
                .status,
            401);
  EXPECT_FALSE(svc.store->accountDeleted(other.accountID()));
}

// The peer bucket holds 12. Twelve bodiless requests without a media type are each answered 415
// but still spend a token, because the limit comes first.
TEST(ServiceAccountDeletionHTTP, PeerLimitRefusesTheThirteenthBeforeItsBody) {
  deletionService svc;
  std::vector<int> statuses;
  for (int i = 0; i < 12; ++i) statuses.push_back(svc.exchange(requestText("POST", "/v1/account-deletion", "", "")).status);
  EXPECT_EQ(statuses, std::vector<int>(12, 415));
  // The 13th announces a body it never sends: answered at once all the same.
  loopbackClient held(svc.port());
  // Only headers are sent. The 13th is refused before its announced 100 bytes would be read, so
  // `readAll` returns without the body ever arriving.
  held.send("POST /v1/account-deletion HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
            "Content-Length: 100\r\n\r\n");
  const httpAnswer a = parseAnswer(held.readAll(3s));
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.body, statusBody("rate-limited"));
  EXPECT_EQ(a.header("Retry-After"), "5");
  expectSecurityHeaders(a);
  // Another peer address has its own bucket.
  EXPECT_EQ(svc.exchange(requestText("POST", "/v1/account-deletion", "", ""), "127.0.0.2").status, 415);
}

// The account bucket holds 6. Each request comes from its own address so the peer limit plays no
// part; repeats of a completed deletion still answer 200 and still count.
TEST(ServiceAccountDeletionHTTP, AccountLimitRefusesTheSeventhAuthenticatedRequest) {
  deletionService svc;
  const testOwner owner = newOwner();
  std::vector<int> statuses;
  for (int i = 0; i < 6; ++i)
    statuses.push_back(svc.post(svc.signedBody(owner), "127.0.0." + std::to_string(10 + i)).status);
  EXPECT_EQ(statuses, std::vector<int>(6, 200));
  const httpAnswer seventh = svc.post(svc.signedBody(owner), "127.0.0.20");
  EXPECT_EQ(seventh.status, 429);
  EXPECT_EQ(seventh.body, statusBody("rate-limited"));
  EXPECT_EQ(seventh.header("Retry-After"), "5");
  // Unauthenticated requests of the account never count against it.
  const testOwner fresh = newOwner();
  // These "{}" bodies fail decoding, so they never reach the account limiter. Eight stay under the
  // peer bucket's 12, and the new owner's request from another address succeeds.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(svc.post("{}", "127.0.0.30").status, 401);
  EXPECT_EQ(svc.post(svc.signedBody(fresh), "127.0.0.31").status, 200);
}

// Each held request sits in `readBody` waiting for 100 bytes that never come, keeping its slot.
// Distinct addresses keep the peer limit out of the way.
TEST(ServiceAccountDeletionHTTP, SixteenHeldRequestsMakeTheSeventeenthBusy) {
  deletionService svc;
  std::vector<std::unique_ptr<loopbackClient>> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(std::make_unique<loopbackClient>(svc.port(), "127.0.1." + std::to_string(i + 1)));
    held.back()->send("POST /v1/account-deletion HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                      "Content-Length: 100\r\n\r\n");
  }
  // The held requests have each taken a slot once the server has called the
  // endpoint for them; a 17th from any address finds none.
  httpAnswer busy;
  // The server takes the 16 slots asynchronously, so the 17th is retried for up to about one
  // second. A new address each attempt avoids spending any peer bucket.
  for (int attempt = 0; attempt < 50 && busy.status != 503; ++attempt) {
    busy = svc.exchange(requestText("POST", "/v1/account-deletion", "{}"), "127.0.2." + std::to_string(attempt + 1));
    if (busy.status != 503) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, statusBody("busy"));
  EXPECT_EQ(busy.header("Retry-After"), "5");
  // Slots come back when the held requests end.
  held.clear();
  httpAnswer after;
  for (int attempt = 0; attempt < 100 && after.status != 401; ++attempt) {
    after = svc.exchange(requestText("POST", "/v1/account-deletion", "{}"), "127.0.3." + std::to_string(attempt + 1));
    if (after.status != 401) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(after.status, 401);
}

// With the rendezvous reporting not ready the workflow tombstones the account but does not
// complete it, answering 202 each time. Once ready, the receipt carries the record the hook saw.
TEST(ServiceAccountDeletionHTTP, PendingUntilTheRendezvousIsReadyThenTheFirstReceipt) {
  deletionService svc("registration", true);
  std::atomic<bool> ready{false};
  std::optional<control::accountDeletionRecord> seen;
  svc.pairing.ready = [&](const control::accountDeletionRecord& record, auto) {
    seen = record;
    return ready.load();
  };
  const testOwner owner = newOwner();
  for (int i = 0; i < 2; ++i) {
    const httpAnswer pending = svc.post(svc.signedBody(owner));
    EXPECT_EQ(pending.status, 202);
    EXPECT_EQ(pending.body,
              "{\"code\":\"temporary-data-draining\",\"retryAfterSeconds\":5,\"status\":\"pending\",\"version\":1}\n");
    EXPECT_EQ(pending.header("Retry-After"), "5");
  }
  ASSERT_TRUE(seen);
  EXPECT_TRUE(svc.store->accountDeleted(owner.accountID())) << "tombstoned while pending";
  EXPECT_EQ(peer::deletion(*svc.store, owner.accountID())->completedAtMilliseconds, 0u);
  ready = true;
  const httpAnswer done = svc.post(svc.signedBody(owner));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(receiptOf(done).receipt.receiptID, seen->receiptID);
  EXPECT_EQ(receiptOf(done).receipt.tombstoneAtMilliseconds, seen->tombstoneAtMilliseconds);
}

// 120000 ms is more than the 60000 ms lifetime plus the 30000 ms skew. The request passes the
// check at the deletion time but fails the receipt's check at the later reading.
TEST(ServiceAccountDeletionHTTP, AReceiptThatCannotBeMadeAsksForAFreshProof) {
  deletionService svc("registration", true);
  const testOwner owner = newOwner();
  // The deletion takes two minutes: the request has expired when the
  // receipt is made.
  bool slow = true;
  svc.pairing.ready = [&](const control::accountDeletionRecord&, auto) {
    // The clock moves only on the first call, so the fresh request afterwards is valid at every
    // reading.
    if (slow) svc.clock.shiftMs += 120000;
    slow = false;
    return true;
  };
  const httpAnswer late = svc.post(svc.signedBody(owner));
  EXPECT_EQ(late.status, 503);
  EXPECT_EQ(late.body, statusBody("fresh-proof-required"));
  // "fresh-proof-required" goes through `answer`, not `retryLater`, so no Retry-After.
  EXPECT_FALSE(late.hasHeader("Retry-After"));
  const auto record = peer::deletion(*svc.store, owner.accountID());
  ASSERT_TRUE(record);
  EXPECT_NE(record->completedAtMilliseconds, 0u) << "the deletion itself completed";

  const httpAnswer fresh = svc.post(svc.signedBody(owner));
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  const auto r = receiptOf(fresh);
  EXPECT_EQ(r.receipt.receiptID, record->receiptID);
  EXPECT_EQ(r.receipt.tombstoneAtMilliseconds, record->tombstoneAtMilliseconds);
  EXPECT_EQ(r.receipt.completedAtMilliseconds, record->completedAtMilliseconds);
}

// Refuses both readiness and deletion with the inventory error, which the endpoint maps to 409
// "history-attribution-required" before any tombstone.
class refusingInventory final : public control::controlRegistrationDeletion {
 public:
  platform::error deletionReady() override { return control::errRegistrationInventoryUnattributed; }
  platform::error deleteAccount(const std::string&) override { return control::errRegistrationInventoryUnattributed; }
};

// A registry allowing stateless allocations leads the workflow to the 409
// "allocation-attribution-required" expected below.
class statelessRegistry final : public control::controlRelayUsageRegistry {
 public:
  bool allowsStatelessAllocations() const override { return true; }
  void stopAccountEntries(const std::string&) override {}
};

// A plain error with no mapping falls through to 503 "retry-required".
class failingManagement final : public control::controlManagementDeletion {
 public:
  platform::error deleteAccount(const std::string&, control::controlClock::time_point) override {
    return platform::makeError("database is locked");
  }
};

TEST(ServiceAccountDeletionHTTP, WorkflowRefusalsMapToTheirCodes) {
  deletionService svc;
  const testOwner owner = newOwner();

  svc.store->setRegistrationDeletion(std::make_shared<refusingInventory>());
  const httpAnswer history = svc.post(svc.signedBody(owner));
  EXPECT_EQ(history.status, 409);
  EXPECT_EQ(history.body, statusBody("history-attribution-required"));
  EXPECT_FALSE(svc.store->accountDeleted(owner.accountID())) << "refused before the tombstone";
  svc.store->setRegistrationDeletion(nullptr);

  auto registry = std::make_shared<statelessRegistry>();
  svc.store->addRelayUsageRegistry(registry);
  const httpAnswer allocations = svc.post(svc.signedBody(owner));
  EXPECT_EQ(allocations.status, 409);
  EXPECT_EQ(allocations.body, statusBody("allocation-attribution-required"));
  EXPECT_FALSE(allocations.hasHeader("Retry-After"));
  EXPECT_FALSE(svc.store->accountDeleted(owner.accountID()));
  registry.reset();

  svc.store->setManagementDeletion(std::make_shared<failingManagement>());
  const httpAnswer failed = svc.post(svc.signedBody(owner));
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body, statusBody("retry-required"));
  EXPECT_FALSE(failed.hasHeader("Retry-After"));
  // The tombstone from this attempt stays, and the request after the failing management is removed
  // finishes it with 200.
  EXPECT_TRUE(svc.store->accountDeleted(owner.accountID())) << "tombstoned; a later request completes it";
  svc.store->setManagementDeletion(nullptr);
  EXPECT_EQ(svc.post(svc.signedBody(owner)).status, 200);
}

// The test itself holds the account lock, so the request must wait. `users` counts the holder plus
// waiters.
TEST(ServiceAccountDeletionHTTP, ALockWaitEndsWithTheRequest) {
  deletionService svc;
  const testOwner owner = newOwner();
  const std::string key = control::fullDiagnosticHash(owner.accountID());
  auto held = svc.store->accountLocks().tryAcquire(key);
  ASSERT_TRUE(held);
  {
    loopbackClient waiting(svc.port());
    waiting.send(requestText("POST", "/v1/account-deletion", svc.signedBody(owner)));
    for (int i = 0; i < 200 && svc.store->accountLocks().users(key) < 2; ++i) std::this_thread::sleep_for(10ms);
    // The client's scope ends here, closing its connection; `req.done()` then wins the race and
    // the waiter leaves.
    EXPECT_EQ(svc.store->accountLocks().users(key), 2u) << "the request waits for the lock";
  }
  for (int i = 0; i < 200 && svc.store->accountLocks().users(key) > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(svc.store->accountLocks().users(key), 1u) << "the wait ended with the request";
  (*held)();
  EXPECT_FALSE(svc.store->accountDeleted(owner.accountID()));
  // With the lock free the same account deletes at once.
  EXPECT_EQ(svc.post(svc.signedBody(owner)).status, 200);
}

// One successful request leaves one bucket in each limiter. Pruning at +599 s keeps them and at
// +601 s removes both, so a bucket idle somewhere between those two is dropped.
TEST(ServiceAccountDeletionHTTP, MaintenancePrunesBothLimiters) {
  deletionService svc;
  const testOwner owner = newOwner();
  EXPECT_EQ(svc.post(svc.signedBody(owner)).status, 200);
  EXPECT_EQ(svc.endpoint->remoteBuckets(), 1u);
  EXPECT_EQ(svc.endpoint->accountBuckets(), 1u);
  const auto now = std::chrono::system_clock::now();
  svc.endpoint->pruneIdleLimiters(now + 599s);
  EXPECT_EQ(svc.endpoint->remoteBuckets(), 1u);
  svc.endpoint->pruneIdleLimiters(now + 601s);
  EXPECT_EQ(svc.endpoint->remoteBuckets(), 0u);
  EXPECT_EQ(svc.endpoint->accountBuckets(), 0u);
  svc.endpoint->close();
  svc.endpoint->close();  // once only; the second returns at once
}

// A usage ledger that records the accounts it was asked to forget.
class recordingLedger final : public usageLedgerService {
 public:
  platform::error deleteAccount(std::string_view accountKey) override {
    std::lock_guard lock(mu);
    deleted.emplace_back(accountKey);
    return {};
  }
  std::vector<std::string> keys() {
    std::lock_guard lock(mu);
    return deleted;
  }

 private:
  std::mutex mu;
  std::vector<std::string> deleted;  // guarded by mu
};

// The role "relay" cannot start in this build, so its endpoint is driven
// here: a "relay" identity and a usage ledger, signed and verified by the
// independent Python client over loopback.
TEST(ServiceAccountDeletionHTTP, ARelayIdentityServesTheIndependentClient) {
  // The Python client signs requests and verifies receipts on its own, outside this code. Its
  // "plain" run reports four checks, two of which complete a deletion for the same account.
  ASSERT_TRUE(service::testing::pythonWithCryptography()) << "python3-cryptography is installed by install-deps";
  recordingLedger ledger;
  deletionService svc("relay", false, &ledger);
  const char* src = std::getenv("RELAY_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const auto run = service::testing::runCommand(
      "/usr/bin/python3 " + std::string(src) + "/tests/e2e/account_deletion_client.py plain " +
      std::to_string(svc.port()) + " " + svc.signer.serviceID + " " + platform::encodeBase64(svc.signer.publicKey));
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("account deletion plain: 4 passed, 0 failed"), std::string::npos) << run.output;
  const auto keys = ledger.keys();
  // Both completed runs ask the ledger to forget one account key, and the store reports that key
  // as deleted.
  ASSERT_EQ(keys.size(), 2u) << "two completed runs for one account";
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_TRUE(svc.store->accountKeyDeleted(keys[0]));
}

// ---------------------------------------------------------------- construction

class presentLedger final : public usageLedgerService {};

TEST(ServiceAccountDeletionHTTP, ConstructionRefusals) {
  const std::string incomplete = "service deletion requires a complete service identity and workflow";
  const std::string mismatched = "service deletion requires matching independent identity and durable stores";
  service::testing::tempDirectory dir;
  auto makeStore = [&](control::serviceRole role, bool journal, const std::string& serviceID, const char* name) {
    control::controlStoreSettings settings;
    settings.role = role;
    auto built = control::newPersistentControlStoreWithDeletionJournal(
        dir.file(std::string(name) + "-revocations.json"),
        journal ? dir.file(std::string(name) + "-deletions.jsonl") : "", settings);
    EXPECT_TRUE(built) << built.error().text();
    (*built)->setServiceID(serviceID);
    return std::move(*built);
  };
  presentLedger ledger;
  // The request interfaces are kept alive here because each workflow's services hold a raw pointer
  // to one.
  std::vector<std::unique_ptr<controlStoreRequests>> keep;  // the workflows' request interfaces
  auto workflowFor = [&](control::controlStore& store, usageLedgerService* usage) {
    keep.push_back(std::make_unique<controlStoreRequests>(store));
    controlHTTPServices s;
    s.requests = keep.back().get();
    s.usageLedger = usage;
    return std::make_shared<controlHTTPHandler>(s);
  };
  const serviceInfoSigner registration = newSigner("registration");
  const serviceInfoSigner relay = newSigner("relay");
  serviceInfoSigner combined = newSigner("combined");
  serviceInfoSigner badHalf = registration;
  // Byte 40 lies in the private key's second half, so that half no longer matches the derived
  // public key.
  badHalf.privateKey[40] ^= 1;
  serviceInfoSigner badSeed = registration;
  // Byte 3 lies in the seed, so the derived public key differs from both copies.
  badSeed.privateKey[3] ^= 1;
  serviceInfoSigner shortKey = registration;
  // 32 bytes fails the 64-byte size check, giving the "incomplete" error, not the mismatch.
  shortKey.privateKey.resize(32);

  auto regStore = makeStore(control::serviceRole::registration, true, registration.serviceID, "reg");
  auto relayStore = makeStore(control::serviceRole::relay, true, relay.serviceID, "relay");
  auto combinedStore = makeStore(control::serviceRole::combined, true, combined.serviceID, "combined");
  auto noJournal = makeStore(control::serviceRole::registration, false, registration.serviceID, "nojournal");
  // The store's ID, 64 'a' characters, is not the hash of the registration key.
  auto otherID = makeStore(control::serviceRole::registration, true, std::string(64, 'a'), "other");
  testPairing pairing;
  pairing.id = registration.serviceID;
  testPairing noStore;
  noStore.store = false;
  noStore.id = registration.serviceID;
  testPairing otherPairing;
  otherPairing.id = std::string(64, 'b');

  struct testCase {
    const char* name;
    control::controlStore* store;
    std::shared_ptr<controlHTTPHandler> workflow;
    const serviceInfoSigner* signer;
    serviceAccountDeletionPairing* pairing;
    std::string want;  // empty: built
  };
  // Checks run in a fixed order, so each case's error is the first failing check. For example, the
  // relay case with a rendezvous passes the role and ledger checks and is refused only by the
  // pairing check.
  const testCase cases[] = {
      {"registration", regStore.get(), workflowFor(*regStore, nullptr), &registration, nullptr, ""},
      {"registration with a rendezvous", regStore.get(), workflowFor(*regStore, nullptr), &registration, &pairing, ""},
      {"relay with a usage ledger", relayStore.get(), workflowFor(*relayStore, &ledger), &relay, nullptr, ""},
      {"no store", nullptr, workflowFor(*regStore, nullptr), &registration, nullptr, incomplete},
      {"no workflow", regStore.get(), nullptr, &registration, nullptr, incomplete},
      {"no identity", regStore.get(), workflowFor(*regStore, nullptr), nullptr, nullptr, incomplete},
      {"32-byte private key", regStore.get(), workflowFor(*regStore, nullptr), &shortKey, nullptr, incomplete},
      {"combined identity", combinedStore.get(), workflowFor(*combinedStore, nullptr), &combined, nullptr,
       mismatched},
      {"identity of another role than the store", relayStore.get(), workflowFor(*relayStore, &ledger), &relay,
       &pairing, mismatched},
      {"no deletion journal", noJournal.get(), workflowFor(*noJournal, nullptr), &registration, nullptr,
       mismatched},
      {"relay without a usage ledger", relayStore.get(), workflowFor(*relayStore, nullptr), &relay, nullptr,
       mismatched},
      {"halves that disagree", regStore.get(), workflowFor(*regStore, nullptr), &badHalf, nullptr, mismatched},
      {"seed that does not give the key", regStore.get(), workflowFor(*regStore, nullptr), &badSeed, nullptr,
       mismatched},
      {"service ID other than the store's", otherID.get(), workflowFor(*otherID, nullptr), &registration, nullptr,
       mismatched},
      {"rendezvous without its store", regStore.get(), workflowFor(*regStore, nullptr), &registration, &noStore,
       mismatched},
      {"rendezvous of another service", regStore.get(), workflowFor(*regStore, nullptr), &registration,
       &otherPairing, mismatched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = newServiceAccountDeletionHTTP(c.store, c.workflow, c.signer, c.pairing);
    if (c.want.empty()) {
      ASSERT_TRUE(made) << made.error().text();
      // A successful build always installs the readiness hook; `close` joins the maintenance
      // thread before the case's objects go away.
      EXPECT_TRUE(c.workflow->deletionReadiness) << "the readiness hook is installed";
      (*made)->close();
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().text(), c.want);
    }
  }
}

}  // namespace
}  // namespace service
