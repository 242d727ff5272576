#include "relay/management/zellquarry_console_worker.hpp"

#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace management {
namespace {

namespace asio = boost::asio;

TEST(ConsoleWorker, WorkPastTheQueueBoundIsRefusedAndCounted) {
  consoleWorker worker;
  asio::io_context io;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::vector<std::future<platform::error>> admitted;
  for (std::size_t i = 0; i < consoleMaximumWork; ++i)
    admitted.push_back(
        asio::co_spawn(io, worker.run([open] { open.wait(); }), asio::use_future));
  auto refused = asio::co_spawn(io, worker.run([] {}), asio::use_future);
  // Every admitted piece is on the pool by now; the one past the bound
  // completes without reaching it.
  while (refused.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  EXPECT_EQ(refused.get(), errConsoleWorkerBusy);
  EXPECT_EQ(worker.refused(), 1u);

  gate.set_value();
  io.run();
  for (auto& f : admitted) EXPECT_FALSE(f.get());
  // With the queue drained, work is taken again.
  io.restart();
  auto again = asio::co_spawn(io, worker.run([] {}), asio::use_future);
  io.run();
  EXPECT_FALSE(again.get());
  EXPECT_EQ(worker.refused(), 1u);
}

}  // namespace
}  // namespace management
