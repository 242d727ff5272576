// The STUN Binding responder answers datagrams from anyone. Any answer must
// be a Binding success response with the request's transaction ID, the
// source in XOR-MAPPED-ADDRESS and a FINGERPRINT that verifies, and nothing
// else; only a well-formed Binding request of exactly the datagram's length
// gets one.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <array>
#include <cstdlib>

#include "relay/registration/registration_stun_answer.hpp"

namespace stun = platform::stun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::byteView datagram(data, size);
  // The source comes from the input too: the last byte of the transaction
  // ID picks the family, the ID's bytes make the address (IPv4-mapped ones
  // included when they happen to start so).
  stun::address source = stun::address::ipv4({192, 0, 2, 1}, 3478);
  if (size >= stun::headerSize && (data[19] & 1)) {
    std::array<std::uint8_t, 16> ip{};
    for (std::size_t i = 0; i < 16; ++i) ip[i] = data[8 + i % 12];
    if (data[19] & 2) ip[10] = ip[11] = 0xFF, std::fill(ip.begin(), ip.begin() + 10, 0);
    source = stun::address::ipv6(ip, static_cast<std::uint16_t>(data[8] << 8 | data[9]));
  }
  source = registration::registrationSTUNSource(source);

  auto answer = registration::registrationSTUNAnswer(datagram, source);
  auto request = stun::decode(datagram);
  if (!answer) return 0;
  if (!request || request->method != stun::method::binding || request->cls != stun::messageClass::request ||
      request->raw.size() != size || request->has(stun::attr::username) ||
      request->has(stun::attr::messageIntegrity))
    std::abort();

  auto m = stun::decode(*answer);
  if (!m || m->raw.size() != answer->size()) std::abort();
  if (m->method != stun::method::binding || m->cls != stun::messageClass::successResponse) std::abort();
  if (m->id != request->id) std::abort();
  if (m->attributes.size() != 2 || m->attributes[0].type != stun::attr::xorMappedAddress ||
      m->attributes[1].type != stun::attr::fingerprint)
    std::abort();
  auto mapped = stun::decodeXorAddress(m->attributes[0].value, m->id);
  if (!mapped || *mapped != source) std::abort();
  if (!stun::checkFingerprint(*m)) std::abort();
  return 0;
}
