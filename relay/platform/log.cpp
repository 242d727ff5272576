#include "relay/platform/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "relay/platform/adaptive_mutex.hpp"

namespace platform {
namespace {

class standardErrorSink final : public logSink {
 public:
  void write(std::string_view line) override {
    // Straight to the descriptor, unbuffered: a line is out once logged,
    // even if the process dies right after.
    while (!line.empty()) {
      ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere left to report it
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }
};

struct logger {
  platform::adaptiveMutex mutex;
  std::shared_ptr<logSink> sink;                                // guarded by mutex
  std::function<std::chrono::system_clock::time_point()> clock;  // guarded by mutex
  // The prefix of the last second logged: lines of the same second share it.
  bool prefixKnown = false;                                      // guarded by mutex
  std::chrono::system_clock::time_point prefixSecond{};          // guarded by mutex
  std::string prefix;                                            // guarded by mutex
};

logger& theLogger() {
  // Never destroyed, so that objects torn down at exit can still log.
  static logger* l = new logger{};
  return *l;
}

logSink& standardError() {
  static logSink* sink = new standardErrorSink{};  // never destroyed, as above
  return *sink;
}

}  // namespace

std::string logPrefix(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(when));
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

void setLogSink(std::shared_ptr<logSink> sink) {
  logger& l = theLogger();
  {
    std::lock_guard lock(l.mutex);
    std::swap(l.sink, sink);
  }
  // The previous sink may be released here, outside the mutex, in case its
  // destructor logs.
}

void restoreStandardErrorLog() { setLogSink(nullptr); }

void setLogClockForTesting(std::function<std::chrono::system_clock::time_point()> clock) {
  logger& l = theLogger();
  std::lock_guard lock(l.mutex);
  l.clock = std::move(clock);
  l.prefixKnown = false;
}

void logLine(std::string_view message) {
  logger& l = theLogger();
  std::lock_guard lock(l.mutex);
  // The time is read under the mutex so that lines appear in time order.
  const auto when = l.clock ? l.clock() : std::chrono::system_clock::now();
  const auto second = std::chrono::floor<std::chrono::seconds>(when);
  if (!l.prefixKnown || second != l.prefixSecond) {
    l.prefix = logPrefix(when);
    l.prefixSecond = second;
    l.prefixKnown = true;
  }
  std::string line;
  line.reserve(l.prefix.size() + message.size() + 1);
  line += l.prefix;
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  (l.sink ? *l.sink : standardError()).write(line);
}

}  // namespace platform
