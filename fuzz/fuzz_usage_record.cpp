// Feeds arbitrary bytes to the usage record decoder and, as a whole file
// image, to the ledger's load parser. An accepted record re-encodes to a line
// that decodes to the same record and the same bytes; an accepted image
// written back from its kept records parses to the same records with nothing
// left to rewrite.
#include <cstdlib>
#include <string>
#include <string_view>

#include "relay/usage/usage_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto decoded = usage::decodeUsageLedgerEvent(text);
  if (decoded && !usage::validateUsageLedgerEvent(*decoded)) {
    const std::string line = usage::encodeUsageLedgerEvent(*decoded);
    auto again = usage::decodeUsageLedgerEvent(line);
    if (!again || !(*again == *decoded) || usage::encodeUsageLedgerEvent(*again) != line) std::abort();
    if (usage::relayUsageReceipt(*again) != usage::relayUsageReceiptOfEncoding(line)) std::abort();
  }

  // Half the deleted-account predicate's answers, so both ways are taken.
  auto deleted = [](const std::string& key) { return !key.empty() && (key.back() & 1); };
  auto image = usage::parseUsageLedgerImage(text, 1000, deleted);
  if (image) {
    std::string rewritten;
    for (const std::string& encoding : image->encodings) rewritten += encoding + "\n";
    auto reread = usage::parseUsageLedgerImage(rewritten, 1000, deleted);
    if (!reread || reread->records != image->records || reread->rewrite || reread->duplicates != 0) std::abort();
  }
  return 0;
}
