// Metered relay sockets over loopback UDP with the real usage registry: a
// datagram above the allowance is dropped in either direction while the
// rest of its batch goes on, zero-length datagrams pass unmetered, refused
// writes are reported as sent, and closing ends every read and write.
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "relay/relayplane/turn_plane_test_support.hpp"
#include "relay/relayplane/turn_relay_sockets.hpp"

namespace relayplane::turnTest {
namespace {

using platform::turn::peerDatagram;
using platform::turn::peerFilter;

// 8000 bytes and 10 packets a second; the clock stands still, so the
// buckets never refill during a test.
const control::relayAllocationLimits tightLimits{64000, 3600, 10};

struct readResult {
  std::vector<std::string> payloads;
  std::uint64_t calls = 0;
};

// Every test starts with one allocation under tightLimits and one metered socket over a loopback
// UDP relay socket. The socket is registered in the set and exchanges datagrams with `peer`. The
// socket and counters() share the same registry entry, so what the socket meters can be read back
// under the entry's lock.
class MeteredRelaySocket : public planeFixture {
 public:
  // allocate runs first so that entryForUsername finds the entry. A failed ASSERT returns from
  // SetUp early and leaves `socket` null.
  void SetUp() override {
    allocate(1, 1, 0, tightLimits);
    auto [e, ok] = registry->entryForUsername(username(1, 1, 600s, tightLimits), now());
    ASSERT_TRUE(ok);
    entry = e;
    auto base = platform::turn::udpRelaySocket::open(io.io, loopback());
    ASSERT_TRUE(base);
    resource = std::make_shared<turnSocketResource>();
    // The socket receives the same metrics, registry, entry, set and resource that the tests
    // inspect afterwards.
    socket = std::make_shared<meteredRelaySocket>(*base, metrics, registry, entry, sockets, resource);
    // Adding the socket makes openCount 1, and the close test relies on that count.
    sockets->add(socket);
  }
  void TearDown() override {
    // The check covers a SetUp that stopped before the socket was made. Closing here leaves no
    // open socket in the set after a test.
    if (socket) socket->close();
  }

  // One readSome over `count` buffers.
  platform::result<std::vector<std::string>> readOnce(std::size_t count, const peerFilter& accept = {}) {
    // Each buffer holds 65536 bytes, which is more than any UDP payload, so a datagram is never
    // cut short.
    std::vector<std::vector<std::uint8_t>> storage(count, std::vector<std::uint8_t>(65536));
    std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
    // out[i].size is the length of the datagram written into buffers[i]. The loop below uses it to
    // cut each payload to its real size.
    std::vector<peerDatagram> out(count);
    auto got = socket->readSome(buffers, out, accept);
    // A read error is passed on unchanged, so the close test can check for errRelaySocketClosed.
    if (!got) return got.error();
    std::vector<std::string> payloads;
    for (std::size_t i = 0; i < *got; ++i)
      payloads.emplace_back(reinterpret_cast<const char*>(storage[i].data()), out[i].size);
    return payloads;
  }
  // Lets datagrams sent on loopback reach the socket's receive queue.
  void settle() { std::this_thread::sleep_for(50ms); }

  // The fields are read under entry->mu, in the order of the aggregate: bytes from peers, bytes to
  // peers, packets from peers, packets to peers, dropped bytes, dropped packets.
  relayUsagePathCounters counters() {
    std::lock_guard lock(entry->mu);
    return {entry->bytesFromPeers, entry->bytesToPeers,   entry->packetsFromPeers,
            entry->packetsToPeers, entry->droppedBytes, entry->droppedPackets};
  }

