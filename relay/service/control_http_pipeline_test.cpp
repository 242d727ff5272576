// The POST "/v2/control" pipeline driven in process: admission, envelope,
// role and store refusals, limits, client policy, long polls and account locks.
#include "relay/service/control_http_pipeline_test_support.hpp"

namespace service::pipelineTesting {
namespace {

namespace ts = control::testSupport;
using namespace std::chrono_literals;

// Each admission case is refused before any audit line is written. The final lockCalls check shows
// that refused requests never reach the store's tryLockAccountData, because only the two passing
// requests are counted there.
TEST_F(ControlPipeline, AdmissionRefusalsWriteNoAuditLine) {
  // `good` is a valid signed presence request from the controller to the host at baseTime. Every
  // case below either alters this body or sends it with a different content type.
  const std::string good = control::encodeControlRequest(ts::presenceRequest(ctl, host.deviceID(), ts::baseTime));
  std::string upper = good;
  // The 11 characters replaced are the quoted member name "operation" including both quotes. The
  // capitalised copy is sent at the end to show that member names are matched without regard to
  // case.
  upper.replace(upper.find("\"operation\""), 11, "\"OPERATION\"");
  struct testCase {
    std::string name;
    std::string body;
    std::string contentType;
    int status;
    std::string message;
  };
  // The over-bound body is exactly 98305 bytes: good without its closing brace (size-1 bytes),
  // then 98305-size spaces, then the brace. The passing request below is built the same way to
  // 98304 bytes, so the size limit lies between the two.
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
  // A single handler serves every case and the two passing requests that follow. All of them come
  // from the same peer address that post() sets.
  auto h = handler();
  for (const auto& c : cases) {
    auto req = post(c.body, c.contentType);
    // expectRefusal checks the status and the exact envelope body carrying baseTime, and expects
    // an empty Retry-After.
    expectRefusal(run(*h, *req), c.status, c.message, c.name);
    // takeAudit returns "" only when no audit line was added since its last call.
    EXPECT_EQ(takeAudit(), "") << c.name;
  }
  // At the bound, with capitals in the media type and a member name, it passes.
  auto atBound = post(good.substr(0, good.size() - 1) + std::string(98304 - good.size(), ' ') + "}",
                      "Application/JSON; charset=utf-8");
  // The mixed-case media type with a charset parameter is still accepted as JSON.
  EXPECT_EQ(run(*h, *atBound).status, 200);
  auto req = post(upper);
  // This is the capitalised "OPERATION" body built above.
  EXPECT_EQ(run(*h, *req).status, 200) << "case-insensitive member names";
  // Only the two requests that passed admission reached the account locks.
  EXPECT_EQ(store.lockCalls, 2);
}

// The peer limiter is drained directly before sending a body that is neither JSON nor sent as
// JSON. The answer is 429 rather than 415, which places the peer check ahead of the content-type
// and body checks.
TEST_F(ControlPipeline, PeerLimitComesFirst) {
  auto h = handler();
  // Sixty allowances are spent at baseTime for the same peer address that post() uses. The
  // handler's clock also reads baseTime here, because offset is zero.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(h->remoteLimiter.allow("198.51.100.7", ts::baseTime));
  auto req = post("not even json", "text/plain");
  // The peer refusal carries a Retry-After of "1".
  expectRefusal(run(*h, *req), 429, "rate limited", "peer limit", "1");
  // A peer-limit refusal writes no audit line.
  EXPECT_EQ(takeAudit(), "");
}

TEST_F(ControlPipeline, EnvelopeAndRoleRefusals) {
  auto tampered = ts::presenceRequest(ctl, host.deviceID(), ts::baseTime);
  // Flipping the low bit of the signature's fourth byte changes only the signature, so the request
  // fails on verification alone.
  tampered.signature[3] ^= 1;
  struct testCase {
    std::string name;
    controlRequest request;
    std::string role;
    int status;
    std::string message;
    std::string audit;
  };
  // The clock cases lie 120001 ms on either side of baseTime, one millisecond beyond the 120000 ms
  // offset accepted at the end. All the 401 cases write an "authentication" audit line, while the
  // 403 role refusal writes none.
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
         // The exchange ID and direct-probe fields are filled in as an allocation carries them. On
         // the "registration" role this request gets 403 "operation not authorized for this
         // service".
         auto r = ts::newRequest(ctl, "allocateRelay", host.deviceID(), ts::baseTime, 60s);
         r.exchangeID = platform::randomUUID();
         r.directProbeCount = 1;
         r.directProbeElapsedMilliseconds = 1500;
         return ts::signed_(r, ctl);
       }(),
       "registration", 403, "operation not authorized for this service", ""},
  };
  for (const auto& c : cases) {
    // serviceRoleText returns store.role, so the role is set before each case's handler is built.
    store.role = c.role;
    // A new handler is built per case, after the role is set.
    auto h = handler();
    expectRefusal(send(*h, c.request), c.status, c.message, c.name);
    EXPECT_EQ(takeAudit(), c.audit) << c.name;
  }
  // The clock window's edge: exactly 120 s ahead passes.
  store.role = "combined";
  auto h = handler();
  // A request exactly 120000 ms ahead is accepted, so the clock window includes its edge.
  EXPECT_EQ(send(*h, ts::presenceRequest(ctl, host.deviceID(), ts::baseTime + 120000ms)).status, 200);
}

