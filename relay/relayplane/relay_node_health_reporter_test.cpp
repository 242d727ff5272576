/*
 * Drives runRelayNodeHealthReporter on a two-thread pool and checks what it delivers, how often
 * and how it ends. scriptedRun gives each run a clock that starts at t0 and advances only by the
 * pauses that return. Its pause hook records every pause and throws operation_aborted on the last
 * one, ending the run as cancellation would. reporterLog captures log lines so failures can be
 * counted. The last case uses the real timers and a task group to check cancellation both during a
 * pause and during a send.
 */
#include "relay/relayplane/relay_node_health_reporter.hpp"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "relay/platform/async/async_test_support.hpp"
#include "relay/platform/async/task_group.hpp"
#include "relay/platform/async/timers.hpp"
#include "relay/platform/log.hpp"
#include "relay/relayplane/relay_node_events_fake_test_support.hpp"
#include "relay/relayplane/relay_usage.hpp"

namespace relayplane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::asyncTest::ioPool;
using service::relayNodeHealthSnapshot;
using timePoint = std::chrono::system_clock::time_point;

// A fixed base time, so every expected observation time is t0 plus a known offset.
const timePoint t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

// Collects log lines under a mutex, since the reporter logs from pool threads while the test
// thread counts; count matches substrings, so a prefix counts every failure line.
class reporterLog : public platform::logSink {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  int count(std::string_view text) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// What one reporter run saw: the reports sent, the pauses asked for, and a
// clock that moves by each pause.
struct scriptedRun {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::duration> pauses;          // guarded by mu
  // Atomic because the clocks read it from pool threads while the pause hook advances it.
  std::atomic<std::int64_t> nowMs{0};
  // With 3, a run is report, pause, report, pause, report, then a pause that throws: three reports
  // and three recorded pauses.
  std::size_t stopAfterPauses = 3;

  relayNodeHealthReporterSettings settings(const relayUsageRegistry& usage) {
    relayNodeHealthReporterSettings s;
    s.nodeID = "node-a";
    s.usage = &usage;
    s.maximumSessions = 40;
    s.udpAvailable = true;
    s.tcpAvailable = false;
    s.clock = [this] { return t0 + std::chrono::milliseconds(nowMs.load()); };
    // The pause returns at once and moves the clock; after the last one the
    // task is ended the way shutdown's cancellation ends it.
    s.sleep = [this](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
      {
        std::lock_guard lock(mu);
        pauses.push_back(d);
        // The pause is recorded before the throw, so the aborted pause still appears in pauses.
        if (pauses.size() >= stopAfterPauses)
          throw boost::system::system_error(asio::error::operation_aborted);
      }
      // Only pauses that return move the clock, so report i stands for t0 + 30 s × i.
      nowMs += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
      co_return;
    };
    return s;
  }
};

class RelayNodeHealthReporter : public ::testing::Test {
 protected:
  void SetUp() override { platform::setLogSink(log); }
  void TearDown() override { platform::restoreStandardErrorLog(); }
  std::shared_ptr<reporterLog> log = std::make_shared<reporterLog>();
  ioPool pool{2};
};

// A fresh usage registry has no sessions and no forwarded bytes; its 5000 budget becomes
// maximumForwardedBytes, and 40 and the transport flags come from the settings.
const relayNodeHealthSnapshot expectedReport{.activeSessions = 0,
                                             .maximumSessions = 40,
                                             .forwardedBytes = 0,
                                             .maximumForwardedBytes = 5000,
                                             .acceptingNewAllocations = true,
                                             .udpAvailable = true,
                                             .tcpAvailable = false};

TEST_F(RelayNodeHealthReporter, ReportsThroughTheClientAtOnceThenEvery30Seconds) {
  auto usage = newRelayUsageRegistry(nullptr, "eu", 5000, 80);
  scriptedRun run;
  testing::fakeNodeEvents client;
  // The first send succeeds and the second is rejected; exactly one failure line is expected, and
  // the loop must still send the third report.
  client.scriptHealth({platform::error{}, platform::namedError("relay event service rejected request: 400")});
  auto s = run.settings(*usage);
  s.client = &client;
  relayNodeHealthRegistry unused;
  s.local = &unused;  // the client wins; the local registry stays empty
  auto done = pool.spawn(runRelayNodeHealthReporter(s));
  EXPECT_TRUE(platform::asyncTest::abortedWith(done));

  auto sent = client.healthReports();
  ASSERT_EQ(sent.size(), 3u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].first, expectedReport) << i;
    EXPECT_EQ(sent[i].second, t0 + 30s * static_cast<int>(i)) << i;
  }
  std::lock_guard lock(run.mu);
  EXPECT_EQ(run.pauses, (std::vector<std::chrono::steady_clock::duration>(3, 30s)));
  EXPECT_EQ(log->count("relay node health report failed node=node-a"), 1);
  EXPECT_EQ(unused.nodeCount(), 0u);
}

