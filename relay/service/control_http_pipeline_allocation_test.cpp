// The "allocateRelay" path of POST "/v2/control" (replay lookup, durable
// replay, admission, processing, binding) with every neighbour scripted:
// store, relay session registry and issuer record their calls in one list,
// so the order of the steps is visible. Requests are really signed, and the
// account locks are the store's real ones.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <mutex>

#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/control/control_replay.hpp"
#include "relay/control/control_store_test_support.hpp"
#include "relay/platform/async/async_test_support.hpp"
#include "relay/platform/log.hpp"
#include "relay/service/control_http.hpp"
#include "relay/service/control_http_pipeline_locks.hpp"

namespace service {
namespace {

namespace http = platform::http;
namespace ts = control::testSupport;
using namespace std::chrono_literals;
using control::controlRequest;
using control::controlResponse;

// A log sink that keeps only audit lines. It parses the JSON after the first '{' and records the
// "result" value, with "+" appended when the line says the request was accepted. For example,
// "ok+" or "capacity".
class auditLog : public platform::logSink {
 public:
  void write(std::string_view line) override {
    if (line.find("\"event\":\"control_request\"") == std::string_view::npos) return;
    auto v = platform::json::parse(line.substr(line.find('{')), 4096);
    // Requests in the concurrency test may log from pool threads.
    std::lock_guard lock(mu_);
    results_.push_back(v->find("result")->text + (v->find("accepted")->boolean ? "+" : ""));
  }
  std::vector<std::string> results() const {
    std::lock_guard lock(mu_);
    return results_;
  }

 private:
  // mutable so that the const results() can still lock.
  mutable std::mutex mu_;
  std::vector<std::string> results_;
};

// One list of calls, shared by the fakes; guarded by its own mutex because
// two requests may run at once.
struct callLog {
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  // Returns the calls so far and empties the list, so each check sees only the calls of one
  // request.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
};

// An allocation that echoes the request's lower-cased exchange ID and its expiry. The credentials
// and limits are fixed placeholders.
control::relayAllocation allocationFor(const controlRequest& r, std::string id) {
  control::relayAllocation a;
  a.allocationID = std::move(id);
  a.exchangeID = control::lowerIdentifier(r.exchangeID);
  a.username = "u";
  a.credential = "c";
  a.accessToken = "t";
  a.expiresAtMilliseconds = r.expiresAtMilliseconds;
  a.limits = {8000000, 3600, 2000};
  return a;
}

// An accepted answer whose message is "relay allocated", the text the success checks read back.
controlResponse allocatedAnswer(const controlRequest& r, std::string id, std::uint64_t serverTime) {
  controlResponse answer;
  answer.version = 2;
  answer.accepted = true;
  answer.serverTimeMilliseconds = serverTime;
  answer.expiresAtMilliseconds = r.expiresAtMilliseconds;
  answer.relayAllocation = allocationFor(r, std::move(id));
  answer.message = "relay allocated";
  return answer;
}

// A store fake that logs every call on the allocation path to the shared list. It only uses real
// account locks, and it fails a call when the matching error member is set.
class scriptedStore final : public controlRequestStore {
 public:
  explicit scriptedStore(callLog& log) : log_(log) {}
  control::accountDataLocks locks;
  // Left empty, each call succeeds. Set, the matching call returns that error.
  platform::error replayError, restoreError, processError;
  // When set, the replay lookup returns this cached answer, and step 16 ends the request.
  std::optional<controlResponse> replayed;
  // The allocation ID that process hands out. The expected "bind" and "rollback" calls name it.
  std::string processedID = "11111111-2222-4333-8444-555555555555";