TEST_F(ControlPipeline, StoreRefusalsAreMappedAndAudited) {
  struct testCase {
    std::string name;
    // This is a pointer to the member of pipelineStore that the case fills with err, either
    // authorizeError or processError.
    platform::error pipelineStore::*slot;
    platform::error err;
    int status;
    std::string message;
    std::string audit;
  };
  // The wrapped host-offline error still maps to 404, so the mapping recognises an error through a
  // wrap. An error matching none of the listed kinds maps to 503 "temporarily unavailable" with
  // audit result "internal".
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
    // Both slots are cleared first, so an error set by the previous case cannot decide this one.
    s.authorizeError = {};
    s.processError = {};
    s.*(c.slot) = c.err;
    auto h = handler();
    expectRefusal(send(*h, ts::presenceRequest(ctl, host.deviceID(), ts::baseTime)), c.status, c.message, c.name);
    EXPECT_EQ(takeAudit(), c.audit) << c.name;
  }
  store.authorizeError = {};
  store.processError = {};
  // With deleted set, accountDeleted answers true and process returns errControlAccountDeleted,
  // which gives 410 with the "account-deleted" audit.
  store.deleted = true;
  auto h = handler();
  expectRefusal(send(*h, ts::presenceRequest(ctl, host.deviceID(), ts::baseTime)), 410, "account deleted", "deleted");
  EXPECT_EQ(takeAudit(), "account-deleted");
}

TEST_F(ControlPipeline, DeviceAndInvitationLimits) {
  auto h = handler();
  // The device limiter key is the account ID, a colon, then the lower-cased controller device ID.
  const std::string deviceKey = owner.profile.accountID + ":" + control::lowerIdentifier(ctl.deviceID());
  // Twenty allowances are spent on that key at baseTime, the same instant the handler reads.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(h->deviceLimiter.allow(deviceKey, ts::baseTime));
  // The device refusal carries Retry-After "1" and, unlike the peer refusal, writes a
  // "device-rate-limit" audit line.
  expectRefusal(send(*h, ts::presenceRequest(ctl, host.deviceID(), ts::baseTime)), 429, "rate limited", "device", "1");
  EXPECT_EQ(takeAudit(), "device-rate-limit");

  // Six invitations of one account pass the invitation limiter, the seventh
  // is refused; the peer's bucket is spent only by the six.
  const auto inviter = ts::newTestDevice(owner, {"controller", "controllable"});
  // A fresh handler is used so the device limiter drained above does not refuse the invitations.
  auto h2 = handler();
  auto invite = [&] {
    return ts::signed_(ts::newRequest(inviter, "createInvitation", inviter.deviceID(), ts::baseTime, 60s), inviter);
  };
  // The six only need to avoid 429; their other outcome is not checked here.
  for (int i = 0; i < 6; ++i) EXPECT_NE(send(*h2, invite()).status, 429) << i;
  // This moves past the six audit lines, because takeAudit expects at most one new line per call.
  seenAudits = log->audits().size();
  // The seventh invitation gets Retry-After "12" and writes no audit line.
  expectRefusal(send(*h2, invite()), 429, "rate limited", "invitation", "12");
  EXPECT_EQ(takeAudit(), "");
  // The exact comparison holds because the clock stays at baseTime for the whole test.
  EXPECT_EQ(h2->invitationRemoteLimiter.tokens("198.51.100.7"), 14.0);
  // "fetchInvitation" never meets the invitation limiters.
  auto fetch = ts::newRequest(inviter, "fetchInvitation", inviter.deviceID(), ts::baseTime, 60s);
  // The payload names a fresh random invitation ID. Only the absence of 429 is checked, so the
  // fetch may be refused for another reason.
  fetch.payload = platform::toBytes(R"({"invitationID":")" + platform::randomUUID() + "\"}");
  EXPECT_NE(send(*h2, ts::signed_(fetch, inviter)).status, 429);
}

