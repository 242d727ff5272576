/*
 * Runs console work on pool_ while the awaiting caller is suspended, admitting at most
 * consoleMaximumWork pieces at once. Beyond that, run refuses at once with errConsoleWorkerBusy
 * and counts the refusal in refused_.
 */
#include "relay/management/zellquarry_console_worker.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace management {

const platform::error errConsoleWorkerBusy = platform::namedError("management console worker busy");

boost::asio::awaitable<platform::error> consoleWorker::run(std::function<void()> work) {
  // fetch_add returns the earlier count, so the check and the claim happen in one step. A refusal
  // then undoes its claim.
  if (queued_.fetch_add(1, std::memory_order_relaxed) >= consoleMaximumWork) {
    queued_.fetch_sub(1, std::memory_order_relaxed);
    refused_.fetch_add(1, std::memory_order_relaxed);
    co_return errConsoleWorkerBusy;
  }
  struct release {
    std::atomic<std::size_t>& count;
    ~release() { count.fetch_sub(1, std::memory_order_relaxed); }
  };
  // The completion comes back through the caller's own executor.
  co_await boost::asio::co_spawn(
      pool_,
      [&work, this]() -> boost::asio::awaitable<void> {
        release done{queued_};
        work();
        co_return;
      },
      boost::asio::use_awaitable);
  co_return platform::error{};
}

}  // namespace management
