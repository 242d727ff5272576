// Feeds arbitrary bytes to the Mac update feed parser. A feed that parses
// must give a record the release rules accept, with the automatic ID and
// version forms; nothing may crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "relay/management/zellquarry_release_feed_codec.hpp"

namespace {
constexpr std::int64_t now = 1767225600000;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = management::parseMacUpdateFeed(text, now);
  if (r) {
    if (!management::validRelease(now, *r)) std::abort();
    if (!r->id.starts_with("auto-mac-") || r->version.find(" (") == std::string::npos || r->revision.size() != 8)
      std::abort();
  }
  // The same bytes as a build revision.
  if (auto s = management::serverReleaseRecord(text, now); s && (s->id.size() != 20 || !management::validRelease(now, *s)))
    std::abort();
  return 0;
}
