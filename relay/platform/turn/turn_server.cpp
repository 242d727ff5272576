// Start and stop of the TURN server, and its public interface.
#include "relay/platform/turn/turn_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "relay/platform/crypto.hpp"
#include "relay/platform/turn/turn_server_impl.hpp"

namespace platform::turn {

// Builds, starts and stops the server behind its public interface. The constructor seeds every
// shard's in-flight hash from one random value. start checks the settings, opens the listening
// sockets (closing all of them if one fails), then spawns a reader per socket and the sweep. close
// runs closeNow once: it sets stopping, cancels the readers and the sweep timer on their strands,
// and waits until readers and admissions have drained. Then it marks reading stopped, deletes
// every allocation, waits for every deleted event, relay reader and the sweeper, joins both pools,
// and only then closes the listening sockets.
server::impl::impl(asio::io_context& ctx, serverSettings st)
    : io(ctx), s(std::move(st)), admission(std::max<std::size_t>(1, s.admissionThreads)),
      events(std::max<std::size_t>(1, s.eventThreads)), sweepStrand(asio::make_strand(ctx)),
      sweepTimer(sweepStrand) {
  std::uint64_t seed = 0;
  fillRandom(std::span(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed));
  shards.reserve(detail::shardCount);
  for (std::size_t i = 0; i < detail::shardCount; ++i) shards.push_back(std::make_unique<shard>(seed));
}

error server::impl::openListeners() {
  const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
  // With listenerSockets 0 the count is min(4, hardware threads), so 8 threads give 4 sockets and
  // 2 threads give 2.
  const std::size_t n = s.listenerSockets ? s.listenerSockets : std::min<std::size_t>(4, hw);
  for (std::size_t i = 0; i < n; ++i) {
    auto l = std::make_unique<listener>(io);
    boost::system::error_code ec;
    l->socket.open(asio::ip::udp::v4(), ec);
    if (ec) return error::fromErrno(ec.value());
    // SO_REUSEPORT lets several sockets bind one port; its result is not checked.
    if (n > 1) {
      int one = 1;
      ::setsockopt(l->socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    }
    // The first socket binds the configured address, possibly port 0. Each later one binds
    // `local`, the endpoint the first received, so all share one port.
    l->socket.bind(i == 0 ? s.listen : local, ec);
    if (ec) return error::fromErrno(ec.value());
    if (i == 0) local = l->socket.local_endpoint();
    l->socket.native_non_blocking(true, ec);
    // Buffers of 4 << 20 bytes (4 MiB) are requested; a refusal is left in ec and ignored.
    l->socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
    l->socket.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
    l->fd = l->socket.native_handle();
    listeners.push_back(std::move(l));
  }
  return {};
}

void server::impl::startTasks() {
  auto self = shared_from_this();
  {
    std::lock_guard lock(stateMu);
    // Set before any reader is spawned, so closeNow cannot see zero readers before they have
    // started.
    readersRunning = static_cast<int>(listeners.size());
    sweeperRunning = true;
  }
  for (auto& l : listeners) asio::co_spawn(l->strand, readLoop(self, l.get()), asio::detached);
  asio::co_spawn(sweepStrand, sweepLoop(self), asio::detached);
}

error server::impl::closeNow() {
  {
    std::lock_guard lock(stateMu);
    stopping = true;
  }
  // A reader may end on its own (it saw `stopping`) before these run, and
  // the server may be gone by then: they keep the state alive themselves.
  for (auto& l : listeners)
    asio::post(l->strand, [self = shared_from_this(), l = l.get()] {
      boost::system::error_code ec;
      l->socket.cancel(ec);
    });
  asio::post(sweepStrand, [self = shared_from_this()] { self->sweepTimer.cancel(); });
  {
    std::unique_lock lock(stateMu);
    stateCv.wait(lock, [&] { return readersRunning == 0 && admissionsInFlight == 0; });
    stoppedReading = true;
  }
  // Wakes waitReadStopped callers, which wait on stoppedReading through the same condition
  // variable.
  stateCv.notify_all();

  // Collected under each shard lock and deleted after, so deleteAllocation runs with no shard lock
  // held.
  std::vector<std::shared_ptr<allocation>> all;
  for (auto& sh : shards) {
    std::lock_guard lock(sh->mu);
    for (auto& [key, e] : sh->clients)
      if (e.alloc) all.push_back(e.alloc);
  }
  for (auto& a : all) deleteAllocation(a);
  {
    std::unique_lock lock(stateMu);
    stateCv.wait(lock, [&] { return announced == 0 && relayReaders == 0 && !sweeperRunning; });
  }
  // The pools are joined only after every deleted event has finished, so no hook call is left
  // queued.
  admission.join();
  events.join();
  for (auto& l : listeners) {
    boost::system::error_code ec;
    l->socket.close(ec);
  }
  return {};
}

result<std::unique_ptr<server>> server::start(asio::io_context& io, serverSettings settings) {
  if (!settings.listen.address().is_v4()) return makeError("TURN listen address must be IPv4");
  if (settings.realm.empty()) return makeError("TURN realm is required");
  if (!settings.hooks || !settings.generator) return makeError("TURN hooks and relay generator are required");
  auto i = std::make_shared<impl>(io, std::move(settings));
  if (error e = i->openListeners()) {
    for (auto& l : i->listeners) {
      boost::system::error_code ec;
      l->socket.close(ec);
    }
    return e;
  }
  i->startTasks();
  return std::unique_ptr<server>(new server(std::move(i)));
}

server::~server() { close(); }

udpEndpoint server::localEndpoint() const { return impl_->local; }

error server::close() {
  // call_once makes close idempotent: later or concurrent callers get the first result.
  std::call_once(impl_->closeOnce, [this] { impl_->closeResult = impl_->closeNow(); });
  return impl_->closeResult;
}

bool server::readStopped() const {
  std::lock_guard lock(impl_->stateMu);
  return impl_->stoppedReading;
}

void server::waitReadStopped() const {
  std::unique_lock lock(impl_->stateMu);
  impl_->stateCv.wait(lock, [&] { return impl_->stoppedReading; });
}

serverStats server::stats() const {
  serverStats st;
  st.allocations = impl_->liveInTable.load();
  st.clients = impl_->clientRecords.load();
  {
    std::lock_guard lock(impl_->stateMu);
    st.admissionsInFlight = static_cast<std::size_t>(impl_->admissionsInFlight);
  }
  st.admissionDrops = impl_->admissionDrops.load();
  return st;
}

}  // namespace platform::turn
