// The fixture of the POST "/v2/control" pipeline tests: a real control store
// (through the same adapter start-up uses) with errors injected per step,
// fakes for the relay session registry and the usage ledger, signed requests
// from the store's test helpers, and the process logger captured to read the
// audit and session usage lines.
#pragma once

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

// One named namespace, so every test file of the pipeline shares the fixture.
namespace service::pipelineTesting {

namespace http = platform::http;
namespace ts = control::testSupport;
using namespace std::chrono_literals;
using control::controlRequest;

// Every log line, prefix removed.
class capturedLog : public platform::logSink {
 public:
  // The first 20 characters, a timestamp and a space, are dropped, along with one trailing
  // newline. A line of 20 characters or fewer is kept whole.
  void write(std::string_view line) override {
    // The lock is needed because handlers log from pool threads while the test reads the lines.
    std::lock_guard lock(mu_);
    std::string_view s = line;
    if (s.size() > 20) s.remove_prefix(20);  // "YYYY/MM/DD HH:MM:SS "
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    lines_.emplace_back(s);
  }
  // This returns a copy taken under the lock, so callers iterate without holding it.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines are picked out by the control_request event text and each is parsed with a 4096-byte
  // limit. They are returned in log order, so back() is the newest.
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
inline std::string lowerHexSHA256(std::string s) {
  // The unsigned char cast keeps std::tolower defined for bytes above 127. Only ASCII letters
  // change case.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return platform::encodeHex(platform::sha256(platform::asBytes(s)));
}

// A missing member becomes "<absent>", so a comparison fails with a readable value instead of
// dereferencing null.
inline std::string text(const platform::json::value* v) { return v ? v->text : std::string("<absent>"); }

// The real store with one switch per step that can fail.
class pipelineStore final : public controlRequestStore {
 public:
  // This is the real store that every step falls back to when its injected error is empty.
  control::controlStore real;
  controlStoreRequests adapter{real};
  std::string role = "combined";
  bool deleted = false;
  // Each error left empty means its step succeeds. A set error is returned from the matching
  // override.
  platform::error authorizeError, processError, mailboxError, deletionAuthorization, beginError, completeError,
      relayReady, registrationReady, registrationDelete, managementDelete;
  std::vector<std::string> closedAllocations;
  // The fixture points both fakes' calls at this vector, giving one ordered trace across the
  // store, sessions and ledger.
  std::vector<std::string> calls;  // deletion and session steps, in order
  // The counters are atomic because handlers may run on pool threads.
  std::atomic<int> lockCalls{0};  // lock steps reached
  std::atomic<int> lockWaits{0};  // of them, those that had to wait
  std::atomic<int> blockingRuns{0};  // work handed to runBlocking and run
  platform::error blockingRefusal;   // runBlocking refuses the work

