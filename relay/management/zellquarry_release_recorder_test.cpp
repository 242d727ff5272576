// The release recorder: its store operations, the feed fetch against a local
// HTTPS server, and the task run against that server through its parameters.
#include "relay/management/zellquarry_release_recorder.hpp"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "relay/management/zellquarry_background_test_support.hpp"
#include "relay/management/zellquarry_management_test_support.hpp"
#include "relay/platform/async/async_test_support.hpp"
#include "relay/platform/async/task_group.hpp"
#include "relay/platform/http/http_test_support.hpp"

namespace management {
namespace {

using namespace management::testing;
using namespace std::chrono_literals;
namespace http = platform::http;
namespace asio = boost::asio;

// Runs a task without a value on the pool and waits for its end.
void runToEnd(http::testing::ioPool& pool, asio::awaitable<void> task) {
  // Wraps the void task in one that returns true, so pool.run yields a value only when the task
  // really finished.
  auto done = [](asio::awaitable<void> t) -> asio::awaitable<bool> {
    co_await std::move(t);
    co_return true;
  };
  EXPECT_TRUE(pool.run(done(std::move(task)))) << "the task never ended";
}

// A full revision, so recordServerRelease stores auto-server-89abcdef.
const std::string revision = "89abcdef0123456789abcdef0123456789abcdef";

// Only the ID and the version vary between records, so each row isolates one duplicate rule.
managementRelease macRecord(std::string id, std::string version) {
  managementRelease r;
  r.id = std::move(id);
  r.platform = "mac";
  r.version = std::move(version);
  r.channel = "inAppUpdate";
  r.revision = "01234567";
  r.notes = {"修复"};
  r.releasedAt = testNow;
  r.source = "admin";
  return r;
}

class ReleaseRecorderStore : public ::testing::Test {
 protected:
  void SetUp() override {
    store = openFresh(dir);
    ASSERT_TRUE(store);
  }
  // Reads the auto- rows straight from the database file with the sqlite3 tool, one '|'-joined
  // line per row in ID order, so mac rows sort before server rows.
  std::string automatic() {
    return sqlite3(dir / "customers.db",
                   "SELECT id || '|' || platform || '|' || version || '|' || channel || '|' || revision || '|' || "
                   "notes || '|' || source FROM releases WHERE id LIKE 'auto-%' ORDER BY id");
  }
  tempDir dir;
  std::shared_ptr<managementStore> store;
};

TEST_F(ReleaseRecorderStore, AnAutomaticRecordIsKeptOncePerPlatformAndVersion) {
  ASSERT_FALSE(store->recordAutomaticRelease(shortContext(), testNow, macRecord("auto-mac-1402", "1.4.2 (1402)")));
  // The notes are stored as the text of a JSON array.
  const std::string once = "auto-mac-1402|mac|1.4.2 (1402)|inAppUpdate|01234567|[\"修复\"]|admin\n";
  EXPECT_EQ(automatic(), once);
  struct row {
    const char* name;
    managementRelease release;
  };
  for (const row& r : {
           // Rows: an exact repeat, a new ID with a stored version, a stored ID with a new
           // version, and a version the embedded history already lists. Each returns no error yet
           // adds no row.
           row{"the same record again", macRecord("auto-mac-1402", "1.4.2 (1402)")},
           row{"another ID, the same version", macRecord("auto-mac-x", "1.4.2 (1402)")},
           row{"the same ID, another version", macRecord("auto-mac-1402", "1.4.3 (1402)")},
           row{"a version the history lists", macRecord("auto-mac-107", "1.0.1 (107)")},
       }) {
    EXPECT_FALSE(store->recordAutomaticRelease(shortContext(), testNow, r.release)) << r.name;
    EXPECT_EQ(automatic(), once) << r.name;
  }
  // A console record of that version keeps it out too, whatever its source.
  managementRelease console = macRecord("5d7e0a1c-3f7b-4a8e-9f00-000000000001", "2.0.0 (2000)");
  ASSERT_FALSE(store->addRelease(shortContext(), testNow, console));
  EXPECT_FALSE(store->recordAutomaticRelease(shortContext(), testNow, macRecord("auto-mac-2000", "2.0.0 (2000)")));
  EXPECT_EQ(automatic(), once);
}

TEST_F(ReleaseRecorderStore, AnInvalidRecordIsRefused) {
  managementRelease r = macRecord("auto-mac-1", "1.0.0 (1)");
  // Thirteen notes here, then a release time 25 hours after now below. Both are refused with
  // errInvalidAutomaticRelease and leave no row.
  r.notes.assign(13, "n");
  auto err = store->recordAutomaticRelease(shortContext(), testNow, r);
  EXPECT_TRUE(err.is(errInvalidAutomaticRelease)) << err.text();
  r = macRecord("auto-mac-1", "1.0.0 (1)");
  r.releasedAt = testNow + 25LL * 3600 * 1000;
  EXPECT_TRUE(store->recordAutomaticRelease(shortContext(), testNow, r).is(errInvalidAutomaticRelease));
  EXPECT_EQ(automatic(), "");
}

TEST_F(ReleaseRecorderStore, TheConsoleRecordLimitDoesNotApply) {
  // Fills the table with 10000 console rows through a recursive CTE, enough for addRelease to hit
  // errManagementLimit while an automatic record is still stored.
  ASSERT_EQ(sqlite3(dir / "customers.db",
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
                    "INSERT INTO releases SELECT printf('c%05d', i), 'ipad', 'v' || i, 'appStore', '', '[\"n\"]', "
                    "1767225600000, 1767225600000, 'admin' FROM n;"),
            "");
  EXPECT_TRUE(store->addRelease(shortContext(), testNow, macRecord("5d7e0a1c-3f7b-4a8e-9f00-000000000002", "3.0.0 (3)"))
                  .is(errManagementLimit));
  EXPECT_FALSE(store->recordAutomaticRelease(shortContext(), testNow, macRecord("auto-mac-3", "3.0.0 (3)")));
  EXPECT_NE(automatic().find("auto-mac-3|"), std::string::npos);
}

TEST_F(ReleaseRecorderStore, TheServerBuildIsRecordedOnceAndDevelopmentBuildsNever) {
  // All zeros, a short revision and upper-case digits: each returns no error and stores nothing.
  for (const char* dev : {"0000000000000000000000000000000000000000", "89abcdef", "89ABCDEF0123456789ABCDEF0123456789ABCDEF"})
    EXPECT_FALSE(store->recordServerRelease(shortContext(), dev, testNow)) << dev;
  EXPECT_EQ(automatic(), "");
  ASSERT_FALSE(store->recordServerRelease(shortContext(), revision, testNow));
  // A second record of the same build, one second later, leaves just the one row.
  ASSERT_FALSE(store->recordServerRelease(shortContext(), revision, testNow + 1000));
  EXPECT_EQ(automatic(), "auto-server-89abcdef|server|89abcdef|production|89abcdef|[\"正式服务器更新到代码版本 89abcdef。\"]|admin\n");
}

// Pins the defaults the header documents.
TEST(ReleaseRecorderSettings, StartUpValues) {
  const releaseRecorderSettings s;
  EXPECT_EQ(s.firstDelay, 60s);
  EXPECT_EQ(s.firstDelaySpread, 30s);
  EXPECT_EQ(s.interval, 10min);
  EXPECT_EQ(s.client.timeout, 15s);
  EXPECT_EQ(s.client.maxBodyBytes, 65536u);
  EXPECT_EQ(s.client.keepBodyBytes, 0u);
  EXPECT_EQ(s.client.idleConnections, 0u);
  EXPECT_EQ(s.client.caFile, "");
  EXPECT_EQ(s.client.dialAddress, "");
}

// ---- against a local HTTPS feed

enum class feedAnswer { feed, redirect, exactBound, overBound, notFound, hang };

// A valid feed whose build can vary; the default gives auto-mac-1402.
std::string feedText(const std::string& build = "1402") {
  return fmt::format(R"({{"version":"1.4.2","build":"{}","downloadURL":"https://cdn.example/downloads/macos/)"
                     R"(0123456789abcdef0123456789abcdef01234567/App.dmg","notes":{{"zh-Hans":["修复"]}}}})",
                     build);
}

