// Allocations of the metered TCP splice: proxyTCPMetered between loopback
// sockets in this process, under a counting replacement of the global
// operator new. The splice runs on one io_context thread; a plain sender
// thread streams N bytes into the controller's end and a plain receiver
// thread reads them at the host's end (neither allocates). The timed phase
// starts after the first MiB has crossed and ends when N have; a splice that
// allocated per chunk would count in proportion to N.
//   tcp_splice_bench [MiB ...]    default: 256 2048
// Prints "allocations MiB count", "throughput MiB GiB/s" per run, then
// "allocation growth" (the largest count minus the smallest) and PASS or
// FAIL (growth above 16).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "relay/platform/tcp/buffered_reader.hpp"
#include "relay/platform/tcp/connection.hpp"
#include "relay/platform/tcp/listener.hpp"
#include "relay/relayplane/tcp_splice.hpp"

namespace {

// Both atomics are touched from the io_context thread, the sender, the receiving main thread and
// every allocation path, so they are atomic; relaxed ordering is enough because only the final
// tally is read and no other data hangs on it. `counting` gates the tally so only allocations made
// during the timed phase are counted.
std::atomic<bool> counting{false};
std::atomic<std::uint64_t> allocations{0};

// Every replacement operator new funnels here. A zero size becomes 1 so malloc does not hand back
// null, which the throwing forms would turn into bad_alloc. aligned_alloc wants the size to be a
// multiple of the alignment, so it is rounded up: size 100 with alignment 64 gives (100 + 63) / 64
// * 64 = 128.
void* counted(std::size_t size, std::size_t alignment = 0) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) size = 1;
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

}  // namespace