  std::shared_ptr<turnDataPlaneMetrics> metrics = std::make_shared<turnDataPlaneMetrics>();
  std::shared_ptr<turnRelaySockets> sockets = std::make_shared<turnRelaySockets>();
  std::shared_ptr<relayUsageEntry> entry;
  std::shared_ptr<turnSocketResource> resource;
  std::shared_ptr<meteredRelaySocket> socket;
  udpPeer peer;
};

// 9000 bytes does not fit in the 8000-byte bucket. "after" (5 bytes) and "last" (4 bytes) do fit.
TEST_F(MeteredRelaySocket, PeerDatagramAboveTheAllowanceIsDroppedAndTheNextArrives) {
  const std::string big(9000, 'x');  // above one second of 8000 bytes
  peer.sendTo(platform::asBytes(big), socket->localEndpoint());
  peer.sendTo(platform::asBytes("after"), socket->localEndpoint());
  peer.sendTo(platform::asBytes("last"), socket->localEndpoint());
  settle();
  auto got = readOnce(4);
  ASSERT_TRUE(got) << got.error().text();
  // The later datagrams moved up: out[i] still describes buffers[i].
  EXPECT_EQ(*got, (std::vector<std::string>{"after", "last"}));
  // Worked numbers: 5 + 4 = 9 bytes and 2 packets are delivered from peers, and the 9000-byte
  // datagram is counted as 1 dropped packet.
  EXPECT_EQ(counters(), (relayUsagePathCounters{9, 0, 2, 0, 9000, 1}));
  // The plane-wide metrics count only delivered datagrams, so the dropped 9000 bytes do not appear
  // here.
  EXPECT_EQ(metrics->bytesFromPeers.load(), 9u);
  EXPECT_EQ(metrics->packetsFromPeers.load(), 2u);
}

// With only one buffer, the refused datagram fills the first batch by itself. The single readSome
// call still returns "next": it reads past that batch instead of reporting zero.
TEST_F(MeteredRelaySocket, AWholeRefusedBatchIsReadPast) {
  const std::string big(9000, 'x');
  peer.sendTo(platform::asBytes(big), socket->localEndpoint());
  peer.sendTo(platform::asBytes("next"), socket->localEndpoint());
  settle();
  // One buffer: the first batch is the refused datagram alone.
  auto got = readOnce(1);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, std::vector<std::string>{"next"});
  // Nothing else is queued: the answer is "wait again", not an error.
  auto empty = readOnce(1);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// The filter refuses every sender. Refused datagrams are neither delivered nor counted as dropped,
// so every counter stays at zero.
TEST_F(MeteredRelaySocket, DatagramsTheFilterRefusesAreNeverMetered) {
  peer.sendTo(platform::asBytes("unwanted"), socket->localEndpoint());
  settle();
  auto got = readOnce(4, [](const udpEndpoint&) { return false; });
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(counters(), relayUsagePathCounters{});
  EXPECT_EQ(metrics->packetsFromPeers.load(), 0u);
}

TEST_F(MeteredRelaySocket, ZeroLengthDatagramsPassUnmeteredAndUncounted) {
  {
    // No packet left in the bucket: any metered datagram would be dropped.
    std::lock_guard lock(entry->mu);
    // With packetTokens at 0, any datagram that is metered must be dropped. Any datagram that gets
    // through therefore skipped metering.
    entry->packetTokens = 0;
  }
  peer.sendTo(platform::byteView(), socket->localEndpoint());
  peer.sendTo(platform::asBytes("metered"), socket->localEndpoint());
  settle();
  auto got = readOnce(4);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::string>{""});
  // Only "metered" is dropped, which accounts for its 7 bytes and 1 packet. The empty datagram
  // arrives and adds nothing to either the usage counters or the metrics.
  EXPECT_EQ(counters(), (relayUsagePathCounters{0, 0, 0, 0, 7, 1})) << "only the metered one was dropped";
  EXPECT_EQ(metrics->packetsFromPeers.load(), 0u);
  EXPECT_EQ(metrics->bytesFromPeers.load(), 0u);

