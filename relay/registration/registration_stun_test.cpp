// The STUN responder loop on loopback: answers, the two token buckets with a
// frozen clock, the global bucket shedding before the per-source one, and the
// end of the loop with the shared context or a cancellation.
#include "relay/registration/registration_stun.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "relay/platform/stun/stun_codec.hpp"

namespace registration {
namespace {

namespace asio = boost::asio;
namespace stun = platform::stun;
using namespace std::chrono_literals;

// A plain blocking client bound to a loopback address of its own.
class client {
 public:
  // Each client binds its own 127.x address and counts as a separate source; port 0 picks a free
  // port, which is read back to check the mapped address.
  explicit client(const char* ip) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    // Depends on the host accepting binds to any 127.x address.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ip;
    // With a 150 ms receive timeout, recv fails when nothing comes, which answered and answers
    // read as the end.
    timeval tv{0, 150000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~client() { ::close(fd_); }
  void send(std::uint16_t port, const platform::bytes& datagram) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Whether one datagram arrives within 150 ms.
  bool answered() {
    std::uint8_t buf[1024];
    return ::recv(fd_, buf, sizeof buf, 0) > 0;
  }
  // Answers until 150 ms pass without one; each must be well-formed.
  int answers(const stun::transactionId& id) {
    int n = 0;
    std::uint8_t buf[1024];
    for (;;) {
      // Each datagram must be a success with the request's ID and a valid FINGERPRINT, and its
      // mapped port must be this client's.
      const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) return n;
      auto m = stun::decode(platform::byteView(buf, static_cast<std::size_t>(got)));
      EXPECT_TRUE(m && m->id == id && m->cls == stun::messageClass::successResponse && stun::checkFingerprint(*m));
      auto mapped = stun::decodeXorAddress(m->attributes.at(0).value, m->id);
      EXPECT_TRUE(mapped && mapped->port == port_);
      ++n;
    }
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// `size` counts the whole message: 20 header bytes plus a 4-byte attribute header plus size - 24
// bytes of 'x'; 576 gives 532 bytes, a multiple of 4, so no padding.
platform::bytes bindingRequest(const stun::transactionId& id, std::size_t size = 20) {
  stun::builder b(stun::messageType(stun::method::binding, stun::messageClass::request), id);
  if (size > 20) b.add(stun::attr::software, platform::bytes(size - 24, 'x'));
  return std::move(b).finish().value();
}

class RegistrationSTUN : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = bindRegistrationSTUNSocket(io.get_executor(), "127.0.0.1:0");
    ASSERT_TRUE(bound) << bound.error().text();
    port = bound->local_endpoint().port();
    registrationSTUNOptions options;
    // A frozen clock, a fixed base plus clockMilliseconds, so the buckets refill only when a test
    // moves that value.
    options.clock = [this] { return std::chrono::system_clock::time_point{} + 1'800'000'000s +
                                    std::chrono::milliseconds(clockMilliseconds.load()); };
    // Runs on a strand, as the loop's contract asks; the slot lets a test cancel it, and the
    // completion hands the returned error to `ended`.
    asio::co_spawn(asio::make_strand(io), serveRegistrationSTUN(ctx.get_token(), std::move(*bound), options),
                   asio::bind_cancellation_slot(cancel.slot(), [this](std::exception_ptr, platform::error e) {
                     ended.set_value(std::move(e));
                   }));
    thread = std::thread([this] { io.run(); });
  }
  // Stops the loop through the context, then the io_context, before joining the thread.
  void TearDown() override {
    ctx.request_stop();
    io.stop();
    thread.join();
  }
  platform::error waitEnd() {
    auto end = ended.get_future();
    EXPECT_EQ(end.wait_for(5s), std::future_status::ready);
    return end.get();
  }

