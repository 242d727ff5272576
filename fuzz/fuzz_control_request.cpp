// Feeds arbitrary bytes to the control request decoder and every pure check
// behind it. Bad input must end in an error value, never a crash; whatever
// decodes must write back to text that decodes to the same request.
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "relay/control/control_protocol.hpp"

namespace {

using control::controlClock;

// The latest whole millisecond the clock can hold. Its tick is finer than a
// millisecond (nanoseconds here), so this is far below 2^63 ms.
constexpr std::uint64_t latestClockMilliseconds = static_cast<std::uint64_t>(
    std::chrono::floor<std::chrono::milliseconds>(controlClock::time_point::max().time_since_epoch()).count());

// The request's own issue time (clamped into the clock's range) as "now", so
// the clock window passes and the later rules run.
controlClock::time_point judgeAt(std::uint64_t issued) {
  const std::uint64_t ms = issued == 0 ? 1 : std::min(issued, latestClockMilliseconds);
  return controlClock::time_point(std::chrono::duration_cast<controlClock::duration>(
      std::chrono::milliseconds(static_cast<std::int64_t>(ms))));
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
