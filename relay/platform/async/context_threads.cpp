#include "relay/platform/async/context_threads.hpp"

#include <algorithm>

namespace platform {

contextThreads::contextThreads(unsigned count) {
  for (unsigned i = 0; i < std::max(1u, count); ++i) {
    auto r = std::make_unique<runner>();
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