  std::string_view serviceRoleText() const override { return "combined"; }
  std::string_view relayAccessKeyPath() const override { return {}; }
  boost::asio::awaitable<platform::result<controlAccountLockHold>> lockAccountData(const controlRequest& r) override {
    return lockControlAccountData(locks, r);
  }
  std::optional<controlAccountLockHold> tryLockAccountData(const controlRequest& r) override {
    return tryLockControlAccountData(locks, r);
  }
  // The deletion and authorization checks pass without logging, so they never show in the expected
  // call lists.
  bool accountDeleted(const std::string&) override { return false; }
  platform::error authorizeControlRequest(const controlRequest&, timePoint) override { return {}; }
  platform::result<controlResponse> process(const controlRequest& r, timePoint now) override {
    log_.add("process");
    if (processError) return processError;
    return allocatedAnswer(r, processedID, ts::ms(now));
  }
  platform::result<control::controlMailboxSnapshot> mailboxSnapshot(const controlRequest&, timePoint) override {
    return control::controlMailboxSnapshot{};
  }
  platform::result<std::optional<controlResponse>> replayedResponse(const controlRequest&, timePoint) override {
    log_.add("replayed");
    if (replayError) return replayError;
    return replayed;
  }
  platform::result<controlResponse> restoreCommercialRelayReplay(const controlRequest& r,
                                                                 const control::relayAllocation& a,
                                                                 timePoint now) override {
    log_.add("restore " + a.allocationID);
    if (restoreError) return restoreError;
    return allocatedAnswer(r, a.allocationID, ts::ms(now));
  }
  void retainCommercialAllocations(const std::string& accountID, const std::vector<std::string>& tracked) override {
    // Only the first four characters of the account ID are logged, so the expected text can be
    // built from owner.profile.accountID the same way.
    std::string c = "retain " + accountID.substr(0, 4);
    for (const auto& id : tracked) c += " " + id;
    log_.add(c);
  }
  void rollbackRelayAllocation(const controlRequest&, std::string_view id) override {
    log_.add("rollback " + std::string(id));
  }
  std::vector<std::string> commercialAllocationsForSession(timePoint, const controlRequest&) override { return {}; }
  void releaseCommercialAllocation(std::string_view, std::string_view) override {}
  platform::error authorizeAccountDeletion(const std::string&, const control::membershipCertificate&) override {
    return {};
  }
  platform::error relayDeletionReady() override { return {}; }
  platform::error registrationDeletionReady() override { return {}; }
  // The deletion workflow is not reached on the allocation path.
  platform::result<control::accountDeletionRecord> beginAccountDeletion(const std::string&, timePoint) override {
    return platform::makeError("unused");
  }
  platform::error deleteRegistrationAccount(const std::string&) override { return {}; }
  platform::error deleteManagementAccount(const std::string&, timePoint) override { return {}; }
  platform::result<control::accountDeletionRecord> completeAccountDeletion(const std::string&, timePoint) override {
    return platform::makeError("unused");
  }
  // When set, runBlocking refuses and the work is not run.
  platform::error blockingRefusal;  // runBlocking refuses the work
  // Logs "off-thread" and then runs the work inline. The call list therefore shows each point
  // where the pipeline would leave the connection's thread, without a real worker.
  boost::asio::awaitable<platform::error> runBlocking(std::function<void()> work) override {
    log_.add("off-thread");
    if (blockingRefusal) co_return blockingRefusal;
    work();
    co_return platform::error{};
  }

 private:
  callLog& log_;
};

// A registry fake that logs its calls and keeps the arguments of reserve and bindAllocation for
// later checks.
class scriptedSessions final : public relaySessionService {
 public:
  explicit scriptedSessions(callLog& log) : log_(log) {}
  platform::error reserveError, bindError, boundError;
  std::optional<commercialAllocationSnapshot> bound;
  // One tracked ID by default. It appears in every expected "retain" line.
  std::vector<std::string> tracked{"aaaaaaaa-0000-4000-8000-000000000001"};
  // What the calls were given, for the checks of their arguments.
  std::string reservedKey, reservedAccount, boundKey, boundFingerprint;
  timePoint reservedUntil;
  int reservedCap = 0;

