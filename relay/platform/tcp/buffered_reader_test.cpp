/*
 * Tests the reader and stream helpers over a loopback TCP pair on a one-thread pool. They cover
 * bounded lines at and past the 16384-byte bound, a read deadline on a silent peer, and peeks that
 * replay the same bytes and release the buffer once drained. They also cover writeAll against a
 * writer that takes a fixed number of bytes per call.
 */
#include "relay/platform/tcp/buffered_reader.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "relay/platform/tcp/tcp_test_support.hpp"

namespace platform::tcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asyncTest::ioPool;
using testing::loopbackPair;

// Sends `input` from the client side (then ends its stream when asked) and
// reads one bounded line at the server side.
// (co_spawn needs a default-constructible result: the line and its error.)
using lineResult = std::pair<std::string, error>;

asio::awaitable<lineResult> asPair(asio::awaitable<result<std::string>> a) {
  auto got = co_await std::move(a);
  if (!got) co_return lineResult{"", got.error()};
  co_return lineResult{*got, {}};
}

// The client writes all of input before the server reads, and the server's 2-second read deadline
// ends any case that waits for a newline that never comes.
lineResult lineOf(std::string input, std::size_t maximum, bool endStream) {
  ioPool pool(1);
  return pool.run([](std::string input, std::size_t maximum, bool endStream) -> asio::awaitable<lineResult> {
    auto pair = co_await loopbackPair();
    auto sent = co_await writeAll(*pair.dialled, asBytes(input));
    EXPECT_FALSE(sent.second);
    // Half-closing the client's side ends the server's reads, which the end-of-stream case relies
    // on.
    if (endStream) (void)pair.dialled->closeWrite();
    pair.accepted->setReadDeadline(steadyClock::now() + 2s);
    bufferedReader reader(pair.accepted);
    co_return co_await asPair(readBoundedLine(reader, maximum));
  }(std::move(input), maximum, endStream));
}

TEST(readBoundedLine, boundIncludesTheNewline) {
  struct tc {
    const char* name;
    std::string input;
    bool endStream;
    std::string wantLine;
    const error* wantError;
  } cases[] = {
      {"16383 bytes and LF", std::string(16383, 'a') + "\n", false, std::string(16383, 'a'), nullptr},
      {"16384 bytes and LF", std::string(16384, 'a') + "\n", false, "", &errRequestTooLarge},
      {"far beyond the bound", std::string(40000, 'a'), false, "", &errRequestTooLarge},
      {"CR stays", "{\"x\":1}\r\nrest", false, "{\"x\":1}\r", nullptr},
      {"empty line", "\nmore", false, "", nullptr},
      {"end of stream before LF", "no newline", true, "", &errEndOfStream},
  };
  for (const auto& c : cases) {
    // 16383 a's plus the newline make exactly 16384 bytes, the bound; with one more a, no newline
    // falls within the first 16384 bytes, so the line fails.
    auto [line, err] = lineOf(c.input, 16384, c.endStream);
    if (c.wantError) {
      EXPECT_TRUE(err.is(*c.wantError)) << c.name << ": " << err.text();
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
      EXPECT_EQ(line, c.wantLine) << c.name;
    }
  }
}

TEST(readBoundedLine, aSilentPeerMeetsTheReadDeadline) {
  ioPool pool(1);
  auto [line, err] = pool.run([]() -> asio::awaitable<lineResult> {
    auto pair = co_await loopbackPair();
    const std::string part = "{\"partial\":";
    co_await pair.dialled->writeSome(asBytes(part));
    // The client stays open after a partial JSON line, so only the 100 ms deadline ends the read,
    // reported as errTimeout.
    pair.accepted->setReadDeadline(steadyClock::now() + 100ms);
    bufferedReader reader(pair.accepted);
    co_return co_await asPair(readBoundedLine(reader, 16384));
  }());
  EXPECT_TRUE(err.is(errTimeout)) << err.text();
}

TEST(bufferedReader, peekDeliversTheSameBytesAgainAndGivesTheBufferBack) {
  ioPool pool(1);
  pool.run([]() -> asio::awaitable<void> {
    auto pair = co_await loopbackPair();
    const std::string data = "\x16hello world";
    co_await pair.dialled->writeSome(asBytes(data));
    pair.dialled->closeNow();
    auto reader = std::make_shared<bufferedReader>(pair.accepted);
    auto first = co_await reader->peek(1);
    EXPECT_TRUE(first && (*first)[0] == 0x16);
    // The second peek starts with the byte the first one already showed, since peek consumes
    // nothing.
    auto six = co_await reader->peek(6);
    EXPECT_TRUE(six && asText(*six) == "\x16hello");
    EXPECT_TRUE(reader->holdsBuffer());
    bufferedConnection bc{pair.accepted, reader};
    std::string seen;
    std::uint8_t b[64];
    for (;;) {
      // Reads take the buffered bytes first, then the connection's, until the closed client side
      // ends the stream.
      auto n = co_await bc.readSome(b);
      if (!n) break;
      seen.append(reinterpret_cast<const char*>(b), *n);
    }
    EXPECT_EQ(seen, data);
    // Everything peeked has been delivered and consumed, so the buffer was given back.
    EXPECT_FALSE(reader->holdsBuffer());
    // One byte over the buffer size fails before any read.
    auto tooMuch = co_await reader->peek(readerBufferSize + 1);
    EXPECT_TRUE(!tooMuch && tooMuch.error().is(errBufferFull));
  }());
}

// A writer that takes at most `step` bytes per call.
struct stepWriter {
  std::size_t step;
  std::string got;
  int calls = 0;
  // Counts calls and accepts at most step bytes, so step 0 stands for a writer that makes no
  // progress without an error.
  asio::awaitable<result<std::size_t>> writeSome(byteView from) {
    ++calls;
    const std::size_t n = std::min(step, from.size());
    got.append(asText(from.first(n)));
    co_return n;
  }
};

TEST(writeAll, rewritesTheRestAndStopsOnNoProgress) {
  ioPool pool(1);
  pool.run([]() -> asio::awaitable<void> {
    const std::string ten = "0123456789";
    stepWriter three{3};
    auto [n, err] = co_await writeAll(three, asBytes(ten));
    EXPECT_EQ(n, 10u);
    EXPECT_FALSE(err);
    // 3 + 3 + 3 + 1 bytes take four calls.
    EXPECT_EQ(three.calls, 4);
    EXPECT_EQ(three.got, ten);

    stepWriter stuck{0};
    auto [m, stuckErr] = co_await writeAll(stuck, asBytes(ten));
    EXPECT_EQ(m, 0u);
    EXPECT_TRUE(stuckErr.is(errUnexpectedEnd));

    stepWriter none{3};
    auto [z, emptyErr] = co_await writeAll(none, byteView{});
    EXPECT_EQ(z, 0u);
    EXPECT_FALSE(emptyErr);
    // Empty data never enters the loop.
    EXPECT_EQ(none.calls, 0);
  }());
}

}  // namespace
}  // namespace platform::tcp
