// The forwarder with the real relay node client and usage ledgers, against a
// collector of the test's own: an HTTPS server on 127.0.0.1 with a throw-away
// certificate that checks the node-to-node headers with the real
// authenticator and answers from a script.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "relay/platform/async/async_test_support.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/platform/http/http_test_support.hpp"
#include "relay/platform/http/server.hpp"
#include "relay/relayplane/relay_node_client.hpp"
#include "relay/relayplane/relay_node_events.hpp"
#include "relay/relayplane/relay_usage_forwarder.hpp"
#include "relay/service/relay_node_event_records.hpp"
#include "relay/usage/usage_ledger.hpp"
#include "relay/usage/usage_record_test_support.hpp"

namespace relayplane {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using namespace std::chrono_literals;
using platform::error;
using usage::usageLedgerEvent;
using timePoint = std::chrono::system_clock::time_point;

// Key shared by the node client, which signs requests with it base64-encoded, and the collector's
// authenticator, which checks them.
const platform::bytes sharedSecret(32, 0x5a);

// Milliseconds since the epoch, the unit of the records' end times.
std::int64_t unixMs(timePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The outbox seen through the relay plane's interface, with every removal
// call's size recorded.
class recordingOutbox final : public relayUsageLedger {
 public:
  // Wraps the real ledger in the relay-plane adapter and forwards every call to it. Only
  // removeDeliveredRelayEvents adds behaviour.
  explicit recordingOutbox(usage::usageLedger* ledger) : inner_(ledger) {}
  bool present() const override { return inner_.present(); }
  error recordRelay(const relayUsageLogEvent& w) override { return inner_.recordRelay(w); }
  std::size_t retainedEventCount() override { return inner_.retainedEventCount(); }
  timePoint now() const override { return inner_.now(); }
  std::chrono::milliseconds retention() const override { return inner_.retention(); }
  std::vector<usageLedgerEvent> relayEventsSnapshot() override { return inner_.relayEventsSnapshot(); }
  error removeDeliveredRelayEvents(const std::vector<usageLedgerEvent>& delivered) override {
    // Logged before the real removal, so a failing removal still appears here.
    removals.push_back(delivered.size());
    return inner_.removeDeliveredRelayEvents(delivered);
  }
  error expireRelayOutbox() override { return inner_.expireRelayOutbox(); }
  void countCollectorRetentionRejected() override { inner_.countCollectorRetentionRejected(); }
  std::vector<std::size_t> removals;  // the forwarder's task only

 private:
  usage::relayPlaneUsageLedger inner_;
};

// What the collector does with one authenticated "usageComplete" event.
enum class answer { store, drop, retention, wrongReceipt };

// Each test gets two real ledgers in a temporary directory: the collector's, and the outbox the
// forwarder drains. It also gets an HTTPS server and a relay node client pointing at it, all on a
// four-thread pool.
class RelayUsageForwarderDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cert.ok);
    // Thirty-day retention and the system clock, so the one-hour-old records of freshRecords are
    // accepted.
    auto built = usage::newUsageLedger(dir.file("collector.jsonl"), std::chrono::hours(24 * 30),
                                       [] { return std::chrono::system_clock::now(); },
                                       [](const std::string&) { return false; });
    ASSERT_TRUE(built) << built.error().text();
    collector = std::move(*built);
    built = usage::newUsageLedger(dir.file("outbox.jsonl"), std::chrono::hours(24 * 30),
                                  [] { return std::chrono::system_clock::now(); },
                                  [](const std::string&) { return false; });
    ASSERT_TRUE(built) << built.error().text();
    outboxLedger = std::move(*built);
    outbox = std::make_unique<recordingOutbox>(outboxLedger.get());

    http::serverOptions options;
    // Port 0 lets the system pick a free port, which server->port() later reports for the client's
    // URL.
    options.listenAddress = "127.0.0.1:0";
    options.tls = http::tlsServerOptions{cert.cert, cert.key};
    auto s = http::newServer(pool.executor(), options,
                             [this](http::request& req) -> asio::awaitable<http::response> { return handle(req); });
    ASSERT_TRUE(s) << s.error().text();
    server = std::move(*s);
    // listen returns an empty error on success.
    ASSERT_FALSE(server->listen());
    // Serves in the background for the fixture's lifetime; TearDown stops it.
    asio::co_spawn(pool.executor(), [srv = server.get()]() -> asio::awaitable<void> { (void)co_await srv->serve(); },
                   asio::detached);

