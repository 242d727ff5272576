// The pipeline's session steps: a session report recorded in the ledger and
// its allocations released, a revoked membership's relay sessions, and the
// session usage record.
#include "relay/service/control_http_pipeline_test_support.hpp"

namespace service::pipelineTesting {
namespace {

namespace ts = control::testSupport;
using namespace std::chrono_literals;

// Sends one valid version 1 session report and checks that the ledger is written before each
// closed allocation is released, then makes the ledger fail and then the release fail to see where
// each run stops.
TEST_F(ControlPipeline, ReportSessionRecordsReleasesAndLogs) {
  auto report = [&](std::string payload) {
    auto r = ts::newRequest(ctl, "reportSession", host.deviceID(), ts::baseTime, 60s);
    r.exchangeID = platform::randomUUID();
    r.payload = platform::toBytes(payload);
    return ts::signed_(r, ctl);
  };
  // The session ends one second before the base time and starts 61 500 ms earlier.
  const std::uint64_t end = ts::ms(ts::baseTime) - 1000;
  const std::string v1 = R"({"version":1,"startedAtMilliseconds":)" + std::to_string(end - 61500) +
                         R"(,"endedAtMilliseconds":)" + std::to_string(end) +
                         R"(,"result":"completed","pathSwitchCount":0,"segments":[{"path":"localDirect","durationMilliseconds":60000,"bytesSent":1,"bytesReceived":2,"averageBitrateBitsPerSecond":3,"p95BitrateBitsPerSecond":4}]})";
  // The store double reports these two allocations as closed; each is released from the sessions
  // registry first and then from the store, one allocation after the other.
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
  // 61 500 ms is recorded as 61 seconds, not 62: the partial second is dropped.
  EXPECT_EQ(e.sessionSeconds, 61u);
  // A version 1 report carries no experience data, so the ledger entry is unmeasured.
  EXPECT_FALSE(e.experienceMeasured);
  const auto lines = log->lines();
  auto usage = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.find("session_usage") != l.npos; });
  ASSERT_NE(usage, lines.end());
  // The usage line must come before the last line, which the check takes to be the audit line.
  EXPECT_LT(usage - lines.begin(), static_cast<long>(lines.size()) - 1) << "usage line before the audit line";
  // Neither the raw account ID nor its full hash may appear in the usage log line.
  EXPECT_EQ(usage->find(owner.profile.accountID), std::string::npos);
  EXPECT_EQ(usage->find(e.accountKey), std::string::npos) << "account key never written";

  // Ledger failure: logged, audited, nothing released.
  store.calls.clear();
  // With the ledger failing, the report stops before any release and is audited as usage-store.
  ledger.recordError = platform::makeError("ledger full");
  expectRefusal(send(*h, report(v1)), 503, "temporarily unavailable", "ledger");
  EXPECT_EQ(takeAudit(), "usage-store");
  EXPECT_EQ(store.calls, std::vector<std::string>{"ledger-record"});
  // The failure message is the line just before the audit line.
  EXPECT_EQ(log->lines()[log->lines().size() - 2], "session usage persistence failed");

  // Release failure: the first allocation is left unreleased in the store.
  store.calls.clear();
  ledger.recordError = {};
  // The first sessions release fails, so a1 is never released from the store and a2 is never
  // reached.
  sessions.releaseError = platform::makeError("store write failed");
  expectRefusal(send(*h, report(v1)), 503, "temporarily unavailable", "release");
  EXPECT_EQ(takeAudit(), "commercial-session-store");
  EXPECT_EQ((std::vector<std::string>{"ledger-record", "sessions-release a1"}), store.calls);
  EXPECT_EQ(log->lines()[log->lines().size() - 2], "session allocation release persistence failed");
}

// Checks that the ledger append is handed to the store's blocking worker, and that a worker
// refusal fails the report before anything is recorded or released.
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
  // One blocking run for one report: the append went through the worker.
  EXPECT_EQ(store.blockingRuns.load(), 1);
  EXPECT_EQ(ledger.recorded.size(), 1u);
  takeAudit();

  // A worker that cannot take it fails the report as a failed append would,
  // and nothing is recorded or released.
  store.calls.clear();
  store.closedAllocations = {"a1"};
  // With the worker refusing, neither the ledger append nor the release of a1 runs, and the
  // refusal is audited as usage-store, the same as a failed append.
  store.blockingRefusal = platform::makeError("control store worker busy");
  expectRefusal(send(*h, report), 503, "temporarily unavailable", "busy worker");
  EXPECT_EQ(takeAudit(), "usage-store");
  EXPECT_EQ(ledger.recorded.size(), 1u);
  EXPECT_TRUE(store.calls.empty());
}

// Revoking the controller's membership revokes the account's relay sessions, keyed by the full
// diagnostic hash; a registry failure becomes a 503 audited as commercial-session-store.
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


// Checks the exact JSON of the session_usage log event for version 2 reports with and without a
// rollout policy, then a version 1 report and an empty payload.
TEST_F(ControlPipeline, SessionUsageRecord) {
  // A fixed end time keeps endedDayUTC in the expected head the same on every run.
  const std::uint64_t end = 1'759'999'000'000;  // 2025-10-09 08:36:40 UTC
  auto reportRequest = [&](std::string payload) {
    auto r = ts::newRequest(ctl, "reportSession", host.deviceID(), ts::baseTime, 60s);
    r.exchangeID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    r.payload = platform::toBytes(payload);
    return r;
  };
  // The start lies 90 999 ms before the end, which gives sessionSeconds 90 because the partial
  // second is dropped.
  const std::string times = R"("startedAtMilliseconds":)" + std::to_string(end - 90999) +
                            R"(,"endedAtMilliseconds":)" + std::to_string(end);
  struct testCase {
    std::string name;
    std::string payload;
    bool policy;
    std::string want;  // the line after the hashes
  };
  // An absent segments list encodes as null while an empty one stays []; version 2 reports count
  // as measured even when they fail; a zero recovery count and an absent first frame are left out,
  // and rolloutCohort appears only when a policy is passed.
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
  // cohortIncluded set to true is what makes the event carry rolloutCohort "included".
  policy.cohortIncluded = true;
  for (const auto& c : cases) {
    auto r = reportRequest(c.payload);
    auto e = sessionUsageLogEventForRequest(ts::baseTime, c.policy ? &policy : nullptr, r);
    ASSERT_TRUE(e) << c.name << ": " << e.error().text();
    // The expected event ID is the lowercase hex SHA-256 of the account, controller, host and
    // exchange IDs joined by newlines, and the devices appear only as short hashes.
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
  // A payload with no fields yields an error, not an event.
  EXPECT_FALSE(sessionUsageLogEventForRequest(ts::baseTime, nullptr, reportRequest("{}")));
}

}  // namespace
}  // namespace service::pipelineTesting
