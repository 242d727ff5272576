// The release recorder's records: the Mac update feed read leniently into a
// Mac release, and the record of the running server build. Pure and
// thread-safe; plain C++, so the fuzz build reaches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "relay/management/zellquarry_releases.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/json.hpp"

namespace management {

inline constexpr std::size_t releaseFeedMaxBytes = 65536;

extern const platform::error errInvalidUpdateFeed;  // "invalid update feed"

// The feed's four keys; any other key is ignored, but these keep their types.
struct macUpdateFeed {
  std::string version, build, downloadURL;
  std::map<std::string, std::vector<std::string>> notes;  // language tag to notes
};
constexpr auto jsonFields(const macUpdateFeed*) {
  using namespace platform::json;
  using f = macUpdateFeed;
  return std::tuple{field("version", &f::version), field("build", &f::build),
                    field("downloadURL", &f::downloadURL), field("notes", &f::notes)};
}

// The Mac record of the feed ("auto-mac-" build, version "X.Y.Z (build)",
// "inAppUpdate", the first 8 digits of the download path's revision, the
// "zh-Hans" notes or else the "en" ones, released now), accepted by
// validRelease at now; else errInvalidUpdateFeed.
platform::result<managementRelease> parseMacUpdateFeed(std::string_view data, std::int64_t nowMilliseconds);

// The record of a server build ("auto-server-" and the first 8 digits) when
// `revision` is a full build revision; nothing for any other revision, and
// nothing for the 40 zeros a build without a revision carries.
std::optional<managementRelease> serverReleaseRecord(std::string_view revision, std::int64_t nowMilliseconds);

}  // namespace management
