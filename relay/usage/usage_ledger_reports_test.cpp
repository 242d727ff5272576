/*
 * Tests monthly usage reports and session experience statistics on a real ledger file in a
 * temporary directory. The ledger's clock reads an atomic millisecond value that tests move
 * forward, and renameFaults can make every rewrite fail at the rename. The tests check that a
 * month is selected by end time over a half-open interval, that bad months and economics inputs
 * are refused before the daily expiry runs, and that a report on a new day expires old records.
 * They also check how the HTTP route answers a failed rewrite, request errors and a missing
 * ledger, and how the experience window is bounded.
 */
#include "relay/usage/usage_ledger_reports.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "relay/usage/usage_monthly_http.hpp"

namespace usage {
namespace {

using std::chrono::milliseconds;
using clockPoint = std::chrono::system_clock::time_point;

constexpr std::int64_t january = 1704067200000;   // 2024-01-01T00:00:00Z
constexpr std::int64_t february = 1706745600000;  // 2024-02-01T00:00:00Z
// One day in milliseconds.
constexpr std::int64_t dayMs = 86400000;

// The real file system, with renames failing while `failRenames` is set: a
// rewrite then fails after its temporary file was written.
class renameFaults final : public platform::fileSystem {
 public:
  // Atomic because the test flips it while the ledger's rename override reads it.
  std::atomic<bool> failRenames{false};

  platform::result<int> open(const std::string& p, int flags, mode_t mode) override {
    return real().open(p, flags, mode);
  }
  platform::result<int> openDirectory(const std::string& p) override { return real().openDirectory(p); }
  platform::result<platform::fileAttributes> fstat(int fd) override { return real().fstat(fd); }
  platform::result<platform::fileAttributes> stat(const std::string& p) override { return real().stat(p); }
  platform::result<std::size_t> read(int fd, std::span<std::uint8_t> b) override { return real().read(fd, b); }
  platform::result<std::size_t> write(int fd, platform::byteView d) override { return real().write(fd, d); }
  platform::error fsync(int fd) override { return real().fsync(fd); }
  platform::error fchmod(int fd, mode_t mode) override { return real().fchmod(fd, mode); }
  platform::error close(int fd) override { return real().close(fd); }
  platform::error rename(const std::string& from, const std::string& to) override {
    if (failRenames) return platform::error::fromErrno(EIO);
    return real().rename(from, to);
  }
  platform::error unlink(const std::string& p) override { return real().unlink(p); }
  platform::error mkdir(const std::string& p, mode_t mode) override { return real().mkdir(p, mode); }
  platform::error ftruncate(int fd, off_t length) override { return real().ftruncate(fd, length); }

 private:
  static platform::fileSystem& real() { return platform::realFileSystem(); }
};

class LedgerReports : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/usage-reports-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/ledger/usage.jsonl";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Retention defaults to 120 days. The clock lambda reads now_ on every call, so changing now_
  // moves the ledger's time.
  void open(std::chrono::milliseconds retention = std::chrono::hours(24 * 120)) {
    auto built = newUsageLedger(path_, retention, [this] { return clockPoint(milliseconds(now_.load())); }, nullptr,
                                fs_);
    ASSERT_TRUE(built) << built.error().text();
    ledger_ = std::move(*built);
    ASSERT_TRUE(ledger_);
  }

  // Zero-pads to 64 hex digits: hexKey(255) gives 62 zeros followed by "ff".
  static std::string hexKey(unsigned n) { return fmt::format("{:064x}", n); }

  usageLedgerEvent client(unsigned id, unsigned account, std::int64_t endedAt) {
    usageLedgerEvent e;
    e.version = 1;
    // The 1000000 offset here and 2000000 in relay keep client and relay IDs apart for small id
    // values.
    e.eventID = hexKey(1000000 + id);
    e.source = "clientSessionReport";
    e.accountKey = hexKey(account);
    e.endedAtMilliseconds = static_cast<std::uint64_t>(endedAt);
    e.result = "completed";
    // 60000 ms is one minute, which the February report shows as one direct minute.
    e.localDirectMilliseconds = 60000;
    return e;
  }

  usageLedgerEvent relay(unsigned id, unsigned account, std::int64_t endedAt, std::uint64_t udpBytes) {
    usageLedgerEvent e;
    e.version = 1;
    e.eventID = hexKey(2000000 + id);
    e.source = "relayDataPlane";
    e.accountKey = hexKey(account);
    e.endedAtMilliseconds = static_cast<std::uint64_t>(endedAt);
    e.authoritativeRelayMilliseconds = 60000;
    e.authoritativeUDPRelayBytes = udpBytes;
    return e;
  }

  void add(const usageLedgerEvent& e) { ASSERT_FALSE(ledger_->record(e)) << e.eventID; }

  // Goes through the HTTP handler using the same clock value the ledger sees.
  platform::http::response get(const std::string& target, const relayEconomicsInputs& inputs = {}) {
    platform::http::request req("GET", target);
    return usageMonthlyResponse(req, ledger_.get(), inputs, clockPoint(milliseconds(now_.load())));
  }

