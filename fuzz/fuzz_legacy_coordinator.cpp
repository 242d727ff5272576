// Feeds arbitrary bytes, as one coordinator line, to the lenient request
// decoder and the request checks with a fixed clock. Bad input must end in
// an error value, never a crash; whatever decodes also yields its signing
// text and the log role.
#include <cstdlib>

#include "relay/relayplane/legacy_relay_protocol.hpp"

namespace {
// The clock of the seed lines, so their window check passes and the later checks run.
constexpr std::uint64_t fixedNow = 1700000000000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto request = relayplane::decodeAuthenticationRequest(line);
  if (!request) return 0;
  (void)relayplane::validateRequest(fixedNow, *request);
  (void)relayplane::validateRequest(request->issuedAtMilliseconds, *request);
  const std::string text = relayplane::legacySigningText(*request);
  if (text.rfind("VeltHarrowRelay/v1\n", 0) != 0) std::abort();
  (void)relayplane::legacyLogRole(request->role);
  (void)relayplane::parseLegacyServerName(request->hostDeviceID);
  return 0;
}
