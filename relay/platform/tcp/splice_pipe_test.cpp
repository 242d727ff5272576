/*
 * Exercises splicePipe between two loopback pairs: bytes written on source.dialled arrive at
 * source.accepted, are spliced through the pipe into destination.accepted and read back on
 * destination.dialled. Each test gathers outcomes as strings or counts inside the coroutine and
 * compares them after pool.run, so one expectation shows the whole sequence. The tests cover a
 * single fill's limit, end of stream and a closed source; counted drains that keep the newer
 * bytes; growing the capacity and filling past the first size; and a drain refused by a past write
 * deadline.
 */
#include "relay/platform/tcp/splice_pipe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "relay/platform/tcp/buffered_reader.hpp"
#include "relay/platform/tcp/tcp_test_support.hpp"

namespace platform::tcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asyncTest::ioPool;
using testing::loopbackPair;

// Success becomes its count, failure its error text, so both compare as strings.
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
    // Nothing has been written yet, so fill returns errWouldBlock at once instead of waiting.
    seen.push_back(outcome(pipe.fill(*source.accepted, 4)));  // nothing has arrived
    co_await writeAll(*source.dialled, asBytes("0123456789"));
    // Ten bytes are waiting but the maximum of 4 limits the read: "4", and held then shows 4.
    seen.push_back(outcome(co_await pipe.fillWaiting(*source.accepted, 4)));
    seen.push_back(std::to_string(pipe.held()));
    auto drained = co_await pipe.drainAll(*destination.accepted);
    // With no error the text is empty, hence the expected "4 ".
    seen.push_back(std::to_string(drained.first) + " " + drained.second.text());
    // The other six bytes are already queued on the socket, so a fill without waiting gets them.
    seen.push_back(outcome(pipe.fill(*source.accepted, 100)));  // the other six
    (void)co_await pipe.drainAll(*destination.accepted);
    (void)source.dialled->closeWrite();
    // After the writer's half-close, a fill reports the end of the stream, whose text is "EOF".
    seen.push_back(outcome(co_await pipe.fillWaiting(*source.accepted, 100)));
    std::uint8_t b[16];
    auto n = co_await destination.dialled->readSome(b);
    seen.push_back(n ? std::string(reinterpret_cast<const char*>(b), *n) : n.error().text());
    seen.push_back(std::to_string(pipe.held()));
    source.accepted->closeNow();
    // Once the source is closed, fill fails with the connection's closed error before any splice.
    seen.push_back(outcome(pipe.fill(*source.accepted, 100)));
    co_return seen;
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{"", "operation would block", "4", "4", "4 ", "6", "EOF", "0123456789",
                                            "0", "use of closed network connection"}));
}

TEST(splicePipe, aCountedDrainWritesOnlyTheOldestBytesAndKeepsTheRest) {
  ioPool pool(1);
  auto seen = pool.run([]() -> asio::awaitable<std::vector<std::string>> {
    auto source = co_await loopbackPair();
    auto destination = co_await loopbackPair();
    splicePipe pipe;
    std::vector<std::string> seen;
    (void)pipe.open(*source.accepted, *destination.accepted);
    co_await writeAll(*source.dialled, asBytes("first"));
    seen.push_back(outcome(co_await pipe.fillWaiting(*source.accepted, 5)));
    co_await writeAll(*source.dialled, asBytes("second"));
    seen.push_back(outcome(co_await pipe.fillWaiting(*source.accepted, 6)));
    // Only the five oldest bytes, "first", are written; "second" stays held.
    auto drained = co_await pipe.drainAll(*destination.accepted, 5);
    seen.push_back(std::to_string(drained.first) + " held " + std::to_string(pipe.held()));
    std::uint8_t b[16];
    auto n = co_await destination.dialled->readSome(b);
    seen.push_back(n ? std::string(reinterpret_cast<const char*>(b), *n) : n.error().text());
    // The count of 100 is held to the 6 bytes left, so drainAll writes 6 and returns.
    drained = co_await pipe.drainAll(*destination.accepted, 100);  // no more than it holds
    seen.push_back(std::to_string(drained.first) + " held " + std::to_string(pipe.held()));
    n = co_await destination.dialled->readSome(b);
    seen.push_back(n ? std::string(reinterpret_cast<const char*>(b), *n) : n.error().text());
    co_return seen;
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{"5", "6", "5 held 6", "first", "6 held 0", "second"}));
}

TEST(splicePipe, growRaisesTheCapacityAndAFillCanUseIt) {
  ioPool pool(1);
  auto seen = pool.run([]() -> asio::awaitable<std::vector<std::size_t>> {
    auto source = co_await loopbackPair();
    auto destination = co_await loopbackPair();
    splicePipe pipe;
    (void)pipe.open(*source.accepted, *destination.accepted);
    std::vector<std::size_t> seen{pipe.capacity()};
    // The kernel may round up, so the check is at least 262144, not equal.
    pipe.grow(262144);
    seen.push_back(pipe.capacity());
    // A request below the capacity leaves it unchanged: the third value equals the second.
    pipe.grow(4096);  // never shrinks
    seen.push_back(pipe.capacity());
    // More than the first pipe could hold, in reads of at most 32768; the
    // deadline ends the fills should the pipe fill up before.
    const std::string block(150000, 'z');
    source.accepted->setReadDeadline(steadyClock::now() + 5s);
    // The writer runs detached, so its 150000 bytes keep arriving while this coroutine fills the
    // pipe without draining it.
    co_spawn(co_await asio::this_coro::executor, writeAll(*source.dialled, asBytes(block)), asio::detached);
    // Stops once all 150000 bytes are held or a fill fails, as at the deadline.
    while (pipe.held() < block.size()) {
      auto n = co_await pipe.fillWaiting(*source.accepted, 32768);
      if (!n) break;
    }
    seen.push_back(pipe.held());
    co_return seen;
  }());
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_GT(seen[0], 0u) << "the capacity of a new pipe is known";
  // The first capacity must be below 150000, so holding the whole block proves that grow took
  // effect.
  EXPECT_LT(seen[0], 150000u);
  EXPECT_GE(seen[1], 262144u);
  EXPECT_EQ(seen[2], seen[1]);
  EXPECT_EQ(seen[3], 150000u);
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
    // A deadline already past makes the first drain fail before any splice: nothing written, "i/o
    // timeout", and all 3 bytes still held.
    destination.accepted->setWriteDeadline(steadyClock::now() - 1ms);
    auto drained = co_await pipe.drainAll(*destination.accepted);
    co_return std::to_string(drained.first) + " " + drained.second.text() + " held " + std::to_string(pipe.held());
  }());
  EXPECT_EQ(seen, "0 i/o timeout held 3");
}

}  // namespace
}  // namespace platform::tcp