    relayNodeClient::options clientOptions;
    // The client trusts the test certificate through this CA file, so TLS verification runs for
    // real.
    clientOptions.caFile = cert.cert;
    auto c = newRelayNodeClient(pool.executor(), "https://127.0.0.1:" + std::to_string(server->port()),
                                platform::encodeBase64(sharedSecret), "node-a", clientOptions);
    ASSERT_TRUE(c) << c.error().text();
    client = std::move(*c);
  }
  void TearDown() override {
    // Bounded shutdown so a hung connection cannot stall the suite. It is skipped when SetUp
    // failed before the server existed.
    if (server) server->shutdownBlocking(1s);
  }

  asio::awaitable<http::response> handle(http::request& req) {
    // An unreadable or oversized body is answered 400 before authentication is tried.
    auto body = co_await req.readBody(service::relayNodeMaximumBodyBytes);
    if (!body) co_return http::response(400);
    const auto now = std::chrono::system_clock::now();
    // A failed check is counted so tests can assert that every real request carried valid
    // node-to-node headers.
    if (!authenticator.authenticate(req.method(), req.path(), req.headers(), *body, now)) {
      ++rejectedSignatures;
      co_return json(401, {.ok = false, .error = "authentication rejected"});
    }
    auto event = service::decodeRelayNodeEventEnvelope(*body, now);
    // Only a usageComplete event carrying a usage record and asking for a receipt is a valid
    // delivery here; anything else gets 400.
    if (!event || event->kind != service::relayNodeEventUsageComplete || !event->usage || !event->requireUsageReceipt)
      co_return json(400, {.ok = false, .error = "invalid relay event"});
    const usageLedgerEvent& usage = *event->usage;
    answer a;
    {
      std::lock_guard lock(mu);
      // Every authenticated delivery attempt is logged, including those the script later refuses
      // or drops. The script receives the 1-based count of attempts, this one included, so n == 5
      // is the fifth submission of the test.
      seen.push_back(usage.eventID);
      a = script ? script(usage, seen.size()) : answer::store;
    }
    switch (a) {
      case answer::drop: {
        // The connection closes with no answer at all.
        auto stream = co_await req.takeOver();
        co_return http::response(500);
      }
      case answer::retention:
        // A 410 with the fixture's cutoff, which the client turns into a retention error carrying
        // that cutoff.
        co_return json(410, {.ok = false,
                             .error = "usage event outside collector retention",
                             .usageRetentionCutoffMilliseconds = retentionCutoff});
      case answer::wrongReceipt:
        // A 200 whose receipt the tests expect the client to reject as missing or mismatched.
        co_return json(200, {.ok = true, .usageReceipt = std::string(64, '0')});
      case answer::store:
        break;
    }
    // Answered only after the append returned.
    if (error err = collector->record(usage)) co_return json(503, {.ok = false, .error = err.text()});
    // The receipt derived from the stored record is what lets the client treat the delivery as
    // durable.
    co_return json(200, {.ok = true, .usageReceipt = usage::relayUsageReceipt(usage)});
  }

  static http::response json(int status, const service::relayNodeEventResponse& r) {
    http::response out(status);
    out.headers.set("Content-Type", "application/json");
    out.body = service::encodeRelayNodeEventResponse(r);
    return out;
  }

  void seed(const std::vector<usageLedgerEvent>& records) {
    // Records go into the outbox through the plain ledger, not the recording wrapper, so seeding
    // adds nothing to removals.
    for (const auto& r : records) ASSERT_FALSE(outboxLedger->record(r)) << r.eventID;
  }
  std::vector<std::string> seenIDs() {
    std::lock_guard lock(mu);
    return seen;
  }
  static std::vector<std::string> idsOf(const std::vector<usageLedgerEvent>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.eventID);
    return out;
  }
  error pass() {
    // A fresh forwarder per pass with the default clock; only the ledger's contents carry state
    // from one pass to the next.
    relayUsageForwarder forwarder(outbox.get(), client.get());
    return pool.run(forwarder.forwardOnce());
  }

  platform::asyncTest::ioPool pool{4};
  http::testing::testCertificate cert;
  http::testing::tempDir dir;
  relayNodeAuthenticator authenticator{sharedSecret};
  std::unique_ptr<usage::usageLedger> collector;
  std::unique_ptr<usage::usageLedger> outboxLedger;
  std::unique_ptr<recordingOutbox> outbox;
  std::unique_ptr<http::server> server;
  std::unique_ptr<relayNodeClient> client;
  std::mutex mu;
  // The tests set it between passes, while no request is in flight. An empty script stores every
  // event.
  std::function<answer(const usageLedgerEvent&, std::size_t)> script;  // guarded by mu; set before a pass
  std::vector<std::string> seen;                                        // guarded by mu
  // Only read for answer::retention. Tests set it to a time relative to now.
  std::uint64_t retentionCutoff = 0;
  std::atomic<int> rejectedSignatures{0};
};