  // Records the key, account, cap and expiry it was given, then returns the scripted error.
  platform::error reserve(std::string_view key, std::string_view account, std::uint8_t cap, timePoint until,
                          timePoint) override {
    log_.add("reserve");
    reservedKey = key;
    reservedAccount = account;
    reservedCap = cap;
    reservedUntil = until;
    return reserveError;
  }
  platform::error bindAllocation(std::string_view key, std::string_view fingerprint, timePoint,
                                 const control::relayAllocation& a) override {
    log_.add("bind " + a.allocationID);
    boundKey = key;
    boundFingerprint = fingerprint;
    return bindError;
  }
  // With an error set, it fails. Without a snapshot, it reports nothing found. Otherwise it
  // reports the snapshot as found.
  platform::result<boundLookup> boundAllocation(std::string_view, std::string_view, std::string_view,
                                                timePoint) override {
    log_.add("bound");
    if (boundError) return boundError;
    if (!bound) return boundLookup{};
    return boundLookup{true, *bound};
  }
  // Always fails. The pipeline ignores a failed release, so the answers expected after it are
  // unchanged.
  platform::error releaseReservation(std::string_view) override {
    log_.add("release-reservation");
    return platform::makeError("not reported");
  }
  std::vector<std::string> trackedAllocations(std::string_view, timePoint) override {
    log_.add("tracked");
    return tracked;
  }

 private:
  callLog& log_;
};

// An issuer fake whose reissue logs the snapshot's ID and rebuilds that allocation, unless
// reissueError is set.
class scriptedIssuer final : public relayIssuerService {
 public:
  explicit scriptedIssuer(callLog& log) : log_(log) {}
  platform::error reissueError;
  bool allocationAvailable(std::chrono::system_clock::time_point) const override { return true; }
  platform::result<control::relayAllocation> reissue(std::chrono::system_clock::time_point,
                                                     const controlRequest& r,
                                                     const commercialAllocationSnapshot& s) const override {
    log_.add("reissue " + s.AllocationID);
    if (reissueError) return reissueError;
    return allocationFor(r, s.AllocationID);
  }

 private:
  callLog& log_;
};

class ControlPipelineAllocation : public ::testing::Test {
 protected:
  // Audit lines go to this fixture's sink for the whole test. The destructor puts the standard
  // error log back.
  ControlPipelineAllocation() { platform::setLogSink(audits); }
  ~ControlPipelineAllocation() override { platform::restoreStandardErrorLog(); }

  std::unique_ptr<controlHTTPHandler> handler(bool withSessions = true, bool withIssuer = true) {
    controlHTTPServices s;
    s.requests = &store;
    if (withSessions) s.commercialSessions = &sessions;
    if (withIssuer) s.issuer = &issuer;
    // The clock is fixed at ts::baseTime, so every refusal body carries that time in milliseconds.
    return std::make_unique<controlHTTPHandler>(s, [] { return ts::baseTime; });
  }
  // A signed "allocateRelay" request from the given device to the owner's host, with a fresh
  // random exchange ID on each call.
  controlRequest allocateRequest(const ts::testDevice& signer, std::chrono::milliseconds life = 600s) {
    auto r = ts::newRequest(signer, "allocateRelay", host.deviceID(), ts::baseTime, life);
    r.exchangeID = platform::randomUUID();
    r.directProbeCount = 1;
    r.directProbeElapsedMilliseconds = 2000;
    return ts::signed_(std::move(r), signer);
  }
  // Every request comes from the same remote address and carries a JSON content type, so it passes
  // the media-type check.
  static std::unique_ptr<http::request> post(const controlRequest& r) {
    auto req = std::make_unique<http::request>("POST", "/v2/control");
    req->headers().set("Content-Type", "application/json");
    req->setRemote({"198.51.100.7", 40000});
    req->setBody(control::encodeControlRequest(r));
    return req;
  }
  // Runs one request to completion on its own io_context. Resetting heldUntilWritten stands for
  // the answer having been written, which releases the account locks and the allocation mutex.
  http::response send(controlHTTPHandler& h, const controlRequest& r,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto req = post(r);
    for (auto& [k, v] : headers) req->headers().set(k, v);
    boost::asio::io_context io;
    auto answer = [&]() -> boost::asio::awaitable<http::response> {
      http::response w = co_await h.control(*req);
      w.heldUntilWritten.reset();
      co_return w;
    };
    auto f = boost::asio::co_spawn(io, answer(), boost::asio::use_future);
    io.run();
    return f.get();
  }
  // Returns the result of the newest audit line since the last call, or "" when there is none. It
  // flags a request that wrote more than one audit line and advances seen.
  std::string lastAudit() {
    auto r = audits->results();
    std::string out = r.size() > seen ? r.back() : "";
    EXPECT_LE(r.size(), seen + 1) << "more than one audit line";
    seen = r.size();
    return out;
  }

