// The edge probe monitor with a fake probe and a manual clock: the state
// walk, the window, the median, the view's JSON shape, the schedule, and the
// list file's rules.
#include "relay/management/zellquarry_edge_probes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "relay/management/zellquarry_background_test_support.hpp"
#include "relay/management/zellquarry_management_test_support.hpp"
#include "relay/platform/async/async_test_support.hpp"
#include "relay/platform/async/task_group.hpp"
#include "relay/platform/async/timers.hpp"

namespace management {
namespace {

using namespace management::testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// The manual clock's start in Unix milliseconds; the expected JSON strings repeat it, and
// 1767225660000 is this value plus one minute.
constexpr std::int64_t start = 1767225600000;

// Each test gets a fresh manual clock; `monitor` builds a monitor without a config error whose
// clock reads that manual clock, so recorded samples land at times the test controls.
struct EdgeProbeMonitor : ::testing::Test {
  manualClock clock{start};
  // The probe defaults to empty because most tests call `record` directly and never start `run`.
  std::unique_ptr<edgeProbeMonitor> monitor(std::vector<edgeProbeTarget> targets, edgeProbeFunction probe = {}) {
    return std::make_unique<edgeProbeMonitor>(std::move(targets), false, std::move(probe),
                                              [this] { return clock.now(); });
  }
  // The snapshot lists edges in this target order, hk then sg, as ViewShapes checks.
  static std::vector<edgeProbeTarget> two() { return {{"hk", "hk.example:443"}, {"sg", "sg.example:443"}}; }
};

// On an empty list it returns a default status, so the test fails on the count check instead of
// crashing on `front()`.
edgeProbeStatus only(const edgeProbeSnapshot& s) {
  EXPECT_EQ(s.edges->size(), 1u);
  return s.edges->empty() ? edgeProbeStatus{} : s.edges->front();
}

// Traces the state rule: twenty successes give "ok", two failures "unstable", a third failure in a
// row "down". One success is "unstable", and only the tenth success in a row restores "ok". The
// totals are 20 + 3 + 10 = 33 samples with 30 successes, and the last error is kept while it is
// inside the window.
TEST_F(EdgeProbeMonitor, StateWalksFromOkToDownAndBack) {
  auto m = monitor({{"hk", "hk.example:443"}});
  for (int i = 0; i < 20; ++i) m->record("hk", 5ms, "");
  EXPECT_EQ(only(m->snapshot()).state, "ok");
  m->record("hk", 0ms, "timeout");
  m->record("hk", 0ms, "tls");
  EXPECT_EQ(only(m->snapshot()).state, "unstable");
  m->record("hk", 0ms, "connect");
  EXPECT_EQ(only(m->snapshot()).state, "down");
  m->record("hk", 5ms, "");
  EXPECT_EQ(only(m->snapshot()).state, "unstable");
  for (int i = 2; i <= 9; ++i) {
    m->record("hk", 5ms, "");
    EXPECT_EQ(only(m->snapshot()).state, "unstable") << i << " successes";
  }
  m->record("hk", 5ms, "");
  EXPECT_EQ(only(m->snapshot()).state, "ok");
  const auto s = only(m->snapshot());
  EXPECT_EQ(s.samples, 33);
  EXPECT_DOUBLE_EQ(s.availability, 30.0 / 33.0);
  EXPECT_EQ(s.lastError, "connect");
}

// Sorted successes 5, 7, 9, 11 give the upper middle 9. The failure is left out, since including
// its 0 would give 7. Latency is the newest success (7) although the newest sample failed, and
// availability is 4 of 5.
TEST_F(EdgeProbeMonitor, MedianIsTheUpperMiddleAndLatencyTheNewest) {
  auto m = monitor({{"hk", "hk.example:443"}});
  for (auto ms : {11ms, 5ms, 9ms, 7ms}) m->record("hk", ms, "");
  m->record("hk", 0ms, "http");
  const auto s = only(m->snapshot());
  EXPECT_EQ(s.medianMs, 9);
  EXPECT_EQ(s.latencyMs, 7);
  EXPECT_DOUBLE_EQ(s.availability, 0.8);
  EXPECT_EQ(s.state, "unstable");
}

// 300 µs is raised to 1 ms, and 2500 µs is truncated to 2, not rounded to 3. A failure keeps 0
// whatever its elapsed time, so omitEmpty drops "ms" from failures and "error" from successes.
TEST_F(EdgeProbeMonitor, SuccessesTakeAtLeastOneMillisecond) {
  auto m = monitor({{"hk", "hk.example:443"}});
  m->record("hk", 300us, "");
  m->record("hk", 2500us, "");
  m->record("hk", 40ms, "timeout");
  const auto s = only(m->snapshot());
  ASSERT_EQ(s.recent->size(), 3u);
  EXPECT_EQ((*s.recent)[0].ms, 1);
  EXPECT_EQ((*s.recent)[1].ms, 2);
  EXPECT_EQ((*s.recent)[2].ms, 0);  // failures carry no latency
  EXPECT_EQ(platform::json::encode((*s.recent)[2]), R"({"at":1767225600000,"ok":false,"error":"timeout"})");
  EXPECT_EQ(platform::json::encode((*s.recent)[0]), R"({"at":1767225600000,"ok":true,"ms":1})");
}

// Failure at start and success at +1 h. At +24 h the failure is exactly 24 h old and stays; 1 ms
// later it drops, clearing the last error. At +25 h 1 ms the success is gone too, leaving
// "unknown" with only the always-written fields.
TEST_F(EdgeProbeMonitor, TheWindowIsTwentyFourHoursInclusive) {
  auto m = monitor({{"hk", "hk.example:443"}});
  m->record("hk", 0ms, "connect");
  clock.advance(1h);
  m->record("hk", 4ms, "");
  clock.advance(23h);  // the failure is exactly 24 h old: still in
  auto s = only(m->snapshot());
  EXPECT_EQ(s.samples, 2);
  EXPECT_EQ(s.lastErrorAt, start);
  clock.advance(1ms);
  s = only(m->snapshot());
  EXPECT_EQ(s.samples, 1);
  EXPECT_EQ(s.lastErrorAt, 0);
  EXPECT_EQ(s.lastError, "");
  EXPECT_EQ(s.state, "ok");
  clock.advance(1h);
  s = only(m->snapshot());
  EXPECT_EQ(s.samples, 0);
  EXPECT_EQ(s.state, "unknown");
  EXPECT_EQ(platform::json::encode(s), R"({"name":"hk","state":"unknown","availability":0,"samples":0,"recent":[]})");
}

// Seventy samples a minute apart all stay in the window; `recent` keeps the newest 60 (11 to 70
// ms), while the median of 1 to 70 takes the upper middle, 36.
TEST_F(EdgeProbeMonitor, RecentHoldsTheNewestSixtyOldestFirst) {
  auto m = monitor({{"hk", "hk.example:443"}});
  for (int i = 1; i <= 70; ++i) {
    m->record("hk", std::chrono::milliseconds(i), "");
    clock.advance(1min);
  }
  const auto s = only(m->snapshot());
  EXPECT_EQ(s.samples, 70);
  ASSERT_EQ(s.recent->size(), 60u);
  EXPECT_EQ(s.recent->front().ms, 11);
  EXPECT_EQ(s.recent->back().ms, 70);
  EXPECT_EQ(s.medianMs, 36);  // over all 70 in the window
}

// Without a monitor, "configError" is omitted because it is false; a monitor built with the flag
// and no targets shows it true and unconfigured.
TEST_F(EdgeProbeMonitor, ViewShapes) {
  EXPECT_EQ(edgeProbeSnapshotJSON(edgeProbeSnapshotOf(nullptr)),
            "{\"configured\":false,\"intervalSeconds\":60,\"edges\":[]}\n");
  edgeProbeMonitor broken({}, true, {});
  EXPECT_EQ(broken.snapshotJSON(), "{\"configured\":false,\"configError\":true,\"intervalSeconds\":60,\"edges\":[]}\n");
  auto m = monitor(two());
  EXPECT_EQ(m->snapshotJSON(),
            "{\"configured\":true,\"intervalSeconds\":60,\"edges\":["
            "{\"name\":\"hk\",\"state\":\"unknown\",\"availability\":0,\"samples\":0,\"recent\":[]},"
            "{\"name\":\"sg\",\"state\":\"unknown\",\"availability\":0,\"samples\":0,\"recent\":[]}]}\n");
  // sg gets a 12 ms success at start and a "response" failure one minute later: checked at +1 min,
  // last ok at start, availability 0.5. hk stays untouched.
  m->record("sg", 12ms, "");
  clock.advance(1min);
  m->record("sg", 0ms, "response");
  EXPECT_EQ(m->snapshotJSON(),
            "{\"configured\":true,\"intervalSeconds\":60,\"edges\":["
            "{\"name\":\"hk\",\"state\":\"unknown\",\"availability\":0,\"samples\":0,\"recent\":[]},"
            "{\"name\":\"sg\",\"state\":\"unstable\",\"lastCheckedAt\":1767225660000,\"lastOkAt\":1767225600000,"
            "\"lastError\":\"response\",\"lastErrorAt\":1767225660000,\"latencyMs\":12,\"medianMs\":12,"
            "\"availability\":0.5,\"samples\":2,\"recent\":[{\"at\":1767225600000,\"ok\":true,\"ms\":12},"
            "{\"at\":1767225660000,\"ok\":false,\"error\":\"response\"}]}]}\n");
  // No address reaches the view.
  EXPECT_EQ(m->snapshotJSON().find("example"), std::string::npos);
}

// The schedule with a recording sleep: the first delay, then 60 s after each
// cycle; probes of one cycle run at once; nothing is recorded after the stop.
TEST_F(EdgeProbeMonitor, RunProbesEveryTargetTogetherThenWaits) {
  // Checks concurrency and schedule together: the probe cannot finish until two probes have been
  // under way at once, so a cycle that probed targets one by one would hang.
  platform::asyncTest::ioPool pool;
  std::stop_source stop;
  std::mutex mu;
  std::vector<std::chrono::steady_clock::duration> sleeps;  // guarded by mu
  std::atomic<int> inFlight{0}, mostInFlight{0}, probes{0};
  edgeProbeFunction probe = [&](const edgeProbeTarget& t) -> asio::awaitable<edgeProbeOutcome> {
    const int now = ++inFlight;
    // Raises `mostInFlight` to `now` only if it is larger; a failed compare_exchange_weak reloads
    // `seen`, and the loop retries until it stores the value or sees one at least as large.
    for (int seen = mostInFlight.load(); now > seen && !mostInFlight.compare_exchange_weak(seen, now);) {
    }
    ++probes;
    // Both probes of a cycle are under way before either ends.
    while (mostInFlight.load() < 2) co_await platform::sleepFor(1ms);
    --inFlight;
    // hk always succeeds and sg always fails with "http", so each edge's samples can be told
    // apart.
    co_return edgeProbeOutcome{3ms, t.name == "hk" ? "" : "http"};
  };
  auto sleep = [&](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
    std::lock_guard lock(mu);
    sleeps.push_back(d);
    // The third sleep is the one after the second cycle, so `run` sees the stop and returns before
    // a third cycle: 2 cycles × 2 targets = 4 probes.
    if (sleeps.size() == 3) stop.request_stop();  // after the second cycle
    co_return;
  };
  // A fixed 7 s first delay replaces the random draw so the recorded sleeps are exact.
  edgeProbeMonitor m(two(), false, probe, [this] { return clock.now(); }, sleep, [] { return 7s; });
  pool.run(m.run(stop.get_token()));
  std::lock_guard lock(mu);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::steady_clock::duration>{7s, 60s, 60s}));
  EXPECT_EQ(probes.load(), 4);
  EXPECT_EQ(mostInFlight.load(), 2);
  const auto s = m.snapshot();
  EXPECT_EQ((*s.edges)[0].samples, 2);
  EXPECT_EQ((*s.edges)[0].state, "ok");
  EXPECT_EQ((*s.edges)[1].samples, 2);
  EXPECT_EQ((*s.edges)[1].lastError, "http");
}