std::vector<usageLedgerEvent> freshRecords(int n, const std::string& account = "account") {
  // Records that ended an hour ago, one millisecond apart, so they are well inside both ledgers'
  // retention and keep their seeding order in snapshots.
  const auto base = static_cast<std::uint64_t>(unixMs(std::chrono::system_clock::now() - 1h));
  std::vector<usageLedgerEvent> out;
  for (int i = 0; i < n; ++i) {
    auto r = usage::testing::validRelayRecord(account + std::to_string(i), base + static_cast<std::uint64_t>(i));
    // Every record of one call shares one account key, derived from the account name.
    r.accountKey = usage::testing::usageKey(account);
    out.push_back(r);
  }
  return out;
}

TEST_F(RelayUsageForwarderDelivery, ThreeHundredAcknowledgedRecordsLeaveIn128_128_44) {
  const auto records = freshRecords(300);
  seed(records);
  EXPECT_FALSE(pass());
  // 300 acknowledged records leave in two full batches of 128 plus the remaining 44.
  EXPECT_EQ(outbox->removals, (std::vector<std::size_t>{128, 128, 44}));
  EXPECT_TRUE(outboxLedger->relayEventsSnapshot().empty());
  // The collector holds exactly the seeded records, so nothing was stored twice or lost.
  EXPECT_EQ(collector->relayEventsSnapshot(), records);
  EXPECT_EQ(seenIDs(), idsOf(records));
  EXPECT_EQ(rejectedSignatures.load(), 0);
}

TEST_F(RelayUsageForwarderDelivery, TransportDropOnTheFifthRemovesTheFirstFour) {
  const auto records = freshRecords(10);
  seed(records);
  script = [](const usageLedgerEvent&, std::size_t n) { return n == 5 ? answer::drop : answer::store; };
  error err = pass();
  // The fifth request is the dropped one, so four were acknowledged. They leave in a single final
  // removal, and records 5 to 10 stay.
  EXPECT_TRUE(err) << "the pass must end with the transport error";
  EXPECT_EQ(seenIDs().size(), 5u);
  EXPECT_EQ(outbox->removals, (std::vector<std::size_t>{4}));
  EXPECT_EQ(outboxLedger->relayEventsSnapshot(), std::vector(records.begin() + 4, records.end()));

  // The next pass delivers the rest, the fifth included.
  script = nullptr;
  EXPECT_FALSE(pass());
  EXPECT_TRUE(outboxLedger->relayEventsSnapshot().empty());
  EXPECT_EQ(collector->relayEventsSnapshot(), records);
}

TEST_F(RelayUsageForwarderDelivery, RetentionRefusalReordersAndSkipsTheAccountsOlderRecords) {
  const auto now = static_cast<std::uint64_t>(unixMs(std::chrono::system_clock::now()));
  auto record = [&](const char* id, const char* account, std::uint64_t agoMs) {
    auto r = usage::testing::validRelayRecord(id, now - agoMs);
    r.accountKey = usage::testing::usageKey(account);
    return r;
  };
  const auto a1 = record("a1", "A", 5000), b1 = record("b1", "B", 4500), a2 = record("a2", "A", 4000),
             b2 = record("b2", "B", 3500), a3 = record("a3", "A", 2000), b3 = record("b3", "B", 1500);
  // Seeded times, as milliseconds before now: a1 5000, b1 4500, a2 4000, b2 3500, a3 2000, b3
  // 1500. The cutoff sits at 3000, so after a1's refusal a3 and b3 move ahead. a2 then falls under
  // A's cutoff and is never sent.
  seed({a1, b1, a2, b2, a3, b3});
  retentionCutoff = now - 3000;
  script = [&](const usageLedgerEvent& e, std::size_t) {
    return e.eventID == a1.eventID ? answer::retention : answer::store;
  };
  error err = pass();
  EXPECT_EQ(usage::usageLedgerRetentionCutoff(err), static_cast<std::int64_t>(now - 3000)) << err.text();
  // Records inside the window go first; A's older record is never sent.
  EXPECT_EQ(seenIDs(), idsOf({a1, a3, b3, b1, b2}));
  // a1's refusal and a2's skip are each counted once.
  EXPECT_EQ(outboxLedger->collectorRetentionRejectedEvents(), 2u);
  EXPECT_EQ(outboxLedger->relayEventsSnapshot(), (std::vector<usageLedgerEvent>{a1, a2}));
  EXPECT_EQ(collector->relayEventsSnapshot(), (std::vector<usageLedgerEvent>{b1, b2, a3, b3}));
}