  std::string dir_, path_;
  // Starts ten days into February 2024.
  std::atomic<std::int64_t> now_{february + 10 * dayMs};
  renameFaults fs_;
  std::unique_ptr<usageLedger> ledger_;
};

// Month bounds are half-open on end time: january and february - 1 fall in January, february
// starts February, and january - 1 falls in December.
TEST_F(LedgerReports, MonthSelectsByEndTimeHalfOpen) {
  open();
  add(client(1, 1, january));
  // Two billion bytes counts as 2 GB, and at 3 per GB that gives a variable cost of 6.
  add(relay(2, 1, february - 1, 2000000000));
  add(client(3, 2, february));  // the next month's first millisecond
  add(client(4, 3, january - 1));
  relayEconomicsInputs inputs;
  inputs.egressRMBPerGB = 3;

  auto jan = ledger_->monthlyReport("2024-01", inputs);
  ASSERT_TRUE(jan) << jan.error().text();
  EXPECT_EQ(jan->monthUTC, "2024-01");
  EXPECT_EQ(jan->generatedAtMilliseconds, static_cast<std::uint64_t>(now_.load()));
  EXPECT_EQ(jan->retentionDays, 120);
  // The retained count covers the whole ledger, not just the month, so it is 4.
  EXPECT_EQ(jan->retainedEvents, 4);
  // Both January records belong to account 1, so one account is measured.
  EXPECT_EQ(jan->measuredAccounts, 1);
  EXPECT_EQ(jan->clientSessionEvents, 1);
  EXPECT_EQ(jan->relayDataPlaneEvents, 1);
  EXPECT_EQ(jan->authoritativeUDPRelayGB.total, 2);
  EXPECT_EQ(jan->economics.variableRelayCostRMB, 6);

  auto feb = ledger_->monthlyReport("2024-02", inputs);
  ASSERT_TRUE(feb);
  EXPECT_EQ(feb->measuredAccounts, 1);
  EXPECT_EQ(feb->clientSessionEvents, 1);
  EXPECT_EQ(feb->directMinutes.total, 1);

  auto dec = ledger_->monthlyReport("2023-12", inputs);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->measuredAccounts, 1);
}

TEST_F(LedgerReports, RefusalsComeBeforeTheLock) {
  open();
  struct testCase {
    const char* month;
    double egress;
    const char* want;
  };
  // In the second case both inputs are bad and the month error wins, so the month is checked
  // first.
  const testCase cases[] = {
      {"2024-1", 0, "month must use YYYY-MM"},
      {"2024-13", -1, "month must use YYYY-MM"},  // the month first
      {"2024-01", -1, "invalid relay economics input"},
  };
  fs_.failRenames = true;
  // Moving to a new day with renames failing means any report that got as far as expiry would fail
  // and count a write error. Zero write errors shows each refusal came earlier.
  now_ += dayMs;  // a report now would rewrite, and fail
  for (const auto& c : cases) {
    relayEconomicsInputs inputs;
    inputs.egressRMBPerGB = c.egress;
    auto r = ledger_->monthlyReport(c.month, inputs);
    ASSERT_FALSE(r) << c.month;
    EXPECT_EQ(r.error().text(), c.want) << c.month;
  }
  EXPECT_EQ(ledger_->writeErrors(), 0u);
}

TEST_F(LedgerReports, ReportExpiresOnANewDay) {
  open(std::chrono::hours(24 * 30));
  add(client(1, 1, now_.load() - 29 * dayMs));
  add(client(2, 2, now_.load()));
  // The first record is now 31 days old against a 30-day retention.
  now_ += 2 * dayMs;  // the first record is now past the retention
  auto r = ledger_->monthlyReport("2024-01", {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->retainedEvents, 1);
  EXPECT_EQ(r->retentionDays, 30);
  // The one remaining record ends in February, so January has no measured accounts.
  EXPECT_EQ(r->measuredAccounts, 0);
  std::ifstream in(path_);
  std::stringstream text;
  text << in.rdbuf();
  // The rewritten file holds only the second record, which ended two days before the advanced
  // clock.
  EXPECT_EQ(text.str(), encodeUsageLedgerLine(client(2, 2, now_.load() - 2 * dayMs)));
}

TEST_F(LedgerReports, FailedRewriteAnswers503UntilTheFaultIsGone) {
  open();
  add(client(1, 1, january + 5));
  now_ += dayMs;  // the next report runs the daily rewrite
  fs_.failRenames = true;

  auto w = get("/usage/monthly?month=2024-01");
  // The failed daily rewrite becomes a 503 carrying the I/O error's text, and one write error is
  // counted.
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.headers.value("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"message\":\"" + platform::error::fromErrno(EIO).text() + "\",\"ok\":false}\n");
  EXPECT_EQ(ledger_->writeErrors(), 1u);

  // The request's own faults stay 400 while the fault lasts.
  w = get("/usage/monthly?month=2024-13");
  // Request errors are found before expiry runs, so they stay 400 while renames still fail.
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "{\"message\":\"month must use YYYY-MM\",\"ok\":false}\n");
  relayEconomicsInputs bad;
  bad.relayRegion = "eu west";
  w = get("/usage/monthly?month=2024-01", bad);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "{\"message\":\"invalid relay economics region\",\"ok\":false}\n");

  fs_.failRenames = false;
  w = get("/usage/monthly?month=2024-01");
  EXPECT_EQ(w.status, 200);
  EXPECT_NE(w.body.find("\"measuredAccounts\":1,"), std::string::npos) << w.body;
  // Once renames work, the report succeeds and still shows the earlier failure, and the successful
  // rewrite adds no write error.
  EXPECT_NE(w.body.find("\"persistenceWriteErrors\":1,"), std::string::npos) << w.body;
  EXPECT_EQ(ledger_->writeErrors(), 1u);
}

