// The POST "/v2/control" pipeline driven in process: a real control store
// (through the same adapter start-up uses) with errors injected per step,
// signed requests from the store's test helpers, and the process logger
// captured to read the audit and session usage lines.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>

#include "relay/control/control_store_test_support.hpp"
#include "relay/platform/async/async_test_support.hpp"
#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/platform/log.hpp"
#include "relay/service/control_http.hpp"
#include "relay/service/control_http_pipeline_store.hpp"
#include "relay/service/service_test_support.hpp"

namespace service {
namespace {

namespace http = platform::http;
namespace ts = control::testSupport;
using namespace std::chrono_literals;
using control::controlRequest;

// Every log line, prefix removed.
class capturedLog : public platform::logSink {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mu_);
    std::string_view s = line;
    if (s.size() > 20) s.remove_prefix(20);  // "YYYY/MM/DD HH:MM:SS "
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    lines_.emplace_back(s);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<platform::json::value> audits() const {
    std::vector<platform::json::value> out;
    for (const auto& l : lines())
      if (l.find("\"event\":\"control_request\"") != std::string::npos) out.push_back(*platform::json::parse(l, 4096));
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Lower-cased ASCII, then hex SHA-256: how the usage event ID is formed.
std::string lowerHexSHA256(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return platform::encodeHex(platform::sha256(platform::asBytes(s)));
}

std::string text(const platform::json::value* v) { return v ? v->text : std::string("<absent>"); }

// The real store with one switch per step that can fail.
class pipelineStore final : public controlRequestStore {
 public:
  control::controlStore real;
  controlStoreRequests adapter{real};
  std::string role = "combined";
  bool deleted = false;
  platform::error authorizeError, processError, mailboxError, deletionAuthorization, beginError, completeError,
      relayReady, registrationReady, registrationDelete, managementDelete;
  std::vector<std::string> closedAllocations;
  std::vector<std::string> calls;  // deletion and session steps, in order
  std::atomic<int> lockCalls{0};  // lock steps reached
  std::atomic<int> lockWaits{0};  // of them, those that had to wait
  std::atomic<int> blockingRuns{0};  // work handed to runBlocking and run
  platform::error blockingRefusal;   // runBlocking refuses the work

  std::string_view serviceRoleText() const override { return role; }
  std::string_view relayAccessKeyPath() const override { return {}; }
  boost::asio::awaitable<platform::result<controlAccountLockHold>> lockAccountData(
      const controlRequest& request) override {
    ++lockWaits;
    return adapter.lockAccountData(request);
  }
  std::optional<controlAccountLockHold> tryLockAccountData(const controlRequest& request) override {
    ++lockCalls;
    return adapter.tryLockAccountData(request);
  }
  boost::asio::awaitable<platform::error> runBlocking(std::function<void()> work) override {
    if (blockingRefusal) co_return blockingRefusal;
    ++blockingRuns;
    work();
    co_return platform::error{};
  }
  bool accountDeleted(const std::string&) override { return deleted; }
  platform::error authorizeControlRequest(const controlRequest& r, timePoint now) override {
    return authorizeError ? authorizeError : adapter.authorizeControlRequest(r, now);
  }
  platform::result<control::controlResponse> process(const controlRequest& r, timePoint now) override {
    // As the real store: the deleted check and the authorization come first.
    if (deleted) return control::errControlAccountDeleted;
    if (authorizeError) return authorizeError;
    if (processError) return processError;
    if (r.operation == "reportSession" || r.operation == "revokeMembership") {
      control::controlResponse answer;
      answer.version = 2;
      answer.accepted = true;
      answer.serverTimeMilliseconds = ts::ms(now);
      answer.message = "ok";
      return answer;
    }
    return adapter.process(r, now);
  }
  platform::result<control::controlMailboxSnapshot> mailboxSnapshot(const controlRequest& r, timePoint now) override {
    if (mailboxError) return mailboxError;
    return adapter.mailboxSnapshot(r, now);
  }
  platform::result<std::optional<control::controlResponse>> replayedResponse(const controlRequest& r,
                                                                             timePoint now) override {
    return adapter.replayedResponse(r, now);
  }
  platform::result<control::controlResponse> restoreCommercialRelayReplay(const controlRequest& r,
                                                                         const control::relayAllocation& a,
                                                                         timePoint now) override {
    return adapter.restoreCommercialRelayReplay(r, a, now);
  }
  void retainCommercialAllocations(const std::string& accountID, const std::vector<std::string>& tracked) override {
    adapter.retainCommercialAllocations(accountID, tracked);
  }
  void rollbackRelayAllocation(const controlRequest& r, std::string_view id) override {
    adapter.rollbackRelayAllocation(r, id);
  }
  std::vector<std::string> commercialAllocationsForSession(timePoint, const controlRequest&) override {
    return closedAllocations;
  }
  void releaseCommercialAllocation(std::string_view id, std::string_view) override {
    calls.push_back("store-release " + std::string(id));
  }
  platform::error authorizeAccountDeletion(const std::string&, const control::membershipCertificate&) override {
    return deletionAuthorization;
  }
  platform::error relayDeletionReady() override { return step("relay-ready", relayReady); }
  platform::error registrationDeletionReady() override { return step("registration-ready", registrationReady); }
  platform::result<control::accountDeletionRecord> beginAccountDeletion(const std::string&, timePoint now) override {
    if (auto e = step("begin", beginError)) return e;
    if (!record) record = control::accountDeletionRecord{std::string(64, 'b'), ts::ms(now), 0};
    return *record;
  }
  platform::error deleteRegistrationAccount(const std::string&) override {
    return step("registration-delete", registrationDelete);
  }
  platform::error deleteManagementAccount(const std::string&, timePoint) override {
    return step("management-delete", managementDelete);
  }
  platform::result<control::accountDeletionRecord> completeAccountDeletion(const std::string&,
                                                                          timePoint now) override {
    if (auto e = step("complete", completeError)) return e;
    if (!record->completedAtMilliseconds) record->completedAtMilliseconds = ts::ms(now) + 5000;
    return *record;
  }

  std::optional<control::accountDeletionRecord> record;

 private:
  platform::error step(const char* name, const platform::error& err) {
    calls.push_back(name);
    return err;
  }
};

class fakeSessions final : public relaySessionService {
 public:
  platform::error revokeError, releaseError;
  std::vector<std::string>* calls = nullptr;
  platform::error revokeAccount(std::string_view key) override {
    calls->push_back("sessions-revoke " + std::string(key));
    return revokeError;
  }
  platform::error releaseAllocation(std::string_view id, std::string_view) override {
    calls->push_back("sessions-release " + std::string(id));
    return releaseError;
  }
};

class fakeLedger final : public usageLedgerService {
 public:
  platform::error recordError, deleteError;
  std::vector<sessionUsageLogEvent> recorded;
  std::vector<std::string>* calls = nullptr;
  platform::error recordSession(const sessionUsageLogEvent& e) override {
    calls->push_back("ledger-record");
    recorded.push_back(e);
    return recordError;
  }
  platform::error deleteAccount(std::string_view key) override {
    calls->push_back("ledger-delete " + std::string(key));
    return deleteError;
  }
};

struct fakeIssuer : relayIssuerService {
  bool allocationAvailable(std::chrono::system_clock::time_point) const override { return true; }
};

class ControlPipeline : public ::testing::Test {
 protected:
  ControlPipeline() {
    platform::setLogSink(log);
    sessions.calls = &store.calls;
    ledger.calls = &store.calls;
  }
  ~ControlPipeline() override { platform::restoreStandardErrorLog(); }

  controlHTTPServices services(bool withLedger = false) {
    controlHTTPServices s;
    s.requests = &store;
    s.commercialSessions = &sessions;
    if (withLedger) s.usageLedger = &ledger;
    if (rollout) {
      s.issuer = &issuer;
      s.clientRollout = &*rollout;
    }
    return s;
  }
  std::unique_ptr<controlHTTPHandler> handler(bool withLedger = false) {
    return std::make_unique<controlHTTPHandler>(services(withLedger), [this] { return ts::baseTime + offset.load(); });
  }

  static std::unique_ptr<http::request> post(const std::string& body, std::string contentType = "application/json") {
    auto req = std::make_unique<http::request>("POST", "/v2/control");
    if (!contentType.empty()) req->headers().set("Content-Type", contentType);
    req->setRemote({"198.51.100.7", 40000});
    req->setBody(body);
    return req;
  }
  static std::unique_ptr<http::request> post(const controlRequest& r) { return post(control::encodeControlRequest(r)); }

  // Runs the handler and then "writes" its answer: like the server, drops
  // what the answer holds until written, inside the loop.
  http::response run(controlHTTPHandler& h, http::request& req) {
    boost::asio::io_context io;
    auto answer = [&]() -> boost::asio::awaitable<http::response> {
      http::response w = co_await h.control(req);
      w.heldUntilWritten.reset();
      co_return w;
    };
    auto f = boost::asio::co_spawn(io, answer(), boost::asio::use_future);
    io.run();
    return f.get();
  }
  http::response send(controlHTTPHandler& h, const controlRequest& r,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto req = post(r);
    for (auto& [k, v] : headers) req->headers().set(k, v);
    return run(h, *req);
  }

  static platform::json::value body(const http::response& w) { return *platform::json::parse(w.body, 1 << 20); }

  void expectRefusal(const http::response& w, int status, std::string_view message, const std::string& what,
                     std::string_view retryAfter = "") {
    EXPECT_EQ(w.status, status) << what << ": " << w.body;
    EXPECT_EQ(w.body, R"({"version":2,"accepted":false,"serverTimeMilliseconds":)" +
                          std::to_string(ts::ms(ts::baseTime)) + R"(,"message":")" + std::string(message) + "\"}\n")
        << what;
    EXPECT_EQ(w.headers.value("Retry-After"), retryAfter) << what;
  }
  // The result of the only audit line written since the last call, or "" when none.
  std::string takeAudit() {
    auto audits = log->audits();
    std::string out;
    if (audits.size() > seenAudits) {
      EXPECT_EQ(audits.size(), seenAudits + 1) << "more than one audit line";
      out = text(audits.back().find("result")) + (audits.back().find("accepted")->boolean ? "+" : "");
    }
    seenAudits = audits.size();
    return out;
  }

  std::shared_ptr<capturedLog> log = std::make_shared<capturedLog>();
  std::size_t seenAudits = 0;
  pipelineStore store;
  fakeSessions sessions;
  fakeLedger ledger;
  fakeIssuer issuer;
  std::optional<clientRolloutConfiguration> rollout;
  std::atomic<std::chrono::system_clock::duration> offset{std::chrono::system_clock::duration::zero()};

  ts::testAccount owner = ts::newTestAccount();
  ts::testDevice host = ts::newHost(owner);
  ts::testDevice ctl = ts::newController(owner);
};

TEST_F(ControlPipeline, AdmissionRefusalsWriteNoAuditLine) {
  const std::string good = control::encodeControlRequest(ts::presenceRequest(ctl, host.deviceID(), ts::baseTime));
  std::string upper = good;
  upper.replace(upper.find("\"operation\""), 11, "\"OPERATION\"");
  struct testCase {
    std::string name;
    std::string body;
    std::string contentType;
    int status;
    std::string message;
  };
  const std::vector<testCase> cases = {
      {"no content type", good, "", 415, "JSON required"},
      {"text/plain", good, "text/plain", 415, "JSON required"},
      {"one byte over the bound", good.substr(0, good.size() - 1) + std::string(98305 - good.size(), ' ') + "}",
       "application/json", 400, "invalid request"},
      {"two values", good + good, "application/json", 400, "invalid request"},
      {"trailing garbage", good + "x", "application/json", 400, "invalid request"},
      {"unknown member", good.substr(0, good.size() - 1) + R"(,"extra":1})", "application/json", 400,
       "invalid request"},
      {"not an object", "[]", "application/json", 400, "invalid request"},
      {"empty body", "", "application/json", 400, "invalid request"},
      {"wrong type", R"({"version":"2"})", "application/json", 400, "invalid request"},
  };
  auto h = handler();
  for (const auto& c : cases) {
    auto req = post(c.body, c.contentType);
    expectRefusal(run(*h, *req), c.status, c.message, c.name);
    EXPECT_EQ(takeAudit(), "") << c.name;
  }
  // At the bound, with capitals in the media type and a member name, it passes.
  auto atBound = post(good.substr(0, good.size() - 1) + std::string(98304 - good.size(), ' ') + "}",
                      "Application/JSON; charset=utf-8");
  EXPECT_EQ(run(*h, *atBound).status, 200);
  auto req = post(upper);
  EXPECT_EQ(run(*h, *req).status, 200) << "case-insensitive member names";
  // Only the two requests that passed admission reached the account locks.
  EXPECT_EQ(store.lockCalls, 2);
}

TEST_F(ControlPipeline, PeerLimitComesFirst) {
  auto h = handler();
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(h->remoteLimiter.allow("198.51.100.7", ts::baseTime));
  auto req = post("not even json", "text/plain");
  expectRefusal(run(*h, *req), 429, "rate limited", "peer limit", "1");
  EXPECT_EQ(takeAudit(), "");
}

TEST_F(ControlPipeline, EnvelopeAndRoleRefusals) {
  auto tampered = ts::presenceRequest(ctl, host.deviceID(), ts::baseTime);
  tampered.signature[3] ^= 1;
  struct testCase {
    std::string name;
    controlRequest request;
    std::string role;
    int status;
    std::string message;
    std::string audit;
  };
  const std::vector<testCase> cases = {
      {"tampered signature", tampered, "combined", 401, "authentication rejected", "authentication"},
      {"stale clock", ts::presenceRequest(ctl, host.deviceID(), ts::baseTime - 120001ms), "combined", 401,
       "authentication rejected", "authentication"},
      {"future clock", ts::presenceRequest(ctl, host.deviceID(), ts::baseTime + 120001ms), "combined", 401,
       "authentication rejected", "authentication"},
      {"unknown operation", ts::signed_(ts::newRequest(ctl, "noSuchThing", host.deviceID(), ts::baseTime, 60s), ctl),
       "combined", 401, "authentication rejected", "authentication"},
      {"deletion on a registration service",
       ts::signed_(ts::newRequest(ts::newTestDevice(owner, {"enrollmentAuthority"}), "deleteAccount", host.deviceID(),
                                  ts::baseTime, 60s),
                   host),
       "registration", 401, "authentication rejected", "authentication"},
      {"allocation on a registration service",
       [&] {
         auto r = ts::newRequest(ctl, "allocateRelay", host.deviceID(), ts::baseTime, 60s);
         r.exchangeID = platform::randomUUID();
         r.directProbeCount = 1;
         r.directProbeElapsedMilliseconds = 1500;
         return ts::signed_(r, ctl);
       }(),
       "registration", 403, "operation not authorized for this service", ""},
  };
  for (const auto& c : cases) {
    store.role = c.role;
    auto h = handler();
    expectRefusal(send(*h, c.request), c.status, c.message, c.name);
    EXPECT_EQ(takeAudit(), c.audit) << c.name;
  }
  // The clock window's edge: exactly 120 s ahead passes.
  store.role = "combined";
  auto h = handler();
  EXPECT_EQ(send(*h, ts::presenceRequest(ctl, host.deviceID(), ts::baseTime + 120000ms)).status, 200);
}

TEST_F(ControlPipeline, StoreRefusalsAreMappedAndAudited) {
  struct testCase {
    std::string name;
    platform::error pipelineStore::*slot;
    platform::error err;
    int status;
    std::string message;
    std::string audit;
  };
  const std::vector<testCase> cases = {
      {"authorize revoked", &pipelineStore::authorizeError, control::errControlRevoked, 401,
       "authentication rejected", "revoked"},
      {"authorize deleted", &pipelineStore::authorizeError, control::errControlAccountDeleted, 410, "account deleted",
       "account-deleted"},
      {"process replay", &pipelineStore::processError, control::errControlReplay, 409, "request conflict",
       "replay-conflict"},
      {"process offline", &pipelineStore::processError, platform::wrap(control::errControlHostOffline, "lease"), 404,
       "device unavailable", "unavailable"},
      {"process mailbox full", &pipelineStore::processError, control::errControlMailboxFull, 429, "capacity reached",
       "capacity"},
      {"process other", &pipelineStore::processError, platform::makeError("disk on fire"), 503,
       "temporarily unavailable", "internal"},
  };
  for (const auto& c : cases) {
    pipelineStore& s = store;
    s.authorizeError = {};
    s.processError = {};
    s.*(c.slot) = c.err;
    auto h = handler();
    expectRefusal(send(*h, ts::presenceRequest(ctl, host.deviceID(), ts::baseTime)), c.status, c.message, c.name);
    EXPECT_EQ(takeAudit(), c.audit) << c.name;
  }
  store.authorizeError = {};
  store.processError = {};
  store.deleted = true;
  auto h = handler();
  expectRefusal(send(*h, ts::presenceRequest(ctl, host.deviceID(), ts::baseTime)), 410, "account deleted", "deleted");
  EXPECT_EQ(takeAudit(), "account-deleted");
}

TEST_F(ControlPipeline, DeviceAndInvitationLimits) {
  auto h = handler();
  const std::string deviceKey = owner.profile.accountID + ":" + control::lowerIdentifier(ctl.deviceID());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(h->deviceLimiter.allow(deviceKey, ts::baseTime));
  expectRefusal(send(*h, ts::presenceRequest(ctl, host.deviceID(), ts::baseTime)), 429, "rate limited", "device", "1");
  EXPECT_EQ(takeAudit(), "device-rate-limit");

  // Six invitations of one account pass the invitation limiter, the seventh
  // is refused; the peer's bucket is spent only by the six.
  const auto inviter = ts::newTestDevice(owner, {"controller", "controllable"});
  auto h2 = handler();
  auto invite = [&] {
    return ts::signed_(ts::newRequest(inviter, "createInvitation", inviter.deviceID(), ts::baseTime, 60s), inviter);
  };
  for (int i = 0; i < 6; ++i) EXPECT_NE(send(*h2, invite()).status, 429) << i;
  seenAudits = log->audits().size();
  expectRefusal(send(*h2, invite()), 429, "rate limited", "invitation", "12");
  EXPECT_EQ(takeAudit(), "");
  EXPECT_EQ(h2->invitationRemoteLimiter.tokens("198.51.100.7"), 14.0);
  // "fetchInvitation" never meets the invitation limiters.
  auto fetch = ts::newRequest(inviter, "fetchInvitation", inviter.deviceID(), ts::baseTime, 60s);
  fetch.payload = platform::toBytes(R"({"invitationID":")" + platform::randomUUID() + "\"}");
  EXPECT_NE(send(*h2, ts::signed_(fetch, inviter)).status, 429);
}

TEST_F(ControlPipeline, ClientPolicyOnEverySuccessAndOnly426AmongRefusals) {
  rollout = clientRolloutConfiguration{1, "spring", "legacyOnly", 100, "1.0.0", 1, "2.0.0", 5, 3600};
  auto h = handler();
  const std::vector<std::pair<std::string, std::string>> current = {
      {"X-VeltHarrow-Client-Platform", "mac-host"}, {"X-VeltHarrow-Client-Version", "2.0.0"},
      {"X-VeltHarrow-Client-Build", "5"}};
  auto w = send(*h, ts::leaseRequest(host, "leaseUpsert", ts::baseTime), current);
  ASSERT_EQ(w.status, 200) << w.body;
  const auto answer = body(w);
  auto policy = answer.find("clientPolicy");
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(text(policy->find("rolloutID")), "spring");
  EXPECT_FALSE(policy->find("updateRequired")->boolean);
  EXPECT_EQ(takeAudit(), "ok+");

  auto old = current;
  old[2].second = "4";
  w = send(*h, ts::leaseRequest(host, "leaseHeartbeat", ts::baseTime), old);
  EXPECT_EQ(w.status, 426);
  auto b = body(w);
  EXPECT_EQ(w.body.find(R"({"version":2,"accepted":false,"serverTimeMilliseconds":)"), 0u) << w.body;
  EXPECT_NE(w.body.find(R"("updateRequired":true)"), std::string::npos);
  EXPECT_EQ(text(b.find("message")), "client update required");
  EXPECT_EQ(takeAudit(), "client-update-required");

  auto bad = current;
  bad[1].second = "2.0";
  expectRefusal(send(*h, ts::leaseRequest(host, "leaseHeartbeat", ts::baseTime), bad), 400,
                "invalid client metadata", "metadata");
  EXPECT_EQ(takeAudit(), "client-metadata");

  store.processError = control::errControlHostOffline;
  expectRefusal(send(*h, ts::leaseRequest(host, "leaseHeartbeat", ts::baseTime), current), 404,
                "device unavailable", "refusal carries no policy");
}

TEST_F(ControlPipeline, MailboxWaitHeaderIsCheckedAfterAuthorization) {
  auto h = handler();
  struct testCase {
    std::string value;
    bool fetch;
    int status;
  };
  const testCase cases[] = {{"0", true, 400}, {"20001", true, 400}, {"5s", true, 400}, {"100", false, 400},
                            {" ", false, 200}, {"", true, 200}};
  for (const auto& c : cases) {
    auto r = c.fetch ? ts::fetchRequest(host, host.deviceID(), ts::baseTime)
                     : ts::leaseRequest(host, "leaseUpsert", ts::baseTime);
    auto w = send(*h, r, {{"X-VeltHarrow-Control-Wait-Milliseconds", c.value}});
    EXPECT_EQ(w.status, c.status) << c.value << " " << w.body;
    if (c.status == 400) {
      expectRefusal(w, 400, "invalid mailbox wait", c.value);
      EXPECT_EQ(takeAudit(), "mailbox-wait");
    } else {
      EXPECT_EQ(takeAudit(), "ok+");
    }
  }
  // The deleted check and the authorization come before the header, with a
  // usable header (checked by the store's processing) or not.
  for (const char* value : {"0", "150"}) {
    const std::vector<std::pair<std::string, std::string>> header{{"X-VeltHarrow-Control-Wait-Milliseconds", value}};
    store.deleted = true;
    expectRefusal(send(*h, ts::fetchRequest(host, host.deviceID(), ts::baseTime), header), 410, "account deleted",
                  value);
    EXPECT_EQ(takeAudit(), "account-deleted");
    store.deleted = false;
    store.authorizeError = control::errControlRevoked;
    expectRefusal(send(*h, ts::fetchRequest(host, host.deviceID(), ts::baseTime), header), 401,
                  "authentication rejected", value);
    EXPECT_EQ(takeAudit(), "revoked");
    store.authorizeError = {};
  }
}

TEST_F(ControlPipeline, AllocationWithoutRelayPathAnswersRelayUnavailable) {
  auto h = handler();
  auto r = ts::newRequest(ctl, "allocateRelay", host.deviceID(), ts::baseTime, 60s);
  r.exchangeID = platform::randomUUID();
  r.directProbeCount = 2;
  r.directProbeElapsedMilliseconds = 30000;
  expectRefusal(send(*h, ts::signed_(r, ctl)), 503, "relay unavailable", "allocate");
  EXPECT_EQ(takeAudit(), "");
  EXPECT_EQ(store.lockCalls, 1);
  EXPECT_TRUE(h->commercialAllocationMu.tryLock()) << "released after the answer";
}

TEST_F(ControlPipeline, LongPollWakesOnPublishAndTimesOut) {
  platform::asyncTest::ioPool pool;
  auto h = handler();
  ASSERT_EQ(send(*h, ts::leaseRequest(host, "leaseUpsert", ts::baseTime)).status, 200);
  takeAudit();

  // Timed out: 200, "mailbox", no descriptions, a later time.
  {
    auto req = post(ts::fetchRequest(host, host.deviceID(), ts::baseTime));
    req->headers().set("X-VeltHarrow-Control-Wait-Milliseconds", "150");
    offset = 0ms;
    auto started = std::chrono::steady_clock::now();
    auto f = pool.spawn(h->control(*req));
    std::this_thread::sleep_for(50ms);
    offset = 7s;
    auto w = f.get();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(text(body(w).find("message")), "mailbox");
    EXPECT_EQ(body(w).find("descriptions"), nullptr);
    EXPECT_EQ(body(w).find("serverTimeMilliseconds")->text, std::to_string(ts::ms(ts::baseTime + 7s)));
    offset = 0ms;
  }
  // Woken by a delivery: the message comes back at once.
  {
    auto req = post(ts::fetchRequest(host, host.deviceID(), ts::baseTime));
    req->headers().set("X-VeltHarrow-Control-Wait-Milliseconds", "20000");
    auto f = pool.spawn(h->control(*req));
    std::this_thread::sleep_for(100ms);
    const std::string id = platform::randomUUID();
    ASSERT_EQ(send(*h, ts::publishRequest(ctl, host.deviceID(), host.deviceID(), ts::baseTime, id)).status, 200);
    seenAudits = log->audits().size();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "not woken";
    auto w = f.get();
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_NE(w.body.find(control::lowerIdentifier(id)), std::string::npos) << w.body;
  }
  // A store error during the wait is mapped; the request's end gives no answer.
  {
    store.mailboxError = control::errControlRevoked;
    // An exchange of its own, so the message above does not answer at once.
    auto req = post(ts::fetchRequest(host, host.deviceID(), ts::baseTime, platform::randomUUID()));
    req->headers().set("X-VeltHarrow-Control-Wait-Milliseconds", "20000");
    store.processError = {};
    auto w = pool.spawn(h->control(*req)).get();
    expectRefusal(w, 401, "authentication rejected", "revoked while polling");
    store.mailboxError = {};
  }
  {
    seenAudits = log->audits().size();
    auto req = post(ts::fetchRequest(host, host.deviceID(), ts::baseTime, platform::randomUUID()));
    req->headers().set("X-VeltHarrow-Control-Wait-Milliseconds", "20000");
    auto f = pool.spawn(h->control(*req));
    std::this_thread::sleep_for(100ms);
    req->done().set();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "request end ignored";
    auto w = f.get();
    EXPECT_TRUE(w.closeConnection);
    EXPECT_TRUE(w.body.empty());
    EXPECT_EQ(takeAudit(), "") << "no audit line for an ended request";
  }
}

TEST_F(ControlPipeline, LockedRequestThatEndedGetsNoAnswer) {
  auto h = handler();
  auto req = post(ts::leaseRequest(host, "leaseUpsert", ts::baseTime));
  req->done().set();
  auto w = run(*h, *req);
  // Either the lock wait saw the end (503) or the lock was granted first (no answer).
  if (w.closeConnection) {
    EXPECT_TRUE(w.body.empty());
  } else {
    expectRefusal(w, 503, "temporarily unavailable", "ended while locking");
  }
  EXPECT_EQ(takeAudit(), "");
  EXPECT_EQ(store.real.stateSizes().leases, 0u) << "nothing processed";
}

TEST_F(ControlPipeline, RequestWaitsForAnAccountLockHeldElsewhere) {
  platform::asyncTest::ioPool pool;
  auto h = handler();
  const std::string key = control::fullDiagnosticHash(host.accountID());
  auto held = store.real.accountLocks().tryAcquire(key);
  ASSERT_TRUE(held);
  EXPECT_FALSE(store.real.accountLocks().tryAcquire(key)) << "taken";

  auto req = post(ts::leaseRequest(host, "leaseUpsert", ts::baseTime));
  auto f = pool.spawn(h->control(*req));
  EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout) << "answered while the lock was held";
  EXPECT_EQ(store.real.accountLocks().users(key), 2u) << "the request queues";
  (*held)();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "not granted after the release";
  auto w = f.get();
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(store.lockWaits, 1);
  EXPECT_EQ(store.real.stateSizes().leases, 1u);
  EXPECT_EQ(takeAudit(), "ok+");
  w.heldUntilWritten.reset();  // the answer is written

