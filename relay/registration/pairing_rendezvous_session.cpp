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

const error errPairingRendezvousByteLimit = platform::namedError("pairing rendezvous byte limit reached");
const error errPairingRendezvousNoProgress = platform::namedError("pairing rendezvous read made no progress");
const error errPairingRendezvousClosed = platform::namedError("pairing rendezvous closed");
const error errPairingRendezvousDeadline = platform::namedError("pairing rendezvous deadline exceeded");

namespace {

// Runs `step` on `executor` (the thread of the connection it touches) and
// returns its result here.
template <class Step>
auto onExecutor(asio::any_io_executor executor, Step step) {
  return asio::co_spawn(std::move(executor), std::move(step), asio::use_awaitable);
}

asio::awaitable<error> writeOn(connection conn, byteView data) {
  co_return co_await onExecutor(conn->executor(), [conn, data]() -> asio::awaitable<error> {
    co_return co_await conn->write(data);
  });
}

template <class T>
asio::awaitable<error> sendOn(connection conn, const T& message) {
  auto frame = encodePairingRendezvousMessage(message);
  if (!frame) co_return frame.error();
  co_return co_await writeOn(conn, *frame);
}

asio::awaitable<void> setDeadlineOn(connection conn, std::chrono::steady_clock::time_point at) {
  co_await onExecutor(conn->executor(), [conn, at]() -> asio::awaitable<void> {
    conn->setDeadline(at);
    co_return;
  });
}

struct readOutcome {
  std::size_t n = 0;
  error err;
};

asio::awaitable<readOutcome> readInto(const connection& conn, std::span<std::uint8_t> into) {
  auto r = co_await conn->readSome(into);
  if (!r) co_return readOutcome{0, r.error()};
  co_return readOutcome{*r, {}};
}

}  // namespace

// ---------------------------------------------------------------- byte budget

std::uint64_t pairingRendezvousByteBudget::reserve(std::uint64_t requested) {
  std::int64_t have = remaining.load();
  while (true) {
    if (have <= 0 || requested == 0) return 0;
    const std::int64_t take = std::min<std::int64_t>(have, static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                               requested, pairingRendezvousMaximumBytes)));
    if (remaining.compare_exchange_weak(have, have - take)) return static_cast<std::uint64_t>(take);
  }
}

asio::awaitable<error> pairingRendezvousByteBudget::copy(connection destination, connection source) {
  std::vector<std::uint8_t> current(pairingRendezvousCopyBuffer), next(pairingRendezvousCopyBuffer);
  readOutcome got = co_await readInto(source, current);
  while (true) {
    if (got.n == 0) co_return got.err ? got.err : errPairingRendezvousNoProgress;
    const std::uint64_t allowed = reserve(got.n);
    if (allowed == 0) co_return errPairingRendezvousByteLimit;
    const bool last = allowed < got.n || remaining.load() <= 0;
    const byteView chunk(current.data(), allowed);
    if (last || got.err) {
      // The copier that spends the last byte (or whose read also failed)
      // forwards what it has and ends at once.
      if (auto err = co_await writeOn(destination, chunk)) co_return err;
      forwarded += allowed;
      co_return last ? errPairingRendezvousByteLimit : got.err;
    }
    // Read the next chunk while this one is written on the other thread.
    auto [written, following] = co_await (writeOn(destination, chunk) && readInto(source, next));
    if (written) co_return written;
    forwarded += allowed;
    got = following;
    current.swap(next);
  }
}

// ---------------------------------------------------------------- bridge

asio::awaitable<std::pair<std::uint64_t, error>> bridgePairingRendezvous(
    pairingRendezvousScope* scope, pairingRendezvousStore& store, const pairingRendezvousAdmission& admission,
    connection host, connection controller, std::int64_t now, std::chrono::steady_clock::time_point deadline) {
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto closeBoth = [closed, host, controller] {
    if (closed->exchange(true)) return;
    if (host) host->close();
    if (controller) controller->close();
  };
  struct onExit {
    std::function<void()> fn;
    ~onExit() {
      if (fn) fn();
    }
  } closeAtEnd{closeBoth};
  if (!scope || !host || !controller || !store.beginBridge(admission, now))
    co_return std::pair<std::uint64_t, error>{0, errPairingRendezvousUnavailable};
  onExit retireAtEnd{[&store, lease = admission.lease] { store.retire(lease); }};
  if (scope->cancelled()) co_return std::pair<std::uint64_t, error>{0, errPairingRendezvousClosed};

  host->setDeadline(deadline);
  co_await setDeadlineOn(controller, deadline);
  const auto cancelID = scope->add(closeBoth);
  onExit withdraw{[scope, cancelID] { scope->remove(cancelID); }};

  struct reports {
    std::mutex mu;
    std::vector<error> order;  // guarded by mu: each copier's end, first first
    platform::event first;
    platform::event second;
  };
  auto budget = std::make_shared<pairingRendezvousByteBudget>();
  auto ends = std::make_shared<reports>();
  auto run = [budget, ends](connection to, connection from) -> asio::awaitable<void> {
    error err;
    try {
      err = co_await budget->copy(to, from);
    } catch (const std::exception&) {
      err = errPairingRendezvousUnavailable;
    }
    std::size_t seen;
    {
      std::lock_guard lock(ends->mu);
      ends->order.push_back(err);
      seen = ends->order.size();
    }
    (seen == 1 ? ends->first : ends->second).set();
  };
  asio::co_spawn(controller->executor(), run(host, controller), asio::detached);
  asio::co_spawn(host->executor(), run(controller, host), asio::detached);
  co_await ends->first.wait();
  closeBoth();
  co_await ends->second.wait();

  std::vector<error> order;
  {
    std::lock_guard lock(ends->mu);
    order = ends->order;
  }
  const std::uint64_t forwarded = budget->forwarded.load();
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
  co_return std::pair<std::uint64_t, error>{forwarded, outcome};
}

