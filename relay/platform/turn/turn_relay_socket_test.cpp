/*
 * Exercises sendDatagrams and udpRelaySocket against real loopback UDP peers. Each datagram is
 * numbered, so order, boundaries and truncation can be checked byte for byte. The fixture opens a
 * relay socket on a system-chosen port, gives it eight 2048-byte buffers, and runs waitReadable on
 * the socket's executor through a future with a two-second limit.
 */
#include "relay/platform/turn/turn_relay_socket.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "relay/platform/turn/turn_test_support.hpp"

namespace platform::turn {
namespace {

using namespace std::chrono_literals;
using testing::udpPeer;

// Datagram i: its index in the first two bytes, then a byte pattern, `size` long.
bytes numbered(std::size_t i, std::size_t size) {
  // i = 300 gives first bytes 0x01 and 0x2C; datagrams under 2 bytes keep only the pattern.
  bytes b(size);
  for (std::size_t k = 0; k < size; ++k) b[k] = static_cast<std::uint8_t>(i * 7 + k);
  if (size >= 2) {
    b[0] = static_cast<std::uint8_t>(i >> 8);
    b[1] = static_cast<std::uint8_t>(i);
  }
  return b;
}

TEST(TurnSendDatagrams, KeepsOrderAndBoundariesOfEveryRun) {
  udpPeer sender, receiver;
  // A large receive buffer is needed because datagrams the receiver's queue drops would count as
  // sent, and the loop below would then miss them.
  receiver.setReceiveBuffer(4 << 20);
  receiver.setTimeout(2000ms);
  // Runs of equal sizes with a shorter last one, a zero-length datagram,
  // sizes too large to segment, a run longer than one message takes, and
  // more datagrams than one system call takes.
  std::vector<std::size_t> sizes;
  // The ten 100s and the 37 go as one segmented message, and the three 100s after them as another.
  for (int i = 0; i < 10; ++i) sizes.push_back(100);
  sizes.push_back(37);
  for (int i = 0; i < 3; ++i) sizes.push_back(100);
  sizes.push_back(0);
  // The 1472s form one segmented run; the 1473s and the 60000 exceed maxSegmentSize and go alone.
  for (int i = 0; i < 4; ++i) sizes.push_back(1472);
  for (int i = 0; i < 2; ++i) sizes.push_back(1473);
  sizes.push_back(60000);
  // The 8s cross the first chunk of 64 datagrams, so they split into two runs. The second run
  // takes the 3 as its shorter last segment, and the 5 goes alone.
  for (int i = 0; i < 70; ++i) sizes.push_back(8);
  sizes.push_back(3);
  sizes.push_back(5);
  std::vector<bytes> data;
  std::vector<byteView> views;
  for (std::size_t i = 0; i < sizes.size(); ++i) data.push_back(numbered(i, sizes[i]));
  for (const auto& d : data) views.push_back(d);

  EXPECT_EQ(sendDatagrams(sender.fd(), views, receiver.endpoint()), 0);
  for (std::size_t i = 0; i < data.size(); ++i) {
    auto got = receiver.receive();
    ASSERT_TRUE(got) << "datagram " << i << " of " << data.size();
    EXPECT_EQ(got->first, data[i]) << "datagram " << i;
    EXPECT_EQ(got->second, sender.endpoint());
  }
  // Nothing extra arrives, so no datagram was sent twice by a fallback.
  receiver.setTimeout(100ms);
  EXPECT_FALSE(receiver.receive());
}

TEST(TurnSendDatagrams, NothingToSendIsNoFailure) {
  udpPeer sender, receiver;
  EXPECT_EQ(sendDatagrams(sender.fd(), {}, receiver.endpoint()), 0);
}

class TurnUdpRelaySocket : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = udpRelaySocket::open(threads.io, udpEndpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(s.has_value());
    socket = *s;
  }
  // Runs waitReadable on the socket's executor and waits for its end.
  error waitReadable() {
    auto f = asio::co_spawn(socket->executor(), socket->waitReadable(), asio::use_future);
    if (f.wait_for(2s) != std::future_status::ready) return makeError("wait did not end");
    return f.get();
  }

