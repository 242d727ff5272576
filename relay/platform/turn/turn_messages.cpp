/*
 * Decides which request methods need authentication and which comprehension-required attributes a
 * method cannot handle. It also builds two error answers: a general failure with a code and
 * reason, and a 420 listing unknown types. unknownAttributes asks knownAttribute about each
 * attribute. Both builders pass the caller's replyContext to answer.
 */
#include "relay/platform/turn/turn_messages.hpp"

#include <algorithm>
#include <bitset>
#include <initializer_list>

namespace platform::turn::detail {
namespace {

bool oneOf(std::uint16_t t, std::initializer_list<std::uint16_t> list) {
  return std::find(list.begin(), list.end(), t) != list.end();
}

}  // namespace

// Binding is absent because it is answered without authentication.
bool isAuthenticatedMethod(std::uint16_t m) {
  return m == stun::method::allocate || m == stun::method::refresh || m == stun::method::createPermission ||
         m == stun::method::channelBind;
}

// Types from 0x8000 up are comprehension-optional and always count as known. The five
// authentication types are known for every method, and a method outside the switch knows nothing
// more. Type 0x7000 on Binding, for example, is unknown.
bool knownAttribute(std::uint16_t method, std::uint16_t type) {
  if (!stun::attr::comprehensionRequired(type)) return true;
  using namespace stun::attr;
  if (oneOf(type, {username, messageIntegrity, realm, nonce, messageIntegritySha256})) return true;
  switch (method) {
    case stun::method::binding: return oneOf(type, {priority, useCandidate});
    case stun::method::allocate:
      return oneOf(type, {requestedTransport, lifetime, evenPort, requestedAddressFamily, dontFragment,
                          reservationToken});
    case stun::method::refresh: return oneOf(type, {lifetime, requestedAddressFamily});
    case stun::method::createPermission: return type == xorPeerAddress;
    case stun::method::channelBind: return oneOf(type, {channelNumber, xorPeerAddress});
    default: return false;
  }
}

std::vector<std::uint16_t> unknownAttributes(const stun::message& m) {
  const auto unknown = [&](const stun::attribute& a) { return !knownAttribute(m.method, a.type); };
  // Returns at once when nothing is unknown, so the common case never builds the 4 KB bitset.
  auto first = std::find_if(m.attributes.begin(), m.attributes.end(), unknown);
  if (first == m.attributes.end()) return {};
  // Only comprehension-required types (below 0x8000) can be unknown; one bit
  // per type keeps the de-duplication linear in the attribute count.
  std::bitset<0x8000> seen;
  std::vector<std::uint16_t> out;
  for (auto it = first; it != m.attributes.end(); ++it) {
    // Worked: 16000 attributes cycling through 3 unknown types yield {0x7000, 0x7001, 0x7002}, in
    // first-seen order.
    if (!unknown(*it) || seen.test(it->type)) continue;
    seen.set(it->type);
    out.push_back(it->type);
  }
  return out;
}

// An empty reason falls back to stun::defaultReason(code).
bytes failure(const replyContext& r, int code, std::string_view reason) {
  return answer(r, stun::messageClass::errorResponse, [&](stun::builder& b) {
    b.addErrorCode(code, reason.empty() ? stun::defaultReason(code) : reason);
  });
}

bytes unknownAnswer(const replyContext& r, std::span<const std::uint16_t> types) {
  return answer(r, stun::messageClass::errorResponse, [&](stun::builder& b) {
    b.addErrorCode(420, stun::defaultReason(420)).addUnknownAttributes(types);
  });
}

}  // namespace platform::turn::detail