  std::shared_ptr<auditLog> audits = std::make_shared<auditLog>();
  std::size_t seen = 0;
  callLog log;
  scriptedStore store{log};
  scriptedSessions sessions{log};
  scriptedIssuer issuer{log};
  // The owner's controller signs the requests, and the owner's host is their target.
  ts::testAccount owner = ts::newTestAccount();
  ts::testDevice host = ts::newHost(owner);
  ts::testDevice ctl = ts::newController(owner);
};

TEST_F(ControlPipelineAllocation, StepsSixteenToTwentyOne) {
  const std::string boundID = "bbbbbbbb-0000-4000-8000-000000000002";
  const std::string processedID = store.processedID;
  // A bound allocation for the durable-replay cases: an ID, an expiry 600 s past the base time,
  // limits and a 64-character string.
  const commercialAllocationSnapshot snapshot{boundID, ts::baseTime + 600s, {8000000, 3600, 2000},
                                              std::string(64, 'f')};
  struct testCase {
    const char* name;
    std::function<void(scriptedStore&, scriptedSessions&, scriptedIssuer&)> script;
    bool withSessions;
    bool withIssuer;
    int status;
    std::string message;  // the refusal's; empty for a 200
    std::string audit;
    std::vector<std::string> calls;
  };
  const auto none = [](scriptedStore&, scriptedSessions&, scriptedIssuer&) {};
  // The calls of a request that passes steps 16 to 18 and reaches processing. A refused
  // reservation stops one call short, before "process".
  const std::vector<std::string> admitted = {"replayed", "bound", "tracked",
                                             "retain " + owner.profile.accountID.substr(0, 4) +
                                                 " aaaaaaaa-0000-4000-8000-000000000001",
                                             "reserve", "process"};
  // Concatenates two call lists, to extend admitted with the calls after processing.
  const auto plus = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Each case gives the script, which services exist, the status, the refusal text, the audit
  // result and the exact call order. With no issuer, "bound" is never called, because the durable
  // lookup needs both the registry and the issuer. A write failure in the reservation is answered
  // as "capacity", like a refusal.
  const std::vector<testCase> cases = {
      {"16: reused nonce", [](auto& s, auto&, auto&) { s.replayError = control::errControlReplay; }, true, true, 409,
       "request conflict", "replay-conflict", {"replayed"}},
      {"16: revoked signer", [](auto& s, auto&, auto&) { s.replayError = control::errControlRevoked; }, true, true,
       401, "authentication rejected", "revoked", {"replayed"}},
      {"16: recorded answer",
       [&](auto& s, auto&, auto&) { s.replayed = allocatedAnswer(controlRequest{}, "cccccccc-0000-4000-8000-000000000003", 7); },
       true, true, 200, "", "idempotent-replay+", {"replayed"}},
      {"17: key bound to another request", [](auto&, auto& r, auto&) { r.boundError = control::errControlReplay; },
       true, true, 409, "request conflict", "replay-conflict", {"replayed", "bound"}},
      {"17: registry lookup failed", [](auto&, auto& r, auto&) { r.boundError = platform::makeError("disk"); }, true,
       true, 503, "temporarily unavailable", "commercial-session-store", {"replayed", "bound"}},
      {"17: re-issue failed",
       [&](auto&, auto& r, auto& i) {
         // The lookup finds a binding, but re-issuing it fails.
         r.bound = snapshot;
         i.reissueError = platform::makeError("invalid durable relay allocation");
       },
       true, true, 503, "temporarily unavailable", "commercial-session-restore",
       {"replayed", "bound", "reissue " + boundID}},
      {"17: restore refused",
       [&](auto& s, auto& r, auto&) {
         // Re-issue succeeds, and the store's restore is refused as revoked.
         r.bound = snapshot;
         s.restoreError = control::errControlRevoked;
       },
       true, true, 401, "authentication rejected", "revoked",
       {"replayed", "bound", "reissue " + boundID, "restore " + boundID}},
      {"17: durable replay", [&](auto&, auto& r, auto&) { r.bound = snapshot; }, true, true, 200, "",
       "durable-idempotent-replay+", {"replayed", "bound", "reissue " + boundID, "restore " + boundID}},
      {"18.1: no issuer", none, true, false, 503, "relay unavailable", "", {"replayed"}},
      {"18.1: neither issuer nor registry", none, false, false, 503, "relay unavailable", "", {"replayed"}},
      {"18.2: reservation refused",
       [](auto&, auto& r, auto&) { r.reserveError = errRelaySessionCapacity; }, true, true, 429, "capacity reached",
       "capacity", {admitted.begin(), admitted.end() - 1}},
      {"18.2: reservation write failed", [](auto&, auto& r, auto&) { r.reserveError = platform::makeError("disk"); },
       true, true, 429, "capacity reached", "capacity", {admitted.begin(), admitted.end() - 1}},
      {"19: store cap, slot given back",
       [](auto& s, auto&, auto&) { s.processError = control::errControlAllocationCapacity; }, true, true, 429,
       "capacity reached", "capacity", plus(admitted, {"release-reservation"})},
      {"19: host offline, slot given back",
       [](auto& s, auto&, auto&) { s.processError = control::errControlHostOffline; }, true, true, 404,
       "device unavailable", "unavailable", plus(admitted, {"release-reservation"})},
      {"21: binding failed", [](auto&, auto& r, auto&) { r.bindError = platform::makeError("disk"); }, true, true,
       503, "temporarily unavailable", "internal",
       plus(admitted, {"bind " + processedID, "rollback " + processedID, "release-reservation"})},
      {"allocated and bound", none, true, true, 200, "", "ok+", plus(admitted, {"bind " + processedID})},
      {"without registry: processed alone", none, false, true, 200, "", "ok+", {"replayed", "process"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fakes for each case, so scripted errors do not carry over. They all log to the
    // fixture's list.
    scriptedStore s{log};
    scriptedSessions r{log};
    scriptedIssuer i{log};
    c.script(s, r, i);
    controlHTTPServices services;
    services.requests = &s;
    if (c.withSessions) services.commercialSessions = &r;
    if (c.withIssuer) services.issuer = &i;
    // A fresh handler for each case also gives fresh limiters and a fresh allocation mutex.
    controlHTTPHandler h(services, [] { return ts::baseTime; });
    const auto request = allocateRequest(ctl);
    auto w = send(h, request);
    EXPECT_EQ(w.status, c.status) << w.body;
    // Refusals keep the request's first clock reading, so the time is ms(baseTime) whatever the
    // fakes do.
    if (!c.message.empty()) {
      EXPECT_EQ(w.body, R"({"version":2,"accepted":false,"serverTimeMilliseconds":)" +
                            std::to_string(ts::ms(ts::baseTime)) + R"(,"message":")" + c.message + "\"}\n");
    } else {
      auto body = *platform::json::parse(w.body, 1 << 16);
      EXPECT_EQ(body.find("message")->text, "relay allocated");
    }
    // Retry-After is only set by the rate limits, and none is reached here.
    EXPECT_EQ(w.headers.value("Retry-After"), "") << "no refusal here asks for a retry time";
    EXPECT_EQ(lastAudit(), c.audit);
    EXPECT_EQ(log.take(), c.calls);
    // Arguments are checked only when a reservation and a binding both happened.
    if (c.status == 200 && c.audit == "ok+" && c.withSessions) {
      // The reservation: under the replay key, for the hashed account, cap 4,
      // until the request expires; the binding under the same key with the
      // request's fingerprint.
      EXPECT_EQ(r.reservedKey, control::controlReplayKey(request));
      EXPECT_EQ(r.reservedAccount, control::fullDiagnosticHash(owner.profile.accountID));
      // The cap is controlMaximumAccountAllocations narrowed to a byte, expected to be 4.
      EXPECT_EQ(r.reservedCap, 4);
      EXPECT_EQ(ts::ms(r.reservedUntil), request.expiresAtMilliseconds);
      EXPECT_EQ(r.boundKey, r.reservedKey);
      EXPECT_EQ(r.boundFingerprint, control::controlRequestFingerprint(request));
    }
    // Succeeds only when no guard remains from the request. The returned guard is a temporary, so
    // it is released at once.
    EXPECT_TRUE(h.commercialAllocationMu.tryLock()) << "released once the answer was written";
  }
}

// With a durable registry, reserve and bind go through runBlocking, so "off-thread" comes right
// before each of them. The lookups "bound" and "tracked" still run inline.
TEST_F(ControlPipelineAllocation, DurableRegistryWritesRunOffTheConnectionThread) {
  controlHTTPServices services;
  services.requests = &store;
  services.commercialSessions = &sessions;
  services.commercialSessionsDurable = true;
  services.issuer = &issuer;
  controlHTTPHandler h(services, [] { return ts::baseTime; });
  auto w = send(h, allocateRequest(ctl));
  EXPECT_EQ(w.status, 200) << w.body;
  const std::string id = store.processedID;
  EXPECT_EQ(log.take(),
            (std::vector<std::string>{"replayed", "bound", "tracked",
                                      "retain " + owner.profile.accountID.substr(0, 4) +
                                          " aaaaaaaa-0000-4000-8000-000000000001",
                                      "off-thread", "reserve", "process", "off-thread", "bind " + id}));
  // The slot is given back off the thread too when processing fails.
  store.processError = control::errControlHostOffline;
  w = send(h, allocateRequest(ctl));
  EXPECT_EQ(w.status, 404);
  auto calls = log.take();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"off-thread", "release-reservation"}));
  // A worker that refuses the reservation's write is a refused reservation.
  store.processError = {};
  // With the worker refusing, sessionWrite returns that error before reserve runs. The last call
  // is "off-thread" with no "reserve", and the answer is 429.
  store.blockingRefusal = platform::makeError("control store worker busy");
  // Skips the audit lines of the earlier requests, so lastAudit sees only this one.
  seen = audits->results().size();
  w = send(h, allocateRequest(ctl));
  EXPECT_EQ(w.status, 429) << w.body;
  calls = log.take();
  EXPECT_EQ(calls.back(), "off-thread");
  EXPECT_EQ(lastAudit(), "capacity");
}

