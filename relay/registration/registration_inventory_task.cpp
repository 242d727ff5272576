// The inventory's maintenance task: presence pruning and the file's flush
// once a minute, and a last flush when the shared context ends.
#include <condition_variable>

#include "relay/registration/registration_inventory.hpp"

namespace registration {

platform::error registrationInventory::run(std::stop_token ctx, std::chrono::milliseconds interval) {
  std::mutex waitMu;
  std::condition_variable_any tick;
  for (;;) {
    {
      std::unique_lock wait(waitMu);
      // Nothing notifies the variable: it wakes for the stop or the interval.
      if (tick.wait_for(wait, ctx, interval, [] { return false; }) || ctx.stop_requested()) break;
    }
    {
      std::lock_guard lock(mu_);
      prunePresenceLocked(clock_());
    }
    if (platform::error e = flush()) return e;
  }
  return flush();
}

}  // namespace registration
