// Feeds arbitrary bytes to the edge probe monitor's decoders: the first byte
// picks the list (with address normalisation), one address, the control URL
// or an entry point's health answer. A normalised address must normalise to
// itself; nothing may crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "relay/management/zellquarry_edge_probe_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto targets = management::decodeEdgeProbeTargets(text);
      if (!targets) return 0;
      if (targets->empty() || targets->size() > management::edgeProbeMaximumTargets) std::abort();
      for (const auto& t : *targets) {
        auto again = management::normalizedEdgeProbeAddress(t.address);
        if (!again || *again != t.address) std::abort();
      }
      return 0;
    }
    case 1: {
      auto address = management::normalizedEdgeProbeAddress(text);
      if (address) {
        auto again = management::normalizedEdgeProbeAddress(*address);
        if (!again || *again != *address) std::abort();
      }
      management::validDNSName(text);
      return 0;
    }
    case 2: {
      auto host = management::parseControlURL(text);
      if (host && host->empty()) std::abort();
      return 0;
    }
    default:
      management::registrationHealthAnswer(text);
      return 0;
  }
}
