/*
 * Turns one datagram into the bytes of a Binding success response, or into nothing.
 */
#include "relay/registration/registration_stun_answer.hpp"

#include <algorithm>

namespace registration {

namespace stun = platform::stun;

stun::address registrationSTUNSource(const stun::address& source) {
  static constexpr std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (source.isIpv4() || !std::equal(mappedPrefix, mappedPrefix + 12, source.ip.begin())) return source;
  return stun::address::ipv4({source.ip[12], source.ip[13], source.ip[14], source.ip[15]}, source.port);
}

std::optional<platform::bytes> registrationSTUNAnswer(platform::byteView datagram, const stun::address& source) {
  auto decoded = stun::decode(datagram);
  if (!decoded) return std::nullopt;
  const stun::message& m = *decoded;
  if (m.method != stun::method::binding || m.cls != stun::messageClass::request) return std::nullopt;
  // decode keeps only the message's own length, so any extra bytes make the lengths differ.
  if (m.raw.size() != datagram.size()) return std::nullopt;  // trailing bytes
  // checkFingerprint is false without one, and a request need not carry one.
  if (m.has(stun::attr::fingerprint) && !stun::checkFingerprint(m)) return std::nullopt;
  if (m.has(stun::attr::messageIntegrity) || m.has(stun::attr::username)) return std::nullopt;

  stun::builder answer(stun::messageType(stun::method::binding, stun::messageClass::successResponse), m.id);
  // XOR-MAPPED-ADDRESS first, then FINGERPRINT, the order the tests check.
  answer.addXorAddress(stun::attr::xorMappedAddress, source).addFingerprint();
  auto built = std::move(answer).finish();
  if (!built) return std::nullopt;
  return std::move(*built);
}

}  // namespace registration
