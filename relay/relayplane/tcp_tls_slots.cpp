// Host slots: stopping, expiry, retirement and the account resource.
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "relay/relayplane/tcp_tls_data_plane.hpp"

namespace relayplane {

namespace asio = boost::asio;

namespace {

std::string lowerASCII(std::string text) {
  for (char& c : text) c = tcpTLSLowerASCII(c);
  return text;
}

}  // namespace

tcpTLSHostSlot::tcpTLSHostSlot(tcpTLSDataPlane& plane, std::shared_ptr<platform::tcp::connection> connection,
                               relayCredentialClaims claims, std::string routeTag, relayUsageTime expiresAt,
                               std::shared_ptr<relayUsageEntry> entry)
    : plane(plane),
      claims(std::move(claims)),
      key(lowerASCII(this->claims.allocationID)),
      routeTag(std::move(routeTag)),
      expiresAt(expiresAt),
      entry(std::move(entry)),
      connection(std::move(connection)) {}

void tcpTLSHostSlot::stop() { plane.stopSlot(*this); }

asio::awaitable<void> tcpTLSHostSlot::wait() {
  // Copies: the slot may be gone once its handlers have finished.
  auto registered = registrationDone;
  auto active = activeDone;
  co_await registered->wait();
  co_await active->wait();
}

void tcpTLSHostSlot::fireActiveDone() {
  if (!activeDoneOnce.exchange(true)) activeDone->set();
}

void tcpTLSDataPlane::stopSlot(tcpTLSHostSlot& slot) {
  std::lock_guard lock(mu);
  stopSlotLocked(slot);
}

void tcpTLSDataPlane::stopSlotLocked(tcpTLSHostSlot& slot) {
  slot.stopped = true;
  if (slot.timer) slot.timer->cancel();
  if (auto it = slots_.find(slot.key); it != slots_.end() && it->second.get() == &slot) {
    // The table held the waiting slot; its retirement holds it now, until an
    // account deletion that stops it has also waited for it.
    std::shared_ptr<tcpTLSHostSlot> waiting = std::move(it->second);
    slots_.erase(it);
    // Posted: a spawn dispatched on this thread would run under `mu`.
    wg_.tryAdd(std::numeric_limits<std::size_t>::max());
    asio::post(executor_, [self = shared_from_this(), waiting = std::move(waiting)]() mutable {
      asio::co_spawn(self->executor_, self->retireSlot(std::move(waiting)),
                     [self](std::exception_ptr) { self->wg_.done(); });
    });
  }
  if (slot.connection) slot.connection->close();
  if (slot.controller)
    slot.controller->close();
  else
    slot.fireActiveDone();
}

asio::awaitable<void> tcpTLSDataPlane::removeSlot(std::string key, std::shared_ptr<tcpTLSHostSlot> slot) {
  {
    std::lock_guard lock(mu);
    auto it = slots_.find(key);
    if (it == slots_.end() || it->second != slot) co_return;
    slots_.erase(it);
  }
  co_await retireSlot(std::move(slot));
}

asio::awaitable<void> tcpTLSDataPlane::retireSlot(std::shared_ptr<tcpTLSHostSlot> slot) {
  stopSlot(*slot);
  co_await slot->wait();
  co_await detachSlot(std::move(slot));
}

asio::awaitable<void> tcpTLSDataPlane::detachSlot(std::shared_ptr<tcpTLSHostSlot> slot) {
  if (!slot->entry) co_return;
  slot->entry->detachResource(slot.get());
  // A deletion that copied the entry's resources before the detach may still
  // call this slot's stop and wait: it lives until that deletion is over.
  // One that starts later no longer sees it.
  if (slot->entry->deletionOnce.load()) co_await slot->entry->deletionFinished.wait();
}

void tcpTLSDataPlane::armTimerLocked(const std::shared_ptr<tcpTLSHostSlot>& slot, relayUsageTime now) {
  const auto left = slot->expiresAt - now;
  slot->timer = std::make_unique<asio::steady_timer>(executor_);
  slot->timer->expires_after(std::max<std::chrono::nanoseconds>(left, std::chrono::nanoseconds(0)));
  wg_.tryAdd(std::numeric_limits<std::size_t>::max());
  std::weak_ptr<tcpTLSHostSlot> weak = slot;
  slot->timer->async_wait([self = shared_from_this(), weak](const boost::system::error_code& ec) {
    auto slot = weak.lock();
    if (ec || !slot) {
      self->wg_.done();
      return;
    }
    std::string key = slot->key;
    asio::co_spawn(self->executor_, self->removeSlot(std::move(key), std::move(slot)),
                   [self](std::exception_ptr) { self->wg_.done(); });
  });
}

}  // namespace relayplane