// The stop is requested while each probe is running, so both finished results must be discarded
// and no edge gets a sample.
TEST_F(EdgeProbeMonitor, ResultsAfterTheStopAreNotRecorded) {
  platform::asyncTest::ioPool pool;
  std::stop_source stop;
  edgeProbeFunction probe = [&](const edgeProbeTarget&) -> asio::awaitable<edgeProbeOutcome> {
    stop.request_stop();  // the service stops while the probe runs
    co_return edgeProbeOutcome{3ms, ""};
  };
  auto noWait = [](std::chrono::steady_clock::duration) -> asio::awaitable<void> { co_return; };
  edgeProbeMonitor m(two(), false, probe, [this] { return clock.now(); }, noWait, [] { return 0s; });
  pool.run(m.run(stop.get_token()));
  const auto view = m.snapshot();
  for (const auto& e : *view.edges) EXPECT_EQ(e.samples, 0) << e.name;
}

// Probes that would sleep an hour must not hold the group open: after both start, stop and cancel
// must end `run` with no task left, no exception counted and nothing recorded.
TEST_F(EdgeProbeMonitor, CancellingTheTaskCutsProbesShort) {
  platform::asyncTest::ioPool pool;
  std::stop_source stop;
  std::atomic<int> started{0};
  edgeProbeFunction probe = [&](const edgeProbeTarget&) -> asio::awaitable<edgeProbeOutcome> {
    ++started;
    co_await platform::sleepFor(1h);
    co_return edgeProbeOutcome{3ms, ""};
  };
  auto noWait = [](std::chrono::steady_clock::duration) -> asio::awaitable<void> { co_return; };
  edgeProbeMonitor m(two(), false, probe, [this] { return clock.now(); }, noWait, [] { return 0s; });
  platform::taskGroup tasks;
  tasks.spawn(pool.executor(), m.run(stop.get_token()));
  ASSERT_TRUE(platform::asyncTest::waitUntil([&] { return started.load() == 2; }));
  stop.request_stop();
  tasks.cancel();
  pool.run(tasks.wait());
  EXPECT_EQ(tasks.running(), 0u);
  EXPECT_EQ(tasks.exceptionCount(), 0u);
  const auto view = m.snapshot();
  for (const auto& e : *view.edges) EXPECT_EQ(e.samples, 0) << e.name;
}

