// Construction and load of the usage ledger.
#include <cerrno>

#include "relay/platform/state_files.hpp"
#include "relay/service/service_text.hpp"
#include "relay/usage/usage_ledger.hpp"

namespace usage {

// The 30 and 400 day bounds in this text are the inclusive limits newUsageLedger enforces, after a
// zero retention has been replaced by the default.
const platform::error errUsageRetentionRange = platform::namedError("usage retention must be between 30 and 400 days");
const platform::error errUsageLedgerDirectory =
    platform::namedError("usage ledger directory must be readable only by its owner");
const platform::error errUsageLedgerFile =
    platform::namedError("usage ledger must be a regular file readable only by its owner");
const platform::error errUsageLedgerTooLarge = platform::namedError("usage ledger exceeds the maximum size");
const platform::error errUsageEventFuture = platform::namedError("usage ledger event is outside the retention window");
const platform::error errUsageEventConflict =
    platform::namedError("usage event identifier conflicts with retained data");
const platform::error errUsageAccountDeletion = platform::namedError("invalid usage account deletion");
const platform::error errRelayUsageChanged = platform::namedError("relay usage changed before acknowledgement");
const platform::error errUsageLedgerDisabled = platform::namedError("usage ledger is disabled");

namespace {

// The state-file helpers speak generically; the ledger has its own texts.
platform::error ledgerText(const platform::error& err) {
  if (err.is(platform::errPrivateStateDirectory)) return errUsageLedgerDirectory;
  if (err.is(platform::errPrivateStateFile)) return errUsageLedgerFile;
  if (err.is(platform::errPrivateStateTooLarge)) return errUsageLedgerTooLarge;
  // Any other error, such as an OS failure, passes through unchanged, so the caller still gets its
  // OS code and text.
  return err;
}

}  // namespace

usageLedger::usageLedger(std::string path, std::chrono::milliseconds retention, usageClock clock,
                         deletedAccountPredicate accountDeleted, platform::fileSystem& fs)
    : path_(std::move(path)),
      retention_(retention),
      clock_(std::move(clock)),
      accountDeleted_(std::move(accountDeleted)),
      fs_(fs) {}

platform::result<std::unique_ptr<usageLedger>> newUsageLedger(std::string_view path,
                                                              std::chrono::milliseconds retention, usageClock clock,
                                                              deletedAccountPredicate accountDeleted,
                                                              platform::fileSystem& fs) {
  const std::string_view trimmed = service::trimSpace(path);
  // A blank or white-space-only path is success holding a null pointer, meaning no ledger;
  // retention and clock are then not checked, so callers must test both the result and the
  // pointer.
  if (trimmed.empty()) return std::unique_ptr<usageLedger>();
  using days = std::chrono::hours;
  if (retention.count() == 0) retention = defaultUsageRetention;
  // Both ends are inclusive: 30 and 400 days pass, while 30 days less one hour is refused.
  if (retention < days(24 * 30) || retention > days(24 * 400)) return errUsageRetentionRange;
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  std::unique_ptr<usageLedger> ledger(
      new usageLedger(platform::cleanPath(trimmed), retention, std::move(clock), std::move(accountDeleted), fs));
  // loadLocked runs with mu_ held; the lock is released as the function returns.
  std::lock_guard<std::mutex> lock(ledger->mu_);
  if (platform::error err = ledger->loadLocked()) return err;
  return ledger;
}

platform::error usageLedger::loadLocked() {
  if (platform::error err = platform::ensurePrivateStateDirectory(path_, fs_)) return ledgerText(err);
  auto content = platform::readPrivateStateFile(path_, maximumUsageLedgerBytes, fs_);
  if (!content) {
    // A missing file is an empty ledger; the first append's daily rewrite
    // creates it.
    if (content.error().osCode() == ENOENT) return {};
    return ledgerText(content.error());
  }
  // Read once, so the parse cutoff and the marked compaction day come from the same instant.
  const std::int64_t now = nowMillisecondsLocked();
  auto image = parseUsageLedgerImage(platform::asText(*content), cutoffLocked(now), accountDeleted_);
  if (!image) return image.error();
  duplicateEvents_ += image->duplicates;
  for (std::size_t i = 0; i < image->records.size(); ++i)
    insertLocked(entry{std::move(image->records[i]), std::move(image->encodings[i]), nextSequence_++});
  // Marking today as compacted keeps a later append on the same day from causing another rewrite;
  // the first append on a later day rewrites once.
  lastCompactionDay_ = usageDayOfMilliseconds(now);
  // The parse asks for a rewrite when it dropped or reshaped something, such as a torn tail, a
  // duplicate, an expired record or one of a deleted account; if that compaction fails, the whole
  // load fails.
  if (image->rewrite) return compactLocked();
  return {};
}

}  // namespace usage
