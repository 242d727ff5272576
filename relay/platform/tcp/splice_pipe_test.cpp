#include "relay/platform/tcp/splice_pipe.hpp"

#include <gtest/gtest.h>

#include "relay/platform/tcp/buffered_reader.hpp"
#include "relay/platform/tcp/tcp_test_support.hpp"

namespace platform::tcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asyncTest::ioPool;
using testing::loopbackPair;

std::string outcome(const result<std::size_t>& r) { return r ? std::to_string(*r) : r.error().text(); }

// source.dialled -> [source.accepted | pipe | destination.accepted] -> destination.dialled
TEST(splicePipe, aFillIsOneReadOfAtMostTheMaximumAndADrainWritesWhatThePipeHolds) {
  ioPool pool(1);
  auto seen = pool.run([]() -> asio::awaitable<std::vector<std::string>> {
    auto source = co_await loopbackPair();
    auto destination = co_await loopbackPair();
    splicePipe pipe;
    std::vector<std::string> seen;
    seen.push_back(pipe.open(*source.accepted, *destination.accepted).text());
    seen.push_back(outcome(pipe.fill(*source.accepted, 4)));  // nothing has arrived
    co_await writeAll(*source.dialled, asBytes("0123456789"));
    seen.push_back(outcome(co_await pipe.fillWaiting(*source.accepted, 4)));
    seen.push_back(std::to_string(pipe.held()));
    auto drained = co_await pipe.drainAll(*destination.accepted);
    seen.push_back(std::to_string(drained.first) + " " + drained.second.text());
    seen.push_back(outcome(pipe.fill(*source.accepted, 100)));  // the other six
    (void)co_await pipe.drainAll(*destination.accepted);
    (void)source.dialled->closeWrite();
    seen.push_back(outcome(co_await pipe.fillWaiting(*source.accepted, 100)));
    std::uint8_t b[16];
    auto n = co_await destination.dialled->readSome(b);
    seen.push_back(n ? std::string(reinterpret_cast<const char*>(b), *n) : n.error().text());
    seen.push_back(std::to_string(pipe.held()));
    source.accepted->closeNow();
    seen.push_back(outcome(pipe.fill(*source.accepted, 100)));
    co_return seen;
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{"", "operation would block", "4", "4", "4 ", "6", "EOF", "0123456789",
                                            "0", "use of closed network connection"}));
}

TEST(splicePipe, aDrainPastTheDestinationsDeadlineFailsWithTheTimeOut) {
  ioPool pool(1);
  auto seen = pool.run([]() -> asio::awaitable<std::string> {
    auto source = co_await loopbackPair();
    auto destination = co_await loopbackPair();
    splicePipe pipe;
    (void)pipe.open(*source.accepted, *destination.accepted);
    co_await writeAll(*source.dialled, asBytes("abc"));
    (void)co_await pipe.fillWaiting(*source.accepted, 3);
    destination.accepted->setWriteDeadline(steadyClock::now() - 1ms);
    auto drained = co_await pipe.drainAll(*destination.accepted);
    co_return std::to_string(drained.first) + " " + drained.second.text() + " held " + std::to_string(pipe.held());
  }());
  EXPECT_EQ(seen, "0 i/o timeout held 3");
}

}  // namespace
}  // namespace platform::tcp
