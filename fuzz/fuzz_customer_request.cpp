// Feeds arbitrary bytes to the customer API's decoders: the first byte picks
// the envelope (with the identity check and its payload, whose e-mail and
// texts go through the register and ticket rules) or the admin route's cookie
// and offset readers. Bad input must end in a refusal, never a crash; an
// envelope that decodes must write back to one with the same signed bytes.
#include <cstdlib>
#include <string>
#include <vector>

#include "relay/management/zellquarry_customer_codec.hpp"
#include "relay/platform/json.hpp"

namespace {

const std::string serviceID = "fe47ceb43735653fecffe88be40eabe3325915e1d35fed4f4cec1f8150bf1a4f";
constexpr std::int64_t now = 1767225600000;

void payload(platform::byteView bytes) {
  auto p = management::decodeManagementPayload(bytes);
  if (!p) return;
  if (p->offset < 0 || p->offset > management::managementMaximumOffset) std::abort();
  management::validRegistration(*p);
  management::validTicketWrite(*p, true);
  if (management::validManagementEmail(p->email) && p->email.size() > management::managementMaximumEmailBytes)
    std::abort();
  if (management::managementFingerprint(bytes).size() != 64) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto r = management::decodeManagementRequest(text);
      if (!r) return 0;
      management::validManagementIdentity(*r, serviceID, now);
      const std::string written = platform::json::encode(*r);
      auto again = management::decodeManagementRequest(written);
      if (!again || management::managementSigningBytes(*again) != management::managementSigningBytes(*r)) std::abort();
      payload(r->payload);
      return 0;
    }
    case 1:
      payload(platform::asBytes(text));
      management::validManagementEmail(text);
      management::managementText(text, 1, 80);
      return 0;
    default: {
      const std::size_t split = text.find('\n');
      std::vector<std::string_view> lines{text.substr(0, split)};
      if (split != std::string_view::npos) lines.push_back(text.substr(split + 1));
      management::managementCookie(lines, "__Host-zellquarry-admin");
      auto offset = management::managementOffset(text);
      if (offset && (*offset < 0 || *offset > management::managementMaximumOffset)) std::abort();
      return 0;
    }
  }
}
