#include "relay/service/privacy_maintenance.hpp"

#include <condition_variable>
#include <mutex>

namespace service {

platform::error runPrivacyMaintenance(std::stop_token stop, std::chrono::milliseconds interval,
                                      const privacyMaintenanceAction& action) {
  using steady = std::chrono::steady_clock;
  std::mutex mu;  // only for the condition variable's wait
  std::condition_variable_any wake;
  steady::time_point nextTick = steady::now() + interval;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu);
      // True only when stopped: nothing else notifies.
      if (wake.wait_until(lock, stop, nextTick, [] { return false; }) || stop.stop_requested()) return {};
    }
    if (platform::error err = action(stop)) return err;
    // A ticker keeps its phase; ticks missed during a long run leave one
    // further run due at once, not one per missed tick.
    nextTick += interval;
    const steady::time_point now = steady::now();
    while (nextTick + interval <= now) nextTick += interval;
  }
}

privacyMaintenanceRunner::privacyMaintenanceRunner(std::stop_token parent, std::chrono::milliseconds interval,
                                                   serviceErrorPoster post, privacyMaintenanceAction action)
    : parentLink_(parent, std::function<void()>([this] { own_.request_stop(); })),
      thread_([token = own_.get_token(), interval, post = std::move(post), action = std::move(action)] {
        platform::error err = runPrivacyMaintenance(token, interval, action);
        // A failure that raced with stop is the stop's doing, not the job's.
        if (err && !token.stop_requested() && post) post(platform::wrap(err, "privacy maintenance failed"));
      }) {}

privacyMaintenanceRunner::~privacyMaintenanceRunner() { stop(); }

void privacyMaintenanceRunner::stop() {
  own_.request_stop();
  if (thread_.joinable()) thread_.join();
}

platform::result<std::unique_ptr<privacyMaintenanceRunner>> startPrivacyMaintenance(
    std::stop_token parent, serviceErrorPoster post, privacyMaintenanceAction action,
    std::chrono::milliseconds interval) {
  std::stop_source first;
  std::stop_callback<std::function<void()>> link(parent, std::function<void()>([&first] { first.request_stop(); }));
  if (platform::error err = action(first.get_token())) return err;
  return std::make_unique<privacyMaintenanceRunner>(parent, interval, std::move(post), std::move(action));
}

}  // namespace service