  std::string_view serviceRoleText() const override { return role; }
  std::string_view relayAccessKeyPath() const override { return {}; }
  boost::asio::awaitable<platform::result<controlAccountLockHold>> lockAccountData(
      const controlRequest& request) override {
    // This counts entries to the waiting lock path, which the pipeline takes after
    // tryLockAccountData fails.
    ++lockWaits;
    return adapter.lockAccountData(request);
  }
  std::optional<controlAccountLockHold> tryLockAccountData(const controlRequest& request) override {
    ++lockCalls;
    return adapter.tryLockAccountData(request);
  }
  // The work runs inline on the caller's thread, not on a worker. A set blockingRefusal returns
  // before anything is counted or run.
  boost::asio::awaitable<platform::error> runBlocking(std::function<void()> work) override {
    if (blockingRefusal) co_return blockingRefusal;
    ++blockingRuns;
    work();
    co_return platform::error{};
  }
  bool accountDeleted(const std::string&) override { return deleted; }
  // A set authorizeError replaces the real authorization outright.
  platform::error authorizeControlRequest(const controlRequest& r, timePoint now) override {
    return authorizeError ? authorizeError : adapter.authorizeControlRequest(r, now);
  }
  platform::result<control::controlResponse> process(const controlRequest& r, timePoint now) override {
    // As the real store: the deleted check and the authorization come first.
    if (deleted) return control::errControlAccountDeleted;
    if (authorizeError) return authorizeError;
    if (processError) return processError;
    // These two operations are answered with a fixed accepted "ok" at now, without calling the
    // real store.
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
    // A set mailboxError fails every snapshot, including snapshots taken during a long poll.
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
  // This returns whatever the test put in closedAllocations, ignoring its arguments.
  std::vector<std::string> commercialAllocationsForSession(timePoint, const controlRequest&) override {
    return closedAllocations;
  }
  // This records only the release, so its order can be checked against the fakes' entries.
  void releaseCommercialAllocation(std::string_view id, std::string_view) override {
    calls.push_back("store-release " + std::string(id));
  }
  platform::error authorizeAccountDeletion(const std::string&, const control::membershipCertificate&) override {
    return deletionAuthorization;
  }
  platform::error relayDeletionReady() override { return step("relay-ready", relayReady); }
  platform::error registrationDeletionReady() override { return step("registration-ready", registrationReady); }
  platform::result<control::accountDeletionRecord> beginAccountDeletion(const std::string&, timePoint now) override {
    // The step is logged even when beginError is set.
    if (auto e = step("begin", beginError)) return e;
    // The record is created on the first successful call and reused after that, so repeated begins
    // return the same record.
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
    // This requires a prior successful beginAccountDeletion, since record is dereferenced without
    // a check.
    if (auto e = step("complete", completeError)) return e;
    // The completion time, now plus 5000 ms, is set once; later completions keep the first value.
    if (!record->completedAtMilliseconds) record->completedAtMilliseconds = ts::ms(now) + 5000;
    return *record;
  }

  std::optional<control::accountDeletionRecord> record;

 private:
  // The name is appended before the error is returned, so a failing step still appears in the
  // trace.
  platform::error step(const char* name, const platform::error& err) {
    calls.push_back(name);
    return err;
  }
};

class fakeSessions final : public relaySessionService {
 public:
  platform::error revokeError, releaseError;
  std::vector<std::string>* calls = nullptr;
  // calls must be set before use; the fixture's constructor points it at store.calls.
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
  // Each event is recorded even when recordError is returned, so failed records stay inspectable.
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
  // An issuer that reports allocation as available at every time point.
  bool allocationAvailable(std::chrono::system_clock::time_point) const override { return true; }
};

class ControlPipeline : public ::testing::Test {
 protected:
  ControlPipeline() {
    // All log output goes to the captured sink until the destructor restores standard error.
    platform::setLogSink(log);
    sessions.calls = &store.calls;
    ledger.calls = &store.calls;
  }
  ~ControlPipeline() override { platform::restoreStandardErrorLog(); }

  // The ledger is attached only on request, and the issuer and rollout only when rollout is set.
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
    // The clock is baseTime plus offset. offset is atomic because tests change it while handlers
    // on pool threads read it.
    return std::make_unique<controlHTTPHandler>(services(withLedger), [this] { return ts::baseTime + offset.load(); });
  }

  static std::unique_ptr<http::request> post(const std::string& body, std::string contentType = "application/json") {
    auto req = std::make_unique<http::request>("POST", "/v2/control");
    // An empty contentType sends no Content-Type header at all.
    if (!contentType.empty()) req->headers().set("Content-Type", contentType);
    req->setRemote({"198.51.100.7", 40000});
    req->setBody(body);
    return req;
  }
  static std::unique_ptr<http::request> post(const controlRequest& r) { return post(control::encodeControlRequest(r)); }

  // Runs the handler and then "writes" its answer: like the server, drops
  // what the answer holds until written, inside the loop.
  http::response run(controlHTTPHandler& h, http::request& req) {
    // Each run gets its own io_context and finishes on the test thread.
    boost::asio::io_context io;
    auto answer = [&]() -> boost::asio::awaitable<http::response> {
      http::response w = co_await h.control(req);
      // Resetting heldUntilWritten inside the coroutine releases the account locks as the server
      // does after writing.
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

  // The body is parsed with a 1 MiB limit.
  static platform::json::value body(const http::response& w) { return *platform::json::parse(w.body, 1 << 20); }

  void expectRefusal(const http::response& w, int status, std::string_view message, const std::string& what,
                     std::string_view retryAfter = "") {
    EXPECT_EQ(w.status, status) << what << ": " << w.body;
    // The expected body is stamped with baseTime, so refusals checked here need offset at zero.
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
      // More than one new line fails the test, but the newest line's result is still returned.
      EXPECT_EQ(audits.size(), seenAudits + 1) << "more than one audit line";
      // The result text gets a "+" when the line's accepted member is true.
      out = text(audits.back().find("result")) + (audits.back().find("accepted")->boolean ? "+" : "");
    }
    // The count always advances, so each audit line is reported by at most one call.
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
  // This is the shift added to baseTime by handler()'s clock. It starts at zero.
  std::atomic<std::chrono::system_clock::duration> offset{std::chrono::system_clock::duration::zero()};

  // A fresh account is created for each test, together with a host and a controller under it.
  ts::testAccount owner = ts::newTestAccount();
  ts::testDevice host = ts::newHost(owner);
  ts::testDevice ctl = ts::newController(owner);
};


}  // namespace service::pipelineTesting
