// The metered splice. Each chunk is one read of at most the direction's
// buffer size, granted by the registry before any of it is written; what was
// written is recorded, a partial write included. The kernel moves the bytes
// through a pipe per direction (splice(2)): a user-space copy would make the
// relay copy every byte twice where each end copies it once. A direction the
// kernel refuses to splice falls back to one user-space buffer of the chunk
// size.
#include "relay/relayplane/tcp_splice.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "relay/platform/async/event.hpp"
#include "relay/platform/tcp/splice_pipe.hpp"

namespace relayplane {

namespace asio = boost::asio;
using platform::byteView;
using platform::tcp::connection;

constexpr std::size_t tcpSpliceMaximumChunk = 32768;

std::size_t tcpSpliceBufferSize(const relayUsageEntry* entry) {
  if (!entry) return tcpSpliceMaximumChunk;
  const std::uint64_t perSecond = entry->limits.maximumBitrateBitsPerSecond / 8;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(perSecond, 1, tcpSpliceMaximumChunk));
}

namespace {

// The completion queue: room for both notes, so no copy task waits on it.
struct sessionEnds {
  std::atomic<int> noted{0};
  platform::event first;
  platform::event second;
  void note() { (noted.fetch_add(1) == 0 ? first : second).set(); }
};

struct direction {
  std::shared_ptr<connection> source;
  std::shared_ptr<connection> destination;
  // The controller's reader, whose bytes (the peeked ClientHello and what
  // came with it) go first; none for the host's side.
  std::shared_ptr<platform::tcp::bufferedReader> reader;
  relayUsageRegistry* registry;
  std::shared_ptr<relayUsageEntry> entry;
  relayUsageTime deadline;
  bool fromPeer;
};

// Copies chunk after chunk until the source ends, a write fails or the
// registry refuses a chunk (which is then neither written nor recorded).
asio::awaitable<void> copyChunks(direction& d) {
  const std::size_t size = tcpSpliceBufferSize(d.entry.get());
  // The registry's refusal of a chunk of n bytes, none once its tokens are taken.
  auto refused = [&d](std::size_t n) {
    return d.registry->waitForTCPForwardingCapacity(d.entry, static_cast<std::int64_t>(n), d.deadline);
  };
  auto record = [&d](std::size_t n) {
    d.registry->recordTCPForwarded(d.entry, static_cast<std::int64_t>(n), d.fromPeer);
  };

  if (d.reader) {
    while (!d.reader->buffered().empty()) {
      const byteView held = d.reader->buffered();
      const byteView chunk = held.first(std::min(size, held.size()));
      if (co_await refused(chunk.size())) co_return;
      auto [written, failed] = co_await platform::tcp::writeAll(*d.destination, chunk);
      record(written);
      if (failed) co_return;
      d.reader->consume(chunk.size());  // gives the reader's buffer back once drained
    }
  }

  {
    platform::tcp::splicePipe pipe;
    if (!pipe.open(*d.source, *d.destination)) {
      for (;;) {
        auto n = co_await pipe.fillWaiting(*d.source, size);
        if (!n) {
          if (!n.error().is(platform::tcp::errSpliceUnavailable)) co_return;
          break;
        }
        if (co_await refused(*n)) co_return;
        auto [written, failed] = co_await pipe.drainAll(*d.destination);
        record(written);
        if (failed) co_return;
      }
    }
  }

  std::vector<std::uint8_t> buffer(size);
  for (;;) {
    auto n = co_await d.source->readSome(buffer);
    if (!n) co_return;
    if (co_await refused(*n)) co_return;
    auto [written, failed] = co_await platform::tcp::writeAll(*d.destination, byteView(buffer.data(), *n));
    record(written);
    if (failed) co_return;
  }
}

asio::awaitable<void> copyDirection(direction d) { co_await copyChunks(d); }

// Closes on the connection's own executor: at once when that is ours,
// posted otherwise.
void closeFrom(const asio::any_io_executor& ours, connection& c) {
  if (c.executor() == ours)
    c.closeNow();
  else
    c.close();
}

}  // namespace

asio::awaitable<void> proxyTCPMetered(platform::tcp::bufferedConnection controller,
                                      std::shared_ptr<connection> host, relayUsageRegistry& registry,
                                      std::shared_ptr<relayUsageEntry> entry, relayUsageTime deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto ends = std::make_shared<sessionEnds>();
  // The note comes however the task ends (an exception included), after the
  // half-close of its destination.
  auto start = [&](direction d) {
    auto destination = d.destination;
    asio::co_spawn(executor, copyDirection(std::move(d)), [ends, destination](std::exception_ptr) {
      (void)platform::tcp::closeTCPWrite(*destination);
      ends->note();
    });
  };
  start(direction{host, controller.conn, nullptr, &registry, entry, deadline, true});
  start(direction{controller.conn, host, controller.reader, &registry, entry, deadline, false});
  co_await ends->first.wait();
  closeFrom(executor, *controller.conn);
  closeFrom(executor, *host);
  co_await ends->second.wait();
}

}  // namespace relayplane
