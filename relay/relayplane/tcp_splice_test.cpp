// The metered splice between loopback connections, with the real registry
// under a fake clock whose timer moves it at once: waits for tokens take no
// real time.
#include "relay/relayplane/tcp_splice.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "relay/platform/async/event.hpp"
#include "relay/platform/tcp/tcp_test_support.hpp"
#include "relay/relayplane/relay_usage_test_support.hpp"

namespace relayplane {
namespace {

namespace asio = boost::asio;
using namespace usageTest;
using platform::asBytes;
using platform::asyncTest::ioPool;
using platform::tcp::bufferedConnection;
using platform::tcp::bufferedReader;
using platform::tcp::connection;
using platform::tcp::testing::connectedPair;
using platform::tcp::testing::loopbackPair;

// Each row is bitrate / 8 clamped to 1..32768: 1 to 15 bit/s give 0 or 1 and so 1 byte, 16 gives
// 2, 8000 gives 1000, 262143 gives 32767 (the fraction is dropped), and 262144 and above give
// 32768.
TEST(tcpSpliceBufferSize, isOneSecondOfTheByteAllowanceWithinOneAnd32768) {
  struct row {
    std::uint64_t bitrate;
    std::size_t bytes;
  };
  for (const row r : {row{1, 1}, row{4, 1}, row{7, 1}, row{8, 1}, row{15, 1}, row{16, 2}, row{8000, 1000},
                      row{262143, 32767}, row{262144, 32768}, row{262152, 32768}, row{10'000'000'000ULL, 32768}}) {
    relayUsageEntry e("a", "b", "c");
    e.limits = {r.bitrate, 60, 10};
    EXPECT_EQ(tcpSpliceBufferSize(&e), r.bytes) << r.bitrate << " bit/s";
  }
  EXPECT_EQ(tcpSpliceBufferSize(nullptr), 32768u);
}

// Reads until readSome fails, at the end of the stream or on an error, and returns everything
// read; a splice that closes without forwarding therefore reads as "".
asio::awaitable<std::string> readUntilEnd(std::shared_ptr<connection> c) {
  std::string out;
  std::uint8_t buffer[4096];
  for (;;) {
    auto n = co_await c->readSome(buffer);
    if (!n) co_return out;
    out.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

// Never asks for more than is still wanted, so later bytes stay for the next read; a result
// shorter than size means the stream ended early.
asio::awaitable<std::string> readExactly(std::shared_ptr<connection> c, std::size_t size) {
  std::string out;
  std::uint8_t buffer[4096];
  while (out.size() < size) {
    auto n = co_await c->readSome(std::span<std::uint8_t>(buffer, std::min(sizeof buffer, size - out.size())));
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buffer), *n);
  }
  co_return out;
}

class TCPSpliceTest : public usageFixture {
 protected:
  TCPSpliceTest() {
    // Each token wait moves the fake clock by what was asked, at once.
    registry->setSleeper([this](std::chrono::nanoseconds d) -> asio::awaitable<void> {
      advance(d);
      co_return;
    });
  }

  // Allocates with the given limits and looks the entry up by its username; tests that run twice
  // use another allocation number for the second run.
  std::shared_ptr<relayUsageEntry> entryWith(control::relayAllocationLimits limits, int allocation = 1) {
    allocate(allocation, 1, 0, limits);
    auto [e, ok] = registry->entryForUsername(username2(allocation), now());
    EXPECT_TRUE(ok);
    return e;
  }

  // controller.dialled <-> [controller.accepted | splice | host.accepted] <-> host.dialled
  struct session {
    connectedPair controller, host;
    // Wraps controller.accepted, so bytes peeked before start are held here and must reach the
    // host ahead of anything the splice reads itself.
    std::shared_ptr<bufferedReader> reader;
    // Shared with the completion handler, so the test can await the end of proxyTCPMetered.
    std::shared_ptr<platform::event> ended = std::make_shared<platform::event>();
  };
  asio::awaitable<session> connect() {
    // One co_await a statement: GCC 12 mishandles several in one initialiser.
    session s;
    s.controller = co_await loopbackPair();
    s.host = co_await loopbackPair();
    s.reader = std::make_shared<bufferedReader>(s.controller.accepted);
    co_return s;
  }
  // Starts the splice now; `ended` is set when it returns.
  void start(session& s, const std::shared_ptr<relayUsageEntry>& e, relayUsageTime deadline, asio::any_io_executor ex) {
    // The completion sets ended however the splice ends, an exception included.
    asio::co_spawn(ex,
                   proxyTCPMetered(bufferedConnection{s.controller.accepted, s.reader}, s.host.accepted, *registry, e,
                                   deadline),
                   [ended = s.ended](std::exception_ptr) { ended->set(); });
  }

  // Copies the "tcp443Relay" counters under the entry's lock, since the splice updates them from
  // its tasks.
  relayUsagePathCounters tcpCounters(relayUsageEntry& e) {
    std::lock_guard lock(e.mu);
    return e.pathCounters["tcp443Relay"];
  }

  // 8e9 bit/s is 1e9 bytes a second, so chunks are the full 32768 bytes and tokens rarely run
  // short.
  const control::relayAllocationLimits wide{8'000'000'000ULL, 3600, 100000};
  // A single thread runs the splice's tasks and the test's coroutines together.
  ioPool pool{1};
};

TEST_F(TCPSpliceTest, TheReadersBytesGoFirstInChunksOfTheBufferSizeThenBothWaysAreCounted) {
  // 800 bit/s / 8 = 100-byte chunks.
  auto e = entryWith({800, 3600, 1000});  // 100-byte chunks
  pool.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = co_await connect();
    std::string hello(350, '\0');
    // The first byte is 0x16 and the rest are distinct values, so any reordering or loss shows up
    // in the comparison.
    for (std::size_t i = 0; i < hello.size(); ++i) hello[i] = static_cast<char>(i == 0 ? 0x16 : i);
    co_await platform::tcp::writeAll(*s.controller.dialled, asBytes(hello));
    // The peek leaves all 350 bytes in the reader, so they must be sent before the splice's first
    // own read.
    auto peeked = co_await s.reader->peek(hello.size());
    EXPECT_TRUE(peeked);
    // A default-constructed time is the epoch, which means no deadline.
    start(s, e, {}, ex);
    EXPECT_EQ(co_await readExactly(s.host.dialled, hello.size()), hello) << "the ClientHello exactly as sent";
    co_await platform::tcp::writeAll(*s.controller.dialled, asBytes("abc"));
    EXPECT_EQ(co_await readExactly(s.host.dialled, 3), "abc");
    co_await platform::tcp::writeAll(*s.host.dialled, asBytes("xyz"));
    EXPECT_EQ(co_await readExactly(s.controller.dialled, 3), "xyz");
    EXPECT_FALSE(s.reader->holdsBuffer()) << "the drained reader gave its buffer back";
    (void)s.controller.dialled->closeWrite();
    co_await s.ended->wait();
  }());
  const auto path = tcpCounters(*e);
  EXPECT_EQ(path.bytesToPeers, 353u);
  // The reader's 350 bytes are sent as 100, 100, 100 and 50, then "abc" as one chunk, so 4 + 1 = 5
  // packets.
  EXPECT_EQ(path.packetsToPeers, 5u) << "100, 100, 100 and 50 from the reader, then one read";
  EXPECT_EQ(path.bytesFromPeers, 3u);
  EXPECT_EQ(path.packetsFromPeers, 1u);
  EXPECT_EQ(path.droppedBytes + path.droppedPackets, 0u);
  std::lock_guard lock(e->mu);
  EXPECT_EQ(e->bytesToPeers, 353u);
  EXPECT_EQ(e->bytesFromPeers, 3u);
  // 353 bytes to the host plus 3 bytes to the controller gives 356.
  EXPECT_EQ(registry->forwardedBytes(), 356u);
}

TEST_F(TCPSpliceTest, BytesThatComeWithTheEndOfTheStreamAreForwardedFirst) {
  for (const bool fromHost : {false, true}) {
    SCOPED_TRACE(fromHost ? "host to controller" : "controller to host");
    // Each direction gets its own allocation, so the second run's counters start apart from the
    // first's.
    auto e = entryWith(wide, fromHost ? 2 : 1);
    pool.run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto s = co_await connect();
      start(s, e, {}, ex);
      auto sender = fromHost ? s.host.dialled : s.controller.dialled;
      auto receiver = fromHost ? s.controller.dialled : s.host.dialled;
      co_await platform::tcp::writeAll(*sender, asBytes("last words"));
      (void)sender->closeWrite();
      // Reaches its end only once the direction's completion half-closes the receiver's side.
      EXPECT_EQ(co_await readUntilEnd(receiver), "last words");
      co_await s.ended->wait();
      // The first direction to end closes both connections the splice holds.
      EXPECT_TRUE(s.controller.accepted->closed());
      EXPECT_TRUE(s.host.accepted->closed());
    }());
    const auto path = tcpCounters(*e);
    // Controller-to-host bytes count as to peers and host-to-controller bytes as from peers,
    // because the host is the peer side.
    EXPECT_EQ(fromHost ? path.bytesFromPeers : path.bytesToPeers, 10u);
    EXPECT_EQ(fromHost ? path.bytesToPeers : path.bytesFromPeers, 0u);
  }
}

TEST_F(TCPSpliceTest, TheControllersHalfCloseEndsTheHostsStreamAndClosesBoth) {
  auto e = entryWith(wide);
  pool.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = co_await connect();
    start(s, e, {}, ex);
    (void)s.controller.dialled->closeWrite();
    // The controller's half-close ends its direction, and the completion half-closes
    // host.accepted, so the host sees an empty stream.
    EXPECT_EQ(co_await readUntilEnd(s.host.dialled), "");
    co_await s.ended->wait();
    EXPECT_TRUE(s.controller.accepted->closed());
    EXPECT_TRUE(s.host.accepted->closed());
    // What the host sends afterwards reaches nobody.
    (void)co_await platform::tcp::writeAll(*s.host.dialled, asBytes("too late"));
    EXPECT_EQ(co_await readUntilEnd(s.controller.dialled), "");
  }());
  EXPECT_EQ(tcpCounters(*e).bytesFromPeers, 0u);
}