TEST_F(RelayNodeHealthReporter, StoresIntoTheLocalRegistryWithoutAClient) {
  struct localCase {
    const char* name;
    std::uint64_t budget;
    bool stored;
  };
  // Without a forwarded-byte budget the report carries a zero maximum, which
  // the registry refuses.
  for (const localCase& c : {localCase{"budget", 5000, true}, localCase{"no budget", 0, false}}) {
    log = std::make_shared<reporterLog>();
    platform::setLogSink(log);
    auto usage = newRelayUsageRegistry(nullptr, "eu", c.budget, 80);
    scriptedRun run;
    // Two reports: one at 1234 ms, then one at 31234 ms after the single 30 s pause that returns.
    run.stopAfterPauses = 2;
    run.nowMs = 1234;
    // The registry's own clock reads the same nowMs, so its pruning on update sees the same time
    // as the reported observation.
    relayNodeHealthRegistry local([&run] { return t0 + std::chrono::milliseconds(run.nowMs.load()); });
    auto s = run.settings(*usage);
    s.local = &local;
    auto done = pool.spawn(runRelayNodeHealthReporter(s));
    EXPECT_TRUE(platform::asyncTest::abortedWith(done)) << c.name;
    auto held = local.operationalSnapshot(t0 + 31234ms);
    if (c.stored) {
      ASSERT_EQ(held.size(), 1u) << c.name;
      EXPECT_EQ(held["node-a"].snapshot, expectedReport) << c.name;
      EXPECT_EQ(held["node-a"].receivedAt, t0 + 31234ms) << c.name;  // the second report's time
      EXPECT_EQ(log->count("relay node health report failed"), 0) << c.name;
    } else {
      EXPECT_TRUE(held.empty()) << c.name;
      // Both reports are refused for the zero maximum; the loop logs each and carries on, so there
      // are two lines.
      EXPECT_EQ(log->count("relay node health report failed node=node-a"), 2) << c.name;
    }
  }
}

// Both guard cases return before any report or pause, which is why pool.run completes without the
// pause hook ever firing.
TEST_F(RelayNodeHealthReporter, NothingToReportToReturnsAtOnce) {
  auto usage = newRelayUsageRegistry(nullptr, "eu", 5000, 80);
  scriptedRun run;
  auto s = run.settings(*usage);
  pool.run(runRelayNodeHealthReporter(s));  // neither client nor local registry
  testing::fakeNodeEvents client;
  s.client = &client;
  s.usage = nullptr;
  pool.run(runRelayNodeHealthReporter(s));
  EXPECT_TRUE(client.healthReports().empty());
  std::lock_guard lock(run.mu);
  EXPECT_TRUE(run.pauses.empty());
}

// Shutdown's cancellation ends the pause at once, and a report being sent
// finishes rather than being cut off.
TEST_F(RelayNodeHealthReporter, CancellationEndsThePauseButNotASend) {
  // No sleep hook here, so the reporter pauses on platform::sleepFor for the full 30 s, and only
  // cancellation can end that pause.
  auto usage = newRelayUsageRegistry(nullptr, "eu", 5000, 80);
  std::atomic<int> started{0}, finished{0};
  relayNodeHealthReporterSettings s;
  s.nodeID = "node-a";
  s.usage = usage.get();
  s.maximumSessions = 40;
  s.udpAvailable = true;
  auto release = std::make_shared<std::atomic<bool>>(false);
  testing::fakeNodeEvents client;
  // The client runs this during each report; it polls release every 1 ms and counts starts and
  // finishes, so a send that was cut off shows as started without finished.
  client.duringReport = [&, release]() -> asio::awaitable<void> {
    ++started;
    // A send that takes a while: a cancelled timer would throw here.
    while (!release->load()) co_await platform::sleepFor(1ms);
    ++finished;
  };
  s.client = &client;

  // Cancelled in the pause after the first report, as shutdown cancels the
  // task group the reporter runs in.
  {
    *release = true;
    platform::taskGroup tasks;
    tasks.spawn(pool.executor(), runRelayNodeHealthReporter(s));
    // The reporter is past its first send when the cancel arrives, so either the cancellation
    // check or the pause ends it.
    ASSERT_TRUE(platform::asyncTest::waitUntil([&] { return finished.load() == 1; }));
    tasks.cancel();
    pool.run(tasks.wait());
    // No exception reaches the task group, and started stays 1, so no second report began.
    EXPECT_EQ(tasks.exceptionCount(), 0u);
    EXPECT_EQ(started.load(), 1);
  }
  // Cancelled while sending: the send completes, no further report follows.
  started = finished = 0;
  *release = false;
  platform::taskGroup tasks;
  tasks.spawn(pool.executor(), runRelayNodeHealthReporter(s));
  ASSERT_TRUE(platform::asyncTest::waitUntil([&] { return started.load() == 1; }));
  tasks.cancel();
  // Gives the cancellation time to reach the task before the send is allowed to finish.
  std::this_thread::sleep_for(20ms);
  *release = true;
  pool.run(tasks.wait());
  EXPECT_EQ(tasks.exceptionCount(), 0u);
  // The send ran to its end despite the cancel, and the check after the report stopped any further
  // report.
  EXPECT_EQ(finished.load(), 1);
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(log->count("relay node health report failed"), 0);
}

}  // namespace
}  // namespace relayplane
