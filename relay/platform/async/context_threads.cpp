/*
 * Sizes thread pools from the affinity mask and runs one io_context per thread; stop() releases
 * every work guard and stops every context before joining any thread.
 */
#include "relay/platform/async/context_threads.hpp"

#include <sched.h>

#include <algorithm>

namespace platform {

unsigned usableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  // Used when the mask query fails; hardware_concurrency may report zero, hence the floor of one.
  return std::max(1u, std::thread::hardware_concurrency());
}

contextThreads::contextThreads(unsigned count) {
  for (unsigned i = 0; i < std::max(1u, count); ++i) {
    auto r = std::make_unique<runner>();
    // Captures the context's address, which stays put when the unique_ptr moves into runners_.
    r->thread = std::thread([c = &r->context] { c->run(); });
    runners_.push_back(std::move(r));
  }
}

contextThreads::~contextThreads() { stop(); }

std::vector<boost::asio::any_io_executor> contextThreads::executors() const {
  std::vector<boost::asio::any_io_executor> out;
  for (const auto& r : runners_) out.emplace_back(r->context.get_executor());
  return out;
}

void contextThreads::stop() {
  for (auto& r : runners_) {
    r->work.reset();
    r->context.stop();
  }
  for (auto& r : runners_)
    if (r->thread.joinable()) r->thread.join();
}

}  // namespace platform