  asio::io_context io;
  std::stop_source ctx;
  asio::cancellation_signal cancel;
  std::promise<platform::error> ended;
  std::thread thread;
  std::uint16_t port = 0;
  std::atomic<std::int64_t> clockMilliseconds{0};
  const stun::transactionId id{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
};

TEST_F(RegistrationSTUN, AnswersWithinBothBuckets) {
  client a("127.0.0.2"), b("127.0.0.3");
  // 33 requests from one source: its bucket holds 32, so the last one is dropped while the global
  // bucket stays far from empty.
  for (int i = 0; i < 33; ++i) a.send(port, bindingRequest(id));
  EXPECT_EQ(a.answers(id), 32);
  b.send(port, bindingRequest(id, 576));
  EXPECT_EQ(b.answers(id), 1);
  // Too big costs no token: the source's bucket is empty still.
  b.send(port, platform::bytes(577, 0));
  EXPECT_EQ(b.answers(id), 0);
  // One second refills a's empty bucket with 16 tokens, so 16 of the 20 are answered.
  clockMilliseconds = 1000;
  for (int i = 0; i < 20; ++i) a.send(port, bindingRequest(id));
  EXPECT_EQ(a.answers(id), 16);
}

TEST_F(RegistrationSTUN, GlobalBucketShedsBeforeTheSourceBucket) {
  client flood("127.0.1.1"), quiet("127.0.0.4");
  int sent = 0, probes = 0;
  // Batches small enough for the receive buffer; a probe from a fresh source
  // after each one proves the batch was read.
  while (sent + probes < 2400) {
    // One slot is kept for the probe, so batches plus probes reach exactly 2400, the global
    // capacity: 23 rounds of 100 + 1, then 76 + 1.
    const int batch = std::min(100, 2400 - sent - probes - 1);
    for (int i = 0; i < batch; ++i) flood.send(port, bindingRequest(id));
    sent += batch;
    // A fresh source has a full bucket, so its answer shows the server has read the batch before
    // it.
    client probe(("127.0.2." + std::to_string(++probes)).c_str());
    probe.send(port, bindingRequest(id));
    ASSERT_TRUE(probe.answered()) << probes;
  }
  ASSERT_EQ(sent + probes, 2400);
  // flood sent 2376 but its own bucket let only 32 through; the rest still used global tokens,
  // which are drawn first.
  EXPECT_EQ(flood.answers(id), 32);
  // The bucket of all is empty: nothing reaches the quiet source's bucket.
  for (int i = 0; i < 5; ++i) quiet.send(port, bindingRequest(id));
  // With the global bucket empty, quiet's refused datagrams never reach its own bucket.
  EXPECT_EQ(quiet.answers(id), 0);
  clockMilliseconds = 100;  // 120 global tokens, 1.6 per source
  for (int i = 0; i < 32; ++i) quiet.send(port, bindingRequest(id));
  // quiet's bucket is still full because nothing was taken from it; 32 of the 120 global tokens
  // pay for these answers.
  EXPECT_EQ(quiet.answers(id), 32);
}

TEST_F(RegistrationSTUN, EndsWithoutErrorWhenTheContextEnds) {
  client a("127.0.0.5");
  a.send(port, bindingRequest(id));
  EXPECT_EQ(a.answers(id), 1);
  // Stopping the context posts the close; the pending receive fails and the loop ends without
  // error.
  ctx.request_stop();
  EXPECT_FALSE(waitEnd());
  a.send(port, bindingRequest(id));
  EXPECT_EQ(a.answers(id), 0);  // closed
}

TEST_F(RegistrationSTUN, EndsWithoutErrorWhenCancelled) {
  // Terminal cancellation aborts the pending receive, which the loop counts as a normal end.
  asio::post(io, [this] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_FALSE(waitEnd());
}

TEST(RegistrationSTUNBind, SystemErrorForAPortInUse) {
  asio::io_context io;
  auto first = bindRegistrationSTUNSocket(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(first);
  const std::string address = "127.0.0.1:" + std::to_string(first->local_endpoint().port());
  auto second = bindRegistrationSTUNSocket(io.get_executor(), address);
  ASSERT_FALSE(second);
  // The errno text for EADDRINUSE follows the "listen udp" prefix.
  EXPECT_EQ(second.error().text(), "listen udp " + address + ": " + platform::error::fromErrno(EADDRINUSE).text());
  // No port, so the address does not parse.
  auto bad = bindRegistrationSTUNSocket(io.get_executor(), "127.0.0.1");
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace registration
