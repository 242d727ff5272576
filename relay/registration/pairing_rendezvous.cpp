/*
 * Serves the pairing rendezvous behind an HTTP server. Each request under the rendezvous path
 * prefix is first admitted into a per-peer slot under connection and handshake caps, then checked.
 * It is answered with a 101 upgrade and a signed service proof in one write, and then handed to
 * the coroutine for its role. A slot holds the taken-over connection so Close can reach it, and
 * the scope keeps close callbacks that cancellation runs once. tasks_ counts the maintenance
 * coroutine started at construction plus every live slot, and Close blocks until it reaches zero.
 */
#include "relay/registration/pairing_rendezvous.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"

namespace registration {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- scope

pairingRendezvousScope::id pairingRendezvousScope::add(std::function<void()> onCancel) {
  {
    // While not cancelled the callback is stored under a fresh id for remove; after cancellation
    // it runs at once, outside the lock, and 0 is returned.
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      const id which = next_++;
      callbacks_.emplace(which, std::move(onCancel));
      return which;
    }
  }
  onCancel();
  return 0;
}

void pairingRendezvousScope::remove(id which) {
  std::lock_guard lock(mu_);
  callbacks_.erase(which);
}

void pairingRendezvousScope::cancel() {
  // The callbacks are swapped out under the lock and run after it is released, so a callback may
  // call add or remove on this scope without deadlocking; cancelled_ makes a second cancel run
  // nothing.
  std::map<id, std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    run.swap(callbacks_);
  }
  for (auto& [which, fn] : run) fn();
}

bool pairingRendezvousScope::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

// ---------------------------------------------------------------- answers and frames

platform::http::response pairingRendezvousHTTPUnavailable() {
  // The single refusal answer: 503 with a fixed JSON body, no caching, and the connection closed
  // after it.
  platform::http::response res(503);
  res.headers.set("Cache-Control", "no-store");
  res.headers.set("Content-Type", "application/json");
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.headers.set("Connection", "close");
  res.body = "{\"status\":\"unavailable\"}\n";
  res.closeConnection = true;
  return res;
}

std::string_view pairingRendezvousSwitchingProtocols() {
  // The proof frame is appended right after the blank line that ends this head, so both leave in
  // one write.
  return "HTTP/1.1 101 Switching Protocols\r\n"
         "Connection: Upgrade\r\n"
         "Upgrade: veltharrow-pairing-rendezvous-v1\r\n"
         "Cache-Control: no-store\r\n"
         "X-Content-Type-Options: nosniff\r\n"
         "\r\n";
}

asio::awaitable<platform::error> writePairingRendezvousFrame(platform::http::duplexStream& out, const bytes& frame) {
  co_return co_await out.write(frame);
}

namespace {
// readSome may return fewer bytes than asked, so it loops until the span is full; the first error
// ends the read with that error.
asio::awaitable<platform::error> readExactly(platform::http::duplexStream& in, std::span<std::uint8_t> into) {
  std::size_t have = 0;
  while (have < into.size()) {
    auto n = co_await in.readSome(into.subspan(have));
    if (!n) co_return n.error();
    have += *n;
  }
  co_return platform::error{};
}
}  // namespace

asio::awaitable<result<std::string>> readPairingRendezvousBody(platform::http::duplexStream& in, std::size_t limit) {
  std::uint8_t prefix[4];
  if (auto err = co_await readExactly(in, prefix)) co_return err;
  // The bound is checked before any body byte is read or buffered.
  auto length = pairingRendezvousFrameLength(prefix, limit);
  if (!length) co_return length.error();
  // The buffer is sized from the checked length, e.g. a prefix of 00 02 40 00 allocates 147456
  // bytes under the code bound.
  std::string body(*length, '\0');
  if (auto err = co_await readExactly(in, {reinterpret_cast<std::uint8_t*>(body.data()), body.size()})) co_return err;
  co_return body;
}

// ---------------------------------------------------------------- construction

pairingRendezvousHTTP::pairingRendezvousHTTP(std::unique_ptr<pairingRendezvousStore> store,
                                             pairingRendezvousSigner signer, std::string authority,
                                             clockFunction now)
    : store_(std::move(store)), signer_(std::move(signer)), authority_(std::move(authority)), now_(std::move(now)) {}