class ReleaseRecorderFeed : public ReleaseRecorderStore {
 protected:
  void SetUp() override {
    ReleaseRecorderStore::SetUp();
    ASSERT_TRUE(cert.ok);
    http::serverOptions o;
    // Port 0 lets the system choose a port; clientOptions reads the chosen port back.
    o.listenAddress = "127.0.0.1:0";
    o.tls = http::tlsServerOptions{cert.cert, cert.key, http::tlsVersion::tls12};
    server.emplace(pool, o, [this](http::request& req) -> asio::awaitable<http::response> {
      {
        std::lock_guard lock(mu);
        // Host header plus path is logged before the answer is built, so served() counts requests
        // received, not answered.
        requests.push_back(std::string(req.headers().value("Host")) + req.path());
      }
      http::response r;
      r.headers.set("Content-Type", "application/json");
      switch (mode.load()) {
        case feedAnswer::feed:
          r.body = feedText();
          break;
        case feedAnswer::redirect:
          r.status = 302;
          // A 302 still carries a valid feed body, so only the unfollowed redirect can make the
          // fetch fail.
          r.headers.set("Location", "https://elsewhere.example/updates/macos/stable.json");
          r.body = feedText();
          break;
        case feedAnswer::exactBound:
          // Padding after the JSON keeps it parseable: the body is exactly 65536 bytes here and
          // 65537 in the next case.
          r.body = feedText() + std::string(releaseFeedMaxBytes - feedText().size(), ' ');
          break;
        case feedAnswer::overBound:
          r.body = feedText() + std::string(releaseFeedMaxBytes + 1 - feedText().size(), ' ');
          break;
        case feedAnswer::notFound:
          r.status = 404;
          r.body = "{}";
          break;
        case feedAnswer::hang: {
          // Delays the answer by 2 s; redirect_error keeps a cancelled wait from throwing inside
          // the server.
          asio::steady_timer t(co_await asio::this_coro::executor, 2s);
          boost::system::error_code ec;
          co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          r.body = feedText();
          break;
        }
      }
      co_return r;
    });
  }
  http::clientOptions clientOptions() {
    http::clientOptions o = releaseFeedClientOptions();
    // The URL keeps localhost as its host for TLS and the Host header, while dialAddress sends the
    // connection to the test server.
    o.caFile = cert.cert;
    o.dialAddress = "127.0.0.1:" + std::to_string(server->port());
    return o;
  }
  releaseRecorderSettings settings(std::stop_token stop) {
    releaseRecorderSettings s;
    s.store = store;
    s.worker = &worker;
    s.controlURL = "https://localhost/v2/control";
    s.revision = revision;
    s.client = clientOptions();
    // A zero first delay, a 1 ms spread and 30 ms rounds make several polls happen within one
    // test.
    s.firstDelay = 0s;
    s.firstDelaySpread = 1ms;
    s.interval = 30ms;
    s.stop = std::move(stop);
    return s;
  }
  std::size_t served() {
    std::lock_guard lock(mu);
    return requests.size();
  }
  // Busy-waits in 2 ms steps for up to 20 s until at least n requests were received.
  bool waitForRequests(std::size_t n) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (served() < n)
      if (std::chrono::steady_clock::now() > limit) return false;
      else std::this_thread::sleep_for(2ms);
    return true;
  }
  // Stop first, then cancel the pending wait. The checks confirm that operation_aborted was
  // absorbed and nothing else escaped.
  void stopTask(std::stop_source& stop, platform::taskGroup& tasks) {
    stop.request_stop();
    tasks.cancel();
    runToEnd(pool, tasks.wait());
    EXPECT_EQ(tasks.running(), 0u);
    EXPECT_EQ(tasks.exceptionCount(), 0u);
  }

  http::testing::testCertificate cert;
  http::testing::ioPool pool;
  consoleWorker worker;
  std::optional<http::testing::runningServer> server;
  // Atomic because the handler reads it on pool threads while the test body writes it.
  std::atomic<feedAnswer> mode{feedAnswer::feed};
  std::mutex mu;
  std::vector<std::string> requests;  // guarded by mu
};

