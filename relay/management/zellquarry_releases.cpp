/*
 * Checks release records and turns the embedded release history into them. parseReleaseHistory
 * decodes the JSON array under a byte limit. Each entry's RFC 3339 time is parsed, and its ID is
 * checked against its pattern, its platform prefix and the IDs before it. It then builds a record
 * with createdAt 0 and source "history" and passes it through validRelease. Every rejected entry
 * is reported by its ID as a quoted JSON string.
 */
#include "relay/management/zellquarry_releases.hpp"

#include <set>

#include <fmt/format.h>

#include "relay/management/zellquarry_management_decode.hpp"
#include "relay/management/zellquarry_patterns.hpp"
#include "relay/management/zellquarry_time.hpp"
#include "relay/platform/unicode.hpp"

namespace management {

namespace {

// Exact byte comparison, so case matters: "Mac" is not in {"mac"}.
bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (v == s) return true;
  return false;
}

// A quoted JSON string, as the entry's ID appears in errors.
std::string quoted(std::string_view s) {
  // With escapeHTML off, <, > and & stay as typed, while quotes and backslashes are still escaped.
  platform::json::writer w(platform::json::writeOptions{.escapeHTML = false});
  w.string(s);
  return w.take();
}

}  // namespace

bool releaseLine(std::string_view text, std::size_t maximum) {
  // Rejects empty text and text with leading or trailing white space, since trimming would shorten
  // it.
  if (text.empty() || platform::trimSpace(text).size() != text.size()) return false;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t width = 0;
    char32_t cp = platform::decodeUTF8(text, i, width);
    // Width 0 marks bytes that are not valid UTF-8; for example, "a\xff" fails at i = 1.
    if (width == 0) return false;
    // Refuses C0 controls such as tab, DEL, and C1 controls such as U+0085.
    if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f)) return false;
    i += width;
    // Counts code points, not bytes: 500 three-byte characters pass a maximum of 500.
    if (++count > maximum) return false;
  }
  return true;
}

bool validRelease(std::int64_t now, const managementRelease& r) {
  if (!oneOf(r.platform, {"mac", "iphone", "ipad", "server"})) return false;
  if (!oneOf(r.channel, {"inAppUpdate", "development", "testFlight", "appStore", "production"})) return false;
  if (!releaseLine(r.version, 80)) return false;
  if (!r.revision.empty() && !RE2::FullMatch(r.revision, releaseRevision())) return false;
  if (r.notes.empty() || r.notes.size() > 12) return false;
  // The time must be strictly after releaseEarliestExcluded and at most 24 h past now: 23 h ahead
  // passes, 25 h fails.
  if (r.releasedAt <= releaseEarliestExcluded || r.releasedAt > now + releaseFutureSlackMilliseconds) return false;
  for (const auto& n : r.notes)
    if (!releaseLine(n, 500)) return false;
  return true;
}

// Brackets and commas are written raw with no spaces, so the same notes always give the same text.
std::string encodeReleaseNotes(const std::vector<std::string>& notes) {
  platform::json::writer w(platform::json::writeOptions{.escapeHTML = false});
  w.raw("[");
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (i) w.raw(",");
    w.string(notes[i]);
  }
  w.raw("]");
  return w.take();
}

platform::result<std::vector<managementRelease>> parseReleaseHistory(std::string_view data, std::int64_t now) {
  std::vector<releaseHistoryEntry> entries;
  if (auto err = managementDecode(data, releaseHistoryMaximumBytes, entries))
    return platform::wrap(err, "release history");
  if (entries.empty()) return platform::makeError("release history is empty");
  std::vector<managementRelease> out;
  std::set<std::string> seen;
  for (auto& e : entries) {
    auto invalid = [&] { return platform::makeError(fmt::format("invalid release history entry {}", quoted(e.id))); };
    auto at = parseRFC3339UTC(e.releasedAt);
    if (!at) return invalid();
    if (!RE2::FullMatch(e.id, releaseHistoryID())) return invalid();
    if (!e.id.starts_with(e.platform + "-")) return invalid();
    // A repeated ID fails at its second occurrence, and the error names that ID.
    if (!seen.insert(e.id).second) return invalid();
    // e.notes can be moved because e is not read again after this.
    managementRelease r{e.id,
                        e.platform,
                        e.version,
                        e.channel,
                        e.revision,
                        std::move(e.notes),
                        std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count(),
                        0,
                        "history"};
    if (!validRelease(now, r)) return invalid();
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace management