  // A request that ends while it waits gives up its place and gets 503.
  held = store.real.accountLocks().tryAcquire(key);
  ASSERT_TRUE(held);
  auto second = post(ts::leaseRequest(host, "leaseUpsert", ts::baseTime + 1s));
  auto g = pool.spawn(h->control(*second));
  std::this_thread::sleep_for(50ms);
  second->done().set();
  ASSERT_EQ(g.wait_for(5s), std::future_status::ready) << "request end ignored while waiting";
  expectRefusal(g.get(), 503, "temporarily unavailable", "ended while waiting for the lock");
  EXPECT_EQ(store.real.accountLocks().users(key), 1u) << "only the holder is left";
  EXPECT_EQ(takeAudit(), "");
}

TEST_F(ControlPipeline, AccountLocksOutliveTheHandlerUntilTheAnswerIsWritten) {
  auto h = handler();
  auto req = post(ts::leaseRequest(host, "leaseUpsert", ts::baseTime));
  const std::string key = control::fullDiagnosticHash(host.accountID());
  int status = 0;
  std::size_t whileAnswerPending = 99, afterWrite = 99;
  boost::asio::io_context io;
  // The hold keeps work on the executor, so the answer is "written" (dropped)
  // inside the loop, as the server does after its write.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        http::response w = co_await h->control(*req);
        status = w.status;
        whileAnswerPending = store.real.accountLocks().users(key);
        w.heldUntilWritten.reset();
        afterWrite = store.real.accountLocks().users(key);
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(whileAnswerPending, 1u);
  EXPECT_EQ(afterWrite, 0u);
}

