/*
 * Builds release records from two sources. A Mac update feed is decoded as JSON under the
 * 65536-byte bound, checked field by field against the shared patterns, then passed through
 * validRelease. A server build revision gives the other record. Both records take the caller's
 * clock as their release time and "admin" as their source. Revisions are cut to their first 8
 * digits, so "0123456789abcdef…" becomes "01234567".
 */
#include "relay/management/zellquarry_release_feed_codec.hpp"

#include "relay/management/zellquarry_patterns.hpp"

namespace management {

const platform::error errInvalidUpdateFeed = platform::namedError("invalid update feed");

namespace {

constexpr std::size_t shortRevision = 8;

// zh-Hans wins only when it holds at least one note, while an en list is taken as it is. For
// {"zh-Hans":[],"en":["E"]} the result is ["E"]; with neither key it is null and the feed is
// refused.
const std::vector<std::string>* chosenNotes(const macUpdateFeed& feed) {
  if (auto it = feed.notes.find("zh-Hans"); it != feed.notes.end() && !it->second.empty()) return &it->second;
  if (auto it = feed.notes.find("en"); it != feed.notes.end()) return &it->second;
  return nullptr;
}

}  // namespace

platform::result<managementRelease> parseMacUpdateFeed(std::string_view data, std::int64_t now) {
  auto feed = platform::json::decode<macUpdateFeed>(data, releaseFeedMaxBytes, {.allowUnknownFields = true});
  if (!feed) return errInvalidUpdateFeed;
  std::string revision;
  // Group 1 of the download pattern fills `revision`; a URL lacking "/downloads/macos/" plus 40
  // lower-case digits plus "/" fails here.
  if (!RE2::FullMatch(feed->version, macFeedVersion()) || !RE2::FullMatch(feed->build, macFeedBuild()) ||
      !RE2::PartialMatch(feed->downloadURL, macFeedDownloadPath(), &revision))
    return errInvalidUpdateFeed;
  const std::vector<std::string>* notes = chosenNotes(*feed);
  if (!notes) return errInvalidUpdateFeed;
  managementRelease r;
  r.id = "auto-mac-" + feed->build;
  r.platform = "mac";
  r.version = feed->version + " (" + feed->build + ")";
  r.channel = "inAppUpdate";
  r.revision = revision.substr(0, shortRevision);
  r.notes = *notes;
  r.releasedAt = now;
  r.source = "admin";
  // The notes' own rules, such as the 13-note, leading-space and tab cases the tests refuse, are
  // left to this check.
  if (!validRelease(now, r)) return errInvalidUpdateFeed;
  return r;
}

std::optional<managementRelease> serverReleaseRecord(std::string_view revision, std::int64_t now) {
  // The 40 zeros are the stand-in of a build that was given no revision: a
  // development build, which is not a release.
  if (!RE2::FullMatch(revision, fullBuildRevision()) || revision.find_first_not_of('0') == std::string_view::npos)
    return std::nullopt;
  const std::string shortForm(revision.substr(0, shortRevision));
  managementRelease r;
  r.id = "auto-server-" + shortForm;
  r.platform = "server";
  r.version = shortForm;
  r.channel = "production";
  r.revision = shortForm;
  r.notes = {"正式服务器更新到代码版本 " + shortForm + "。"};
  r.releasedAt = now;
  r.source = "admin";
  return r;
}

}  // namespace management
