// Feeds arbitrary bytes to the rendezvous frame parser and its strict decoder.
// The first byte picks the bound (the common one or the large code frame's);
// the body goes into each record the service reads. Whatever decodes must
// encode to a frame that decodes to the same record again.
#include <cstdlib>

#include "relay/registration/pairing_rendezvous_store.hpp"
#include "relay/registration/pairing_rendezvous_wire.hpp"

namespace {

using namespace registration;

template <class T>
void roundTrip(std::string_view body, std::size_t limit) {
  T decoded;
  if (decodeBoundedPairingRendezvousJSON(body, &decoded, limit)) return;
  auto frame = encodePairingRendezvousMessage(decoded, limit);
  if (!frame) {
    // Only a re-encoding longer than the bound may fail (escapes grow text).
    if (encodePairingRendezvousJSON(decoded).size() <= limit) std::abort();
    return;
  }
  auto parsed = parsePairingRendezvousFrame(*frame, limit);
  if (!parsed || parsed->consumed != frame->size()) std::abort();
  T again;
  if (decodeBoundedPairingRendezvousJSON(parsed->body, &again, limit)) std::abort();
  if (!(again == decoded)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t limit = (data[0] & 1) ? 147456 : pairingRendezvousMessageLimit;
  const platform::byteView rest(data + 1, size - 1);
  auto frame = parsePairingRendezvousFrame(rest, limit);
  if (!frame) return 0;
  if (frame->body.empty() || frame->body.size() > limit || frame->consumed > rest.size()) std::abort();
  roundTrip<pairingRendezvousRegistration>(frame->body, limit);
  roundTrip<pairingRendezvousClaimMessage>(frame->body, limit);
  roundTrip<pairingRendezvousServiceProof>(frame->body, limit);
  roundTrip<pairingRendezvousReply>(frame->body, limit);
  return 0;
}