TEST_F(TCPSpliceTest, AWriteThatFailsPartWayIsRecordedOnlyInPart) {
  auto e = entryWith(wide);  // 32768-byte chunks
  std::size_t atHost = 0;
  pool.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = co_await connect();
    // Small buffers on the host's side, a host that does not read, and a
    // write deadline: a chunk is cut short when the deadline passes.
    const int small = 4096;
    ::setsockopt(s.host.accepted->socket().native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(s.host.dialled->socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // With small socket buffers and a host that never reads, the splice's write blocks and then
    // fails when this deadline passes, part-way through a 32768-byte chunk.
    s.host.accepted->setWriteDeadline(platform::tcp::steadyClock::now() + std::chrono::milliseconds(300));
    start(s, e, {}, ex);
    // The controller streams until the splice closes its side.
    auto sent = std::make_shared<platform::event>();
    // Writes up to 64 blocks of 65536 bytes and stops at the first failed write, once the splice
    // has closed its side.
    asio::co_spawn(
        ex,
        [c = s.controller.dialled]() -> asio::awaitable<void> {
          const std::string block(65536, 'x');
          for (int i = 0; i < 64; ++i)
            if ((co_await platform::tcp::writeAll(*c, asBytes(block))).second) break;
        },
        [sent](std::exception_ptr) { sent->set(); });
    co_await s.ended->wait();
    // Everything that reached the host's socket before the close, which is exactly what the splice
    // wrote.
    atHost = (co_await readUntilEnd(s.host.dialled)).size();
    // Makes the streaming task's pending write fail, so sent is set and the test can finish.
    s.controller.dialled->closeNow();
    co_await sent->wait();
  }());
  const auto path = tcpCounters(*e);
  std::lock_guard lock(e->mu);
  // The bucket starts at 1e9 tokens, one second at the wide bitrate, so the tokens taken are 1e9
  // minus what is left.
  const double granted = 1e9 - e->byteTokens;  // the fake clock never refilled the bucket
  EXPECT_GT(atHost, 0u);
  EXPECT_EQ(path.bytesToPeers, atHost) << "what was written, all of it and only it";
  // The whole last chunk was granted but only part of it was written, so the recorded bytes stay
  // below the granted ones.
  EXPECT_LT(static_cast<double>(path.bytesToPeers), granted) << "the last granted chunk went out only in part";
  EXPECT_EQ(path.droppedBytes, 0u);
}