TEST_F(ControlPipeline, SecondValidationUsesAFreshClock) {
  // The request expires between arrival and the granted locks.
  controlHTTPHandler h(services(), [this, n = std::make_shared<std::atomic<int>>(0)] {
    return ts::baseTime + ((*n)++ == 0 ? 0ms : 16s);
  });
  auto r = ts::leaseRequest(host, "leaseUpsert", ts::baseTime, 15s);
  expectRefusal(send(h, r), 401, "authentication rejected", "expired under the locks");
  EXPECT_EQ(takeAudit(), "");
}

TEST_F(ControlPipeline, ReportSessionRecordsReleasesAndLogs) {
  auto report = [&](std::string payload) {
    auto r = ts::newRequest(ctl, "reportSession", host.deviceID(), ts::baseTime, 60s);
    r.exchangeID = platform::randomUUID();
    r.payload = platform::toBytes(payload);
    return ts::signed_(r, ctl);
  };
  const std::uint64_t end = ts::ms(ts::baseTime) - 1000;
  const std::string v1 = R"({"version":1,"startedAtMilliseconds":)" + std::to_string(end - 61500) +
                         R"(,"endedAtMilliseconds":)" + std::to_string(end) +
                         R"(,"result":"completed","pathSwitchCount":0,"segments":[{"path":"localDirect","durationMilliseconds":60000,"bytesSent":1,"bytesReceived":2,"averageBitrateBitsPerSecond":3,"p95BitrateBitsPerSecond":4}]})";
  store.closedAllocations = {"a1", "a2"};
  auto h = handler(true);
  auto w = send(*h, report(v1));
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(takeAudit(), "ok+");
  EXPECT_EQ((std::vector<std::string>{"ledger-record", "sessions-release a1", "store-release a1",
                                      "sessions-release a2", "store-release a2"}),
            store.calls);
  ASSERT_EQ(ledger.recorded.size(), 1u);
  const auto& e = ledger.recorded[0];
  EXPECT_EQ(e.accountKey, control::fullDiagnosticHash(owner.profile.accountID));
  EXPECT_EQ(e.sessionSeconds, 61u);
  EXPECT_FALSE(e.experienceMeasured);
  const auto lines = log->lines();
  auto usage = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.find("session_usage") != l.npos; });
  ASSERT_NE(usage, lines.end());
  EXPECT_LT(usage - lines.begin(), static_cast<long>(lines.size()) - 1) << "usage line before the audit line";
  EXPECT_EQ(usage->find(owner.profile.accountID), std::string::npos);
  EXPECT_EQ(usage->find(e.accountKey), std::string::npos) << "account key never written";

  // Ledger failure: logged, audited, nothing released.
  store.calls.clear();
  ledger.recordError = platform::makeError("ledger full");
  expectRefusal(send(*h, report(v1)), 503, "temporarily unavailable", "ledger");
  EXPECT_EQ(takeAudit(), "usage-store");
  EXPECT_EQ(store.calls, std::vector<std::string>{"ledger-record"});
  EXPECT_EQ(log->lines()[log->lines().size() - 2], "session usage persistence failed");

  // Release failure: the first allocation is left unreleased in the store.
  store.calls.clear();
  ledger.recordError = {};
  sessions.releaseError = platform::makeError("store write failed");
  expectRefusal(send(*h, report(v1)), 503, "temporarily unavailable", "release");
  EXPECT_EQ(takeAudit(), "commercial-session-store");
  EXPECT_EQ((std::vector<std::string>{"ledger-record", "sessions-release a1"}), store.calls);
  EXPECT_EQ(log->lines()[log->lines().size() - 2], "session allocation release persistence failed");
}

