/*
 * Process-level helpers: lift the soft open-file limit to the hard one, keeping it unchanged on
 * any failure, and end the process at once with `_exit` after flushing stdio, optionally after one
 * log line.
 */
#include "relay/entry_support.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "relay/platform/log.hpp"

namespace entry {

void raiseOpenFileLimit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void exitNow(int status) {
  std::fflush(nullptr);
  _exit(status);
}

void fatal(const std::string& text) {
  platform::logLine(text);
  exitNow(1);
}

}  // namespace entry