TEST_F(LedgerReports, RouteWithoutLedgerAndCurrentMonth) {
  platform::http::request req("GET", "/usage/monthly?month=2024-01");
  auto none = usageMonthlyResponse(req, nullptr, {}, clockPoint(milliseconds(now_.load())));
  // Without a ledger the route answers 404 with the disabled message.
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "{\"message\":\"usage ledger is disabled\",\"ok\":false}\n");

  open();
  add(client(1, 1, february + 1));
  // With no month, or an empty one, the route reports the month of the clock it was given, here
  // February 2024.
  for (const char* target : {"/usage/monthly", "/usage/monthly?month="}) {
    auto w = get(target);
    EXPECT_EQ(w.status, 200) << target;
    EXPECT_EQ(w.body.rfind("{\"monthUTC\":\"2024-02\",", 0), 0u) << w.body;
    EXPECT_NE(w.body.find("\"measuredAccounts\":1,"), std::string::npos) << w.body;
  }
}

TEST_F(LedgerReports, ExperienceThroughTheEndTimeIndex) {
  open();
  const std::int64_t now = now_.load();
  // With a 24-hour window the start is now minus one day, inclusive, so this record counts and
  // early, one millisecond before it, does not.
  usageLedgerEvent inWindow = client(1, 1, now - dayMs);  // exactly at the window start
  inWindow.experienceMeasured = true;
  inWindow.firstFrameMilliseconds = 300;
  inWindow.rolloutCohort = "included";
  inWindow.recoveryAttemptCount = 3;  // two of three recovered
  inWindow.recoveryDurationsMilliseconds = {700, 200};
  usageLedgerEvent early = client(2, 1, now - dayMs - 1);
  early.experienceMeasured = true;
  early.firstFrameMilliseconds = 100;
  // A record ending after now still falls in the window, because the window has no upper bound.
  usageLedgerEvent later = client(3, 2, now + 60000);  // ends after now
  later.experienceMeasured = true;
  later.result = "failed";  // no first frame
  usageLedgerEvent unmeasured = client(4, 2, now);
  add(inWindow);
  add(early);
  add(later);
  add(unmeasured);
  add(relay(5, 3, now, 10));

  const clockPoint at{milliseconds(now)};
  sessionExperienceSnapshot want;
  // Only inWindow and later are measured and in range. The unmeasured client record and the relay
  // record add nothing.
  want.measuredSessions = 2;
  want.successfulConnections = 1;
  want.failedConnections = 1;
  // With one first-frame sample, 300, both percentiles are 300.
  want.firstFrameP50Milliseconds = 300;
  want.firstFrameP95Milliseconds = 300;
  want.recoveryAttempts = 3;
  want.successfulRecoveries = 2;
  // Recovery durations 200 and 700 give 200 at the median and 700 at the 95th percentile.
  want.recoveryP50Milliseconds = 200;
  want.recoveryP95Milliseconds = 700;
  EXPECT_EQ(ledger_->sessionExperienceSnapshot(at, std::chrono::hours(24)), want);

  auto included = ledger_->sessionExperienceSnapshotForCohort(at, std::chrono::hours(24), "included");
  EXPECT_EQ(included.measuredSessions, 1u);
  EXPECT_EQ(included.firstFrameP50Milliseconds, 300);
  EXPECT_EQ(ledger_->sessionExperienceSnapshotForCohort(at, std::chrono::hours(24), "excluded"),
            sessionExperienceSnapshot{});
  // A seven-day window also takes in early, which makes three measured sessions.
  EXPECT_EQ(ledger_->sessionExperienceSnapshot(at, std::chrono::hours(24 * 7)).measuredSessions, 3u);
  // A zero-length window gives the empty snapshot.
  EXPECT_EQ(ledger_->sessionExperienceSnapshot(at, std::chrono::milliseconds(0)), sessionExperienceSnapshot{});
}

}  // namespace
}  // namespace usage
