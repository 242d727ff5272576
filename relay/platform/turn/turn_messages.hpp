// Building the TURN server's answers, and which attributes it understands.
// Internal to the layer. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/platform/stun/stun_codec.hpp"
#include "relay/platform/turn/turn_server.hpp"

namespace platform::turn::detail {

// What every answer to one request shares.
struct replyContext {
  std::uint16_t method;
  stun::transactionId id;
  const longTermKey* key;  // null: unauthenticated answer
  bool fingerprint;
  std::string_view software;
};

bool isAuthenticatedMethod(std::uint16_t method);

// Comprehension-required attributes this server understands, per method.
bool knownAttribute(std::uint16_t method, std::uint16_t type);
// The comprehension-required attribute types of `m` that the server does not
// understand, each once, in the order they first appear.
std::vector<std::uint16_t> unknownAttributes(const stun::message& m);

template <class F>
bytes answer(const replyContext& r, stun::messageClass cls, F&& fill) {
  stun::builder b(stun::messageType(r.method, cls), r.id);
  fill(b);
  if (!r.software.empty()) b.addText(stun::attr::software, r.software);
  if (r.key) b.addMessageIntegrity(*r.key);
  if (r.fingerprint) b.addFingerprint();
  auto out = std::move(b).finish();
  return out ? std::move(*out) : bytes{};
}
template <class F>
bytes success(const replyContext& r, F&& fill) {
  return answer(r, stun::messageClass::successResponse, std::forward<F>(fill));
}
bytes failure(const replyContext& r, int code, std::string_view reason);
bytes unknownAnswer(const replyContext& r, std::span<const std::uint16_t> types);

}  // namespace platform::turn::detail
