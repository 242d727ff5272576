// The metered splice. Each chunk is one read of at most the direction's
// buffer size, granted by the registry before any of it is written; what was
// written is recorded, a partial write included. The kernel moves the bytes
// through a pipe per direction (splice(2)): a user-space copy would make the
// relay copy every byte twice where each end copies it once. Chunks that have
// already arrived and are granted at once are gathered in the pipe and go out
// in one write; a chunk that must wait for its tokens waits with no granted
// byte held back. A direction the kernel refuses to splice falls back to one
// user-space buffer of the chunk size.
#include "relay/relayplane/tcp_splice.hpp"

#include <algorithm>
#include <array>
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
// A direction's pipe grows to this once its source brings more than a chunk
// at a time; the chunks gathered in it go out in one write.
constexpr std::size_t tcpSpliceGatherBytes = 262144;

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

// The chunks in the pipe that were granted and not yet written, oldest
// first: each is recorded on its own (one packet each), as far as it was
// written.
class gatheredChunks {
 public:
  void clear() {
    count_ = 0;
    bytes_ = 0;
  }
  void add(std::size_t n) {
    sizes_[count_++] = n;
    bytes_ += n;
  }
  bool full() const { return count_ == sizes_.size(); }
  std::size_t bytes() const { return bytes_; }
  template <typename Record>
  void recordWritten(std::size_t written, Record& record) const {
    for (std::size_t i = 0; i < count_ && written > 0; ++i) {
      const std::size_t n = std::min(sizes_[i], written);
      record(n);
      written -= n;
    }
  }

 private:
  std::array<std::size_t, 64> sizes_{};
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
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
      // A chunk read into the pipe behind the granted ones whose tokens were
      // not there at once: it waits for them once the others are written.
      std::size_t pending = 0;
      gatheredChunks chunks;
      bool grown = false;
      for (;;) {
        if (pending == 0) {
          auto n = co_await pipe.fillWaiting(*d.source, size);
          if (!n) {
            if (!n.error().is(platform::tcp::errSpliceUnavailable)) co_return;
            break;
          }
          pending = *n;
        }
        if (!d.registry->tryTakeTCPForwardingCapacity(d.entry, static_cast<std::int64_t>(pending))) {
          if (co_await refused(pending)) co_return;
        }
        chunks.clear();
        chunks.add(pending);
        pending = 0;
        // Gather the chunks that have already arrived and whose tokens are
        // there, so one write carries them all: a loopback stream then pays
        // the destination's per-write cost once for many chunks. The source's
        // end or error ends the direction after the gathered bytes went out.
        bool sourceEnded = false;
        while (!chunks.full()) {
          if (pipe.held() + size > pipe.capacity()) {
            // Grown once, and only for a stream that brings more than a
            // chunk at a time: an idle session keeps the small pipe.
            if (grown) break;
            grown = true;
            pipe.grow(tcpSpliceGatherBytes);
            if (pipe.held() + size > pipe.capacity()) break;
          }
          auto more = pipe.fill(*d.source, size);
          if (!more) {
            sourceEnded = !more.error().is(platform::tcp::errWouldBlock);
            break;
          }
          if (!d.registry->tryTakeTCPForwardingCapacity(d.entry, static_cast<std::int64_t>(*more))) {
            pending = *more;
            break;
          }
          chunks.add(*more);
        }
        auto [written, failed] = co_await pipe.drainAll(*d.destination, chunks.bytes());
        chunks.recordWritten(written, record);
        if (failed || sourceEnded) co_return;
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