  // Two threads run the io_context that owns the socket's strand.
  testing::ioThreads threads{2};
  std::shared_ptr<udpRelaySocket> socket;
  std::vector<bytes> storage = std::vector<bytes>(8, bytes(2048));
  std::vector<std::span<std::uint8_t>> buffers = [&] {
    std::vector<std::span<std::uint8_t>> b;
    for (auto& s : storage) b.emplace_back(s);
    return b;
  }();
  std::vector<peerDatagram> out = std::vector<peerDatagram>(8);
};

TEST_F(TurnUdpRelaySocket, ReadSomeTakesWhatIsQueuedAndSkipsWhatTheFilterRefuses) {
  udpPeer wanted, unwanted;
  const auto to = socket->localEndpoint();
  unwanted.sendTo(asBytes("no 1"), to);
  wanted.sendTo(asBytes("yes 1"), to);
  unwanted.sendTo(asBytes("no 2"), to);
  wanted.sendTo(asBytes(""), to);
  wanted.sendTo(asBytes("yes 3"), to);
  ASSERT_FALSE(waitReadable());
  // waitReadable ends at the first arrival, so the pause lets the rest queue up before reading.
  std::this_thread::sleep_for(50ms);  // all five queued
  int asked = 0;
  const peerFilter accept = [&](const udpEndpoint& p) {
    ++asked;
    return p == wanted.endpoint();
  };
  auto n = socket->readSome(buffers, out, accept);
  ASSERT_TRUE(n.has_value());
  ASSERT_EQ(*n, 3u);
  // The filter is asked once per datagram, refused ones included.
  EXPECT_EQ(asked, 5);
  const char* want[] = {"yes 1", "", "yes 3"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].peer, wanted.endpoint());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffers[i].data()), out[i].size), want[i]);
  }
  // Drained: nothing more, without waiting.
  n = socket->readSome(buffers, out, accept);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
}

TEST_F(TurnUdpRelaySocket, ReadSomeTakesAtMostOnePerBufferAndCutsLongOnes) {
  udpPeer peer;
  // Five 3000-byte datagrams meet two 2048-byte buffers: only two are taken, each cut to 2048
  // bytes.
  for (int i = 0; i < 5; ++i) peer.sendTo(bytes(3000, static_cast<std::uint8_t>(i)), socket->localEndpoint());
  ASSERT_FALSE(waitReadable());
  std::this_thread::sleep_for(50ms);
  auto n = socket->readSome(std::span(buffers).first(2), out, {});
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(out[0].size, 2048u);
  // Buffer 1 holds the second datagram, whose bytes are all 1.
  EXPECT_EQ(storage[1][0], 1);
  // What was left is still there, and a wait for it ends at once.
  ASSERT_FALSE(waitReadable());
  n = socket->readSome(buffers, out, {});
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3u);
  // The next read starts from the third datagram, whose bytes are all 2.
  EXPECT_EQ(storage[0][0], 2);
}

TEST_F(TurnUdpRelaySocket, CloseEndsAPendingWaitAndLaterReadsAndWrites) {
  auto f = asio::co_spawn(socket->executor(), socket->waitReadable(), asio::use_future);
  // Nothing was sent, so the wait is still pending when close comes.
  EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(socket->close());
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(f.get(), errRelaySocketClosed);
  EXPECT_EQ(waitReadable(), errRelaySocketClosed);
  auto n = socket->readSome(buffers, out, {});
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), errRelaySocketClosed);
  udpPeer peer;
  const byteView one[] = {asBytes("x")};
  // Writes after close fail at beginIo, before touching the descriptor.
  EXPECT_EQ(socket->writeBatch(one, peer.endpoint()), errRelaySocketClosed);
  EXPECT_FALSE(socket->writeTo(asBytes("x"), peer.endpoint()).has_value());
}

TEST_F(TurnUdpRelaySocket, WriteBatchSendsInOrderFromTheRelayPort) {
  udpPeer peer;
  peer.setReceiveBuffer(1 << 20);
  std::vector<bytes> data;
  // Nineteen 200-byte datagrams and one 50-byte datagram fit one segmented message with a shorter
  // last segment.
  for (std::size_t i = 0; i < 20; ++i) data.push_back(numbered(i, i < 19 ? 200 : 50));
  std::vector<byteView> views(data.begin(), data.end());
  EXPECT_FALSE(socket->writeBatch(views, peer.endpoint()));
  for (std::size_t i = 0; i < data.size(); ++i) {
    auto got = peer.receive();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->first, data[i]);
    // Replies leave from the relay socket's own port.
    EXPECT_EQ(got->second.port(), socket->localEndpoint().port());
  }
}

}  // namespace
}  // namespace platform::turn
