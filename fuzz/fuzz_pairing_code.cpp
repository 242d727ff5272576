// Feeds arbitrary bytes to the pairing code records' strict decoding and to
// the invitation locator check. The first byte picks the bound (the common
// frame's or the large code frame's); the rest is one body tried as each
// record the service reads or writes. Whatever decodes must encode to a body
// that decodes to the same record again.
#include <cstdlib>

#include "relay/registration/pairing_code.hpp"
#include "relay/registration/pairing_rendezvous_wire.hpp"

namespace {

using namespace registration;

template <class T>
void roundTrip(std::string_view body, std::size_t limit) {
  T decoded;
  if (decodeBoundedPairingRendezvousJSON(body, &decoded, limit)) return;
  const std::string again = encodePairingRendezvousJSON(decoded);
  // Only a re-encoding longer than the bound may be refused (escapes grow text).
  T back;
  if (decodeBoundedPairingRendezvousJSON(again, &back, limit)) {
    if (again.size() <= limit) std::abort();
    return;
  }
  if (!(back == decoded)) std::abort();
}

bool locatorByHand(std::string_view text) {
  static constexpr std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  if (text.size() != 30) return false;
  for (std::size_t i = 0; i < 30; ++i) {
    if (i % 6 == 5 && i < 29) {
      if (text[i] != '-') return false;
    } else if (alphabet.find(text[i]) == std::string_view::npos) {
      return false;
    }
  }
  return alphabet.find(text[29]) % 4 == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t limit = (data[0] & 1) ? pairingCodeMessageLimit : pairingRendezvousMessageLimit;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  roundTrip<pairingCodePublication>(body, limit);
  roundTrip<pairingCodeResolutionRequest>(body, limit);
  roundTrip<pairingCodeEnvelope>(body, limit);
  roundTrip<pairingCodeAliasPublication>(body, limit);
  roundTrip<pairingCodeAliasReply>(body, limit);
  roundTrip<pairingCodeAliasRequest>(body, limit);
  roundTrip<pairingCodeAliasEnvelope>(body, limit);
  // The locator check agrees with a second, plainer reading of the rule.
  if (validPairingInvitationLocator(body) != locatorByHand(body)) std::abort();
  pairingCodeAliasPublication alias;
  if (!decodeBoundedPairingRendezvousJSON(body, &alias, limit) &&
      validPairingInvitationLocator(alias.invitationCode) != locatorByHand(alias.invitationCode))
    std::abort();
  return 0;
}