TEST_F(ControlPipeline, ReportSessionAppendsOffTheConnectionThread) {
  auto r = ts::newRequest(ctl, "reportSession", host.deviceID(), ts::baseTime, 60s);
  r.exchangeID = platform::randomUUID();
  const std::uint64_t end = ts::ms(ts::baseTime) - 1000;
  r.payload = platform::toBytes(R"({"version":1,"startedAtMilliseconds":)" + std::to_string(end - 61500) +
                                R"(,"endedAtMilliseconds":)" + std::to_string(end) +
                                R"(,"result":"completed","pathSwitchCount":0,"segments":[{"path":"localDirect",)"
                                R"("durationMilliseconds":60000,"bytesSent":1,"bytesReceived":2,)"
                                R"("averageBitrateBitsPerSecond":3,"p95BitrateBitsPerSecond":4}]})");
  const auto report = ts::signed_(r, ctl);
  auto h = handler(true);

  // The append is the work handed to the store's worker.
  auto first = send(*h, report);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(store.blockingRuns.load(), 1);
  EXPECT_EQ(ledger.recorded.size(), 1u);
  takeAudit();

  // A worker that cannot take it fails the report as a failed append would,
  // and nothing is recorded or released.
  store.calls.clear();
  store.closedAllocations = {"a1"};
  store.blockingRefusal = platform::makeError("control store worker busy");
  expectRefusal(send(*h, report), 503, "temporarily unavailable", "busy worker");
  EXPECT_EQ(takeAudit(), "usage-store");
  EXPECT_EQ(ledger.recorded.size(), 1u);
  EXPECT_TRUE(store.calls.empty());
}

