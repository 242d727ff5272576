/*
 * Tests the process logger. The Log fixture points the logger at a recordingSink and a fixed clock
 * in SetUp, and puts back the system clock and standard error in TearDown. scopedTimeZone sets TZ
 * so that local-time prefixes are predictable. capturedStandardError sends descriptor 2 to a
 * nameless temporary file so output there can be read back. The tests cover prefix formatting, the
 * newline rule, switching sinks, and whole, ordered lines from many threads at once.
 */
#include "relay/platform/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

using std::chrono::system_clock;

// 2026-12-15 21:04:05.999 UTC.
system_clock::time_point sampleTime() {
  // The extra 999 ms shows the prefix truncates to the second instead of rounding, so 05.999
  // prints as :05.
  return system_clock::from_time_t(1797368645) + std::chrono::milliseconds(999);
}

class recordingSink : public logSink {
 public:
  void write(std::string_view line) override {
    // inside_ counts callers currently inside write. A nonzero value before the increment means
    // two calls overlapped, which the logger's mutex should rule out. mutex_ guards only lines_.
    if (inside_.fetch_add(1) != 0) overlapped_ = true;
    {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    }
    inside_.fetch_sub(1);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool overlapped() const { return overlapped_; }

 private:
  std::atomic<int> inside_{0};
  std::atomic<bool> overlapped_{false};
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Sets TZ for one test and puts the previous value back.
class scopedTimeZone {
 public:
  explicit scopedTimeZone(const char* tz) {
    // The value is copied at once because a later setenv may overwrite the string getenv returned.
    // tzset then makes localtime_r see the new zone.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~scopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink is installed first and then the fixed clock. Setting the clock also drops the
    // cached prefix, so an earlier test's second is not reused.
    setLogSink(sink_);
    setLogClockForTesting([] { return sampleTime(); });
  }
  void TearDown() override {
    // Restores the real clock and standard error so that later tests and the test runner's own
    // output are unaffected.
    setLogClockForTesting({});
    restoreStandardErrorLog();
  }
  // The fixture shares ownership with the logger, so the sink stays alive until TearDown detaches
  // it.
  std::shared_ptr<recordingSink> sink_ = std::make_shared<recordingSink>();
};

TEST(LogPrefix, LocalTimeInEachZoneWithSecondsTruncated) {
  struct {
    const char* tz;
    const char* prefix;
  } cases[] = {
      {"UTC", "2026/12/15 21:04:05 "},
      {"EST5", "2026/12/15 16:04:05 "},
      {"ABC-10", "2026/12/16 07:04:05 "},  // crosses midnight
  };
  // TZ uses POSIX notation, where the offset sign is reversed. EST5 is five hours behind UTC,
  // giving 16:04, and ABC-10 is ten hours ahead, giving 07:04 on the next day.
  for (const auto& c : cases) {
    scopedTimeZone zone(c.tz);
    EXPECT_EQ(logPrefix(sampleTime()), c.prefix) << c.tz;
  }
}

TEST(LogPrefix, PadsEveryFieldToItsWidth) {
  scopedTimeZone zone("UTC");
  // 2009-01-02 03:04:05 UTC: every two-digit field zero-padded.
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0. timegm reads the fields as UTC, matching the zone
  // set above.
  t.tm_year = 2009 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  EXPECT_EQ(logPrefix(system_clock::from_time_t(::timegm(&t))), "2009/01/02 03:04:05 ");
}

TEST_F(Log, AddsNewlineOnlyWhenMissing) {
  scopedTimeZone zone("UTC");
  struct {
    std::string_view message;
    std::string line;
  } cases[] = {
      {"relay started", "2026/12/15 21:04:05 relay started\n"},
      {"already ended\n", "2026/12/15 21:04:05 already ended\n"},
      {"two\n\n", "2026/12/15 21:04:05 two\n\n"},
      {"", "2026/12/15 21:04:05 \n"},
      {"inner\nline", "2026/12/15 21:04:05 inner\nline\n"},
  };
  // All messages share the fixed second. A newline is added only when the message lacks a final
  // one, an empty message becomes the prefix plus a newline, and newlines inside a message are
  // kept.
  for (const auto& c : cases) logLine(c.message);
  auto lines = sink_->lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].line) << i;
}