// The token is default-constructed and can never stop, so `run` must return because the target
// list is empty, without calling the sleeper.
TEST_F(EdgeProbeMonitor, RunReturnsAtOnceWithoutTargets) {
  platform::asyncTest::ioPool pool;
  bool slept = false;
  auto sleep = [&](std::chrono::steady_clock::duration) -> asio::awaitable<void> {
    slept = true;
    co_return;
  };
  edgeProbeMonitor m({}, true, {}, [this] { return clock.now(); }, sleep);
  pool.run(m.run({}));
  EXPECT_FALSE(slept);
}

// ---- the list file

class EdgeProbeListFile : public ::testing::Test {
 protected:
  // The mode is set with chmod after writing because the file is created under the process umask;
  // the default 0600 is owner-only.
  std::string write(const std::string& name, const std::string& content, mode_t mode = 0600) {
    const std::string path = dir / name;
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }
  tempDir dir;
  const std::string valid = R"([{"name":"hk","address":"hk.example.com"}])";
};

// Each row must be rejected as a file error: group or other read bits, a link, a directory, a
// missing file, or one byte over edgeProbeMaximumFile.
TEST_F(EdgeProbeListFile, OnlyAPrivateRegularFileOfBoundedSize) {
  auto good = loadEdgeProbeTargets(write("list.json", valid));
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(*good, (std::vector<edgeProbeTarget>{{"hk", "hk.example.com:443"}}));
  const std::string link = dir / "link.json";
  ASSERT_EQ(::symlink((dir / "list.json").c_str(), link.c_str()), 0);
  ::mkdir((dir / "sub").c_str(), 0700);
  struct row {
    const char* name;
    std::string path;
  };
  for (const row& r : {
           row{"group-readable", write("group.json", valid, 0640)},
           row{"other-readable", write("other.json", valid, 0604)},
           row{"symbolic link", link},
           row{"directory", dir / "sub"},
           row{"missing", dir / "missing.json"},
           row{"16385 bytes", write("big.json", valid + std::string(edgeProbeMaximumFile + 1 - valid.size(), ' '))},
       }) {
    auto got = loadEdgeProbeTargets(r.path);
    ASSERT_FALSE(got) << r.name;
    EXPECT_TRUE(got.error().is(errEdgeProbeListFile)) << r.name << ": " << got.error().text();
  }
  // Space padding to exactly edgeProbeMaximumFile bytes is still accepted, so the limit is
  // inclusive.
  EXPECT_TRUE(loadEdgeProbeTargets(write("edge.json", valid + std::string(edgeProbeMaximumFile - valid.size(), ' '))));
  // "[]" passes every file check and fails only in decoding, with the count error.
  auto badContent = loadEdgeProbeTargets(write("bad.json", "[]"));
  ASSERT_FALSE(badContent);
  EXPECT_TRUE(badContent.error().is(errEdgeProbeListCount));
}