TEST_F(ControlPipeline, RevokedMembershipRevokesRelaySessions) {
  const auto authority = ts::newTestDevice(owner, {"enrollmentAuthority"});
  auto revoke = [&] {
    auto r = ts::newRequest(authority, "revokeMembership", host.deviceID(), ts::baseTime, 60s);
    r.targetDeviceID = ctl.deviceID();
    return ts::signed_(r, authority);
  };
  auto h = handler();
  EXPECT_EQ(send(*h, revoke()).status, 200);
  EXPECT_EQ(takeAudit(), "ok+");
  EXPECT_EQ(store.calls, std::vector<std::string>{"sessions-revoke " + control::fullDiagnosticHash(owner.profile.accountID)});
  sessions.revokeError = platform::makeError("registry write failed");
  expectRefusal(send(*h, revoke()), 503, "temporarily unavailable", "revoke");
  EXPECT_EQ(takeAudit(), "commercial-session-store");
}

TEST_F(ControlPipeline, DeleteAccountRunsTheWorkflow) {
  rollout = clientRolloutConfiguration{1, "spring", "legacyOnly", 0, "0.0.0", 0, "0.0.0", 0, 3600};
  // A host that is also the enrollment authority: its platform is inferred.
  const auto authority = ts::newTestDevice(owner, {"controllable", "enrollmentAuthority"});
  auto del = [&] {
    return ts::signed_(ts::newRequest(authority, "deleteAccount", authority.deviceID(), ts::baseTime, 60s),
                       authority);
  };
  auto h = handler(true);
  auto w = send(*h, del());
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(takeAudit(), "account-deleted+");
  const std::string key = control::fullDiagnosticHash(owner.profile.accountID);
  EXPECT_EQ((std::vector<std::string>{"relay-ready", "registration-ready", "begin", "registration-delete",
                                      "management-delete", "sessions-revoke " + key, "ledger-delete " + key,
                                      "complete"}),
            store.calls);
  auto b = body(w);
  EXPECT_EQ(text(b.find("message")), "account deleted");
  EXPECT_NE(b.find("clientPolicy"), nullptr);
  const auto* receipt = b.find("accountDeletion");
  ASSERT_NE(receipt, nullptr);
  EXPECT_EQ(receipt->find("version")->text, "1");
  EXPECT_EQ(text(receipt->find("receiptID")), std::string(64, 'b'));
  // The completion lies 5 s after the handler's clock: the answer's time is not below it.
  EXPECT_EQ(b.find("serverTimeMilliseconds")->text, receipt->find("completedAtMilliseconds")->text);

  struct testCase {
    std::string name;
    platform::error pipelineStore::*slot;
    int status;
    std::string message;
    std::string audit;
  };
  const std::vector<testCase> cases = {
      {"not an authority", &pipelineStore::deletionAuthorization, 401, "authentication rejected", "revoked"},
      {"relay unattributed", &pipelineStore::relayReady, 503, "temporarily unavailable", "account-delete-store"},
      {"inventory unattributed", &pipelineStore::registrationReady, 503, "temporarily unavailable",
       "account-delete-store"},
      {"tombstone", &pipelineStore::beginError, 503, "temporarily unavailable", "account-delete-store"},
      {"management", &pipelineStore::managementDelete, 503, "temporarily unavailable", "account-delete-store"},
      {"completion", &pipelineStore::completeError, 503, "temporarily unavailable", "account-delete-store"},
  };
  for (const auto& c : cases) {
    pipelineStore& s = store;
    s.*(c.slot) = c.name == "not an authority" ? control::errControlRevoked : platform::makeError(c.name);
    expectRefusal(send(*h, del()), c.status, c.message, c.name);
    EXPECT_EQ(takeAudit(), c.audit) << c.name;
    s.*(c.slot) = {};
  }
}