TEST_F(TCPSpliceTest, AChunkWhoseWaitWouldPassTheDeadlineEndsTheSessionUnwritten) {
  // 8000 bit/s gives 1000-byte chunks and 1000 bytes of refill a second.
  auto e = entryWith({8000, 3600, 1000});  // 1000-byte chunks, 1000 bytes a second
  pool.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = co_await connect();
    // The deadline is on the fake clock the registry reads.
    start(s, e, now() + std::chrono::milliseconds(500), ex);
    const std::string first(1000, 'a');
    co_await platform::tcp::writeAll(*s.controller.dialled, asBytes(first));
    EXPECT_EQ(co_await readExactly(s.host.dialled, first.size()), first);
    // The next 1000 bytes need a second of tokens; the deadline is 500 ms away.
    co_await platform::tcp::writeAll(*s.controller.dialled, asBytes(std::string(1000, 'b')));
    // The second chunk would need a further second of tokens, past the deadline 500 ms away, so
    // the session ends and the host sees only the end of the stream.
    EXPECT_EQ(co_await readUntilEnd(s.host.dialled), "");
    co_await s.ended->wait();
  }());
  const auto path = tcpCounters(*e);
  EXPECT_EQ(path.bytesToPeers, 1000u);
  // Only the first chunk was written and recorded, as one packet.
  EXPECT_EQ(path.packetsToPeers, 1u);
  EXPECT_EQ(path.droppedBytes + path.droppedPackets, 0u);
}