  // An empty write still reaches the peer and reports 0 bytes written. droppedPackets staying at 1
  // shows that it was not metered even though the bucket is empty.
  auto wrote = socket->writeTo(platform::byteView(), peer.endpoint());
  ASSERT_TRUE(wrote);
  EXPECT_EQ(*wrote, 0u);
  auto arrived = peer.receive();
  ASSERT_TRUE(arrived);
  EXPECT_TRUE(arrived->first.empty());
  EXPECT_EQ(metrics->packetsToPeers.load(), 0u);
  EXPECT_EQ(counters().droppedPackets, 1u);
}

// A refused write still returns the full 9000 as written. Only the counters show that it was
// dropped.
TEST_F(MeteredRelaySocket, ClientDatagramAboveTheAllowanceIsReportedSentAndNeverLeaves) {
  const std::string big(9000, 'y');
  auto wrote = socket->writeTo(platform::asBytes(big), peer.endpoint());
  ASSERT_TRUE(wrote);
  EXPECT_EQ(*wrote, big.size());
  auto small = socket->writeTo(platform::asBytes("small"), peer.endpoint());
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, 5u);
  auto first = peer.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(first->first.begin(), first->first.end()), "small");
  peer.setTimeout(200ms);
  EXPECT_FALSE(peer.receive()) << "the refused datagram must not arrive late";
  // Trace: "small" gives 5 bytes and 1 packet to peers, and the refused datagram gives 9000
  // dropped bytes and 1 dropped packet.
  EXPECT_EQ(counters(), (relayUsagePathCounters{0, 5, 0, 1, 9000, 1}));
  EXPECT_EQ(metrics->bytesToPeers.load(), 5u);
  EXPECT_EQ(metrics->packetsToPeers.load(), 1u);
}

// A falsy error from writeBatch means the whole batch is reported as sent. The refused middle
// datagram is left out, and the other datagrams keep their order.
TEST_F(MeteredRelaySocket, BatchWriteLeavesRefusedDatagramsOutAndKeepsTheOrder) {
  const std::string big(9000, 'z');
  const std::array<platform::byteView, 4> batch{platform::asBytes("one"), platform::asBytes(big),
                                                platform::asBytes("two"), platform::asBytes("three")};
  EXPECT_FALSE(socket->writeBatch(batch, peer.endpoint()));
  std::vector<std::string> arrived;
  peer.setTimeout(300ms);
  while (auto got = peer.receive()) arrived.emplace_back(got->first.begin(), got->first.end());
  EXPECT_EQ(arrived, (std::vector<std::string>{"one", "two", "three"}));
  // Worked numbers: "one" (3) + "two" (3) + "three" (5) = 11 bytes in 3 packets.
  EXPECT_EQ(metrics->bytesToPeers.load(), 11u);
  EXPECT_EQ(metrics->packetsToPeers.load(), 3u);
  EXPECT_EQ(counters(), (relayUsagePathCounters{0, 11, 0, 3, 9000, 1}));
}

// The socket starts as the only open one in the set.
TEST_F(MeteredRelaySocket, CloseEndsReadsWritesAndWaitsAndLeavesTheSet) {
  ASSERT_EQ(sockets->openCount(), 1u);
  // A wait in progress ends with the close.
  std::promise<platform::error> waited;
  boost::asio::co_spawn(
      socket->executor(),
      [s = socket, &waited]() -> boost::asio::awaitable<void> { waited.set_value(co_await s->waitReadable()); },
      boost::asio::detached);
  // The pause gives the coroutine time to reach waitReadable before close runs. While it waits,
  // ioDrained has not fired yet.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(resource->ioDrained.fired());
  // The first close returns no error. The wait then ends with an error, ioDrained fires, and the
  // socket leaves the set.
  const platform::error first = socket->close();
  EXPECT_FALSE(first) << first.text();
  auto waitEnd = waited.get_future();
  ASSERT_EQ(waitEnd.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(waitEnd.get());
  EXPECT_TRUE(resource->ioDrained.fired());
  EXPECT_EQ(sockets->openCount(), 0u);

  // After close, every read, single write and batch write returns errRelaySocketClosed.
  auto read = readOnce(1);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is(platform::turn::errRelaySocketClosed));
  auto wrote = socket->writeTo(platform::asBytes("late"), peer.endpoint());
  ASSERT_FALSE(wrote);
  EXPECT_TRUE(wrote.error().is(platform::turn::errRelaySocketClosed));
  const std::array<platform::byteView, 1> batch{platform::asBytes("late")};
  EXPECT_TRUE(socket->writeBatch(batch, peer.endpoint()).is(platform::turn::errRelaySocketClosed));
  // A second close returns the same result as the first one.
  EXPECT_EQ(socket->close(), first);
  // Nothing is metered after close, so the counters stay empty.
  EXPECT_EQ(counters(), relayUsagePathCounters{});
}

}  // namespace
}  // namespace relayplane::turnTest
