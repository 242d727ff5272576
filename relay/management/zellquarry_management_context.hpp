// The context every management store operation takes first: the caller's
// deadline and a stop token. Waiting for the database connection and every
// running statement end at whichever comes first. Plain values, cheap to copy.
#pragma once

#include <chrono>
#include <stop_token>

#include "relay/platform/error.hpp"

namespace management {

using contextClock = std::chrono::steady_clock;

struct managementContext {
  contextClock::time_point deadline;
  std::stop_token stop;  // no stop source: never stopped

  // A context ending `limit` from now (and when `stop` is requested).
  static managementContext within(contextClock::duration limit, std::stop_token stop = {}) {
    return {contextClock::now() + limit, std::move(stop)};
  }
  // The same context with its deadline brought forward to at most `limit` from now.
  managementContext narrowed(contextClock::duration limit) const {
    auto d = contextClock::now() + limit;
    return {d < deadline ? d : deadline, stop};
  }
  bool stopped() const { return stop.stop_requested(); }
  bool expired() const { return contextClock::now() >= deadline; }
  // The reason the context ended, or success while it runs.
  platform::error err() const;
};

// "operation deadline passed" and "operation stopped": the context ended while
// an operation waited for the connection.
extern const platform::error errContextDeadline;
extern const platform::error errContextCanceled;

}  // namespace management