// A stream that arrives faster than its tokens: the chunks already there
// and granted go out together, and whenever a chunk waits for its tokens,
// every byte granted before it has been written and recorded.
TEST_F(TCPSpliceTest, GatheredChunksAreWrittenBeforeAChunkWaitsForItsTokens) {
  struct row {
    const char* name;
    relayUsageTime (*deadline)(relayUsageTime start);
    bool all;  // every byte gets through
  };
  const row rows[] = {
      {"no deadline", [](relayUsageTime) { return relayUsageTime{}; }, true},
      // The bucket's 81920 bytes and 0.5 s of refill: the chunk that
      // would need tokens past the deadline ends the session unwritten.
      {"a deadline in 0.5 s", [](relayUsageTime start) { return start + std::chrono::milliseconds(500); }, false},
  };
  int allocation = 1;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // 81920 bytes a second is 655360 bit/s, which exceeds 32768 bytes, so chunks stay at 32768.
    constexpr double rate = 81920;  // bytes a second: two and a half 32768-byte chunks
    auto e = entryWith({static_cast<std::uint64_t>(rate * 8), 3600, 100000}, allocation++);
    double initial = 0;
    {
      std::lock_guard lock(e->mu);
      initial = e->byteTokens;
    }
    double slept = 0;
    std::vector<std::pair<double, double>> atSleeps;  // granted, recorded
    // Each wait first notes the tokens taken so far (the starting bucket plus the refill from
    // earlier waits, less what is left) next to the bytes recorded to peers, then advances the
    // clock.
    registry->setSleeper([&](std::chrono::nanoseconds d) -> asio::awaitable<void> {
      {
        std::lock_guard lock(e->mu);
        // The wait refilled the bucket just before: nothing was capped, so
        // the tokens taken so far are what came in less what is left.
        atSleeps.emplace_back(initial + rate * slept - e->byteTokens, static_cast<double>(e->bytesToPeers));
      }
      slept += std::chrono::duration<double>(d).count();
      advance(d);
      co_return;
    });
    // 163840 bytes is five full chunks, twice the bucket, so the stream is bound to wait for
    // tokens.
    const std::string stream(5 * 32768, 's');
    std::string atHost;
    pool.run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto s = co_await connect();
      start(s, e, r.deadline(now()), ex);
      asio::co_spawn(
          ex,
          [c = s.controller.dialled, &stream]() -> asio::awaitable<void> {
            (void)co_await platform::tcp::writeAll(*c, asBytes(stream));
          },
          asio::detached);
      // One co_await a statement (GCC 12).
      if (r.all)
        atHost = co_await readExactly(s.host.dialled, stream.size());
      else
        atHost = co_await readUntilEnd(s.host.dialled);
      // Ends the controller's direction, if it has not already ended, so the splice returns.
      s.controller.dialled->closeNow();
      co_await s.ended->wait();
    }());
    EXPECT_FALSE(atSleeps.empty()) << "the stream outran its tokens";
    // At every wait the granted and recorded bytes agree to within rounding, so no granted byte is
    // held back in the pipe while a chunk waits.
    for (const auto& [granted, recorded] : atSleeps) EXPECT_NEAR(granted, recorded, 0.5);
    const auto path = tcpCounters(*e);
    EXPECT_EQ(path.bytesToPeers, atHost.size());
    // Each chunk is recorded as at least one packet: 163840 bytes gives (163840 + 32767) / 32768 =
    // 5.
    EXPECT_GE(path.packetsToPeers, (atHost.size() + 32767) / 32768) << "a packet for each chunk of at most 32768";
    EXPECT_EQ(path.droppedBytes + path.droppedPackets, 0u);
    if (r.all) {
      EXPECT_EQ(atHost, stream);
    } else {
      EXPECT_LT(atHost.size(), stream.size());
      // The most that can be granted by the deadline is the starting bucket plus half a second of
      // refill, 0.5 * 81920 = 40960 bytes.
      EXPECT_LE(static_cast<double>(atHost.size()), initial + rate * 0.5) << "no more than was granted by then";
      // What arrived is an unbroken prefix of the stream, with no chunk skipped.
      EXPECT_EQ(atHost, stream.substr(0, atHost.size()));
    }
  }
}

