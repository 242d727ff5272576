// Privacy maintenance: one job (expire idle usage, prune a diagnostic log,
// expire console records) run once at start and then on a fixed interval
// until stopped.
//
// `startPrivacyMaintenance` runs the action once on the caller's thread; its
// failure is returned and nothing keeps running. Then one runner thread of
// its own (the actions block on files and databases, so they never borrow an
// I/O thread) ticks every `interval`. Runs never overlap: ticks that pass
// during a run collapse into at most one further run. The runner's first
// failure is wrapped "privacy maintenance failed: <cause>" and handed to
// `post` (which must not block; the service-error queue drops what it cannot
// take) unless the runner was stopped first; then the runner ends for good.
//
// The action gets the runner's stop token: it ends when the runner is asked
// to stop or when the parent token given at start is. `stop()` of the
// returned runner requests that stop and waits for the thread; it is
// idempotent, runs from the destructor too, and must not be called from the
// action itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "relay/platform/error.hpp"

namespace service {

using privacyMaintenanceAction = std::function<platform::error(std::stop_token)>;
using serviceErrorPoster = std::function<void(platform::error)>;

inline constexpr std::chrono::milliseconds privacyMaintenanceInterval{std::chrono::seconds(60)};

// The loop of one runner: waits for each tick (or the end of `stop`, then
// returns empty), runs the action, and returns its first failure as it came.
platform::error runPrivacyMaintenance(std::stop_token stop, std::chrono::milliseconds interval,
                                      const privacyMaintenanceAction& action);

class privacyMaintenanceRunner {
 public:
  privacyMaintenanceRunner(std::stop_token parent, std::chrono::milliseconds interval, serviceErrorPoster post,
                           privacyMaintenanceAction action);
  ~privacyMaintenanceRunner();
  privacyMaintenanceRunner(const privacyMaintenanceRunner&) = delete;
  privacyMaintenanceRunner& operator=(const privacyMaintenanceRunner&) = delete;

  void stop();

 private:
  std::stop_source own_;
  std::stop_callback<std::function<void()>> parentLink_;
  std::jthread thread_;
};

// The first run, then the runner. `parent` may be a default token (never stops).
platform::result<std::unique_ptr<privacyMaintenanceRunner>> startPrivacyMaintenance(
    std::stop_token parent, serviceErrorPoster post, privacyMaintenanceAction action,
    std::chrono::milliseconds interval = privacyMaintenanceInterval);

}  // namespace service