TEST_F(EdgeProbeListFile, AnUnusableListOrURLDisablesProbingWithOneVagueLine) {
  // An empty path yields no monitor at all; `makeProbe` is empty here because it is never reached.
  EXPECT_EQ(newEdgeProbeMonitor("", "https://control.example.com/v2/control", {}), nullptr);
  std::vector<std::string> hosts;
  auto makeProbe = [&](const std::string& host) -> edgeProbeFunction {
    hosts.push_back(host);
    return [](const edgeProbeTarget&) -> asio::awaitable<edgeProbeOutcome> { co_return edgeProbeOutcome{}; };
  };
  const std::string good = write("list.json", valid);
  struct row {
    const char* name;
    std::string path, url;
  };
  for (const row& r : {
           row{"group-readable list", write("group.json", valid, 0640), "https://control.example.com/v2/control"},
           row{"symbolic link", [&] {
                 const std::string link = dir / "link.json";
                 ::symlink(good.c_str(), link.c_str());
                 return link;
               }(),
               "https://control.example.com/v2/control"},
           row{"plain http control URL", good, "http://control.example.com/v2/control"},
       }) {
    // Each rejected row must log the same single line with neither the path nor the detailed
    // reason, and must still yield a monitor flagged with the config error.
    logCapture log;
    auto m = newEdgeProbeMonitor(r.path, r.url, makeProbe);
    ASSERT_NE(m, nullptr) << r.name;
    EXPECT_TRUE(m->configError()) << r.name;
    EXPECT_TRUE(m->targets().empty()) << r.name;
    EXPECT_EQ(m->snapshotJSON(), "{\"configured\":false,\"configError\":true,\"intervalSeconds\":60,\"edges\":[]}\n");
    EXPECT_EQ(log.count("edge probes disabled: invalid private entry list or control URL"), 1) << r.name;
    EXPECT_EQ(log.text().find("json"), std::string::npos) << r.name << ": the path stays out of the log";
    EXPECT_EQ(log.text().find("private regular file"), std::string::npos) << r.name;
  }
  // `makeProbe` is never called when the list or URL is rejected.
  EXPECT_TRUE(hosts.empty());
  // The port 8443 and the path are stripped, so `makeProbe` receives only the host name.
  auto m = newEdgeProbeMonitor(good, "https://control.example.com:8443/v2/control", makeProbe);
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->configError());
  EXPECT_EQ(m->targets().size(), 1u);
  EXPECT_EQ(hosts, std::vector<std::string>{"control.example.com"});
  EXPECT_EQ(platform::json::encode(*m->snapshot().edges), R"([{"name":"hk","state":"unknown","availability":0,"samples":0,"recent":[]}])");
}

}  // namespace
}  // namespace management