TEST_F(TCPSpliceTest, AtFourBitsASecondTheFirstChunkEndsTheSession) {
  // 4 / 8 = 0 is clamped to 1-byte chunks, but a one-byte chunk needs more than the bucket can
  // ever hold.
  auto e = entryWith({4, 3600, 10});  // 1-byte chunks; the bucket holds half a byte
  pool.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = co_await connect();
    start(s, e, {}, ex);
    co_await platform::tcp::writeAll(*s.host.dialled, asBytes("x"));
    // The host's "x" is refused, never written, and the controller sees only the end of the
    // stream.
    EXPECT_EQ(co_await readUntilEnd(s.controller.dialled), "");
    co_await s.ended->wait();
  }());
  EXPECT_EQ(tcpCounters(*e).bytesFromPeers, 0u);
}

TEST_F(TCPSpliceTest, ARevokedEntryEndsTheSessionAtTheNextChunkOfEitherDirection) {
  for (const bool fromHost : {false, true}) {
    SCOPED_TRACE(fromHost ? "host to controller" : "controller to host");
    auto e = entryWith(wide, fromHost ? 2 : 1);
    pool.run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto s = co_await connect();
      start(s, e, {}, ex);
      auto sender = fromHost ? s.host.dialled : s.controller.dialled;
      auto receiver = fromHost ? s.controller.dialled : s.host.dialled;
      co_await platform::tcp::writeAll(*sender, asBytes("before"));
      EXPECT_EQ(co_await readExactly(receiver, 6), "before");
      {
        std::lock_guard lock(e->mu);
        // The revocation is set under the entry's lock, as the registry's own checks read it.
        e->revoked = true;
      }
      co_await platform::tcp::writeAll(*sender, asBytes("after"));
      // The next chunk in this direction is refused, so "after" is neither written nor recorded
      // and the session ends.
      EXPECT_EQ(co_await readUntilEnd(receiver), "");
      co_await s.ended->wait();
    }());
    const auto path = tcpCounters(*e);
    // Only "before", 6 bytes, counted on whichever side the data flowed.
    EXPECT_EQ(path.bytesToPeers + path.bytesFromPeers, 6u);
  }
}

}  // namespace
}  // namespace relayplane