TEST_F(ControlPipelineAllocation, ClientPolicyIsAttachedToEverySuccess) {
  const clientRolloutConfiguration rollout{1, "spring", "legacyOnly", 100, "1.0.0", 1, "2.0.0", 5, 3600};
  // The platform, version and build headers the policy lookup reads. They are expected to yield a
  // policy with no update required, since all three requests get 200.
  const std::vector<std::pair<std::string, std::string>> current = {
      {"X-VeltHarrow-Client-Platform", "ipad"}, {"X-VeltHarrow-Client-Version", "2.0.0"},
      {"X-VeltHarrow-Client-Build", "5"}};
  controlHTTPServices services;
  services.requests = &store;
  services.commercialSessions = &sessions;
  services.issuer = &issuer;
  services.clientRollout = &rollout;
  controlHTTPHandler h(services, [] { return ts::baseTime; });
  const auto withPolicy = [&](const char* name) {
    auto w = send(h, allocateRequest(ctl), current);
    EXPECT_EQ(w.status, 200) << name << ": " << w.body;
    // The policy's rollout ID in the body shows the policy was attached to this answer.
    EXPECT_NE(w.body.find("\"rolloutID\":\"spring\""), std::string::npos) << name;
  };
  withPolicy("allocated");
  // A cached answer makes step 16 answer the next request.
  store.replayed = allocatedAnswer(controlRequest{}, "cccccccc-0000-4000-8000-000000000003", 7);
  withPolicy("replayed");
  // Without the cached answer, the lookup falls through to the durable replay of step 17.
  store.replayed.reset();
  sessions.bound = commercialAllocationSnapshot{"bbbbbbbb-0000-4000-8000-000000000002", ts::baseTime + 600s,
                                                {8000000, 3600, 2000}, std::string(64, 'f')};
  withPolicy("durable replay");
}