// Destruction closes the front and waits for every task, as Close does.
pairingRendezvousHTTP::~pairingRendezvousHTTP() { Close(); }

result<std::shared_ptr<pairingRendezvousHTTP>> newPairingRendezvousHTTP(const service::serviceInfoSigner* identity,
                                                                        asio::any_io_executor executor,
                                                                        pairingRendezvousHTTP::clockFunction now) {
  if (identity == nullptr || !now) return errPairingRendezvousUnavailable;
  const auto& priv = identity->privateKey;
  const auto& pub = identity->publicKey;
  // The private key must be 64 bytes, a 32-byte seed followed by its public key, and the key
  // derived from the seed must equal both that half and the separate public key.
  if (priv.size() != 64 || pub.size() != 32) return errPairingRendezvousUnavailable;
  auto derived = platform::ed25519KeyPairFromSeed(byteView(priv).first(32));
  if (!derived || derived->publicKey != bytes(priv.begin() + 32, priv.end()) || pub != derived->publicKey)
    return errPairingRendezvousUnavailable;
  // The service ID must be the hex SHA-256 of the public key, so the ID and key always agree.
  if (identity->serviceID != platform::encodeHex(platform::sha256(pub))) return errPairingRendezvousUnavailable;
  // The control URL is normalized to https with the /v2/control path, and its authority is what
  // each request head is later checked against.
  auto normalized = service::normalizedServiceURL(identity->controlURL, "https", "/v2/control", false);
  if (!normalized) return errPairingRendezvousUnavailable;
  auto authority = pairingRendezvousAuthority(*normalized);
  if (!authority) return errPairingRendezvousUnavailable;
  auto store = newPairingRendezvousStore(identity->serviceID);
  if (!store) return store.error();
  pairingRendezvousSigner signer{.serviceID = std::string(identity->serviceID),
                                 .privateKey = bytes(priv.begin(), priv.end()),
                                 .publicKey = bytes(pub.begin(), pub.end())};
  std::shared_ptr<pairingRendezvousHTTP> front(
      new pairingRendezvousHTTP(std::move(*store), std::move(signer), std::move(*authority), std::move(now)));
  {
    // The maintenance coroutine counts as a task before it is spawned, so Close's wait for tasks_
    // to reach zero includes it.
    std::lock_guard lock(front->mu_);
    ++front->tasks_;
  }
  auto strand = asio::make_strand(executor);
  asio::co_spawn(strand, front->runMaintenance(strand), asio::detached);
  return front;
}

std::int64_t pairingRendezvousHTTP::nowMilliseconds() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count();
}

// Maps a Unix-millisecond deadline onto the steady clock by its distance from now_; e.g. a
// deadline 5000 ms ahead gives steady now + 5 s, and a past one gives a time already gone.
std::chrono::steady_clock::time_point pairingRendezvousHTTP::steadyAt(std::int64_t unixMilliseconds) const {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(unixMilliseconds - nowMilliseconds());
}

// ---------------------------------------------------------------- slots

bool pairingRendezvousHTTP::ingressAttemptLocked(const std::string& peer, std::int64_t now) {
  // A failed prune refuses the attempt; otherwise it must fit both the global window and the
  // peer's own.
  if (!pruneIngressLocked(now)) return false;
  return admitPairingRendezvousWindow(globalAttempts_, attempts_, peer, now);
}

result<slotRef> pairingRendezvousHTTP::acquire(const std::string& peer, std::int64_t now) {
  std::lock_guard lock(mu_);
  return acquireLocked(peer, now);
}

result<slotRef> pairingRendezvousHTTP::acquireNow(const std::string& peer) {
  std::lock_guard lock(mu_);
  return acquireLocked(peer, nowMilliseconds());
}

