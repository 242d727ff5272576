#include <unordered_set>

#include "relay/usage/usage_record.hpp"

namespace usage {

const platform::error errUsageLedgerEventCount = platform::namedError("usage ledger exceeds the maximum event count");

platform::result<usageLedgerImage> parseUsageLedgerImage(std::string_view content, std::int64_t cutoffMilliseconds,
                                                         const std::function<bool(const std::string&)>& deleted) {
  usageLedgerImage image;
  std::unordered_set<std::string> seen;
  const bool endsWithNewline = !content.empty() && content.back() == '\n';
  // Without a final newline the next append would continue the last line,
  // whether or not that line decodes: such an image is always rewritten.
  if (!content.empty() && !endsWithNewline) image.rewrite = true;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = content.size();
    std::string_view piece = content.substr(start, end - start);
    start = end + 1;
    if (piece.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) continue;
    auto decoded = decodeUsageLedgerEvent(piece);
    if (!decoded) {
      if (last && !endsWithNewline) continue;  // torn by a crash mid-append
      return platform::wrap(decoded.error(), "invalid usage ledger record");
    }
    if (platform::error err = validateUsageLedgerEvent(*decoded)) return err;
    // endedAtMilliseconds <= 2^63 - 1 after validation, so the cast is exact.
    if (static_cast<std::int64_t>(decoded->endedAtMilliseconds) < cutoffMilliseconds ||
        (deleted && deleted(decoded->accountKey))) {
      image.rewrite = true;
      continue;
    }
    if (!seen.insert(decoded->eventID).second) {
      ++image.duplicates;
      image.rewrite = true;
      continue;
    }
    image.encodings.push_back(encodeUsageLedgerEvent(*decoded));
    image.records.push_back(std::move(*decoded));
    if (image.records.size() > maximumUsageLedgerEvents) return errUsageLedgerEventCount;
  }
  return image;
}

}  // namespace usage
