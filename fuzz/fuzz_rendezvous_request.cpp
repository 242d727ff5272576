// Feeds request heads built from arbitrary bytes to the rendezvous's upgrade
// request check: the first byte sets the TLS state and the version, the first
// line is "method target", every further line "name: value". An accepted
// head must carry exactly one 32-byte nonce whose text re-encodes to itself.
#include <cstdlib>

#include "relay/platform/encoding.hpp"
#include "relay/registration/pairing_rendezvous_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace registration;
  if (size < 1) return 0;
  pairingRendezvousRequestHead head;
  head.tls13 = data[0] & 1;
  head.versionMajor = (data[0] >> 1) & 3;
  head.versionMinor = (data[0] >> 3) & 3;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  bool first = true;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (first) {
      const auto space = line.find(' ');
      head.method = std::string(line.substr(0, space));
      if (space != std::string_view::npos) head.target = std::string(line.substr(space + 1));
      first = false;
      continue;
    }
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
  }
  const std::string prefix = "/v2/pairing-rendezvous/";
  const std::string role = head.target.starts_with(prefix) ? head.target.substr(prefix.size()) : "";
  auto nonce = validRequest(head, role, "localhost:8443");
  if (!nonce) return 0;
  if (nonce->size() != 32 || head.method != "POST" || !head.tls13) std::abort();
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  std::size_t nonceLines = 0;
  for (const auto& [name, value] : head.headers)
    if (lower(name) == "x-veltharrow-client-nonce") {
      ++nonceLines;
      if (platform::encodeBase64(*nonce) != value) std::abort();
    }
  if (nonceLines != 1) std::abort();
  return 0;
}
