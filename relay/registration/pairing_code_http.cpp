// The four code conversations of the rendezvous front. Each reads one frame,
// asks the store under the front's lock (the front's lock before the store's;
// the time read under it) and writes one answer; frames are read and written
// outside both locks, and a failed write is not looked at: the front closes
// the connection either way. The front's 5 s first-exchange deadline, set
// before the proof went out, bounds the whole conversation.
#include "relay/registration/pairing_rendezvous.hpp"

namespace registration {

namespace asio = boost::asio;

asio::awaitable<platform::error> readPairingCodePublication(platform::http::duplexStream& in,
                                                            pairingCodePublication* publication) {
  co_return co_await readPairingRendezvousMessage(in, publication, pairingCodeMessageLimit);
}

asio::awaitable<platform::error> writePairingCodeEnvelope(platform::http::duplexStream& out,
                                                          const pairingCodeEnvelope& envelope) {
  co_return co_await writePairingRendezvousMessage(out, envelope, pairingCodeMessageLimit);
}

bool pairingRendezvousHTTP::hostWaitingLocked(const std::string& requestID) const {
  return waiters_.contains(requestID);
}

// Locals passed to co_await are named: GCC 12 may destroy a temporary with a
// destructor in a co_await expression twice.

asio::awaitable<void> pairingRendezvousHTTP::publishCode(connection conn, bytes challenge, std::string peer) {
  pairingCodePublication publication;
  pairingRendezvousReply answer = pairingRendezvousWireUnavailable();
  const platform::error read = co_await readPairingCodePublication(*conn, &publication);
  if (!read) {
    std::lock_guard lock(mu_);
    // Without its waiting host the store is not asked, so nothing is counted.
    if (!closed_ && hostWaitingLocked(publication.requestID) &&
        !store_->publishCode(challenge, peer, nowMilliseconds(), publication))
      answer = pairingCodePublished(publication);
  }
  co_await writePairingRendezvousMessage(*conn, answer);
}

asio::awaitable<void> pairingRendezvousHTTP::readCode(connection conn, bytes challenge, std::string peer) {
  pairingCodeResolutionRequest request;
  pairingCodeEnvelope answer = pairingCodeEnvelopeUnavailable();
  const platform::error read = co_await readPairingRendezvousMessage(*conn, &request);
  if (!read) {
    std::lock_guard lock(mu_);
    if (!closed_) {
      // Every request that gets here counts an attempt, whatever the outcome.
      auto resolved = store_->resolveCode(challenge, peer, nowMilliseconds(), request);
      if (resolved && hostWaitingLocked(resolved->requestID)) answer = std::move(*resolved);
    }
  }
  co_await writePairingCodeEnvelope(*conn, answer);
}

asio::awaitable<void> pairingRendezvousHTTP::publishCodeAlias(connection conn, bytes challenge, std::string peer) {
  pairingCodeAliasPublication publication;
  pairingCodeAliasReply answer = pairingCodeAliasReplyUnavailable();
  const platform::error read = co_await readPairingRendezvousMessage(*conn, &publication);
  if (!read) {
    std::lock_guard lock(mu_);
    if (!closed_ && hostWaitingLocked(publication.requestID)) {
      auto published = store_->publishCodeAlias(challenge, peer, nowMilliseconds(), publication);
      if (published) answer = std::move(*published);
    }
  }
  co_await writePairingRendezvousMessage(*conn, answer);
}

asio::awaitable<void> pairingRendezvousHTTP::readCodeAlias(connection conn, bytes challenge, std::string peer) {
  pairingCodeAliasRequest request;
  pairingCodeAliasEnvelope answer = pairingCodeAliasEnvelopeUnavailable();
  const platform::error read = co_await readPairingRendezvousMessage(*conn, &request);
  if (!read) {
    std::lock_guard lock(mu_);
    if (!closed_) {
      auto resolved = store_->resolveCodeAlias(challenge, peer, nowMilliseconds(), request);
      if (resolved && hostWaitingLocked(resolved->requestID)) answer = std::move(*resolved);
    }
  }
  co_await writePairingRendezvousMessage(*conn, answer);
}

}  // namespace registration