// A second account uses different account locks, so any wait it shows comes only from the
// process-wide allocation mutex.
TEST_F(ControlPipelineAllocation, SecondAccountWaitsUntilTheFirstAnswerIsWritten) {
  platform::asyncTest::ioPool pool;
  auto h = handler();
  const ts::testAccount otherAccount = ts::newTestAccount();
  const ts::testDevice otherHost = ts::newHost(otherAccount);
  const ts::testDevice otherController = ts::newController(otherAccount);
  auto first = post(allocateRequest(ctl));
  auto f = pool.spawn(h->control(*first));
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  // heldUntilWritten is not reset, so this answer keeps the allocation mutex.
  http::response answered = f.get();  // handled, not yet written
  EXPECT_EQ(answered.status, 200);
  log.take();

  auto r = ts::newRequest(otherController, "allocateRelay", otherHost.deviceID(), ts::baseTime, 600s);
  r.exchangeID = platform::randomUUID();
  r.directProbeCount = 1;
  r.directProbeElapsedMilliseconds = 2000;
  auto second = post(ts::signed_(std::move(r), otherController));
  auto g = pool.spawn(h->control(*second));
  // The second request is parked on the mutex before step 16, so not even "replayed" is logged.
  EXPECT_EQ(g.wait_for(100ms), std::future_status::timeout) << "ran while the first answer was unwritten";
  EXPECT_TRUE(log.take().empty()) << "no step of the second ran";
  // One holder, the first answer, and one waiter, the second request.
  EXPECT_EQ(h->commercialAllocationMu.holdersAndWaiters(), 2u);

  answered.heldUntilWritten.reset();  // the first answer is written
  ASSERT_EQ(g.wait_for(5s), std::future_status::ready);
  auto w = g.get();
  EXPECT_EQ(w.status, 200) << w.body;
  // Once the first answer is released, the second request starts at the replay lookup.
  EXPECT_EQ(log.take().front(), "replayed");
  w.heldUntilWritten.reset();

  // A request that ends while it waits gets no answer and no audit line.
  auto third = post(allocateRequest(ctl));
  auto k = pool.spawn(h->control(*third));
  ASSERT_EQ(k.wait_for(5s), std::future_status::ready);
  // This answer holds the mutex while the fourth request waits.
  http::response holding = k.get();
  seen = audits->results().size();
  log.take();
  auto fourth = post(allocateRequest(otherController));
  auto m = pool.spawn(h->control(*fourth));
  EXPECT_EQ(m.wait_for(50ms), std::future_status::timeout);
  // Ends the fourth request while it waits. The race in the pipeline returns noAnswer.
  fourth->done().set();
  ASSERT_EQ(m.wait_for(5s), std::future_status::ready) << "request end ignored while waiting";
  auto ended = m.get();
  // The response is not written: the connection closes, with an empty body, no audit line and no
  // store calls.
  EXPECT_TRUE(ended.closeConnection);
  EXPECT_TRUE(ended.body.empty());
  EXPECT_EQ(lastAudit(), "");
  EXPECT_TRUE(log.take().empty());
  // The ended request left the mutex's queue, so only the holder counts.
  EXPECT_EQ(h->commercialAllocationMu.holdersAndWaiters(), 1u) << "the ended waiter left the queue";
  holding.heldUntilWritten.reset();
  EXPECT_EQ(h->commercialAllocationMu.holdersAndWaiters(), 0u);
}

}  // namespace
}  // namespace service