TEST_F(ControlPipeline, ClientPolicyOnEverySuccessAndOnly426AmongRefusals) {
  // Setting rollout makes services() attach both the issuer and this rollout configuration to the
  // handler.
  rollout = clientRolloutConfiguration{1, "spring", "legacyOnly", 100, "1.0.0", 1, "2.0.0", 5, 3600};
  auto h = handler();
  // These are the client platform, version and build headers that the policy is judged on.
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
  // "ok+" means audit result "ok" with accepted true.
  EXPECT_EQ(takeAudit(), "ok+");

  auto old = current;
  // Only the build header changes, from "5" to "4". Under the rollout set above, this request gets
  // 426.
  old[2].second = "4";
  w = send(*h, ts::leaseRequest(host, "leaseHeartbeat", ts::baseTime), old);
  EXPECT_EQ(w.status, 426);
  auto b = body(w);
  // The 426 body opens with the same envelope prefix as other refusals but, unlike them, carries
  // the client policy with updateRequired true.
  EXPECT_EQ(w.body.find(R"({"version":2,"accepted":false,"serverTimeMilliseconds":)"), 0u) << w.body;
  EXPECT_NE(w.body.find(R"("updateRequired":true)"), std::string::npos);
  EXPECT_EQ(text(b.find("message")), "client update required");
  EXPECT_EQ(takeAudit(), "client-update-required");

  auto bad = current;
  // A two-part version "2.0" is refused as invalid metadata rather than judged against the policy.
  bad[1].second = "2.0";
  expectRefusal(send(*h, ts::leaseRequest(host, "leaseHeartbeat", ts::baseTime), bad), 400,
                "invalid client metadata", "metadata");
  EXPECT_EQ(takeAudit(), "client-metadata");

  // expectRefusal compares the whole body, so this 404 shows that the client policy is left off
  // other refusals.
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
  // Zero, 20001 and "5s" are refused on a fetch, and any value is refused on a lease. A blank or
  // empty value passes, while 150 and 20000 are accepted in the long-poll test.
  const testCase cases[] = {{"0", true, 400}, {"20001", true, 400}, {"5s", true, 400}, {"100", false, 400},
                            {" ", false, 200}, {"", true, 200}};
  for (const auto& c : cases) {
    auto r = c.fetch ? ts::fetchRequest(host, host.deviceID(), ts::baseTime)
                     : ts::leaseRequest(host, "leaseUpsert", ts::baseTime);
    auto w = send(*h, r, {{"X-VeltHarrow-Control-Wait-Milliseconds", c.value}});
    EXPECT_EQ(w.status, c.status) << c.value << " " << w.body;
    // Every 400 here carries the "invalid mailbox wait" message and a "mailbox-wait" audit line.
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
    // The header value "0", refused on its own above, still yields 410 here. This shows the
    // deleted check runs before the header is read.
    store.deleted = true;
    expectRefusal(send(*h, ts::fetchRequest(host, host.deviceID(), ts::baseTime), header), 410, "account deleted",
                  value);
    EXPECT_EQ(takeAudit(), "account-deleted");
    store.deleted = false;
    // With authorizeError set, the request is refused as revoked before the header is considered.
    store.authorizeError = control::errControlRevoked;
    expectRefusal(send(*h, ts::fetchRequest(host, host.deviceID(), ts::baseTime), header), 401,
                  "authentication rejected", value);
    EXPECT_EQ(takeAudit(), "revoked");
    // The error is cleared so the next iteration starts from the deleted check.
    store.authorizeError = {};
  }
}