// ---------------------------------------------------------------- sessions

asio::awaitable<void> pairingRendezvousHTTP::host(connection conn, slotRef slot, bytes challenge, std::string peer) {
  pairingRendezvousRegistration registration;
  if (co_await readPairingRendezvousMessage(*conn, &registration)) {
    co_await writePairingRendezvousMessage(*conn, pairingRendezvousWireUnavailable());
    co_return;
  }
  std::shared_ptr<pairingRendezvousWaiter> waiter;
  {
    std::lock_guard lock(mu_);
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
    co_await writePairingRendezvousMessage(*conn, pairingRendezvousWireUnavailable());
    co_return;
  }
  struct cleanup {
    pairingRendezvousHTTP* front;
    std::shared_ptr<pairingRendezvousWaiter> waiter;
    ~cleanup() {
      {
        std::lock_guard lock(front->mu_);
        auto it = front->waiters_.find(waiter->lease->binding.requestID);
        if (it != front->waiters_.end() && it->second == waiter) front->waiters_.erase(it);
        front->store_->retire(waiter->lease);
      }
      waiter->done.set();
    }
  } end{this, waiter};
  co_await runHost(conn, waiter, waiter->lease->binding);
}

asio::awaitable<void> pairingRendezvousHTTP::runHost(connection conn,
                                                     const std::shared_ptr<pairingRendezvousWaiter>& waiter,
                                                     const pairingRendezvousBinding& binding) {
  const auto expires = static_cast<std::int64_t>(binding.expiresAtMilliseconds);
  conn->setDeadline(steadyAt(expires));
  const pairingRendezvousReply waiting{.version = pairingRendezvousVersion, .status = "waiting",
                                       .requestID = binding.requestID,
                                       .deadlineMilliseconds = binding.expiresAtMilliseconds, .maximumBytes = 0};
  if (co_await writePairingRendezvousMessage(*conn, waiting)) co_return;

  // A waiting host must send nothing: one byte, its end or its deadline ends it.
  struct watch {
    platform::event reported;
    std::size_t n = 0;
    error err;
  };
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
  auto first = co_await (watcher->reported.wait() || waiter->offered.wait());
  if (first.index() == 0) co_return;

  std::optional<pairingRendezvousOffer> offer;
  {
    std::lock_guard lock(mu_);
    offer = std::move(waiter->offer);
  }
  if (!offer) co_return;
  conn->interruptRead();
  co_await watcher->reported.wait();
  if (watcher->n != 0 || !watcher->err.is(platform::http::errReadTimedOut)) co_return;

  const auto& admission = offer->admission;
  const auto deadline = steadyAt(admission.deadline);
  conn->setDeadline(deadline);
  co_await setDeadlineOn(offer->controller, deadline);
  const pairingRendezvousReply ready{.version = pairingRendezvousVersion, .status = "ready",
                                     .requestID = binding.requestID,
                                     .deadlineMilliseconds = static_cast<std::uint64_t>(admission.deadline),
                                     .maximumBytes = pairingRendezvousMaximumBytes};
  // The host hears "ready" first.
  if (co_await writePairingRendezvousMessage(*conn, ready)) co_return;
  if (co_await sendOn(offer->controller, ready)) co_return;
  co_await bridgePairingRendezvous(&scope_, *store_, admission, conn, offer->controller, nowMilliseconds(), deadline);
}

asio::awaitable<void> pairingRendezvousHTTP::controller(connection conn, slotRef slot, bytes challenge,
                                                        std::string peer) {
  pairingRendezvousClaimMessage claim;
  const error read = co_await readPairingRendezvousMessage(*conn, &claim);
  if (read || claim.version != pairingRendezvousVersion || claim.challenge.size() != challenge.size() ||
      !platform::constantTimeEqual(claim.challenge, challenge)) {
    co_await writePairingRendezvousMessage(*conn, pairingRendezvousWireUnavailable());
    co_return;
  }
  std::shared_ptr<pairingRendezvousWaiter> handedTo;
  {
    std::lock_guard lock(mu_);
    auto admission = store_->claim(claim.serviceEpoch, claim.serviceID, claim.requestID, claim.controllerToken, peer,
                                   nowMilliseconds());
    if (admission) {
      auto it = waiters_.find(claim.requestID);
      if (it != waiters_.end() && it->second->lease == admission->lease && !it->second->offer) {
        admittedLocked(*slot);
        // Room for exactly one offer, and a lease is claimed once: never blocks.
        it->second->offer = pairingRendezvousOffer{std::move(*admission), conn};
        it->second->offered.set();
        handedTo = it->second;
      } else {
        store_->retire(admission->lease);
      }
    }
  }
  if (!handedTo) {
    co_await writePairingRendezvousMessage(*conn, pairingRendezvousWireUnavailable());
    co_return;
  }
  // The host session answers this connection and bridges it.
  co_await handedTo->done.wait();
}

}  // namespace registration