TEST_F(ControlPipeline, DeletionWorkflowOrderAndReadiness) {
  auto h = handler(true);
  const std::string account = owner.profile.accountID;
  // Refused before the tombstone: nothing after the failing step runs.
  store.registrationReady = platform::makeError("inventory holds unverified devices");
  auto refused = h->deleteAccountData(account, ts::baseTime);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(store.registrationReady)) << "returned unwrapped";
  EXPECT_EQ((std::vector<std::string>{"relay-ready", "registration-ready"}), store.calls);

  // Readiness says no: tombstoned and the stores cleared, not completed.
  store.registrationReady = {};
  store.calls.clear();
  std::optional<std::uint64_t> askedWith;
  h->deletionReadiness = [&](const control::accountDeletionRecord& r, std::chrono::system_clock::time_point) {
    askedWith = r.tombstoneAtMilliseconds;
    return false;
  };
  auto pending = h->deleteAccountData(account, ts::baseTime);
  ASSERT_FALSE(pending);
  EXPECT_TRUE(pending.error().is(errServiceAccountDeletionPending));
  EXPECT_EQ(pending.error().text(), "temporary service data is still draining");
  EXPECT_EQ(askedWith, ts::ms(ts::baseTime));
  EXPECT_EQ(store.calls.back(), "ledger-delete " + control::fullDiagnosticHash(account));

  // A later run completes with the first receipt and tombstone.
  h->deletionReadiness = [](const auto&, auto) { return true; };
  auto done = h->deleteAccountData(account, ts::baseTime + 1h);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->tombstoneAtMilliseconds, ts::ms(ts::baseTime));
  EXPECT_GE(done->completedAtMilliseconds, done->tombstoneAtMilliseconds);
  auto again = h->deleteAccountData(account, ts::baseTime + 2h);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *done);

  // Without ledger and sessions only the store's steps run.
  controlHTTPServices bare;
  bare.requests = &store;
  controlHTTPHandler plain(bare, [] { return ts::baseTime; });
  store.calls.clear();
  ASSERT_TRUE(plain.deleteAccountData(account, ts::baseTime));
  EXPECT_EQ((std::vector<std::string>{"relay-ready", "registration-ready", "begin", "registration-delete",
                                      "management-delete", "complete"}),
            store.calls);
}