// The throwing forms turn a null from counted into std::bad_alloc; the nothrow forms below return
// that null as is. All eight forms, plain, array and aligned, are counted the same way.
void* operator new(std::size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = counted(n, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
  if (void* p = counted(n, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
// Every delete form frees with std::free, which accepts memory from both malloc and aligned_alloc,
// so the size and alignment arguments are not needed.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

namespace asio = boost::asio;
namespace tcp = platform::tcp;
using namespace std::chrono_literals;

constexpr std::size_t mib = 1 << 20;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "tcp_splice_bench: %s\n", what.c_str());
  std::exit(1);
}

// The two ends of one loopback TCP connection: the accepted end goes to the splice, and the
// dialled end is driven with plain blocking calls from outside the io_context.
struct ends {
  std::shared_ptr<tcp::connection> accepted;
  std::shared_ptr<tcp::connection> dialled;
};

// Binds port 0 so the kernel picks a free port, dials it, then accepts. The dial (2 s limit) is
// awaited before accept, so the connection waits in the listener's queue until accept picks it up.
asio::awaitable<ends> loopbackPair() {
  auto ex = co_await asio::this_coro::executor;
  auto l = tcp::listener::bind(ex, "127.0.0.1:0");
  if (!l) die("listen: " + l.error().text());
  auto dialled = co_await tcp::dial(ex, "127.0.0.1:" + std::to_string((*l)->port()), 2s);
  auto socket = co_await (*l)->accept(ex);
  if (!dialled || !socket) die("loopback pair");
  co_return ends{tcp::connection::adopt(std::move(*socket)), *dialled};
}

struct runResult {
  std::uint64_t allocations = 0;
  double seconds = 0;
  std::uint64_t recorded = 0;
};

// The setup coroutine builds two loopback pairs, one for the controller and one for the host.
// io.run returns once it finishes because nothing else is queued; setup.get rethrows any failure
// from it; and restart is required before io can run again on the loop thread.
runResult runOnce(std::size_t total) {
  asio::io_context io;
  ends controller, host;
  auto setup = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        controller = co_await loopbackPair();
        host = co_await loopbackPair();
      },
      asio::use_future);
  io.run();
  setup.get();
  io.restart();

  // The usage registry and entry are what proxyTCPMetered charges bytes against.
  auto registry = relayplane::newRelayUsageRegistry(nullptr, "bench", 0, 80);
  auto entry = std::make_shared<relayplane::relayUsageEntry>("00000000-0000-4000-8000-000000000001", "k", "k");
  entry->limits = {8'000'000'000'000ULL, 28800, 1'000'000'000};  // metering runs, never waits
  // Both token buckets start full so no throttling shows up in the timed figures.
  entry->byteTokens = 1e12;
  entry->packetTokens = 1e9;
  entry->lastRefillAt = entry->lastActivityAt = entry->startedAt = registry->now();

  // The splice reads the controller side through a bufferedReader paired with its connection, and
  // writes to the host's accepted end.
  auto reader = std::make_shared<tcp::bufferedReader>(controller.accepted);
  auto session = asio::co_spawn(
      io, relayplane::proxyTCPMetered(tcp::bufferedConnection{controller.accepted, reader}, host.accepted, *registry,
                                      entry, {}),
      asio::use_future);
  // This thread runs the splice until the session coroutine completes, which happens after the
  // sender's end-of-stream has been forwarded.
  std::thread loop([&] { io.run(); });

  const int in = controller.dialled->socket().native_handle();
  const int out = host.dialled->socket().native_handle();
  // The dialled ends were set up for asio. Making them blocking means send and recv wait instead
  // of failing with EAGAIN, which the loops below would treat as a fatal n <= 0.
  controller.dialled->socket().non_blocking(false);
  host.dialled->socket().non_blocking(false);
  // One extra MiB is sent ahead of `total`, so start-up allocations such as first buffers fall
  // outside the timed phase. The recorded-bytes check below therefore expects total + warmUp.
  const std::size_t warmUp = mib;
  std::thread sender([&] {
    // Both the send block and the receive sink are static arrays, so neither plain thread
    // allocates through the counting operator new.
    static char block[65536];
    std::memset(block, 'x', sizeof block);
    std::size_t sent = 0;
    while (sent < total + warmUp) {
      const ssize_t n = ::send(in, block, std::min(sizeof block, total + warmUp - sent), MSG_NOSIGNAL);
      if (n <= 0) die("send");
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(in, SHUT_WR);
  });
  static char sink[1 << 17];
  std::size_t received = 0;
  std::chrono::steady_clock::time_point started;
  while (received < total + warmUp) {
    const ssize_t n = ::recv(out, sink, sizeof sink, 0);
    if (n <= 0) die("recv");
    received += static_cast<std::size_t>(n);
    // Counting starts at the first recv that brings the total to at least 1 MiB. For example, if
    // one recv lifts `received` from 960 KiB to 1088 KiB, counting and the clock start there, and
    // the timed phase covers the remaining bytes.
    if (!counting && received >= warmUp) {
      allocations = 0;
      started = std::chrono::steady_clock::now();
      counting = true;
    }
  }
  // Counting stops on the last byte, before joins and session teardown, so their allocations are
  // left out.
  counting = false;
  runResult r;
  r.allocations = allocations.load();
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  sender.join();
  char rest;
  // The sender's SHUT_WR reaches the host's end only if the splice forwards the close, so a
  // zero-byte recv confirms end-of-stream crossed the splice.
  if (::recv(out, &rest, 1, 0) != 0) die("the host's end did not end");
  // session.get rethrows any exception from proxyTCPMetered. The loop thread is joined afterwards,
  // because io.run returns only once the coroutine has ended.
  session.get();
  loop.join();
  // entry->mu guards the usage counters. bytesToPeers must equal every byte sent, warm-up
  // included, or the run is rejected.
  std::lock_guard lock(entry->mu);
  r.recorded = entry->bytesToPeers;
  if (r.recorded != total + warmUp) die("recorded " + std::to_string(r.recorded) + " bytes");
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  // Sizes are given in MiB and converted with `mib` when each run starts.
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {256, 2048};
  {
    // The replacement must be the one in use, or every count reads 0.
    counting = true;
    ::operator delete(::operator new(16));  // a call, which unlike a new-expression is never elided
    counting = false;
    if (allocations.load() == 0) die("the counting operator new is not in use");
  }
  // Growth is the spread between runs. For example, 40 allocations at 256 MiB and 45 at 2048 MiB
  // give a growth of 5, which passes. A per-chunk allocation would instead scale with the byte
  // count.
  std::uint64_t least = UINT64_MAX, most = 0;
  for (std::size_t s : sizes) {
    const auto r = runOnce(s * mib);
    std::printf("allocations %zu MiB %llu\n", s, static_cast<unsigned long long>(r.allocations));
    // s MiB / 1024 is GiB, divided by the seconds of the timed phase, which starts once the
    // warm-up MiB has crossed.
    std::printf("throughput %zu MiB %.2f GiB/s\n", s, static_cast<double>(s) / 1024.0 / r.seconds);
    least = std::min(least, r.allocations);
    most = std::max(most, r.allocations);
  }
  std::printf("allocation growth %llu\n", static_cast<unsigned long long>(most - least));
  const bool pass = most - least <= 16;
  std::printf("%s\n", pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}
