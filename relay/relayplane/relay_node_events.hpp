// The control node's verifier of node-to-node relay events: the shared
// secret's MAC over the signing text, a timestamp within 120 s of the control
// node's clock, and a nonce seen once.
//
// One instance lives for the process; `authenticate` is safe from any thread.
// The MAC is checked before `mu_` is taken, so requests without a valid MAC
// never touch the nonce table.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "relay/platform/bytes.hpp"
#include "relay/platform/error.hpp"
#include "relay/service/control_http_services.hpp"

namespace relayplane {

// Both constructors' refusal of a secret that is not padded base64 of at
// least 32 bytes.
extern const platform::error errRelayNodeSecret;  // "relay node internal secret must contain at least 32 bytes"

// The trimmed secret decoded; nothing for a blank one (no error).
platform::result<std::optional<platform::bytes>> decodeRelayNodeSecret(std::string_view secretBase64);

class relayNodeAuthenticator final : public service::relayNodeAuthenticatorService {
 public:
  using timePoint = std::chrono::system_clock::time_point;

  explicit relayNodeAuthenticator(platform::bytes secret) : secret_(std::move(secret)) {}
  relayNodeAuthenticator(const relayNodeAuthenticator&) = delete;
  relayNodeAuthenticator& operator=(const relayNodeAuthenticator&) = delete;

  bool authenticate(std::string_view method, std::string_view requestPath, const platform::http::headerMap& headers,
                    std::string_view body, timePoint now) override;

  // Entries held now (for tests and benchmarks).
  std::size_t nonceCount() const;

 private:
  using expiryIndex = std::multimap<timePoint, std::string>;

  // Drops every entry whose time lies before `now`, oldest first.
  void pruneLocked(timePoint now);

  const platform::bytes secret_;
  mutable std::mutex mu_;
  // A nonce lives until its request's timestamp could no longer pass the
  // window: max(now, timestamp) + 120 s. Both maps hold the same entries.
  expiryIndex expiries_;                                         // guarded by mu_
  std::unordered_map<std::string, expiryIndex::iterator> nonces_;  // guarded by mu_
};

// None (and no error) for a blank secret; errRelayNodeSecret for a bad one.
platform::result<std::unique_ptr<relayNodeAuthenticator>> newRelayNodeAuthenticator(std::string_view secretBase64);

}  // namespace relayplane