TEST_F(RelayUsageForwarderDelivery, AWrongReceiptEndsThePassAndKeepsTheRecord) {
  const auto records = freshRecords(4);
  seed(records);
  script = [](const usageLedgerEvent&, std::size_t n) { return n == 3 ? answer::wrongReceipt : answer::store; };
  error err = pass();
  // The third record gets the bad receipt. The first two leave in one removal, and records 3 and 4
  // stay.
  EXPECT_EQ(err.text(), "durable relay usage acknowledgement missing or mismatched");
  EXPECT_EQ(seenIDs().size(), 3u);
  EXPECT_EQ(outbox->removals, (std::vector<std::size_t>{2}));
  EXPECT_EQ(outboxLedger->relayEventsSnapshot(), std::vector(records.begin() + 2, records.end()));
}

// Crash safety: a child process forwards a fresh outbox to this collector and
// is killed at a random moment. Afterwards both ledger files load and every
// seeded record is in the outbox or the collector (in both is allowed).
TEST_F(RelayUsageForwarderDelivery, KilledForwarderLosesNoRecord) {
  // Each round uses a fresh outbox file and its own account. Every round sends to the fixture's
  // running server and collector, whose file is reloaded from disk afterwards.
  constexpr int rounds = 200;
  constexpr int perRound = 12;
  // A fixed seed makes the sequence of kill delays repeatable from run to run.
  std::mt19937 random(20261216);
  int killedMidway = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string outboxPath = dir.file("crash-outbox-" + std::to_string(round) + ".jsonl");
    std::vector<usageLedgerEvent> records;
    {
      auto seeded = usage::newUsageLedger(outboxPath, std::chrono::hours(24 * 30),
                                          [] { return std::chrono::system_clock::now(); },
                                          [](const std::string&) { return false; });
      ASSERT_TRUE(seeded) << seeded.error().text();
      records = freshRecords(perRound, "crash-" + std::to_string(round));
      for (const auto& r : records) ASSERT_FALSE((*seeded)->record(r));
    }
    // Read in the parent before forking, so the child only needs these plain values.
    const auto port = server->port();
    const std::string caFile = cert.cert;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child: its own event loop, client and outbox, passes until done.
      platform::asyncTest::ioPool childPool{2};
      relayNodeClient::options o;
      o.caFile = caFile;
      auto c = newRelayNodeClient(childPool.executor(), "https://127.0.0.1:" + std::to_string(port),
                                  platform::encodeBase64(sharedSecret), "node-a", o);
      auto l = usage::newUsageLedger(outboxPath, std::chrono::hours(24 * 30),
                                     [] { return std::chrono::system_clock::now(); },
                                     [](const std::string&) { return false; });
      // Exit status 2 marks a child that could not set up. It still counts as finished, not
      // killed, in the check below.
      if (!c || !l) ::_exit(2);
      usage::relayPlaneUsageLedger childOutbox(l->get());
      relayUsageForwarder forwarder(&childOutbox, c->get());
      // Three passes give the child time to finish delivering, so some rounds end before the kill.
      for (int i = 0; i < 3; ++i) (void)childPool.run(forwarder.forwardOnce());
      ::_exit(0);
    }
    // A random delay of up to 0.4 s, so kills land at different points of a pass.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 400000)(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Only a child that the signal actually ended counts. A child that exited on its own before
    // the kill is not counted.
    if (WIFSIGNALED(status)) ++killedMidway;

    auto reloaded = usage::newUsageLedger(outboxPath, std::chrono::hours(24 * 30),
                                          [] { return std::chrono::system_clock::now(); },
                                          [](const std::string&) { return false; });
    ASSERT_TRUE(reloaded) << "round " << round << ": outbox does not load: " << reloaded.error().text();
    auto collected = usage::newUsageLedger(dir.file("collector.jsonl"), std::chrono::hours(24 * 30),
                                           [] { return std::chrono::system_clock::now(); },
                                           [](const std::string&) { return false; });
    ASSERT_TRUE(collected) << "round " << round << ": collector does not load: " << collected.error().text();
    std::set<std::string> held;
    // The union of both ledgers by event ID. A record present in both counts once, since a kill
    // between the collector's append and the outbox removal may leave a duplicate.
    for (const auto& r : (*reloaded)->relayEventsSnapshot()) held.insert(r.eventID);
    for (const auto& r : (*collected)->relayEventsSnapshot()) held.insert(r.eventID);
    for (const auto& r : records) ASSERT_EQ(held.count(r.eventID), 1u) << "round " << round << ": lost " << r.eventID;
  }
  // Most rounds must really cut a pass off, or the test shows nothing.
  EXPECT_GT(killedMidway, rounds / 2);
}

}  // namespace
}  // namespace relayplane
