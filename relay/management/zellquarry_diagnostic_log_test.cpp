/*
 * Tests privateDiagnosticLog against real temporary directories. faultyFileSystem passes every
 * call to the real file system unless a test sets one of its flags to fail open, write or close,
 * or to make writes short. manualClock holds a fixed time that tests move forward or back, and
 * segments() lists the file names with the diagnostic prefix. Each test builds the log through
 * newPrivateDiagnosticLog, so every log starts with a prune of its directory.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "relay/management/zellquarry_diagnostic_log.hpp"
#include "relay/management/zellquarry_management_test_support.hpp"

namespace management {
namespace {

using namespace management::testing;
using namespace std::chrono_literals;

// The real file system with chosen calls failing.
class faultyFileSystem final : public platform::fileSystem {
 public:
  // Faults tests switch on and off between calls; opens counts only the opens that reach the real
  // file system.
  bool failOpen = false, failWrite = false, failClose = false, shortWrite = false;
  int opens = 0;

  platform::result<int> open(const std::string& path, int flags, mode_t mode) override {
    if (failOpen) return platform::error::fromErrno(EACCES);
    ++opens;
    return real().open(path, flags, mode);
  }
  platform::result<int> openDirectory(const std::string& path) override { return real().openDirectory(path); }
  platform::result<platform::fileAttributes> fstat(int fd) override { return real().fstat(fd); }
  platform::result<platform::fileAttributes> stat(const std::string& path) override { return real().stat(path); }
  platform::result<std::size_t> read(int fd, std::span<std::uint8_t> buffer) override { return real().read(fd, buffer); }
  platform::result<std::size_t> write(int fd, platform::byteView data) override {
    if (failWrite) return platform::error::fromErrno(ENOSPC);
    // Writes all but the last byte, so the log sees a successful write of fewer bytes than the
    // record.
    if (shortWrite && data.size() > 1) return real().write(fd, data.first(data.size() - 1));
    return real().write(fd, data);
  }
  platform::error fsync(int fd) override { return real().fsync(fd); }
  platform::error fchmod(int fd, mode_t mode) override { return real().fchmod(fd, mode); }
  platform::error close(int fd) override {
    // The real close runs first even when failing, so no descriptor leaks while the log still sees
    // EIO.
    platform::error err = real().close(fd);
    return failClose ? platform::error::fromErrno(EIO) : err;
  }
  platform::error rename(const std::string& a, const std::string& b) override { return real().rename(a, b); }
  platform::error unlink(const std::string& path) override { return real().unlink(path); }
  platform::error mkdir(const std::string& path, mode_t mode) override { return real().mkdir(path, mode); }

 private:
  static platform::fileSystem& real() { return platform::realFileSystem(); }
};

struct manualClock {
  std::chrono::system_clock::time_point t = testTime();
  wallClock fn() {
    // Captures this, so the clock must outlive any log given this function.
    return [this] { return t; };
  }
};

std::vector<std::string> segments(const std::string& dir) {
  auto names = platform::realFileSystem().listDirectory(dir);
  std::vector<std::string> out;
  for (const auto& n : *names)
    if (n.starts_with("diagnostic-")) out.push_back(n);
  return out;
}

platform::byteView bytesOf(const std::string& s) { return platform::asBytes(s); }

class DiagnosticLog : public ::testing::Test {
 protected:
  // The subdirectory does not exist yet; building the log creates it.
  std::string logDir() { return dir / "log"; }
  std::shared_ptr<privateDiagnosticLog> make() {
    auto log = newPrivateDiagnosticLog(logDir(), clock.fn(), fs);
    EXPECT_TRUE(log) << log.error().text();
    return log ? *log : nullptr;
  }
  void touch(const std::string& name, mode_t mode = 0600) {
    // The mode given to open is masked by the umask, so the chmod afterwards sets the exact mode
    // the test asks for.
    int fd = ::open((logDir() + "/" + name).c_str(), O_CREAT | O_WRONLY, mode);
    ::close(fd);
    ::chmod((logDir() + "/" + name).c_str(), mode);
  }

  tempDir dir;
  manualClock clock;
  faultyFileSystem fs;
};

TEST_F(DiagnosticLog, FirstRecordOpensTheFirstSegmentAndConstructionCreatesNone) {
  auto log = make();
  // Building the log leaves the directory at 0700 with no segment, and close with nothing open
  // reports no error.
  EXPECT_EQ(modeOf(logDir()), 0700u);
  EXPECT_TRUE(segments(logDir()).empty());
  EXPECT_FALSE(log->close());  // close without any record
  ASSERT_TRUE(log->write(bytesOf("first line\n")));
  auto names = segments(logDir());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("diagnostic-20260101T000000Z-")) << names[0];
  EXPECT_EQ(modeOf(logDir() + "/" + names[0]), 0600u);
  ASSERT_TRUE(log->write(bytesOf("second line\n")));
  EXPECT_EQ(readFile(logDir() + "/" + names[0]), "first line\nsecond line\n");
}

TEST_F(DiagnosticLog, RecordOfExactlyTheLimitFitsAFreshSegmentAndOneByteMoreIsSticky) {
  auto log = make();
  ASSERT_TRUE(log->write(bytesOf("x\n")));
  const std::string full(diagnosticSegmentBytes, 'a');
  auto written = log->write(bytesOf(full));
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(*written, full.size());
  // "x\n" plus the full record is 2 bytes over the limit, so the record went into a second
  // segment.
  EXPECT_EQ(segments(logDir()).size(), 2u);  // it did not fit beside "x\n"
  for (const auto& n : segments(logDir())) EXPECT_LE(std::filesystem::file_size(logDir() + "/" + n), full.size());
  // One byte over the limit fails, and that failure then answers every later write and prune.
  auto over = log->write(bytesOf(full + "b"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "diagnostic record exceeds segment limit");
  EXPECT_EQ(log->write(bytesOf("later\n")).error().text(), "diagnostic record exceeds segment limit");
  EXPECT_EQ(log->prune().text(), "diagnostic record exceeds segment limit");
}

TEST_F(DiagnosticLog, AgeAndAClockSetBackStartNewSegments) {
  auto log = make();
  ASSERT_TRUE(log->write(bytesOf("a\n")));
  clock.t += 23h;
  // After 23 hours the segment is still young. The next hour brings it to exactly 24 hours, which
  // rotates it. Moving the clock back one second puts now before the new segment's start, which
  // rotates again.
  ASSERT_TRUE(log->write(bytesOf("b\n")));
  EXPECT_EQ(segments(logDir()).size(), 1u);
  clock.t += 1h;
  ASSERT_TRUE(log->write(bytesOf("c\n")));
  EXPECT_EQ(segments(logDir()).size(), 2u);
  clock.t -= 1s;
  ASSERT_TRUE(log->write(bytesOf("d\n")));
  EXPECT_EQ(segments(logDir()).size(), 3u);
}

TEST_F(DiagnosticLog, PruningKeepsTheThreeNewestAndRemovesOldOnes) {
  ::mkdir(logDir().c_str(), 0700);
  // Five young segments, two of them in the same second; one exactly 29 days old.
  touch("diagnostic-20251230T000000Z-9.log");
  touch("diagnostic-20251230T000000Z-1.log");
  touch("diagnostic-20251229T000000Z-5.log");
  touch("diagnostic-20251231T000000Z-5.log");
  touch("diagnostic-20251228T000000Z-5.log");
  // Besides this segment at the retention age, the two oldest of the five young ones go. The
  // unrelated file is left because its name does not match, even with group and other permission
  // bits.
  touch("diagnostic-20251203T000000Z-5.log");  // 29 days before now: removed
  touch("unrelated.log", 0644);
  auto log = make();
  EXPECT_EQ(segments(logDir()), (std::vector<std::string>{"diagnostic-20251230T000000Z-1.log",
                                                           "diagnostic-20251230T000000Z-9.log",
                                                           "diagnostic-20251231T000000Z-5.log"}));
  // The segment being written always stays, even though its name sorts first.
  ASSERT_TRUE(log->write(bytesOf("now\n")));
  auto names = segments(logDir());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "diagnostic-20251230T000000Z-9.log");
  EXPECT_TRUE(names[2].starts_with("diagnostic-20260101T")) << names[2];
  EXPECT_TRUE(std::filesystem::exists(logDir() + "/unrelated.log"));
}

TEST_F(DiagnosticLog, LooseSegmentFailsThePruningAndStopsAllWrites) {
  auto log = make();
  ASSERT_TRUE(log->write(bytesOf("a\n")));
  // A segment readable by others makes pruning fail. The failure sticks to this log, and a new log
  // on the same directory fails in the same way.
  touch("diagnostic-20251231T000000Z-5.log", 0644);
  EXPECT_EQ(log->prune().text(), "diagnostic segment must be a private regular file");
  EXPECT_FALSE(log->write(bytesOf("b\n")));
  EXPECT_EQ(log->prune().text(), "diagnostic segment must be a private regular file");
  touch("diagnostic-20251231T000000Z-6.log");
  auto fresh = newPrivateDiagnosticLog(logDir(), clock.fn(), fs);
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().text(), "diagnostic segment must be a private regular file");
}

TEST_F(DiagnosticLog, ImpossibleSegmentTimeFailsThePruning) {
  ::mkdir(logDir().c_str(), 0700);
  // A timestamp naming a day its month does not have matches the name pattern but fails to parse.
  touch("diagnostic-20250230T000000Z-5.log");
  auto log = newPrivateDiagnosticLog(logDir(), clock.fn(), fs);
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().text(), "invalid diagnostic segment timestamp");
}

TEST_F(DiagnosticLog, FileFaultsBecomeSticky) {
  struct {
    const char* name;
    bool faultyFileSystem::*fault;
    // For the close fault a segment must first exist; moving the clock 25 hours makes the next
    // record rotate, which closes it.
    bool needsSegment;  // the fault strikes on the second record
  } cases[] = {
      {"create", &faultyFileSystem::failOpen, false},
      {"write", &faultyFileSystem::failWrite, false},
      {"short write", &faultyFileSystem::shortWrite, false},
      {"close at rotation", &faultyFileSystem::failClose, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tempDir d;
    faultyFileSystem faulty;
    manualClock t;
    auto log = newPrivateDiagnosticLog(d / "log", t.fn(), faulty);
    ASSERT_TRUE(log);
    if (c.needsSegment) {
      ASSERT_TRUE((*log)->write(bytesOf("a\n")));
      t.t += 25h;  // the next record rotates, closing the segment
    }
    // The fault is on for one record only, so the matching error on later calls shows the stored
    // failure, not a repeat of the fault.
    faulty.*c.fault = true;
    auto first = (*log)->write(bytesOf("record\n"));
    ASSERT_FALSE(first);
    faulty.*c.fault = false;
    const std::string text = first.error().text();
    EXPECT_EQ((*log)->write(bytesOf("after\n")).error().text(), text);
    EXPECT_EQ((*log)->prune().text(), text);
    if (std::string(c.name) == "short write") {
      EXPECT_EQ(text, "short write");
    }
  }
}

TEST_F(DiagnosticLog, CloseStoresNoFailureAndALaterRecordOpensANewSegment) {
  auto log = make();
  ASSERT_TRUE(log->write(bytesOf("a\n")));
  fs.failClose = true;
  // A failed close is reported, but the following prune shows no failure was stored, and the next
  // record opens a second segment.
  EXPECT_TRUE(log->close());
  fs.failClose = false;
  EXPECT_FALSE(log->prune());
  ASSERT_TRUE(log->write(bytesOf("b\n")));
  EXPECT_EQ(segments(logDir()).size(), 2u);
}

TEST_F(DiagnosticLog, AsTheProcessLoggersSinkEveryLineLandsInTheSegment) {
  auto log = make();
  // Routes the process logger into this log; the standard error sink is put back before the file
  // is read. The line ends with the text after a space, since the logger adds its own prefix.
  platform::setLogSink(log);
  platform::logLine("through the logger");
  platform::restoreStandardErrorLog();
  auto names = segments(logDir());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(readFile(logDir() + "/" + names[0]).ends_with(" through the logger\n"));
}

}  // namespace
}  // namespace management
