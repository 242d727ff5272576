// Host registration: the line, the token, the claims and the slot table.
#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/relayplane/tcp_tls_data_plane.hpp"

namespace relayplane {

namespace asio = boost::asio;
using platform::tcp::bufferedReader;
using platform::tcp::connection;
using platform::tcp::steadyClock;

namespace {

// Sizes are compared first, then each byte after ASCII lower-casing. So "ABC-1" equals "abc-1",
// while bytes outside A–Z must match exactly.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (tcpTLSLowerASCII(a[i]) != tcpTLSLowerASCII(b[i])) return false;
  return true;
}

// The claims carry their expiry in milliseconds since the usage clock's epoch.
relayUsageTime claimsExpiry(const relayCredentialClaims& claims) {
  return relayUsageTime(std::chrono::milliseconds(claims.expiresAtMilliseconds));
}

}  // namespace

// Checks run in a fixed order: zero bitrate or session limits refuse; then a deleted account
// refuses, even when no local record is required. Only when a record is required must it be live,
// with the same account and with controller and host device IDs equal apart from ASCII case.
bool tcpTLSDataPlane::claimsAllowed(relayUsageTime now, const relayCredentialClaims& claims) const {
  if (claims.maximumBitrateBitsPerSecond == 0 || claims.maximumSessionSeconds == 0) return false;
  if (store_->accountKeyDeleted(control::fullDiagnosticHash(claims.accountID))) return false;
  if (!requireLocalControlAllocation_) return true;
  auto [record, live] = store_->allocationRecord(claims.allocationID, now);
  if (!live) return false;
  return record.accountID == claims.accountID && equalFoldASCII(record.controllerDeviceID, claims.controllerDeviceID) &&
         equalFoldASCII(record.hostDeviceID, claims.hostDeviceID);
}

// The handler reads one bounded line under the host-line deadline, then decodes and verifies it.
// It builds a slot, attaches it to the allocation's usage entry and publishes it in `slots_` under
// `mu`, then answers WAIT or ERR.
asio::awaitable<void> tcpTLSDataPlane::handleHostRegistration(std::shared_ptr<connection> conn,
                                                              std::shared_ptr<bufferedReader> reader) {
  static const std::string errLine = "ERR\n";
  static const std::string waitLine = "WAIT\n";
  // Each awaited call gets named arguments: GCC 12 mishandles temporaries of
  // a co_await operand.
  const platform::byteView errBytes = platform::asBytes(errLine);
  const platform::byteView waitBytes = platform::asBytes(waitLine);

  conn->setReadDeadline(steadyClock::now() + options_.hostLine);
  auto line = co_await platform::tcp::readBoundedLine(*reader, tcpTLSRegistrationMaximumBytes);
  // Bytes behind the line are not the host's to send: dropped with the reader.
  reader.reset();
  std::shared_ptr<tcpTLSHostSlot> slot;
  bool refused = true;
  // Every break leaves `refused` true. A slot built before a later step failed still reaches the
  // retirement at the end.
  do {
    if (!line) break;
    auto registration = decodeTCPTLSHostRegistration(*line);
    if (!registration) break;
    const relayUsageTime now = usage_->now();
    auto claims = issuer_->verify(registration->accessToken, now);
    if (!claims) break;
    if (!claimsAllowed(now, *claims) || !usage_->acceptsNewAllocations()) break;
    auto [entry, usable] = usage_->entryForUsername(relayUsageUsername(*claims), now);
    if (!entry || !usable) break;
    // A token expiring in 10s with a 45s TTL gives now + 10s.
    const relayUsageTime expiresAt = std::min(claimsExpiry(*claims), now + options_.registrationTTL);
    slot = std::make_shared<tcpTLSHostSlot>(*this, conn, std::move(*claims),
                                            tcpTLSRouteTag(registration->accessToken), expiresAt, std::move(entry));
    if (!usage_->attachResource(slot->entry, slot.get())) break;
    std::shared_ptr<tcpTLSHostSlot> replaced;
    const relayUsageTime current = usage_->now();  // read afresh, before `mu`
    {
      std::lock_guard lock(mu);
      if (closed_ || slot->stopped) break;
      auto it = slots_.find(slot->key);
      // Only an unexpired slot for the same key refuses. An expired one is swapped for the new
      // slot.
      if (it != slots_.end() && it->second->expiresAt > current) break;
      // The slot cap applies only to new keys; a replacement keeps the count unchanged.
      if (it == slots_.end() && slots_.size() >= options_.maximumHostSlots) break;
      if (it != slots_.end()) {
        replaced = std::move(it->second);
        it->second = slot;
      } else {
        slots_.emplace(slot->key, slot);
      }
    }
    refused = false;
    // The replaced slot is retired after `mu` is released.
    if (replaced) co_await retireSlot(std::move(replaced));
  } while (false);

  bool published = false;
  if (refused) {
    (void)co_await platform::tcp::writeAll(*conn, errBytes);
    conn->closeNow();
  } else {
    if (options_.afterSlotPublished) co_await options_.afterSlotPublished();
    // The time left on the usage clock becomes a steady-clock deadline. For example, 45s left
    // gives read and write deadlines 45s from now.
    const auto deadline = steadyClock::now() + (slot->expiresAt - usage_->now());
    conn->setReadDeadline(deadline);
    conn->setWriteDeadline(deadline);
    auto written = co_await platform::tcp::writeAll(*conn, waitBytes);
    // The slot counts as published only if WAIT was written without error.
    published = !written.second;
  }
  // `slot` is null only when refusal came before it was built.
  if (!slot) co_return;
  // From here the host's connection belongs to a controller that paired.
  slot->answered.set();
  if (published) {
    const relayUsageTime current = usage_->now();
    std::lock_guard lock(mu);
    // The expiry timer is armed only if the slot was neither stopped nor taken by a controller
    // while WAIT was being written.
    if (!slot->stopped && !slot->controller) armTimerLocked(slot, current);
  }
  slot->registrationDone->set();
  // A slot refused after being built, or one whose WAIT failed, is retired here.
  if (!published) co_await retireSlot(std::move(slot));
}

}  // namespace relayplane