// None of the fixture's services provides a relay path, so a complete allocation request is
// answered 503 "relay unavailable".
TEST_F(ControlPipeline, AllocationWithoutRelayPathAnswersRelayUnavailable) {
  auto h = handler();
  auto r = ts::newRequest(ctl, "allocateRelay", host.deviceID(), ts::baseTime, 60s);
  r.exchangeID = platform::randomUUID();
  r.directProbeCount = 2;
  r.directProbeElapsedMilliseconds = 30000;
  expectRefusal(send(*h, ts::signed_(r, ctl)), 503, "relay unavailable", "allocate");
  EXPECT_EQ(takeAudit(), "");
  // The single lock call shows the request passed its checks and reached the account lock before
  // being refused.
  EXPECT_EQ(store.lockCalls, 1);
  // tryLock succeeding shows the handler released commercialAllocationMu by the time it answered.
  EXPECT_TRUE(h->commercialAllocationMu.tryLock()) << "released after the answer";
}

TEST_F(ControlPipeline, LongPollWakesOnPublishAndTimesOut) {
  // The pool runs the long polls while the test thread moves the clock and publishes.
  platform::asyncTest::ioPool pool;
  auto h = handler();
  // The host's lease is registered first; its audit line is consumed on the next line.
  ASSERT_EQ(send(*h, ts::leaseRequest(host, "leaseUpsert", ts::baseTime)).status, 200);
  takeAudit();

  // Timed out: 200, "mailbox", no descriptions, a later time.
  {
    auto req = post(ts::fetchRequest(host, host.deviceID(), ts::baseTime));
    req->headers().set("X-VeltHarrow-Control-Wait-Milliseconds", "150");
    // Offset is zero when the poll starts and becomes 7s while it waits. The answer's
    // serverTimeMilliseconds of baseTime+7s shows the clock is read again after the wait.
    offset = 0ms;
    auto started = std::chrono::steady_clock::now();
    auto f = pool.spawn(h->control(*req));
    std::this_thread::sleep_for(50ms);
    offset = 7s;
    auto w = f.get();
    // The wait is measured on the steady clock, so the 150 ms timeout runs in real time,
    // independent of the handler's clock.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(text(body(w).find("message")), "mailbox");
    EXPECT_EQ(body(w).find("descriptions"), nullptr);
    EXPECT_EQ(body(w).find("serverTimeMilliseconds")->text, std::to_string(ts::ms(ts::baseTime + 7s)));
    // The offset is restored because expectRefusal expects bodies stamped with baseTime.
    offset = 0ms;
  }
  // Woken by a delivery: the message comes back at once.
  {
    auto req = post(ts::fetchRequest(host, host.deviceID(), ts::baseTime));
    req->headers().set("X-VeltHarrow-Control-Wait-Milliseconds", "20000");
    auto f = pool.spawn(h->control(*req));
    // The pause lets the poll reach its wait before the publish arrives.
    std::this_thread::sleep_for(100ms);
    const std::string id = platform::randomUUID();
    ASSERT_EQ(send(*h, ts::publishRequest(ctl, host.deviceID(), host.deviceID(), ts::baseTime, id)).status, 200);
    // This moves past the publish's audit line.
    seenAudits = log->audits().size();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "not woken";
    auto w = f.get();
    ASSERT_EQ(w.status, 200) << w.body;
    // The delivered message is found by its lower-cased ID.
    EXPECT_NE(w.body.find(control::lowerIdentifier(id)), std::string::npos) << w.body;
  }
  // A store error during the wait is mapped; the request's end gives no answer.
  {
    // mailboxSnapshot now fails, so the poll is answered with the mapped 401 instead of waiting
    // out its 20000 ms.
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
    // This resets the audit count so the ended request is judged by its own lines alone.
    seenAudits = log->audits().size();
    auto req = post(ts::fetchRequest(host, host.deviceID(), ts::baseTime, platform::randomUUID()));
    req->headers().set("X-VeltHarrow-Control-Wait-Milliseconds", "20000");
    auto f = pool.spawn(h->control(*req));
    std::this_thread::sleep_for(100ms);
    // Setting done() marks the request as ended while it waits. The answer then has an empty body
    // and asks for the connection to close.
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
  // The request is marked ended before the handler first runs.
  req->done().set();
  auto w = run(*h, *req);
  // Either the lock wait saw the end (503) or the lock was granted first (no answer).
  if (w.closeConnection) {
    EXPECT_TRUE(w.body.empty());
  } else {
    expectRefusal(w, 503, "temporarily unavailable", "ended while locking");
  }
  EXPECT_EQ(takeAudit(), "");
  // No lease is stored, so process never ran on either path.
  EXPECT_EQ(store.real.stateSizes().leases, 0u) << "nothing processed";
}

TEST_F(ControlPipeline, RequestWaitsForAnAccountLockHeldElsewhere) {
  platform::asyncTest::ioPool pool;
  auto h = handler();
  // The account lock key is the full diagnostic hash of the host's account ID, matching the key
  // the handler uses.
  const std::string key = control::fullDiagnosticHash(host.accountID());
  // The test holds the lock itself. The returned callable releases it when invoked.
  auto held = store.real.accountLocks().tryAcquire(key);
  ASSERT_TRUE(held);
  EXPECT_FALSE(store.real.accountLocks().tryAcquire(key)) << "taken";

  auto req = post(ts::leaseRequest(host, "leaseUpsert", ts::baseTime));
  auto f = pool.spawn(h->control(*req));
  // The request reaches the lock's queue after its checks, which take a
  // while on a loaded machine; it must then stay unanswered.
  const auto queued = [&] {
    // This polls up to 500 times at 10 ms for two users, the test's hold plus the queued request.
    for (int i = 0; i < 500 && store.real.accountLocks().users(key) < 2; ++i) std::this_thread::sleep_for(10ms);
    return store.real.accountLocks().users(key);
  };
  EXPECT_EQ(queued(), 2u) << "the request queues";
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout) << "answered while the lock was held";
  (*held)();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "not granted after the release";
  auto w = f.get();
  EXPECT_EQ(w.status, 200) << w.body;
  // lockAccountData, the waiting path, was entered exactly once, after tryLockAccountData failed.
  EXPECT_EQ(store.lockWaits, 1);
  EXPECT_EQ(store.real.stateSizes().leases, 1u);
  EXPECT_EQ(takeAudit(), "ok+");
  // Dropping the hold releases the account lock, so the test can take it again below.
  w.heldUntilWritten.reset();  // the answer is written

  // A request that ends while it waits gives up its place and gets 503.
  held = store.real.accountLocks().tryAcquire(key);
  ASSERT_TRUE(held);
  auto second = post(ts::leaseRequest(host, "leaseUpsert", ts::baseTime + 1s));
  // A later timestamp keeps the second lease request distinct from the first.
  auto g = pool.spawn(h->control(*second));
  ASSERT_EQ(queued(), 2u) << "the second request queues";
  // Ending the request while it is queued must remove it from the queue.
  second->done().set();
  ASSERT_EQ(g.wait_for(5s), std::future_status::ready) << "request end ignored while waiting";
  expectRefusal(g.get(), 503, "temporarily unavailable", "ended while waiting for the lock");
  // Only the test's own hold remains after the ended request leaves.
  EXPECT_EQ(store.real.accountLocks().users(key), 1u) << "only the holder is left";
  EXPECT_EQ(takeAudit(), "");
}