result<slotRef> pairingRendezvousHTTP::acquireLocked(const std::string& peer, std::int64_t now) {
  // Caller holds mu_. A closed front or a full window refuses before any counting; then the peer's
  // slots, and those still handshaking, are counted for the per-peer caps.
  if (closed_ || !ingressAttemptLocked(peer, now)) return errPairingRendezvousUnavailable;
  std::size_t ofPeer = 0, ofPeerHandshaking = 0;
  for (const auto& s : slots_) {
    if (s->peer != peer) continue;
    ++ofPeer;
    if (!s->admitted) ++ofPeerHandshaking;
  }
  if (slots_.size() >= pairingRendezvousMaximumConnections || handshakes_ >= pairingRendezvousMaximumHandshakes ||
      ofPeer >= pairingRendezvousMaximumPeerSlots || ofPeerHandshaking >= pairingRendezvousMaximumPeerHandshakes)
    return errPairingRendezvousUnavailable;
  // A new slot starts unadmitted, so it counts as a handshake until admitted or released, and as a
  // task until released.
  auto slot = std::make_shared<pairingRendezvousHTTPSlot>();
  slot->openedAt = now;
  slot->peer = peer;
  slots_.insert(slot);
  ++handshakes_;
  ++tasks_;
  return slot;
}

void pairingRendezvousHTTP::release(const slotRef& slot) {
  std::lock_guard lock(mu_);
  // erase returning 0 means the slot was already released, so a second release changes nothing.
  if (slots_.erase(slot) == 0) return;
  // Only an unadmitted slot still holds a handshake count; admittedLocked gave it back otherwise.
  if (!slot->admitted) --handshakes_;
  slot->conn.reset();
  taskEndedLocked();
}

void pairingRendezvousHTTP::admitted(const slotRef& slot) {
  std::lock_guard lock(mu_);
  // A slot already released is left alone, so handshakes_ is never decremented twice for it.
  if (slots_.contains(slot)) admittedLocked(*slot);
}

void pairingRendezvousHTTP::admittedLocked(pairingRendezvousHTTPSlot& slot) {
  if (slot.admitted) return;
  slot.admitted = true;
  --handshakes_;
}

void pairingRendezvousHTTP::taskEndedLocked() {
  // The last task to end wakes Close, which waits on idle_ for tasks_ to reach zero.
  if (--tasks_ == 0) idle_.notify_all();
}

std::size_t pairingRendezvousHTTP::slotCount() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

std::size_t pairingRendezvousHTTP::handshakeCount() const {
  std::lock_guard lock(mu_);
  return handshakes_;
}

std::size_t pairingRendezvousHTTP::waiterCount() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

// ---------------------------------------------------------------- requests

platform::http::handler pairingRendezvousHTTP::handler(platform::http::handler next) {
  return [this, next = std::move(next)](platform::http::request& req) -> asio::awaitable<platform::http::response> {
    // Any method and anything after the prefix belong to the rendezvous.
    if (req.path().starts_with(pairingRendezvousPathPrefix)) co_return co_await ServeHTTP(req);
    co_return co_await next(req);
  };
}

