// The relay-socket set, the account resource of a relay socket, and the
// metered generator that makes both for each allocation.
#include "relay/relayplane/turn_relay_sockets.hpp"

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "relay/relayplane/relay_usage_forwarder.hpp"

namespace relayplane {

namespace asio = boost::asio;
namespace turn = platform::turn;

const platform::error errTURNAllocationInactive = platform::namedError("relay allocation is no longer active");
const platform::error errTURNAccountInactive = platform::namedError("relay account is no longer active");
const platform::error errTURNTCPUnsupported =
    platform::namedError("TURN TCP allocations are not supported; use the TLS relay");

// ---- turnOneShot

void turnOneShot::fire() {
  {
    std::lock_guard lock(mu_);
    // Only the first call gets past here. Later calls return without signalling again, so `event_`
    // is set at most once.
    if (fired_) return;
    fired_ = true;
  }
  // Both waiters are signalled after the lock is released: threads blocked in waitBlocking through
  // the condition variable, and coroutines through `event_`.
  cv_.notify_all();
  event_.set();
}

bool turnOneShot::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void turnOneShot::waitBlocking() {
  std::unique_lock lock(mu_);
  // The predicate covers a fire that came before this wait as well as spurious wakeups.
  cv_.wait(lock, [this] { return fired_; });
}

// ---- turnSocketResource

void turnSocketResource::stop() {
  std::shared_ptr<meteredRelaySocket> socket;
  {
    std::lock_guard lock(admissionMu);
    stopped = true;
    // The socket is copied out under the admission lock and stopped after it is released, keeping
    // that lock a leaf. When the slot is still empty, `stopped` stays set for publish to report.
    socket = slot.lock();
  }
  if (socket) socket->stopIO();
}

asio::awaitable<void> turnSocketResource::wait() {
  auto self = shared_from_this();  // the deletion holds only our address
  co_await ready.wait();
  bool handedOut;
  {
    std::lock_guard lock(admissionMu);
    handedOut = successful;
  }
  // Without a handed-out socket, no I/O runs and no deleted event will fire for it, so waiting on
  // `ioDrained` or `allocationDone` here would never end.
  if (!handedOut) co_return;
  co_await ioDrained.wait();
  co_await allocationDone.wait();
}

bool turnSocketResource::publish(const std::shared_ptr<meteredRelaySocket>& socket) {
  std::lock_guard lock(admissionMu);
  // Slot and flag share stop's lock, so either stop sees this socket and stops it, or this call
  // sees `stopped` and the generator closes the socket.
  slot = socket;
  return stopped;
}

bool turnSocketResource::stopRequested() const {
  std::lock_guard lock(admissionMu);
  return stopped;
}

void turnSocketResource::markSuccessful() {
  std::lock_guard lock(admissionMu);
  successful = true;
}

void detachTURNResource(const std::shared_ptr<relayUsageEntry>& entry, std::shared_ptr<turnSocketResource> resource,
                        const asio::any_io_executor& executor) {
  entry->detachResource(resource.get());
  // A deletion claims the entry before it copies the resources under the
  // entry's lock; detachResource took that lock after us, so a copy that
  // still holds this resource implies the claim is visible here.
  if (!entry->deletionOnce.load()) return;
  // The coroutine's capture holds the last copy of `resource` until `deletionFinished` fires, so
  // the deletion's raw pointer stays valid.
  asio::co_spawn(
      executor,
      [entry, resource = std::move(resource)]() -> asio::awaitable<void> { co_await entry->deletionFinished.wait(); },
      asio::detached);
}

// ---- turnRelaySockets

std::string turnRelaySockets::allocationKey(const turn::udpEndpoint& source, std::string_view username) {
  // The key is the source's text, a newline, then the username, so one source with two usernames
  // gets two keys.
  std::string key = turn::endpointText(source);
  key += '\n';
  key += username;
  return key;
}

void turnRelaySockets::add(const std::shared_ptr<meteredRelaySocket>& socket) {
  std::lock_guard lock(mu);
  connections.emplace(socket.get(), socket);
}

void turnRelaySockets::remove(const meteredRelaySocket* socket) {
  std::shared_ptr<meteredRelaySocket> leaving;  // released after mu
  std::lock_guard lock(mu);
  auto it = connections.find(socket);
  if (it == connections.end()) return;
  leaving = std::move(it->second);
  connections.erase(it);
}

void turnRelaySockets::trackPending(const turn::udpEndpoint& relayAddress,
                                    std::shared_ptr<meteredRelaySocket> socket) {
  std::lock_guard lock(mu);
  // A socket already pending under the same relay address text is replaced.
  pending[turn::endpointText(relayAddress)] = std::move(socket);
}

void turnRelaySockets::allocationCreated(const turn::udpEndpoint& source, const turn::udpEndpoint& relayAddress,
                                         std::string_view username) {
  const std::string key = allocationKey(source, username);
  std::unique_lock lock(mu);
  // The map is searched again after each relock because it may have changed while unlocked. Each
  // pass waits for the current holder's `allocationDone`.
  for (auto it = allocations.find(key); it != allocations.end(); it = allocations.find(key)) {
    std::shared_ptr<turnSocketResource> predecessor = it->second->resource();
    lock.unlock();
    // The predecessor's deleted event takes it out of `allocations` before
    // it fires this.
    predecessor->allocationDone.waitBlocking();
    lock.lock();
  }
  auto made = pending.find(turn::endpointText(relayAddress));
  // With no socket pending under this relay address, nothing is bound.
  if (made == pending.end()) return;
  allocations[key] = std::move(made->second);
  pending.erase(made);
}

void turnRelaySockets::allocationDeleted(const turn::udpEndpoint& source, std::string_view username,
                                         const asio::any_io_executor& executor) {
  std::shared_ptr<meteredRelaySocket> released;
  {
    std::lock_guard lock(mu);
    auto it = allocations.find(allocationKey(source, username));
    if (it == allocations.end()) return;
    released = std::move(it->second);
    allocations.erase(it);
  }
  // Firing first lets a blocked allocationCreated for the same key and the resource's wait
  // proceed. The detach then lets the entry forget the resource.
  released->resource()->allocationDone.fire();
  detachTURNResource(released->entry(), released->resource(), executor);
}

platform::error turnRelaySockets::closeAll() {
  // Sockets are copied under `mu` and closed after it is released, because close takes the socket
  // out of this set, which locks `mu` again.
  std::vector<std::shared_ptr<meteredRelaySocket>> open;
  {
    std::lock_guard lock(mu);
    open.reserve(connections.size());
    for (auto& [ptr, socket] : connections) open.push_back(socket);
  }
  std::vector<platform::error> failed;
  for (auto& socket : open)
    if (auto err = socket->close()) failed.push_back(std::move(err));
  return joinErrors(failed);
}

std::size_t turnRelaySockets::openCount() const {
  std::lock_guard lock(mu);
  return connections.size();
}

std::size_t turnRelaySockets::pendingCount() const {
  std::lock_guard lock(mu);
  return pending.size();
}

std::size_t turnRelaySockets::allocationCount() const {
  std::lock_guard lock(mu);
  return allocations.size();
}

// ---- meteredRelayAddressGenerator

meteredRelayAddressGenerator::meteredRelayAddressGenerator(std::shared_ptr<turn::relayAddressGenerator> base,
                                                           std::shared_ptr<turnDataPlaneMetrics> metrics,
                                                           std::shared_ptr<relayUsageRegistry> usage,
                                                           std::shared_ptr<turnRelaySockets> sockets,
                                                           asio::any_io_executor executor)
    : base_(std::move(base)),
      metrics_(std::move(metrics)),
      usage_(std::move(usage)),
      sockets_(std::move(sockets)),
      executor_(std::move(executor)) {}

platform::result<turn::relayAllocation> meteredRelayAddressGenerator::allocateUdp(const turn::relayRequest& request) {
  auto [entry, live] = usage_->entryForUsername(request.username, usage_->now());
  // A missing entry or one that is not live refuses the Allocate before any resource or socket
  // exists.
  if (!entry || !live) return errTURNAllocationInactive;

  // Attached before the socket exists, so a deletion from here on either
  // stops it or is seen below.
  auto resource = std::make_shared<turnSocketResource>();
  if (!usage_->attachResource(entry, resource.get())) return errTURNAccountInactive;
  bool successful = false;
  // This guard runs on every return below. A failed attempt detaches its resource, and `ready`
  // fires either way, so the resource's wait can move on.
  struct finish {
    bool& successful;
    const std::shared_ptr<relayUsageEntry>& entry;
    const std::shared_ptr<turnSocketResource>& resource;
    const asio::any_io_executor& executor;
    ~finish() {
      if (!successful) detachTURNResource(entry, resource, executor);
      resource->ready.fire();
    }
  } finishing{successful, entry, resource, executor_};

  auto made = base_->allocateUdp(request);
  // The base generator's error is passed through, and the guard detaches the resource.
  if (!made) return made.error();
  auto socket = std::make_shared<meteredRelaySocket>(std::move(made->socket), metrics_, usage_, entry, sockets_,
                                                     resource);
  // The socket joins the open set before publish, so closing it on the stopped path below takes it
  // out again.
  sockets_->add(socket);
  if (resource->publish(socket)) {
    // The account was deleted while the socket was being made.
    socket->close();
    return errTURNAccountInactive;
  }
  // The socket stays pending, keyed by relay address, until allocationCreated binds it to the
  // source and username.
  sockets_->trackPending(made->relayAddress, socket);
  // Marking success makes the resource's wait also wait for `ioDrained` and `allocationDone`. This
  // happens before `successful` is set, so the guard does not detach.
  resource->markSuccessful();
  successful = true;
  return turn::relayAllocation{std::move(socket), made->relayAddress};
}

// Every TCP allocation request is refused with the same error.
platform::error meteredRelayAddressGenerator::allocateTcp(const turn::relayRequest&) { return errTURNTCPUnsupported; }

}  // namespace relayplane