TEST_F(ReleaseRecorderFeed, OnlyA200WithinTheBoundIsRead) {
  auto client = http::client::create(pool.executor(), clientOptions());
  ASSERT_TRUE(client);
  struct row {
    const char* name;
    feedAnswer mode;
    bool ok;
  };
  for (const row& r : {
           row{"200", feedAnswer::feed, true},
           row{"65536 bytes", feedAnswer::exactBound, true},
           row{"65537 bytes", feedAnswer::overBound, false},
           row{"a redirect", feedAnswer::redirect, false},
           row{"404", feedAnswer::notFound, false},
       }) {
    mode = r.mode;
    // pool.run's result is engaged once the fetch ran to its end; its value is the fetch's own
    // result.
    auto got = pool.run(fetchMacUpdateFeed(*client, "https://localhost/updates/macos/stable.json"));
    ASSERT_TRUE(got) << r.name;
    if (r.ok) {
      ASSERT_TRUE(*got) << r.name << ": " << got->error().text();
      // Bodies that pass the fetch must also parse, padding included.
      EXPECT_TRUE(parseMacUpdateFeed(**got, testNow)) << r.name;
    } else {
      ASSERT_FALSE(*got) << r.name;
      EXPECT_TRUE(got->error().is(errUpdateFeedUnavailable)) << r.name << ": " << got->error().text();
    }
  }
}

