// Feeds arbitrary bytes to the account-deletion request decoder with a fixed
// service ID and clock. Bad input must end in an error value, never a crash;
// a request that decodes must write back to text that decodes to the same
// request, and its payload and fingerprint must be well formed.
#include <chrono>
#include <cstdlib>
#include <string>

#include "relay/platform/json.hpp"
#include "relay/service/service_account_deletion.hpp"

namespace {

const std::string serviceID = "fe47ceb43735653fecffe88be40eabe3325915e1d35fed4f4cec1f8150bf1a4f";
const std::chrono::system_clock::time_point now{std::chrono::milliseconds(1767225600000)};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = service::decodeServiceAccountDeletionRequest(text, serviceID, now);
  if (decoded.error && decoded.error.text().starts_with("json")) return 0;
  if (decoded.error == service::errServiceDeletionEncoding) return 0;
  // Shaped well: the request's own functions must hold up.
  const auto& r = decoded.request;
  if (r.signingPayload().empty() || !service::serviceDeletionDigest(r.fingerprint())) std::abort();
  const std::string written = platform::json::encode(r);
  auto again = platform::json::decode<service::serviceAccountDeletionRequest>(written, 1 << 20);
  if (!again || again->signingPayload() != r.signingPayload() || again->fingerprint() != r.fingerprint()) std::abort();
  return 0;
}
