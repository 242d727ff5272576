// Feeds arbitrary bytes to the control request decoder and every pure check
// behind it. Bad input must end in an error value, never a crash; whatever
// decodes must write back to text that decodes to the same request.
#include <chrono>
#include <cstdlib>

#include "relay/control/control_protocol.hpp"

namespace {

using control::controlClock;

// The request's own issue time (clamped into the clock's range) as "now", so
// the clock window passes and the later rules run.
controlClock::time_point judgeAt(std::uint64_t issued) {
  constexpr std::uint64_t latest = 4'000'000'000'000'000;  // far below the clock's limit
  const std::uint64_t ms = issued == 0 ? 1 : (issued > latest ? latest : issued);
  return controlClock::time_point(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = control::decodeControlRequest(text);
  if (!request) return 0;
  const controlClock::time_point now = judgeAt(request->issuedAtMilliseconds);

  (void)control::validateControlRequest(*request, now);
  // The shape rules alone, so inputs that break the certificate still reach them.
  (void)control::validateControlRequestShape(*request, now);
  (void)control::validateControlInvitationRequestShape(*request);
  (void)control::decodeSessionUsageReport(request->payload, now);
  (void)control::normalizeControlInvitationCode(platform::asText(request->payload));
  const std::string payload = control::controlRequestSigningPayload(*request);
  const std::string canonical = control::canonicalMembershipClaims(request->deviceCertificate.claims);
  if (payload.empty() || canonical.empty()) std::abort();

  const std::string written = control::encodeControlRequest(*request);
  auto again = control::decodeControlRequest(written);
  if (!again || !(*again == *request)) std::abort();
  return 0;
}