asio::awaitable<platform::http::response> pairingRendezvousHTTP::ServeHTTP(platform::http::request& req) {
  using namespace asio::experimental::awaitable_operators;
  const std::string address = req.remote().address;
  // The remote address is reduced to a peer key for rationing; an address that gives none is
  // refused with 503.
  const auto peer = pairingRendezvousPeer(address);
  if (!peer) co_return pairingRendezvousHTTPUnavailable();
  auto acquired = acquireNow(*peer);
  if (!acquired) co_return pairingRendezvousHTTPUnavailable();
  const slotRef slot = *acquired;
  // From here every exit releases the slot, returning its handshake and task counts.
  onScopeExit releaser([this, slot] { release(slot); });

  std::string role;
  const std::string rolePrefix = std::string(pairingRendezvousPathPrefix) + "/";
  // The role is the path after the prefix and a slash; a path without that slash leaves the role
  // empty.
  if (req.path().starts_with(rolePrefix)) role = req.path().substr(rolePrefix.size());
  pairingRendezvousRequestHead head;
  head.method = req.method();
  head.target = req.target();
  head.versionMajor = req.versionMajor();
  head.versionMinor = req.versionMinor();
  head.tls13 = req.tlsProtocol() >= platform::http::tlsVersion::tls13;
  for (const auto& line : req.headers()) head.headers.push_back(line);
  // validRequest checks the head against the role and expected authority and yields the client's
  // nonce, which the signed proof binds with the role, epoch and time.
  const auto nonce = validRequest(head, role, authority_);
  if (!nonce) co_return pairingRendezvousHTTPUnavailable();
  auto proof = newPairingRendezvousServiceProof(signer_, store_->serviceEpoch(), role, *nonce, nowMilliseconds());
  if (!proof) co_return pairingRendezvousHTTPUnavailable();
  auto frame = encodePairingRendezvousMessage(*proof);
  if (!frame) co_return pairingRendezvousHTTPUnavailable();

  // After takeOver the raw connection belongs to this coroutine, and closer closes it on every way
  // out.
  auto taken = co_await req.takeOver();
  if (!taken) co_return pairingRendezvousHTTPUnavailable();
  const connection conn(std::move(*taken));
  onScopeExit closer([conn] { conn->close(); });
  {
    std::lock_guard lock(mu_);
    // A Close that ran during takeOver collected slot connections before this one was set, so
    // returning here lets closer close it.
    if (closed_) co_return platform::http::response{};
    slot->conn = conn;
  }
  // The connection closes when the server shuts the request down or the
  // front's scope is cancelled; both arrangements end with this request.
  const auto scopeID = scope_.add([conn] { conn->close(); });
  onScopeExit withdraw([this, scopeID] { scope_.remove(scopeID); });
  auto ended = std::make_shared<platform::event>();
  auto watcherDone = std::make_shared<platform::event>();
  // The watcher closes the connection if the server finishes the request first; ended lets it stop
  // once the role handler returns, and a std::exception is swallowed so watcherDone still gets
  // set.
  asio::co_spawn(
      conn->executor(),
      [&req, conn, ended, watcherDone]() -> asio::awaitable<void> {
        try {
          auto which = co_await (req.done().wait() || ended->wait());
          if (which.index() == 0) conn->close();
        } catch (const std::exception&) {
        }
        watcherDone->set();
      },
      asio::detached);
  std::string opening(pairingRendezvousSwitchingProtocols());
  opening.append(frame->begin(), frame->end());
  {
    // stop sets ended when this block ends, whether a role ran or the write failed, so the watcher
    // always finishes.
    onScopeExit stop([ended] { ended->set(); });
    conn->setDeadline(std::chrono::steady_clock::now() + pairingRendezvousHandshakeTimeout);
    // The 101 answer and the proof go out in one write.
    if (auto err = co_await conn->write(platform::asBytes(opening)); !err) {
      const bytes& challenge = proof->claims.challenge;
      // Only the host and controller roles receive the slot; the code roles get the connection
      // challenge and peer address, and a role matching none of these ends after the proof is
      // sent.
      if (role == "host") {
        co_await host(conn, slot, challenge, address);
      } else if (role == "controller") {
        co_await controller(conn, slot, challenge, address);
      } else if (role == "code-publisher") {
        co_await publishCode(conn, challenge, address);
      } else if (role == "code-reader") {
        co_await readCode(conn, challenge, address);
      } else if (role == "code-alias-publisher") {
        co_await publishCodeAlias(conn, challenge, address);
      } else if (role == "code-alias-reader") {
        co_await readCodeAlias(conn, challenge, address);
      }
    }
  }
  // The request (and its done() event) must outlive the watcher.
  co_await watcherDone->wait();
  co_return platform::http::response{};
}

// ---------------------------------------------------------------- close

void pairingRendezvousHTTP::Close() {
  // closed_ is set once; slot connections are collected under the lock but closed after it, along
  // with the scope callbacks, so here they run without mu_ held.
  std::vector<connection> open;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      for (const auto& s : slots_)
        if (s->conn) open.push_back(s->conn);
    }
  }
  scope_.cancel();
  for (auto& c : open) c->close();
  // Waits for every slot and the maintenance coroutine to finish; a second Close collects nothing
  // but waits the same way.
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return tasks_ == 0; });
}

}  // namespace registration
