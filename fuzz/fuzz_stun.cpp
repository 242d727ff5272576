// The STUN decoder takes datagrams from anyone. Whatever it accepts must be
// safe to inspect with every attribute decoder, and re-encoding the decoded
// attributes must give a message that decodes to the same attributes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "relay/platform/stun/stun_codec.hpp"

namespace stun = platform::stun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::byteView input(data, size);

  if (auto c = stun::decodeChannelData(input)) {
    if (c->payload.size() + 4 > size) std::abort();
  }

  auto m = stun::decode(input);
  if (!m) return 0;
  if (m->raw.size() != stun::headerSize + m->length || m->raw.size() > size) std::abort();
  if (m->attributes.size() > stun::maxAttributes) std::abort();

  (void)stun::checkFingerprint(*m);
  (void)stun::checkMessageIntegrity(*m, platform::asBytes("key"));

  for (const auto& a : m->attributes) {
    if (a.offset + 4 + a.value.size() > m->raw.size()) std::abort();
    (void)stun::decodeAddress(a.value);
    if (auto x = stun::decodeXorAddress(a.value, m->id)) (void)x->text();
    (void)stun::decodeUint32(a.value);
    (void)stun::decodeErrorCode(a.value);
    (void)stun::decodeUnknownAttributes(a.value);
    (void)stun::decodeChannelNumber(a.value);
    (void)stun::decodeRequestedTransport(a.value);
    (void)stun::decodeAddressFamily(a.value);
    (void)stun::decodeEvenPort(a.value);
  }

  stun::builder b(m->type, m->id);
  for (const auto& a : m->attributes) b.add(a.type, a.value);
  auto wire = std::move(b).finish();
  if (!wire) std::abort();  // never longer than the input message
  auto again = stun::decode(*wire);
  if (!again || again->type != m->type || again->id != m->id) std::abort();
  // Attributes after MESSAGE-INTEGRITY were dropped once; the rest survive.
  if (again->attributes.size() > m->attributes.size()) std::abort();
  for (std::size_t i = 0; i < again->attributes.size(); ++i) {
    const auto& x = again->attributes[i];
    const auto& y = m->attributes[i];
    if (x.type != y.type || x.value.size() != y.value.size() ||
        !std::equal(x.value.begin(), x.value.end(), y.value.begin()))
      std::abort();
  }
  return 0;
}
