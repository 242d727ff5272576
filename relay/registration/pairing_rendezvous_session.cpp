/*
 * Runs the host and controller sides of a pairing rendezvous and splices them. A host session
 * reads its registration, gets a lease from the store, publishes a waiter under the request ID and
 * then waits for either a byte or end on its own connection or an offer from a controller. A
 * controller session checks its claim against the challenge, claims the lease from the store,
 * places itself in the matching waiter and waits on that waiter's done event. The host session
 * then sends "ready" to both connections and calls bridgePairingRendezvous, where two copiers, one
 * per direction, share a byte budget until one ends. mu_ guards waiters_ and the store calls made
 * here.
 */
#include "relay/registration/pairing_rendezvous_session.hpp"

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/platform/crypto.hpp"

namespace registration {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// The bridge tells its outcomes apart by testing errors with is() against these.
const error errPairingRendezvousByteLimit = platform::namedError("pairing rendezvous byte limit reached");
const error errPairingRendezvousNoProgress = platform::namedError("pairing rendezvous read made no progress");
const error errPairingRendezvousClosed = platform::namedError("pairing rendezvous closed");
const error errPairingRendezvousDeadline = platform::namedError("pairing rendezvous deadline exceeded");

namespace {

// The steps below run on the thread of the connection they touch and hand
// their result back here. Their arguments are named locals: GCC 12 may
// destroy a temporary with a destructor in a co_await expression twice.
asio::awaitable<error> writeOn(connection conn, byteView data) {
  // The write runs on the connection's own executor; data is a view, so the caller must keep its
  // bytes alive until this returns.
  auto executor = conn->executor();
  auto step = [conn, data]() -> asio::awaitable<error> { co_return co_await conn->write(data); };
  auto spawned = asio::co_spawn(executor, std::move(step), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

template <class T>
asio::awaitable<error> sendOn(connection conn, const T& message) {
  // An encoding failure is returned and nothing is written.
  auto frame = encodePairingRendezvousMessage(message);
  if (!frame) co_return frame.error();
  const bytes& data = *frame;
  co_return co_await writeOn(conn, data);
}

asio::awaitable<void> setDeadlineOn(connection conn, std::chrono::steady_clock::time_point at) {
  // Like writeOn, the deadline is set on the connection's own executor.
  auto executor = conn->executor();
  auto step = [conn, at]() -> asio::awaitable<void> {
    conn->setDeadline(at);
    co_return;
  };
  auto spawned = asio::co_spawn(executor, std::move(step), asio::use_awaitable);
  co_await std::move(spawned);
}

struct readOutcome {
  std::size_t n = 0;
  error err;
};

// Maps the read result to a byte count on success or to its error otherwise.
asio::awaitable<readOutcome> readInto(const connection& conn, std::span<std::uint8_t> into) {
  auto r = co_await conn->readSome(into);
  readOutcome out;
  if (r)
    out.n = *r;
  else
    out.err = r.error();
  co_return out;
}

// Each copier appends its ending error under mu; whoever appends first sets first, the other sets
// second.
struct copierReports {
  std::mutex mu;
  std::vector<error> order;  // guarded by mu: each copier's end, first first
  platform::event first;
  platform::event second;
};

}  // namespace

// ---------------------------------------------------------------- byte budget

std::uint64_t pairingRendezvousByteBudget::reserve(std::uint64_t requested) {
  // Counted before the budget is taken, so no one sees it spent with
  // nothing unwritten while this reservation is still on its way.
  ++unwritten;
  // compare_exchange_weak reloads have on failure, so the loop retries against the fresh value.
  // E.g. 100 bytes remaining and 16384 requested: take is 100 and remaining becomes 0.
  std::int64_t have = remaining.load();
  while (true) {
    // A zero result is still counted in unwritten, so its caller must still call written.
    if (have <= 0 || requested == 0) return 0;
    const std::int64_t take = std::min<std::int64_t>(have, static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                               requested, pairingRendezvousMaximumBytes)));
    if (remaining.compare_exchange_weak(have, have - take)) return static_cast<std::uint64_t>(take);
  }
}

void pairingRendezvousByteBudget::written() {
  // Set only when the last open reservation finishes after the budget is spent. E.g. one copier's
  // chunk is still being written when the other takes the last byte: unwritten goes 2, then 1,
  // then 0, and only the 0 sets the event.
  if (--unwritten == 0 && remaining.load() <= 0) spentAndWritten.set();
}

asio::awaitable<error> pairingRendezvousByteBudget::copy(connection destination, connection source) {
  // Two buffers alternate: one is written out while the next read fills the other.
  std::vector<std::uint8_t> current(pairingRendezvousCopyBuffer), next(pairingRendezvousCopyBuffer);
  readOutcome got = co_await readInto(source, current);
  while (true) {
    // A read with no bytes ends the copier with the read's error, or
    // errPairingRendezvousNoProgress when there is none.
    if (got.n == 0) co_return got.err ? got.err : errPairingRendezvousNoProgress;
    const std::uint64_t allowed = reserve(got.n);
    // Ties this iteration's reservation to a call of written, even when nothing was granted.
    onScopeExit release([this] { written(); });
    if (allowed == 0) co_return errPairingRendezvousByteLimit;
    // With 262100 bytes already spent and 100 read, only 44 are granted and this chunk is the
    // last.
    const bool last = allowed < got.n || remaining.load() <= 0;
    const byteView chunk(current.data(), allowed);
    if (last || got.err) {
      // The copier that spends the last byte (or whose read also failed)
      // forwards what it has and ends at once.
      error err = co_await writeOn(destination, chunk);
      if (err) co_return err;
      forwarded += allowed;
      co_return last ? errPairingRendezvousByteLimit : got.err;
    }
    // Read the next chunk while this one is written on the other thread;
    // the reservation counts as written once the write has finished.
    auto writeThenRelease = [&]() -> asio::awaitable<error> {
      error err = co_await writeOn(destination, chunk);
      release.run();
      co_return err;
    };
    // Waits until both the write and the next read have finished.
    std::tuple<error, readOutcome> both = co_await (writeThenRelease() && readInto(source, next));
    // A write error ends the copier and drops the chunk already read.
    if (std::get<0>(both)) co_return std::get<0>(both);
    forwarded += allowed;
    got = std::get<1>(both);
    // The chunk just read becomes current, and the written buffer takes the next read.
    current.swap(next);
  }
}

// ---------------------------------------------------------------- bridge

namespace {
// An exception from the copy is reported as errPairingRendezvousUnavailable, so each copier always
// reports exactly once and the bridge's waits always end.
asio::awaitable<void> runCopier(std::shared_ptr<pairingRendezvousByteBudget> budget,
                                std::shared_ptr<copierReports> ends, connection to, connection from) {
  error err;
  try {
    err = co_await budget->copy(to, from);
  } catch (const std::exception&) {
    err = errPairingRendezvousUnavailable;
  }
  std::size_t seen = 0;
  {
    std::lock_guard lock(ends->mu);
    ends->order.push_back(err);
    seen = ends->order.size();
  }
  if (seen == 1)
    ends->first.set();
  else
    ends->second.set();
}
}  // namespace

asio::awaitable<std::pair<std::uint64_t, error>> bridgePairingRendezvous(
    pairingRendezvousScope* scope, pairingRendezvousStore& store, const pairingRendezvousAdmission& admission,
    connection host, connection controller, std::function<std::int64_t()> now,
    std::chrono::steady_clock::time_point deadline) {
  // The shared flag makes closeBoth close the connections only once, whether scope cancellation,
  // the bridge or scope exit calls it first.
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto closeBoth = [closed, host, controller] {
    if (closed->exchange(true)) return;
    if (host) host->close();
    if (controller) controller->close();
  };
  // Registered before the checks below, so even a refused bridge closes both connections.
  onScopeExit closeAtEnd(closeBoth);
  if (!scope || !host || !controller || !store.beginBridge(admission, now))
    co_return std::make_pair(std::uint64_t{0}, errPairingRendezvousUnavailable);
  // The lease is retired only once beginBridge has accepted it.
  onScopeExit retireAtEnd([&store, lease = admission.lease] { store.retire(lease); });
  if (scope->cancelled()) co_return std::make_pair(std::uint64_t{0}, errPairingRendezvousClosed);

  host->setDeadline(deadline);
  co_await setDeadlineOn(controller, deadline);
  // Cancelling the scope closes both connections, which makes both copiers end.
  const auto cancelID = scope->add(closeBoth);
  onScopeExit withdraw([scope, cancelID] { scope->remove(cancelID); });

  auto budget = std::make_shared<pairingRendezvousByteBudget>();
  auto ends = std::make_shared<copierReports>();
  // Each copier runs on its source connection's executor: this one copies controller to host.
  asio::co_spawn(controller->executor(), runCopier(budget, ends, host, controller), asio::detached);
  asio::co_spawn(host->executor(), runCopier(budget, ends, controller, host), asio::detached);
  // The bridge resumes as soon as either direction ends.
  co_await ends->first.wait();
  // A spent budget ends the bridge once every reserved chunk is written
  // (each write is bounded by the deadline); any other end closes at once.
  if (budget->remaining.load() <= 0) co_await budget->spentAndWritten.wait();
  // Closing both connections makes the other copier end.
  closeBoth();
  // After this both copiers have reported, so order holds two entries.
  co_await ends->second.wait();

  std::vector<error> order;
  {
    std::lock_guard lock(ends->mu);
    order = ends->order;
  }
  const std::uint64_t forwarded = budget->forwarded.load();
  // Outcome precedence: cancellation, then a byte limit from either copier, then a passed
  // deadline, then a first end at end of stream as success; anything else is unavailable.
  error outcome = errPairingRendezvousUnavailable;
  if (scope->cancelled()) {
    outcome = errPairingRendezvousClosed;
  } else if (order[0].is(errPairingRendezvousByteLimit) || order[1].is(errPairingRendezvousByteLimit)) {
    outcome = errPairingRendezvousByteLimit;
  } else if (std::chrono::steady_clock::now() >= deadline) {
    outcome = errPairingRendezvousDeadline;
  } else if (order[0].is(platform::http::errEndOfStream)) {
    outcome = error{};
  }
  co_return std::make_pair(forwarded, outcome);
}

// ---------------------------------------------------------------- sessions

asio::awaitable<void> pairingRendezvousHTTP::host(connection conn, slotRef slot, bytes challenge, std::string peer) {
  // Every failure before the host is waiting gets this reply.
  const pairingRendezvousReply unavailable = pairingRendezvousWireUnavailable();
  pairingRendezvousRegistration registration;
  if (co_await readPairingRendezvousMessage(*conn, &registration)) {
    co_await writePairingRendezvousMessage(*conn, unavailable);
    co_return;
  }
  std::shared_ptr<pairingRendezvousWaiter> waiter;
  {
    std::lock_guard lock(mu_);
    // A closed front returns without any reply.
    if (closed_) co_return;
    auto lease = store_->registerLease(registration, challenge, peer, nowMilliseconds(), slot->openedAt);
    if (lease) {
      waiter = std::make_shared<pairingRendezvousWaiter>();
      waiter->lease = *lease;
      // A stale entry can only belong to a session whose lease was pruned;
      // its own cleanup leaves this one alone.
      waiters_[registration.binding.requestID] = waiter;
      admittedLocked(*slot);
    }
  }
  if (!waiter) {
    co_await writePairingRendezvousMessage(*conn, unavailable);
    co_return;
  }
  // Every way out from here: withdraw this session's own waiter (a later
  // host may hold the request ID by now), retire the lease, fire `done`.
  onScopeExit cleanup([this, waiter] {
    {
      // Removes the waiter only if it is still this session's own, then retires the lease under
      // the same lock.
      std::lock_guard lock(mu_);
      auto it = waiters_.find(waiter->lease->binding.requestID);
      if (it != waiters_.end() && it->second == waiter) waiters_.erase(it);
      store_->retire(waiter->lease);
    }
    // Wakes the controller session that handed its connection to this host.
    waiter->done.set();
  });
  co_await runHost(conn, waiter, waiter->lease->binding);
}

asio::awaitable<void> pairingRendezvousHTTP::runHost(connection conn,
                                                     const std::shared_ptr<pairingRendezvousWaiter>& waiter,
                                                     const pairingRendezvousBinding& binding) {
  const auto expires = static_cast<std::int64_t>(binding.expiresAtMilliseconds);
  // Until a controller arrives the host connection lives no longer than its lease.
  conn->setDeadline(steadyAt(expires));
  pairingRendezvousReply waiting;
  waiting.status = "waiting";
  waiting.requestID = binding.requestID;
  waiting.deadlineMilliseconds = binding.expiresAtMilliseconds;
  if (co_await writePairingRendezvousMessage(*conn, waiting)) co_return;

  // A waiting host must send nothing: one byte, its end or its deadline ends it.
  struct watch {
    platform::event reported;
    std::size_t n = 0;
    error err;
  };
  // Shared with the detached reader, which may finish after this coroutine has returned.
  auto watcher = std::make_shared<watch>();
  asio::co_spawn(
      conn->executor(),
      [conn, watcher]() -> asio::awaitable<void> {
        std::uint8_t byte = 0;
        auto r = co_await conn->readSome({&byte, 1});
        if (r)
          watcher->n = *r;
        else
          watcher->err = r.error();
        watcher->reported.set();
      },
      asio::detached);
  // Index 0 means the host's own read reported first (a byte, an end or the deadline), which ends
  // the session.
  auto first = co_await (watcher->reported.wait() || waiter->offered.wait());
  if (first.index() == 0) co_return;

  std::optional<pairingRendezvousOffer> offer;
  {
    std::lock_guard lock(mu_);
    // Taken under mu_ because the controller session fills the offer under the same lock.
    offer = std::move(waiter->offer);
  }
  if (!offer) co_return;
  // Stops the pending one-byte read; only a report of errReadTimedOut with no byte shows the host
  // stayed silent, and anything else ends the session.
  conn->interruptRead();
  co_await watcher->reported.wait();
  if (watcher->n != 0 || !watcher->err.is(platform::http::errReadTimedOut)) co_return;

  const auto& admission = offer->admission;
  // From here both connections follow the admission's deadline instead of the lease expiry.
  const auto deadline = steadyAt(admission.deadline);
  conn->setDeadline(deadline);
  co_await setDeadlineOn(offer->controller, deadline);
  pairingRendezvousReply ready;
  ready.status = "ready";
  ready.requestID = binding.requestID;
  ready.deadlineMilliseconds = static_cast<std::uint64_t>(admission.deadline);
  ready.maximumBytes = pairingRendezvousMaximumBytes;
  // The host hears "ready" first.
  if (co_await writePairingRendezvousMessage(*conn, ready)) co_return;
  if (co_await sendOn(offer->controller, ready)) co_return;
  // The bridge reads the store's clock through this function.
  std::function<std::int64_t()> clock = [this] { return nowMilliseconds(); };
  co_await bridgePairingRendezvous(&scope_, *store_, admission, conn, offer->controller, clock, deadline);
}

asio::awaitable<void> pairingRendezvousHTTP::controller(connection conn, slotRef slot, bytes challenge,
                                                        std::string peer) {
  const pairingRendezvousReply unavailable = pairingRendezvousWireUnavailable();
  pairingRendezvousClaimMessage claim;
  const error read = co_await readPairingRendezvousMessage(*conn, &claim);
  // The claim must carry the current version and a challenge of the same length that matches in
  // constant time.
  if (read || claim.version != pairingRendezvousVersion || claim.challenge.size() != challenge.size() ||
      !platform::constantTimeEqual(claim.challenge, challenge)) {
    co_await writePairingRendezvousMessage(*conn, unavailable);
    co_return;
  }
  std::shared_ptr<pairingRendezvousWaiter> handedTo;
  {
    std::lock_guard lock(mu_);
    // Claimed under mu_, so the lookup of the waiter below sees the same state.
    auto admission = store_->claim(claim.serviceEpoch, claim.serviceID, claim.requestID, claim.controllerToken, peer,
                                   nowMilliseconds());
    if (admission) {
      auto it = waiters_.find(claim.requestID);
      // Only a waiter that holds the same lease and has no offer yet receives this connection.
      if (it != waiters_.end() && it->second->lease == admission->lease && !it->second->offer) {
        admittedLocked(*slot);
        // Room for exactly one offer, and a lease is claimed once: never blocks.
        it->second->offer.emplace();
        it->second->offer->admission = std::move(*admission);
        it->second->offer->controller = conn;
        it->second->offered.set();
        handedTo = it->second;
      } else {
        // A lease claimed without a matching host is retired at once.
        store_->retire(admission->lease);
      }
    }
  }
  if (!handedTo) {
    co_await writePairingRendezvousMessage(*conn, unavailable);
    co_return;
  }
  // The host session answers this connection and bridges it.
  co_await handedTo->done.wait();
}

}  // namespace registration