TEST_F(ControlPipeline, AccountLocksOutliveTheHandlerUntilTheAnswerIsWritten) {
  auto h = handler();
  auto req = post(ts::leaseRequest(host, "leaseUpsert", ts::baseTime));
  const std::string key = control::fullDiagnosticHash(host.accountID());
  int status = 0;
  std::size_t whileAnswerPending = 99, afterWrite = 99;
  // A single io_context is run on the test thread until the coroutine finishes.
  boost::asio::io_context io;
  // The hold keeps work on the executor, so the answer is "written" (dropped)
  // inside the loop, as the server does after its write.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        http::response w = co_await h->control(*req);
        status = w.status;
        // One user remains while the answer is unwritten, because the answer's heldUntilWritten
        // keeps the handler's account lock.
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
    // The first clock read returns baseTime and every later read returns baseTime+16s. The second
    // validation therefore sees a request whose 15 s lifetime has passed.
    return ts::baseTime + ((*n)++ == 0 ? 0ms : 16s);
  });
  auto r = ts::leaseRequest(host, "leaseUpsert", ts::baseTime, 15s);
  expectRefusal(send(h, r), 401, "authentication rejected", "expired under the locks");
  // This expiry under the locks writes no audit line.
  EXPECT_EQ(takeAudit(), "");
}

}  // namespace
}  // namespace service::pipelineTesting
