/*
 * Tests the relay-node event route through its HTTP handler, with fakes for authentication, the
 * session registry, the usage ledger, the health registry and the request store. A `rig` wires the
 * fakes into `controlHTTPServices` and builds the handler lazily with a clock fixed at `t0`. It
 * posts bodies built by `event`, with a fresh nonce for each request unless one is fixed. The
 * table test checks status, exact JSON body and response headers for each case. The other tests
 * check that authentication comes before decoding, the arguments the session registry receives, a
 * repeated usage receipt and where a health snapshot is stored. The fixture fails any test that
 * writes a log line.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "relay/platform/log.hpp"
#include "relay/service/control_http.hpp"
#include "relay/service/relay_node_event_records.hpp"
#include "relay/service/service_test_support.hpp"

namespace service {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;
using timePoint = std::chrono::system_clock::time_point;

// The handler's clock reads `t0`; `t0ms` is the same instant in milliseconds. The expected
// observation times, lease expiries and retention cutoffs are all derived from it.
const timePoint t0 = timePoint(std::chrono::milliseconds(1735732800000));
constexpr std::uint64_t t0ms = 1735732800000;
// A lower-case UUID that the route accepts as an allocation ID; a row that sends only its first
// group is refused.
const std::string allocationID = "0f8fad5b-d9cb-469f-a165-70867728950e";
// A lower-case 64-character hex key that the route accepts; a row with the same key in upper case
// is refused with "invalid relay session event".
const std::string accountKey = "84e41e34c79b74c0293d7c50a241b4b0106df0cd2c10987dd1f7723fc1ba727d";
// Fixed, so that repeated usage events share one ID in `fakeLedger::kept`.
const std::string eventID = "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1";

// A log sink that keeps every line; the fixture installs it and expects it to stay empty.
class linesSeen : public platform::logSink {
 public:
  void write(std::string_view line) override {
    // The mutex guards `lines` between writes made while the handler runs and the fixture's final
    // read.
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Accepts a request whose signature header is "good" and whose nonce it has
// not seen; records what it was given.
struct fakeAuthenticator : relayNodeAuthenticatorService {
  // Spent nonces; `insert(...).second` is false on a repeat, so a resent nonce is rejected.
  std::set<std::string> nonces;
  std::vector<std::string> seen;  // "method path body"
  bool authenticate(std::string_view method, std::string_view path, const http::headerMap& headers,
                    std::string_view body, timePoint) override {
    // Recorded before any check, so rejected requests appear here too.
    seen.push_back(std::string(method) + " " + std::string(path) + " " + std::string(body));
    // A bad signature returns before the nonce is inserted, so it spends no nonce.
    if (headers.value(relayNodeSignatureHeader) != "good") return false;
    return nonces.insert(std::string(headers.value(relayNodeNonceHeader))).second;
  }
};

struct fakeSessions : relaySessionService {
  // Left at its default, every call succeeds; rows set it to make admit, heartbeat and end all
  // refuse.
  platform::error failure;  // every call's refusal
  std::vector<std::string> calls;
  platform::result<timePoint> admit(std::string_view node, std::string_view id, std::string_view key,
                                    timePoint now) override {
    calls.push_back("admit " + std::string(node) + " " + std::string(id) + " " + std::string(key));
    if (failure) return failure;
    // Admit and heartbeat give different leases, 90 s and 80 s after now. The expected
    // `leaseExpiresAtMilliseconds` therefore shows which call ran: t0ms + 90000 against t0ms +
    // 80000.
    return now + 90s;
  }
  platform::result<timePoint> heartbeat(std::string_view node, std::string_view id, std::string_view key,
                                        timePoint now) override {
    calls.push_back("heartbeat " + std::string(node) + " " + std::string(id) + " " + std::string(key));
    if (failure) return failure;
    return now + 80s;
  }
  platform::error end(std::string_view node, std::string_view id, std::string_view key, timePoint) override {
    calls.push_back("end " + std::string(node) + " " + std::string(id) + " " + std::string(key));
    // Returns the configured failure whether or not one is set.
    return failure;
  }
};

// Duplicates by receipt, a retention cutoff, deleted accounts dropped.
struct fakeLedger : usageLedgerService {
  // An event that ended before this many Unix milliseconds gets a retention error carrying the
  // cutoff; 0 lets every event through.
  std::int64_t cutoff = 0;
  platform::error failure;
  std::set<std::string> deleted;
  std::map<std::string, std::string> kept;  // event ID -> receipt
  int records = 0;
  platform::error record(const usage::usageLedgerEvent& e) override {
    // Counts every call, failed ones included, so tests can see whether the ledger was reached.
    ++records;
    if (failure) return failure;
    // With `cutoff` at t0ms, `relayUsage()` falls before it, since that event ends at t0ms - 1000.
    if (static_cast<std::int64_t>(e.endedAtMilliseconds) < cutoff) return usage::usageLedgerRetentionError(cutoff);
    // A deleted account's event succeeds without being kept.
    if (deleted.contains(e.accountKey)) return {};
    // The first event with an ID is kept. A repeat with the same receipt succeeds without a new
    // entry; a repeat with a different receipt is a conflict.
    auto [at, fresh] = kept.emplace(e.eventID, usage::relayUsageReceipt(e));
    if (!fresh && at->second != usage::relayUsageReceipt(e)) return platform::makeError("conflict");
    return {};
  }
};

struct fakeHealth : relayNodeHealthService {
  std::vector<std::string> updates;
  platform::error update(std::string_view node, timePoint at, const relayNodeHealthSnapshot& s) override {
    // Zero maxima are refused, which the route turns into the 400 of the "health no sessions" row.
    if (s.maximumSessions == 0 || s.maximumForwardedBytes == 0) return errInvalidRelayNodeHealth;
    // Each accepted update is recorded as node, observation time in milliseconds and the encoded
    // snapshot.
    updates.push_back(std::string(node) + " " + std::to_string(relayNodeMilliseconds(at)) + " " +
                      encodeRelayNodeHealthSnapshot(s));
    return {};
  }
};

struct fakeStore : controlRequestStore {
  std::set<std::string> deleted;
  bool journal = false;
  std::vector<std::string> releases;
  bool accountKeyDeleted(std::string_view key) override { return deleted.contains(std::string(key)); }
  bool hasAccountDeletionJournal() const override { return journal; }
  // Records each release as "allocation key"; only an accepted session end produces one.
  void releaseCommercialAllocation(std::string_view id, std::string_view key) override {
    releases.push_back(std::string(id) + " " + std::string(key));
  }
  // The route calls nothing else.
  std::string_view serviceRoleText() const override { return "combined"; }
  std::string_view relayAccessKeyPath() const override { return {}; }
  boost::asio::awaitable<platform::result<controlAccountLockHold>> lockAccountData(
      const control::controlRequest&) override {
    co_return errControlServiceUnavailable;
  }
  bool accountDeleted(const std::string&) override { return false; }
  platform::error authorizeControlRequest(const control::controlRequest&, timePoint) override { return no(); }
  platform::result<control::controlResponse> process(const control::controlRequest&, timePoint) override {
    return no();
  }
  platform::result<control::controlMailboxSnapshot> mailboxSnapshot(const control::controlRequest&,
                                                                    timePoint) override {
    return no();
  }
  std::vector<std::string> commercialAllocationsForSession(timePoint, const control::controlRequest&) override {
    return {};
  }
  platform::error authorizeAccountDeletion(const std::string&, const control::membershipCertificate&) override {
    return no();
  }
  platform::error relayDeletionReady() override { return no(); }
  platform::error registrationDeletionReady() override { return no(); }
  platform::result<control::accountDeletionRecord> beginAccountDeletion(const std::string&, timePoint) override {
    return no();
  }
  platform::error deleteRegistrationAccount(const std::string&) override { return no(); }
  platform::error deleteManagementAccount(const std::string&, timePoint) override { return no(); }
  platform::result<control::accountDeletionRecord> completeAccountDeletion(const std::string&, timePoint) override {
    return no();
  }
  static platform::error no() { return errControlServiceUnavailable; }
};

// Data-plane usage that ended one second before t0, with the source the route accepts.
usage::usageLedgerEvent relayUsage() {
  usage::usageLedgerEvent e;
  e.version = 1;
  e.eventID = eventID;
  e.source = "relayDataPlane";
  e.accountKey = accountKey;
  e.endedAtMilliseconds = t0ms - 1000;
  e.authoritativeRelayMilliseconds = 60000;
  e.authoritativeUDPRelayBytes = 12345;
  return e;
}

std::string usageJSON(const usage::usageLedgerEvent& e) { return usage::encodeUsageLedgerEvent(e); }

// One event body: the envelope and the kind's members.
std::string event(std::string_view kind, std::string_view members, std::uint64_t observed = t0ms,
                  std::string_view version = "1", std::string_view node = "eu-node-1") {
  // The version is spliced in unquoted, so passing "\"1\"" yields a string value for the
  // mistyped-value row.
  std::string out = R"({"version":)" + std::string(version) + R"(,"kind":")" + std::string(kind) +
                    R"(","nodeID":")" + std::string(node) + R"(","observedAtMilliseconds":)" +
                    std::to_string(observed);
  // Members are spliced in after a comma; an empty string adds nothing and leaves the bare
  // envelope.
  if (!members.empty()) out += "," + std::string(members);
  return out + "}";
}

// Bare members without braces, for splicing into `event` alone or beside other members.
const std::string session = R"("allocationID":")" + allocationID + R"(","accountKey":")" + accountKey + R"(")";
const std::string health =
    R"("health":{"activeSessions":1,"maximumSessions":10,"forwardedBytes":5,"maximumForwardedBytes":100,)"
    R"("acceptingNewAllocations":true,"udpAvailable":true,"tcpAvailable":false})";

// The route over fakes, with the clock at t0.
struct rig {
  // Points each service the route uses at its fake.
  rig() {
    services.commercialSessions = &sessions;
    services.relayNodes = &nodes;
    services.usageLedger = &ledger;
    services.relayHealth = &healthRegistry;
    services.requests = &store;
  }

  http::response post(std::string body, std::string contentType = "application/json",
                       std::string signature = "good") {
    // Built on the first post, so a setUp or a test may still swap a service, as the presence-only
    // health test does.
    if (!handler)
      handler = controlHTTPRoutes(std::make_shared<controlHTTPHandler>(services, [] { return t0; }));
    http::request req("POST", std::string(relayNodeEventsPath));
    req.headers().add("Content-Type", contentType);
    // The fake authenticator never reads the timestamp header.
    req.headers().add(relayNodeTimestampHeader, "20250101120000.000");
    // Without a fixed nonce, each post takes the next counter value, starting at "1".
    req.headers().add(relayNodeNonceHeader, nonce.empty() ? std::to_string(++nonces) : nonce);
    req.headers().add(relayNodeSignatureHeader, signature);
    req.setBody(std::move(body));
    return testing::runHandler(handler, req);
  }

  fakeAuthenticator nodes;
  fakeSessions sessions;
  fakeLedger ledger;
  fakeHealth healthRegistry;
  fakeStore store;
  controlHTTPServices services;
  http::handler handler;
  std::string nonce;  // fixed nonce when set
  // The last counter nonce handed out.
  int nonces = 0;
};

// Every route answer, refusals included, must end with a newline after the JSON and carry the same
// response headers.
void expectAnswer(const http::response& r, int status, const std::string& body, const std::string& what) {
  EXPECT_EQ(r.status, status) << what;
  EXPECT_EQ(r.body, body + "\n") << what;
  EXPECT_EQ(r.headers.value("Content-Type"), "application/json") << what;
  EXPECT_EQ(r.headers.value("Cache-Control"), "no-store") << what;
  EXPECT_EQ(r.headers.value("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(r.headers.value("Referrer-Policy"), "no-referrer") << what;
  EXPECT_EQ(r.headers.value("Content-Security-Policy"), "default-src 'none'; frame-ancestors 'none'") << what;
}

// The exact refusal body for `text`.
std::string refused(std::string_view text) { return R"({"ok":false,"error":")" + std::string(text) + R"("})"; }

// Nothing the route does is logged.
class RelayEventRoute : public ::testing::Test {
 protected:
  RelayEventRoute() { platform::setLogSink(log); }
  // Restores the standard error log before `lines` is read. The message after EXPECT_TRUE is only
  // streamed on failure, so `front()` is never called on an empty vector.
  ~RelayEventRoute() override {
    platform::restoreStandardErrorLog();
    std::lock_guard lock(log->mu);
    EXPECT_TRUE(log->lines.empty()) << log->lines.front();
  }
  std::shared_ptr<linesSeen> log = std::make_shared<linesSeen>();
};

// Each row posts one body and checks status and body. The rows pin the window edges: the envelope
// accepts 120000 ms either way and refuses 120001 ms, and a health report 60 s old is accepted
// while one 61 s old or ahead is refused.
TEST_F(RelayEventRoute, Answers) {
  const std::string receipt = usage::relayUsageReceipt(relayUsage());
  const std::string usage = R"("usage":)" + usageJSON(relayUsage());
  auto clientUsage = relayUsage();
  clientUsage.source = "clientSessionReport";
  // A sessionEnd body padded with trailing spaces to exactly `relayNodeMaximumBodyBytes`. One more
  // byte makes the read fail, which the route answers as an authentication rejection.
  const std::string exactly = [] {
    std::string b = event("sessionEnd", session);
    return b + std::string(relayNodeMaximumBodyBytes - b.size(), ' ');
  }();
  // `setUp` runs on the rig before the post. The "media type parameters" row shows that
  // parameters, surrounding spaces and letter case of the media type are all ignored.
  struct row {
    std::string name;
    std::string body;
    int status;
    std::string answer;
    std::function<void(rig&)> setUp = {};
    std::string contentType = "application/json";
    std::string signature = "good";
  } rows[] = {
      {"media type", event("sessionEnd", session), 415, refused("JSON required"), {}, "text/plain"},
      {"media type parameters", event("sessionEnd", session), 200, R"({"ok":true})", {},
       " Application/JSON ; charset=utf-8"},
      {"bad signature", event("sessionEnd", session), 401, refused("authentication rejected"), {}, "application/json",
       "bad"},
      {"exactly the bound", exactly, 200, R"({"ok":true})"},
      {"over the bound", exactly + " ", 401, refused("authentication rejected")},
      {"version 2", event("sessionEnd", session, t0ms, "2"), 400, refused("invalid relay event")},
      {"unknown key", event("sessionEnd", session + R"(,"extra":1)"), 400, refused("invalid relay event")},
      {"mistyped value", event("sessionEnd", session, t0ms, "\"1\""), 400, refused("invalid relay event")},
      {"two objects", event("sessionEnd", session) + "{}", 400, refused("invalid relay event")},
      {"not an object", "[1]", 400, refused("invalid relay event")},
      {"short node ID", event("sessionEnd", session, t0ms, "1", "eu"), 400, refused("invalid relay event")},
      {"node ID with slash", event("sessionEnd", session, t0ms, "1", "eu/node"), 400, refused("invalid relay event")},
      {"receipt on a session", event("sessionStart", session + R"(,"requireUsageReceipt":true)"), 400,
       refused("invalid relay event")},
      {"receipt on an unknown kind", event("sessionPause", R"("requireUsageReceipt":true)"), 400,
       refused("invalid relay event")},
      {"unknown kind", event("sessionPause", session), 400, refused("invalid relay event kind")},
      {"observed 0", event("sessionEnd", session, 0), 400, refused("invalid relay event")},
      {"observed 120 s ago", event("sessionEnd", session, t0ms - 120000), 200, R"({"ok":true})"},
      {"observed 120 s ahead", event("sessionEnd", session, t0ms + 120000), 200, R"({"ok":true})"},
      {"observed 120.001 s ago", event("sessionEnd", session, t0ms - 120001), 400, refused("invalid relay event")},
      {"observed 120.001 s ahead", event("sessionEnd", session, t0ms + 120001), 400, refused("invalid relay event")},
      {"health", event("healthUpdate", health, t0ms - 60000), 200, R"({"ok":true})"},
      {"health 61 s old", event("healthUpdate", health, t0ms - 61000), 400, refused("invalid relay health event")},
      {"health 61 s ahead", event("healthUpdate", health, t0ms + 61000), 400, refused("invalid relay health event")},
      {"health without snapshot", event("healthUpdate", ""), 400, refused("invalid relay health event")},
      {"health with a session", event("healthUpdate", health + "," + session), 400,
       refused("invalid relay health event")},
      {"health no sessions", event("healthUpdate", R"("health":{"maximumSessions":0,"maximumForwardedBytes":1})"), 400,
       refused("invalid relay health event")},
      {"usage with receipt", event("usageComplete", usage + R"(,"requireUsageReceipt":true)"), 200,
       R"({"ok":true,"usageReceipt":")" + receipt + R"("})"},
      {"usage without receipt", event("usageComplete", usage), 200, R"({"ok":true})"},
      {"usage of a client", event("usageComplete", R"("usage":)" + usageJSON(clientUsage)), 400,
       refused("invalid relay usage event")},
      {"usage missing", event("usageComplete", R"("requireUsageReceipt":true)"), 400,
       refused("invalid relay usage event")},
      {"usage with a session", event("usageComplete", usage + "," + session), 400,
       refused("invalid relay usage event")},
      {"usage with an unknown key", event("usageComplete", R"("usage":{"version":1,"colour":"red"})"), 400,
       refused("invalid relay event")},
      {"usage before retention, receipt", event("usageComplete", usage + R"(,"requireUsageReceipt":true)"), 410,
       R"({"ok":false,"error":"usage event outside collector retention","usageRetentionCutoffMilliseconds":)" +
           std::to_string(t0ms) + "}",
       [](rig& f) { f.ledger.cutoff = static_cast<std::int64_t>(t0ms); }},
      {"usage before retention, no receipt", event("usageComplete", usage), 503,
       refused("usage persistence unavailable"),
       [](rig& f) { f.ledger.cutoff = static_cast<std::int64_t>(t0ms); }},
      {"ledger failure", event("usageComplete", usage + R"(,"requireUsageReceipt":true)"), 503,
       refused("usage persistence unavailable"),
       [](rig& f) { f.ledger.failure = platform::makeError("disk full"); }},
      {"deleted account, journal", event("usageComplete", usage + R"(,"requireUsageReceipt":true)"), 200,
       R"({"ok":true,"usageReceipt":")" + receipt + R"("})",
       [](rig& f) {
         // Both the store and the ledger know of the deletion, and the journal lets the route give
         // the receipt.
         f.store.deleted.insert(accountKey);
         f.ledger.deleted.insert(accountKey);
         f.store.journal = true;
       }},
      {"deleted account, no journal", event("usageComplete", usage + R"(,"requireUsageReceipt":true)"), 503,
       refused("durable deletion record required"),
       [](rig& f) {
         // With no journal, the ledger has already taken the event when the route refuses the
         // receipt.
         f.store.deleted.insert(accountKey);
         f.ledger.deleted.insert(accountKey);
       }},
      {"deleted account, no receipt", event("usageComplete", usage), 200, R"({"ok":true})",
       [](rig& f) { f.store.deleted.insert(accountKey); }},
      {"start", event("sessionStart", session), 200,
       R"({"ok":true,"leaseExpiresAtMilliseconds":)" + std::to_string(t0ms + 90000) + "}"},
      {"heartbeat", event("sessionHeartbeat", session), 200,
       R"({"ok":true,"leaseExpiresAtMilliseconds":)" + std::to_string(t0ms + 80000) + "}"},
      {"start unknown", event("sessionStart", session), 404, refused("relay session rejected"),
       [](rig& f) { f.sessions.failure = errRelaySessionUnknown; }},
      {"heartbeat unknown", event("sessionHeartbeat", session), 404, refused("relay session rejected"),
       [](rig& f) { f.sessions.failure = errRelaySessionUnknown; }},
      {"start at capacity", event("sessionStart", session), 409, refused("relay session rejected"),
       [](rig& f) { f.sessions.failure = errRelaySessionCapacity; }},
      {"end on another node", event("sessionEnd", session), 409, refused("relay session rejected"),
       [](rig& f) { f.sessions.failure = errRelaySessionWrongNode; }},
      {"session without allocation", event("sessionStart", R"("accountKey":")" + accountKey + R"(")"), 400,
       refused("invalid relay session event")},
      {"session with a bad allocation", event("sessionStart", R"("allocationID":"0f8fad5b","accountKey":")" +
                                                                  accountKey + R"(")"),
       400, refused("invalid relay session event")},
      {"session with an upper-case key",
       event("sessionStart", R"("allocationID":")" + allocationID + R"(","accountKey":"84E41E34C79B74C0293D7C50A241B4B0106DF0CD2C10987DD1F7723FC1BA727D")"),
       400, refused("invalid relay session event")},
      {"session with health", event("sessionEnd", session + "," + health), 400, refused("invalid relay session event")},
  };
  // A fresh rig for each row, so nonces, ledger entries and session calls never carry over.
  for (const auto& r : rows) {
    rig f;
    if (r.setUp) r.setUp(f);
    expectAnswer(f.post(r.body, r.contentType, r.signature), r.status, r.answer, r.name);
  }
}

TEST_F(RelayEventRoute, AuthenticatesTheExactRequestBeforeDecoding) {
  rig f;
  // Version 2 passes authentication but fails decoding, which shows that the signature was checked
  // first.
  const std::string body = event("sessionEnd", session, t0ms, "2");
  expectAnswer(f.post(body), 400, refused("invalid relay event"), "version 2");
  ASSERT_EQ(f.nodes.seen.size(), 1u);
  // The authenticator saw the method, path and body byte for byte.
  EXPECT_EQ(f.nodes.seen[0], "POST /internal/v1/relay-events " + body);
  // The nonce was spent although the event was refused.
  f.nonce = "1";
  // Fixing the nonce to "1" repeats the counter nonce of the first post.
  expectAnswer(f.post(body), 401, refused("authentication rejected"), "resent");
  // Neither the refused event nor the replay reached the session registry.
  EXPECT_TRUE(f.sessions.calls.empty());
  // The media type is refused before the body is read or authenticated.
  f.nonce.clear();
  // The count stays at two because the refused media type never reached the authenticator.
  expectAnswer(f.post(body, "text/plain"), 415, refused("JSON required"), "media type");
  EXPECT_EQ(f.nodes.seen.size(), 2u);
}

TEST_F(RelayEventRoute, SessionCallsPassTheEventOnAsReceived) {
  rig f;
  // An upper-case UUID, which is accepted and passed on without any change of case.
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const std::string members = R"("allocationID":")" + upper + R"(","accountKey":")" + accountKey + R"(")";
  EXPECT_EQ(f.post(event("sessionStart", members)).status, 200);
  EXPECT_EQ(f.post(event("sessionHeartbeat", members)).status, 200);
  EXPECT_EQ(f.post(event("sessionEnd", members)).status, 200);
  const std::string args = "eu-node-1 " + upper + " " + accountKey;
  // Each call receives node ID, allocation ID and key exactly as sent.
  EXPECT_EQ(f.sessions.calls, (std::vector<std::string>{"admit " + args, "heartbeat " + args, "end " + args}));
  // Only the accepted end released the allocation in the store.
  EXPECT_EQ(f.store.releases, (std::vector<std::string>{upper + " " + accountKey}));

  // A refused end leaves the store's record.
  f.sessions.failure = errRelaySessionWrongNode;
  // A refused end answers 409 and releases nothing.
  EXPECT_EQ(f.post(event("sessionEnd", members)).status, 409);
  EXPECT_EQ(f.store.releases.size(), 1u);
}

TEST_F(RelayEventRoute, UsageTwiceGetsTheSameReceipt) {
  rig f;
  const std::string body =
      event("usageComplete", R"("usage":)" + usageJSON(relayUsage()) + R"(,"requireUsageReceipt":true)");
  // The same body is posted twice, each time with a fresh counter nonce.
  auto first = f.post(body);
  auto second = f.post(body);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(second.status, 200);
  // Both answers carry the same receipt.
  EXPECT_EQ(first.body, second.body);
  // The ledger was called twice but kept one entry.
  EXPECT_EQ(f.ledger.records, 2);
  EXPECT_EQ(f.ledger.kept.size(), 1u);

  // Without a journal the deleted account's event reaches the ledger first.
  rig g;
  // A deleted account with no deletion journal.
  g.store.deleted.insert(accountKey);
  g.ledger.deleted.insert(accountKey);
  EXPECT_EQ(g.post(body).status, 503);
  // The refusal came after the ledger call, which ran once.
  EXPECT_EQ(g.ledger.records, 1);
}

TEST_F(RelayEventRoute, HealthUpdateStoresTheSnapshotAtItsObservationTime) {
  rig f;
  // Observed 5 s before t0, which is inside the health window.
  EXPECT_EQ(f.post(event("healthUpdate", health, t0ms - 5000)).status, 200);
  // The snapshot is stored at its observation time, not at the handler's clock.
  EXPECT_EQ(f.healthRegistry.updates,
            (std::vector<std::string>{
                "eu-node-1 " + std::to_string(t0ms - 5000) +
                R"( {"activeSessions":1,"maximumSessions":10,"forwardedBytes":5,"maximumForwardedBytes":100,)"
                R"("acceptingNewAllocations":true,"udpAvailable":true,"tcpAvailable":false})"}));
  // The presence-only registry refuses every report.
  rig g;
  relayNodeHealthService presenceOnly;
  // Swapped in before the first post, so the handler is built with it.
  g.services.relayHealth = &presenceOnly;
  expectAnswer(g.post(event("healthUpdate", health)), 400, refused("invalid relay health event"), "presence only");
}

}  // namespace
}  // namespace service
