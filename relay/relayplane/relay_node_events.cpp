/*
 * Verifies signed relay-node event requests in a fixed order. First it checks the shape of the
 * signature, timestamp and nonce headers and that the timestamp falls inside the clock window.
 * Then it compares the MAC in constant time, and only after that takes the lock to record the
 * nonce. Secrets arrive as base64 text that decodeRelayNodeSecret trims and decodes;
 * newRelayNodeAuthenticator turns the result into an authenticator, or into none when the text is
 * blank. The nonce table holds each entry twice: once in a multimap ordered by expiry, for pruning
 * from the oldest end, and once in a lookup map, for detecting duplicates.
 */
#include "relay/relayplane/relay_node_events.hpp"

#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/service/relay_node_event_records.hpp"

namespace relayplane {

const platform::error errRelayNodeSecret =
    platform::namedError("relay node internal secret must contain at least 32 bytes");

namespace {

constexpr std::size_t minimumSecretBytes = 32;

// Narrows the view past ASCII whitespace at both ends without copying, so the result points into
// the caller's text.
std::string_view trimmed(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Exactly 32 characters from 0-9 and a-f; upper-case hex is refused, so each nonce has a single
// spelling in the table.
bool lowerHexNonce(std::string_view nonce) {
  if (nonce.size() != 32) return false;
  for (char c : nonce)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

platform::result<std::optional<platform::bytes>> decodeRelayNodeSecret(std::string_view secretBase64) {
  const std::string_view text = trimmed(secretBase64);
  // A blank secret is not an error: the result is empty, which newRelayNodeAuthenticator turns
  // into a null pointer.
  if (text.empty()) return std::optional<platform::bytes>{};
  auto decoded = platform::decodeBase64(text);
  // Undecodable text and a decoded secret shorter than 32 bytes both give the same error.
  if (!decoded || decoded->size() < minimumSecretBytes) return errRelayNodeSecret;
  return std::optional<platform::bytes>{std::move(*decoded)};
}

platform::result<std::unique_ptr<relayNodeAuthenticator>> newRelayNodeAuthenticator(std::string_view secretBase64) {
  auto secret = decodeRelayNodeSecret(secretBase64);
  if (!secret) return secret.error();
  // Success with a null pointer means no authenticator is configured.
  if (!*secret) return std::unique_ptr<relayNodeAuthenticator>{};
  return std::make_unique<relayNodeAuthenticator>(std::move(**secret));
}

bool relayNodeAuthenticator::authenticate(std::string_view method, std::string_view requestPath,
                                          const platform::http::headerMap& headers, std::string_view body,
                                          timePoint now) {
  const std::string_view timestamp = headers.value(service::relayNodeTimestampHeader);
  const std::string_view nonce = headers.value(service::relayNodeNonceHeader);
  const std::string_view signatureText = headers.value(service::relayNodeSignatureHeader);

  // The signature must be 64 characters that decode to 32 bytes; the tests show upper-case hex
  // passes here, unlike in the nonce.
  if (signatureText.size() != 64) return false;
  auto signature = platform::decodeHex(signatureText);
  if (!signature || signature->size() != 32) return false;
  const auto signedAt = service::parseRelayNodeTimestamp(timestamp);
  if (!signedAt || !lowerHexNonce(nonce)) return false;
  // The window is inclusive at both ends: with 120 s and now = t, timestamps t-120 s and t+120 s
  // pass, but t+120.001 s does not.
  if (*signedAt < now - service::relayNodeClockWindow || *signedAt > now + service::relayNodeClockWindow)
    return false;

  // The MAC covers method, path, timestamp text, nonce and body, so a change to any of them fails
  // the comparison.
  const auto expected = service::relayNodeSignature(secret_, method, requestPath, timestamp, nonce, body);
  if (!platform::constantTimeEqual(expected, *signature)) return false;

  // The nonce must outlive every moment its timestamp still passes the
  // window, also when the sender's clock runs ahead of ours.
  const timePoint forgetAt = std::max(now, *signedAt) + service::relayNodeClockWindow;
  std::lock_guard lock(mu_);
  // Pruning before the lookup lets expired entries neither block a nonce nor count toward the size
  // limit.
  pruneLocked(now);
  if (nonces_.contains(std::string(nonce))) return false;
  // A full table refuses fresh nonces instead of evicting live ones; refusals continue until
  // pruning frees room.
  if (nonces_.size() >= service::relayNodeNonceTableEntries) return false;
  auto at = expiries_.emplace(forgetAt, std::string(nonce));
  // The lookup map's key copies the nonce from the new multimap entry, and its value points at
  // that entry.
  nonces_.emplace(at->second, at);
  return true;
}

void relayNodeAuthenticator::pruneLocked(timePoint now) {
  // Only times strictly before now are dropped, so an entry whose forgetAt equals now still blocks
  // a replay.
  while (!expiries_.empty() && expiries_.begin()->first < now) {
    nonces_.erase(expiries_.begin()->second);
    expiries_.erase(expiries_.begin());
  }
}

std::size_t relayNodeAuthenticator::nonceCount() const {
  std::lock_guard lock(mu_);
  return nonces_.size();
}

}  // namespace relayplane