TEST_F(ReleaseRecorderFeed, RecordsTheServerAndEachMacBuildOnceAndADeletedOneReturns) {
  std::stop_source stop;
  platform::taskGroup tasks;
  logCapture log;
  tasks.spawn(pool.executor(), runReleaseRecorder(settings(stop.get_token())));
  // Three requests mean at least two rounds finished, store writes included, since rounds run one
  // after another.
  ASSERT_TRUE(waitForRequests(3));
  const std::string both =
      "auto-mac-1402|mac|1.4.2 (1402)|inAppUpdate|01234567|[\"修复\"]|admin\n"
      "auto-server-89abcdef|server|89abcdef|production|89abcdef|[\"正式服务器更新到代码版本 89abcdef。\"]|admin\n";
  EXPECT_EQ(automatic(), both);
  ASSERT_FALSE(store->deleteRelease(shortContext(), "auto-mac-1402"));
  const std::size_t afterDelete = served();
  // Two more requests guarantee a full round after the delete, which records auto-mac-1402 again.
  ASSERT_TRUE(waitForRequests(afterDelete + 2));
  EXPECT_EQ(automatic(), both);
  stopTask(stop, tasks);
  std::lock_guard lock(mu);
  // Every request used the control URL's host and the fixed feed path.
  for (const auto& r : requests) EXPECT_EQ(r, "localhost/updates/macos/stable.json");
  EXPECT_EQ(log.count("not refreshed"), 0);
  EXPECT_EQ(log.count("not stored"), 0);
}

TEST_F(ReleaseRecorderFeed, EachFailedRoundLogsOneLine) {
  // A redirect and an oversized body both fail as errUpdateFeedUnavailable.
  for (feedAnswer failing : {feedAnswer::redirect, feedAnswer::overBound}) {
    mode = failing;
    {
      std::lock_guard lock(mu);
      requests.clear();
    }
    std::stop_source stop;
    platform::taskGroup tasks;
    logCapture log;
    tasks.spawn(pool.executor(), runReleaseRecorder(settings(stop.get_token())));
    ASSERT_TRUE(waitForRequests(3));
    // The third round's line comes once its answer is in.
    ASSERT_TRUE(platform::asyncTest::waitUntil([&] { return log.count("Mac release record not refreshed") >= 2; }));
    stopTask(stop, tasks);
    const int lines = log.count("Mac release record not refreshed");
    // The last round may be cancelled before it logs, so `lines` equals served() or is one less.
    EXPECT_GE(static_cast<std::size_t>(lines) + 1, served());
    EXPECT_LE(static_cast<std::size_t>(lines), served());
    // Feed failures never touch the server record stored at start.
    EXPECT_EQ(automatic().find("auto-mac-"), std::string::npos);
    EXPECT_NE(automatic().find("auto-server-89abcdef"), std::string::npos);
  }
}

TEST_F(ReleaseRecorderFeed, NothingIsLoggedOnceStopping) {
  // Each answer takes 2 s, so the stop arrives while a request is in flight.
  mode = feedAnswer::hang;
  std::stop_source stop;
  platform::taskGroup tasks;
  logCapture log;
  tasks.spawn(pool.executor(), runReleaseRecorder(settings(stop.get_token())));
  ASSERT_TRUE(waitForRequests(1));
  stopTask(stop, tasks);
  // The failure of that cut-off round happens while stopping, so it is not logged.
  EXPECT_EQ(log.count("Mac release record not refreshed"), 0);
}

TEST_F(ReleaseRecorderFeed, AnUnusableControlURLDisablesTheRecorder) {
  // A wrong scheme, an empty URL and an empty host: each disables the task before any request or
  // store write.
  for (const char* url : {"http://localhost/v2/control", "", "https:///v2/control"}) {
    logCapture log;
    releaseRecorderSettings s = settings({});
    s.controlURL = url;
    runToEnd(pool, runReleaseRecorder(std::move(s)));
    EXPECT_EQ(log.count("release recorder disabled: invalid control URL"), 1) << url;
  }
  // served() counts requests across all three runs.
  EXPECT_EQ(served(), 0u);
  EXPECT_EQ(automatic(), "");
}

}  // namespace
}  // namespace management