TEST_F(ControlPipeline, SessionUsageRecord) {
  const std::uint64_t end = 1'759'999'000'000;  // 2025-10-09 08:36:40 UTC
  auto reportRequest = [&](std::string payload) {
    auto r = ts::newRequest(ctl, "reportSession", host.deviceID(), ts::baseTime, 60s);
    r.exchangeID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    r.payload = platform::toBytes(payload);
    return r;
  };
  const std::string times = R"("startedAtMilliseconds":)" + std::to_string(end - 90999) +
                            R"(,"endedAtMilliseconds":)" + std::to_string(end);
  struct testCase {
    std::string name;
    std::string payload;
    bool policy;
    std::string want;  // the line after the hashes
  };
  const std::vector<testCase> cases = {
      {"v2 absent segments list",
       R"({"version":2,)" + times + R"(,"result":"failed","pathSwitchCount":0,"recoveryAttemptCount":0,"recoveryDurationsMilliseconds":[]})",
       false,
       R"("result":"failed","sessionSeconds":90,"pathSwitchCount":0,"segments":null,"experienceMeasured":true})"},
      {"v2 empty segments and policy",
       R"({"version":2,)" + times + R"(,"result":"failed","pathSwitchCount":0,"segments":[],"recoveryAttemptCount":0,"recoveryDurationsMilliseconds":[]})",
       true,
       R"("result":"failed","sessionSeconds":90,"pathSwitchCount":0,"segments":[],"experienceMeasured":true,"rolloutCohort":"included"})"},
      {"v2 measured",
       R"({"version":2,)" + times + R"(,"result":"completed","pathSwitchCount":0,"segments":[{"path":"tcp443Relay","relayRegion":"eu-1","durationMilliseconds":90000,"bytesSent":5,"bytesReceived":6,"averageBitrateBitsPerSecond":7,"p95BitrateBitsPerSecond":8}],"firstFrameMilliseconds":420,"recoveryAttemptCount":2,"recoveryDurationsMilliseconds":[100,200]})",
       false,
       R"("result":"completed","sessionSeconds":90,"pathSwitchCount":0,"segments":[{"path":"tcp443Relay","relayRegion":"eu-1","durationMilliseconds":90000,"bytesSent":5,"bytesReceived":6,"averageBitrateBitsPerSecond":7,"p95BitrateBitsPerSecond":8}],"experienceMeasured":true,"firstFrameMilliseconds":420,"recoveryAttemptCount":2,"recoveryDurationsMilliseconds":[100,200]})"},
  };
  control::clientRolloutPolicy policy;
  policy.cohortIncluded = true;
  for (const auto& c : cases) {
    auto r = reportRequest(c.payload);
    auto e = sessionUsageLogEventForRequest(ts::baseTime, c.policy ? &policy : nullptr, r);
    ASSERT_TRUE(e) << c.name << ": " << e.error().text();
    const std::string head =
        R"({"event":"session_usage","eventID":")" +
        lowerHexSHA256(owner.profile.accountID + "\n" + ctl.deviceID() + "\n" + host.deviceID() + "\n" +
                       r.exchangeID) +
        R"(","controllerHash":")" + control::shortDiagnosticHash(ctl.deviceID()) + R"(","hostHash":")" +
        control::shortDiagnosticHash(host.deviceID()) + R"(","endedAtMilliseconds":)" + std::to_string(end) +
        R"(,"endedDayUTC":"2025-10-09",)";
    EXPECT_EQ(encodeSessionUsageLogEvent(*e), head + c.want) << c.name;
  }
  // A version 1 report: not measured, nothing of the experience written.
  auto v1 = sessionUsageLogEventForRequest(
      ts::baseTime, nullptr,
      reportRequest(R"({"version":1,)" + times +
                    R"(,"result":"userEnded","pathSwitchCount":0,"segments":[{"path":"localDirect","durationMilliseconds":1000,"bytesSent":0,"bytesReceived":0,"averageBitrateBitsPerSecond":0,"p95BitrateBitsPerSecond":0}]})"));
  ASSERT_TRUE(v1);
  EXPECT_FALSE(v1->experienceMeasured);
  EXPECT_NE(encodeSessionUsageLogEvent(*v1).find(R"("experienceMeasured":false})"), std::string::npos);
  EXPECT_FALSE(sessionUsageLogEventForRequest(ts::baseTime, nullptr, reportRequest("{}")));
}

}  // namespace
}  // namespace service