TEST_F(Log, FormatsWithFmt) {
  scopedTimeZone zone("UTC");
  logf("listening address={} relay_allocation={}", ":8443", true);
  EXPECT_EQ(sink_->lines(),
            std::vector<std::string>{"2026/12/15 21:04:05 listening address=:8443 relay_allocation=true\n"});
}

// Redirects descriptor 2 to a file for the duration of a test.
class capturedStandardError {
 public:
  capturedStandardError() {
    char name[] = "/tmp/log_test_stderr_XXXXXX";
    // After unlink the file has no name and lives only through file_. saved_ keeps the original
    // standard error for the destructor to put back.
    file_ = ::mkstemp(name);
    ::unlink(name);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file_, STDERR_FILENO);
  }
  ~capturedStandardError() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(file_);
  }
  std::string text() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    // pread reads from offset 0 regardless of the file position, which the logged writes have
    // moved to the end.
    while ((n = ::pread(file_, buf, sizeof buf, at)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
};

TEST_F(Log, SwitchesSinkAndBackToStandardError) {
  scopedTimeZone zone("UTC");
  // The capture starts after SetUp, so the first line still goes to sink_. A null sink and
  // restoreStandardErrorLog both send lines to standard error.
  capturedStandardError stderrText;
  logLine("to the sink");
  restoreStandardErrorLog();
  logLine("to standard error");
  auto other = std::make_shared<recordingSink>();
  setLogSink(other);
  logLine("to the other sink");
  setLogSink(nullptr);
  logLine("standard error again");

  EXPECT_EQ(sink_->lines(), std::vector<std::string>{"2026/12/15 21:04:05 to the sink\n"});
  EXPECT_EQ(other->lines(), std::vector<std::string>{"2026/12/15 21:04:05 to the other sink\n"});
  EXPECT_EQ(stderrText.text(),
            "2026/12/15 21:04:05 to standard error\n2026/12/15 21:04:05 standard error again\n");
}

TEST_F(Log, ConcurrentWritersProduceWholeLines) {
  // Back to the real clock, so seconds roll over while threads contend and the cached prefix is
  // rebuilt under load.
  setLogClockForTesting({});  // the real clock, read by every thread
  constexpr int threads = 8;
  constexpr int perThread = 500;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t] {
      // Long enough that a torn write would show.
      const std::string body(200, static_cast<char>('a' + t));
      for (int i = 0; i < perThread; ++i) logf("writer={} n={} {}", t, i, body);
    });
  }
  for (auto& w : workers) w.join();

  auto lines = sink_->lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * perThread));
  EXPECT_FALSE(sink_->overlapped());
  std::vector<int> next(threads, 0);
  for (const std::string& line : lines) {
    // The prefix is 20 characters, so 21 is the shortest possible line, and sscanf starts reading
    // right after the prefix.
    ASSERT_GE(line.size(), 21u);
    ASSERT_EQ(line.back(), '\n');
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
    int writer = -1, n = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + 20, "writer=%d n=%d", &writer, &n), 2) << line;
    ASSERT_GE(writer, 0);
    ASSERT_LT(writer, threads);
    // Each thread logs in order and the mutex serialises the lines, so each writer's counters must
    // appear as 0, 1, 2 and so on.
    EXPECT_EQ(n, next[writer]++) << "lines of one writer keep their order";
    // The last 201 characters must be the writer's own 200 letters plus the newline; a torn write
    // would mix letters from two writers.
    EXPECT_EQ(line.substr(line.size() - 201), std::string(200, static_cast<char>('a' + writer)) + "\n");
  }
}

}  // namespace
}  // namespace platform
