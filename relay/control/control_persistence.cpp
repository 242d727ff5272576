/*
 * Loads, checks and writes the control store's two durable files: the revocation store, one JSON
 * document rewritten whole, and the account-deletion journal, JSON lines appended one at a time.
 * At start `loadPersistentControlState` reads the store with `loadRevocations`, creates the
 * journal when neither file exists, then loads the journal and brings it level with the store
 * (`planAccountDeletionJournalSync`, `appendAccountDeletionJournal`); the journal's deletions
 * replace the store's. The capacity helpers compute sizes from the same byte layout
 * `encodeRevocationStore` produces, so a change is refused before memory changes rather than at
 * the rewrite. `forEachRevokingAccount` is shared by the size count and the encoder so both walk
 * the same accounts.
 */
#include "relay/control/control_persistence.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "relay/control/control_state_files.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/platform/state_files.hpp"
#include "relay/platform/unicode.hpp"

namespace control {

namespace json = platform::json;
using platform::error;
using platform::fileSystem;
using platform::result;

const error errRevocationJournalNotDistinct =
    platform::namedError("revocation store and account deletion journal must be distinct");
const error errAccountDeletionJournalMissing =
    platform::namedError("account deletion journal is missing for an existing revocation store");
const error errRevocationStoreFile =
    platform::namedError("revocation store must be a regular file readable only by its owner");
const error errRevocationStoreTrailingData =
    platform::namedError("revocation store contains trailing data");
const error errRevocationStoreUnsupported =
    platform::namedError("unsupported or oversized revocation store");
const error errInvalidDeletedAccountIdentifier =
    platform::namedError("invalid deleted account identifier");
const error errDuplicateDeletedAccountIdentifier =
    platform::namedError("duplicate deleted account identifier");
const error errInvalidAccountDeletionRecord = platform::namedError("invalid account deletion record");
const error errDuplicateAccountDeletionRecord =
    platform::namedError("duplicate account deletion record");
const error errInvalidRevocationStoreEntry = platform::namedError("invalid revocation store entry");
const error errInvalidRevokedDeviceIdentifier =
    platform::namedError("invalid revoked device identifier");
const error errInvalidRevokedMembershipSerial =
    platform::namedError("invalid revoked membership serial");
const error errInvalidRevokedControlGrantIdentifier =
    platform::namedError("invalid revoked control grant identifier");
const error errRevocationStoreCapacity = platform::namedError("revocation store capacity reached");
const error errAccountDeletionJournalFile =
    platform::namedError("account deletion journal must be a regular owner-only file");
const error errAccountDeletionJournalTooLarge =
    platform::namedError("account deletion journal exceeds maximum size");
const error errAccountDeletionJournalTooManyEntries =
    platform::namedError("account deletion journal exceeds maximum entries");
const error errAccountDeletionJournalEmptyRecord =
    platform::namedError("account deletion journal contains an empty record");
const error errAccountDeletionJournalTrailingData =
    platform::namedError("account deletion journal record contains trailing data");
const error errInvalidAccountDeletionJournalRecord =
    platform::namedError("invalid account deletion journal record");
const error errConflictingAccountDeletionJournalRecord =
    platform::namedError("conflicting account deletion journal record");
const error errInvalidAccountDeletionJournalAppend =
    platform::namedError("invalid account deletion journal append");
const error errAccountDeletionJournalLineTooLong =
    platform::namedError("account deletion journal line too long");
const error errControlRevocationCapacity = platform::namedError("revocation capacity reached");
const error errAccountDeletionCapacity = platform::namedError("account deletion capacity reached");

namespace {

// Permission bits of group and others; any of them set makes `ownerOnlyRegular` refuse the file.
constexpr mode_t groupOrOtherBits = 077;
// Name pattern of the temporary file `writePrivateStateFile` is given for the rewrite of the
// store.
constexpr std::string_view revocationTemporaryPattern = ".veltharrow-revocations-*";
// Hashed with the account ID into every legacy receipt; changing it changes the receipt each
// legacy account gets at every start.
constexpr std::string_view legacyReceiptPrefix = "veltharrow-legacy-account-deletion:";
// Encoded sizes of the parts of one "accounts" member (see revocationTableBytes).
constexpr std::size_t uuidBytes = 36;
constexpr std::size_t accountKeyBytes = 1 + 64 + 2;               // "<id>":
constexpr std::size_t deviceIDsKeyBytes = 13;                     // {"deviceIDs":
constexpr std::size_t serialNumbersKeyBytes = 17;                 // ,"serialNumbers":
constexpr std::size_t controlGrantIDsKeyBytes = 19;               // ,"controlGrantIDs":
// 20 digits is the length of the largest std::uint64_t, so a completion line never outgrows this
// reserve.
constexpr std::size_t completionMemberMaxBytes = 27 + 20;         // ,"completedAtMilliseconds":<20 digits>

// Refuses directories, FIFOs, devices and any file that group or others may read, write or
// execute.
bool ownerOnlyRegular(const platform::fileAttributes& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & groupOrOtherBits) == 0;
}

// Decodes the first value of `text` as T; `trailing` when more than white
// space follows it. A value cut off gives the decoder's own error.
template <class T>
result<T> decodeFirstValue(std::string_view text, std::size_t maximumBytes, const error& trailing) {
  bool more = false;
  auto decoded = json::decodeFirst<T>(text, maximumBytes, more);
  // A decoding error wins; the trailing-data error is given only for a value that decoded whole.
  if (decoded && more) return trailing;
  return decoded;
}

struct persistedAccountRevocations {
  std::vector<std::string> deviceIDs;        // null when empty
  std::vector<std::string> serialNumbers;    // null when empty
  std::vector<std::string> controlGrantIDs;  // left out when empty
};
// omitEmpty drops "controlGrantIDs" for an account without grants, which is why
// `accountMemberBytes` adds grant bytes only when grants > 0.
constexpr auto jsonFields(const persistedAccountRevocations*) {
  using namespace platform::json;
  using p = persistedAccountRevocations;
  return std::tuple{field("deviceIDs", &p::deviceIDs), field("serialNumbers", &p::serialNumbers),
                    field("controlGrantIDs", &p::controlGrantIDs, omitEmpty)};
}

// The file as read; written by hand (see encodeRevocationStore) because
// "accounts" is always present, as {} when empty.
struct persistedRevocations {
  // 0 is below every accepted version, so `loadRevocations` refuses a document whose version stays
  // 0.
  std::uint16_t version = 0;
  std::map<std::string, persistedAccountRevocations> accounts;
  // The older form: account IDs only; each gets `legacyAccountDeletionRecord` on load, and the
  // encoder never writes this member, so a legacy store is converted by its next rewrite.
  std::vector<std::string> deletedAccounts;
  std::map<std::string, accountDeletionRecord> accountDeletions;
};
constexpr auto jsonFields(const persistedRevocations*) {
  using namespace platform::json;
  using p = persistedRevocations;
  return std::tuple{field("version", &p::version), field("accounts", &p::accounts),
                    field("deletedAccounts", &p::deletedAccounts, omitEmpty),
                    field("accountDeletions", &p::accountDeletions, omitEmpty)};
}

// One journal line: the account ID next to the fields of its deletion record, plus the line
// format's version.
struct accountDeletionJournalEntry {
  std::uint16_t version = 0;
  std::string accountID;
  std::string receiptID;
  std::uint64_t tombstoneAtMilliseconds = 0;
  // 0 is left out of the line, so a begun line lacks this member and its completion line is the
  // same line plus at most `completionMemberMaxBytes`.
  std::uint64_t completedAtMilliseconds = 0;
};
constexpr auto jsonFields(const accountDeletionJournalEntry*) {
  using namespace platform::json;
  using e = accountDeletionJournalEntry;
  return std::tuple{field("version", &e::version), field("accountID", &e::accountID),
                    field("receiptID", &e::receiptID),
                    field("tombstoneAtMilliseconds", &e::tombstoneAtMilliseconds),
                    field("completedAtMilliseconds", &e::completedAtMilliseconds, omitEmpty)};
}

// Closes the descriptor on every return path of the loaders after a successful open.
struct closeOnExit {
  fileSystem& fs;
  int fd;
  ~closeOnExit() { fs.close(fd); }
};

// Reads from `fd` until end of file or until `limit` bytes are in.
result<std::string> readUpTo(fileSystem& fs, int fd, std::size_t limit) {
  std::string out;
  constexpr std::size_t chunk = 64 * 1024;
  while (out.size() < limit) {
    const std::size_t have = out.size();
    const std::size_t want = std::min(chunk, limit - have);
    // The buffer grows before each read so the read fills it in place; with a 100 KiB limit the
    // reads ask for 65536 and then 36864 bytes.
    out.resize(have + want);
    auto n = fs.read(fd, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()) + have,
                                                 want));
    if (!n) return n.error();
    // Shrinks back to the bytes actually read; the min keeps a count above `want` from growing the
    // string.
    out.resize(have + std::min(*n, want));
    // A zero-byte read is end of file; otherwise the loop stops at `limit` even if more data
    // follows.
    if (*n == 0) break;
  }
  return out;
}

// Whether something is at `path`, without following a final link (a link
// exists even when its target does not).
result<bool> existsNoFollow(fileSystem& fs, const std::string& path) {
  // O_PATH with O_NOFOLLOW opens the entry itself, a symbolic link included, without reading it.
  auto opened = fs.open(path, O_PATH | O_NOFOLLOW, 0);
  if (!opened) {
    // Only ENOENT means absent; any other failure, such as a directory that cannot be searched, is
    // returned.
    if (opened.error().osCode() == ENOENT) return false;
    return opened.error();
  }
  fs.close(*opened);
  return true;
}

// An empty list is encoded as null (4 bytes); otherwise "[" plus, for each 36-character UUID, two
// quotes and a comma or the closing bracket: for 2 IDs, 1 + 2 * 39 = 79.
std::size_t listBytes(std::size_t n) { return n == 0 ? 4 : 1 + n * (uuidBytes + 3); }

// The trailing 1 is the member's closing brace; (0, 0, 0) gives 67 + 13 + 4 + 17 + 4 + 1 = 106
// bytes.
std::size_t accountMemberBytes(std::size_t devices, std::size_t serials, std::size_t grants) {
  std::size_t n = accountKeyBytes + deviceIDsKeyBytes + listBytes(devices) + serialNumbersKeyBytes +
                  listBytes(serials) + 1;
  if (grants > 0) n += controlGrantIDsKeyBytes + listBytes(grants);
  return n;
}

// Number of IDs the account holds in `table`; 0 when the account has no entry.
std::size_t sizeIn(const revocationTable& table, const std::string& accountID) {
  auto it = table.find(accountID);
  return it == table.end() ? 0 : it->second.size();
}

// Visits every account that the rewrite writes into "accounts" once.
template <class F>
void forEachRevokingAccount(const revocationTablesView& t, F&& visit) {
  // Deleted accounts are skipped because `encodeRevocationStore` leaves their revocations out.
  auto live = [&](const std::string& id) { return !t.deletedAccounts.contains(id); };
  for (const auto& [id, _] : t.revokedDevices)
    if (live(id)) visit(id);
  // Accounts already visited through an earlier table are skipped, so each account is visited once
  // however many tables hold it.
  for (const auto& [id, _] : t.revokedSerials)
    if (live(id) && !t.revokedDevices.contains(id)) visit(id);
  for (const auto& [id, _] : t.revokedGrants)
    if (live(id) && !t.revokedDevices.contains(id) && !t.revokedSerials.contains(id)) visit(id);
}

// True when any table holds the account, whether or not it is deleted.
bool hasEntry(const revocationTablesView& t, const std::string& id) {
  return t.revokedDevices.contains(id) || t.revokedSerials.contains(id) ||
         t.revokedGrants.contains(id);
}

}  // namespace

// All three fields must match; the account ID is not part of the record.
bool sameAccountDeletionRecord(const accountDeletionRecord& a, const accountDeletionRecord& b) {
  return a.receiptID == b.receiptID && a.tombstoneAtMilliseconds == b.tombstoneAtMilliseconds &&
         a.completedAtMilliseconds == b.completedAtMilliseconds;
}

bool validControlAccountID(std::string_view value) { return platform::isLowerHex(value, 64); }

bool validAccountDeletionRecord(const accountDeletionRecord& record) {
  return platform::isLowerHex(record.receiptID, 64) && record.tombstoneAtMilliseconds != 0 &&
         (record.completedAtMilliseconds == 0 ||
          record.completedAtMilliseconds >= record.tombstoneAtMilliseconds);
}

// Tombstone 1 and completion 1 pass `validAccountDeletionRecord`: tombstone above 0 and completion
// not before it.
accountDeletionRecord legacyAccountDeletionRecord(std::string_view accountID) {
  std::string input(legacyReceiptPrefix);
  input += accountID;
  auto digest = platform::sha256(platform::asBytes(input));
  return {platform::encodeHex(digest), 1, 1};
}

// ---------------------------------------------------------------- capacity

std::size_t revocationTableBytes(const revocationTablesView& t) {
  // Starts with the braces of the "accounts" object, which the encoder writes as {} when no
  // account qualifies.
  std::size_t total = 2;  // {}
  std::size_t accounts = 0;
  forEachRevokingAccount(t, [&](const std::string& id) {
    total += accountMemberBytes(sizeIn(t.revokedDevices, id), sizeIn(t.revokedSerials, id),
                                sizeIn(t.revokedGrants, id));
    ++accounts;
  });
  // n members need n - 1 commas: two accounts of one device each give 2 + 2 * 142 + 1 = 287 bytes.
  if (accounts > 1) total += accounts - 1;  // separating commas
  return total;
}

error revocationCapacityError(const revocationTablesView& t, std::string_view accountIDView,
                              bool newDevice, bool newSerial, bool newGrant) {
  // Adding nothing new cannot pass any bound.
  if (!newDevice && !newSerial && !newGrant) return {};
  const std::string accountID(accountIDView);
  // A deleted account's revocations are never written.
  if (t.deletedAccounts.contains(accountID)) return {};
  const std::size_t devices = sizeIn(t.revokedDevices, accountID);
  const std::size_t serials = sizeIn(t.revokedSerials, accountID);
  const std::size_t grants = sizeIn(t.revokedGrants, accountID);
  // Per-account bounds first; `>=` because one more ID in a full list would pass the bound.
  if ((newDevice && devices >= maximumRevokedDevicesPerAccount) ||
      (newSerial && serials >= maximumRevokedSerialsPerAccount) ||
      (newGrant && grants >= maximumRevokedGrantsPerAccount))
    return errControlRevocationCapacity;

  std::size_t accounts = 0;
  forEachRevokingAccount(t, [&](const std::string&) { ++accounts; });
  std::size_t bytes = revocationTableBytes(t);
  const bool newAccount = !hasEntry(t, accountID);
  if (newAccount) {
    // A new account is refused at the account bound; an account already holding revocations never
    // adds to the count.
    if (accounts >= maximumRevocationStoreEntries) return errControlRevocationCapacity;
    // A new account adds a comma when others exist and an empty member, which the next line
    // subtracts again; net it adds its comma and its final member. Into empty tables, one device:
    // 2 + 106 - 106 + 142 = 144.
    bytes += (accounts > 0 ? 1 : 0) + accountMemberBytes(0, 0, 0);
  }
  // For an existing account the old member size is replaced by the size with the new ID counted.
  bytes -= accountMemberBytes(devices, serials, grants);
  bytes += accountMemberBytes(devices + (newDevice ? 1 : 0), serials + (newSerial ? 1 : 0),
                              grants + (newGrant ? 1 : 0));
  // Compared with the budget `encodeRevocationStore` checks, so a change accepted here is not
  // refused at the rewrite for size.
  if (bytes > maximumRevocationTableBytes) return errControlRevocationCapacity;
  return {};
}

error accountDeletionCapacityError(const accountDeletionTable& deletions,
                                   std::string_view accountID, std::size_t pending) {
  // An account already deleted only has its record replaced; the count does not grow.
  if (deletions.contains(std::string(accountID))) return {};
  // `>=` leaves room for this deletion: 99999 recorded plus 1 pending reaches 100000 and is
  // refused.
  if (deletions.size() + pending >= maximumRevocationStoreEntries) return errAccountDeletionCapacity;
  return {};
}

std::size_t accountDeletionJournalBytesToBegin(std::string_view accountID,
                                               std::uint64_t tombstoneAtMilliseconds) {
  // Receipts are always 64 hex characters, so any receipt gives the same length.
  const accountDeletionRecord begun{std::string(64, '0'), tombstoneAtMilliseconds, 0};
  // The begun line omits the completion member; the second term is the completion line that must
  // still fit later.
  return accountDeletionJournalLine(accountID, begun).size() +
         accountDeletionJournalBytesToComplete(accountID, begun);
}

std::size_t accountDeletionJournalBytesToComplete(std::string_view accountID,
                                                  const accountDeletionRecord& begun) {
  accountDeletionRecord record = begun;
  // Zeroed so the base line is the begun line even when `begun` already carries a completion; the
  // completion member is then counted at its largest.
  record.completedAtMilliseconds = 0;
  return accountDeletionJournalLine(accountID, record).size() + completionMemberMaxBytes;
}

// ---------------------------------------------------------------- revocation store

result<revocationTables> loadRevocations(const std::string& path, fileSystem& fs) {
  revocationTables tables;
  // O_NONBLOCK so that a FIFO at the path is refused below instead of blocking.
  auto opened = fs.open(path, O_RDONLY | O_NONBLOCK, 0);
  if (!opened) {
    // A missing store gives empty tables and is not an error.
    if (opened.error().osCode() == ENOENT) return tables;
    return opened.error();
  }
  closeOnExit closer{fs, *opened};
  auto st = fs.fstat(*opened);
  if (!st) return st.error();
  // Checked on the opened descriptor before any byte is read.
  if (!ownerOnlyRegular(*st)) return errRevocationStoreFile;

  // At most the document bound is read; a longer file is cut off at it.
  auto text = readUpTo(fs, *opened, maximumRevocationStoreBytes);
  if (!text) return text.error();
  auto doc = decodeFirstValue<persistedRevocations>(*text, maximumRevocationStoreBytes,
                                                    errRevocationStoreTrailingData);
  if (!doc) return doc.error();
  // Versions 1 to the current one are accepted, and each count is held to the bound the encoder
  // enforces.
  if (doc->version < 1 || doc->version > controlRevocationStoreVersion ||
      doc->accounts.size() > maximumRevocationStoreEntries ||
      doc->deletedAccounts.size() > maximumRevocationStoreEntries ||
      doc->accountDeletions.size() > maximumRevocationStoreEntries)
    return errRevocationStoreUnsupported;

  // The legacy list: each ID must be valid and appear once, and gets the fixed legacy record.
  for (const std::string& id : doc->deletedAccounts) {
    if (!validControlAccountID(id)) return errInvalidDeletedAccountIdentifier;
    if (tables.deletedAccounts.contains(id)) return errDuplicateDeletedAccountIdentifier;
    tables.deletedAccounts.emplace(id, legacyAccountDeletionRecord(id));
  }
  // Keys are already unique within this map; an account present in both forms is refused as a
  // duplicate.
  for (const auto& [id, record] : doc->accountDeletions) {
    if (!validControlAccountID(id) || !validAccountDeletionRecord(record))
      return errInvalidAccountDeletionRecord;
    if (tables.deletedAccounts.contains(id)) return errDuplicateAccountDeletionRecord;
    tables.deletedAccounts.emplace(id, record);
  }
  // The file stores no revocation times, so every loaded entry carries the epoch.
  const controlClock::time_point epoch{};
  for (const auto& [id, entry] : doc->accounts) {
    if (!validControlAccountID(id) || entry.deviceIDs.size() > maximumRevokedDevicesPerAccount ||
        entry.serialNumbers.size() > maximumRevokedSerialsPerAccount ||
        entry.controlGrantIDs.size() > maximumRevokedGrantsPerAccount)
      return errInvalidRevocationStoreEntry;
    // Revocations of a deleted account are dropped after its ID and counts have been checked.
    if (tables.deletedAccounts.contains(id)) continue;
    struct listRule {
      const std::vector<std::string>& ids;
      revocationTable& table;
      const error& invalid;
    };
    const listRule rules[] = {
        {entry.deviceIDs, tables.revokedDevices, errInvalidRevokedDeviceIdentifier},
        {entry.serialNumbers, tables.revokedSerials, errInvalidRevokedMembershipSerial},
        {entry.controlGrantIDs, tables.revokedGrants, errInvalidRevokedControlGrantIdentifier},
    };
    for (const listRule& rule : rules) {
      for (const std::string& value : rule.ids) {
        // Every ID must be UUID text; it is stored lower-cased, so two spellings of one ID
        // collapse into one key.
        if (!isUUID(value)) return rule.invalid;
        rule.table[id][lowerIdentifier(value)] = epoch;
      }
    }
  }
  return tables;
}

result<std::string> encodeRevocationStore(const revocationTablesView& t) {
  // The deletion count is checked first, before any account is collected.
  if (t.deletedAccounts.size() > maximumRevocationStoreEntries) return errRevocationStoreCapacity;
  std::map<std::string, persistedAccountRevocations> accounts;
  bool overCount = false;
  forEachRevokingAccount(t, [&](const std::string& id) {
    persistedAccountRevocations& entry = accounts[id];
    auto keysOf = [&](const revocationTable& table, std::vector<std::string>& out,
                      std::size_t bound) {
      auto it = table.find(id);
      if (it == table.end()) return;
      // The lambda cannot return from the encoder, so a list over its bound is flagged and refused
      // after the walk.
      if (it->second.size() > bound) overCount = true;
      out.reserve(it->second.size());
      for (const auto& [key, _] : it->second) out.push_back(key);  // std::map: sorted
    };
    keysOf(t.revokedDevices, entry.deviceIDs, maximumRevokedDevicesPerAccount);
    keysOf(t.revokedSerials, entry.serialNumbers, maximumRevokedSerialsPerAccount);
    keysOf(t.revokedGrants, entry.controlGrantIDs, maximumRevokedGrantsPerAccount);
  });
  if (overCount || accounts.size() > maximumRevocationStoreEntries) return errRevocationStoreCapacity;

  // Written literally so "accounts" is always present and matches the 2 bytes
  // `revocationTableBytes` starts from.
  std::string accountsText = accounts.empty() ? std::string("{}") : json::encode(accounts);
  if (accountsText.size() > maximumRevocationTableBytes) return errRevocationStoreCapacity;

  std::string out = "{\"version\":";
  out += std::to_string(controlRevocationStoreVersion);
  out += ",\"accounts\":";
  out += accountsText;
  // Deletions are written only in the "accountDeletions" form, copied into a std::map so the
  // output is sorted and the same for the same tables.
  if (!t.deletedAccounts.empty()) {
    std::map<std::string, accountDeletionRecord> sorted(t.deletedAccounts.begin(),
                                                        t.deletedAccounts.end());
    out += ",\"accountDeletions\":";
    out += json::encode(sorted);
  }
  out += '}';
  // The whole document is held to the bound `loadRevocations` reads up to.
  if (out.size() > maximumRevocationStoreBytes) return errRevocationStoreCapacity;
  return out;
}

error persistRevocations(const std::string& path, const revocationTablesView& tables,
                         fileSystem& fs) {
  // No path means revocations live in memory only; nothing is written and this is success.
  if (path.empty()) return {};
  auto document = encodeRevocationStore(tables);
  if (!document) return document.error();
  return control::writePrivateStateFile(path, platform::asBytes(*document),
                                        std::string(revocationTemporaryPattern), fs);
}

// ---------------------------------------------------------------- journal

error createAccountDeletionJournal(const std::string& path, fileSystem& fs) {
  // O_EXCL fails when anything, a link included, is already at the path; mode 0600 is the
  // owner-only mode `ownerOnlyRegular` demands.
  auto created = fs.open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!created) return created.error();
  // The file is flushed before close; on a flush failure it is still closed and the flush error
  // returned.
  if (error err = fs.fsync(*created)) {
    fs.close(*created);
    return err;
  }
  if (error err = fs.close(*created)) return err;
  // Flushing the parent directory makes the new name itself durable.
  auto directory = fs.openDirectory(platform::lexicalParentDirectory(path));
  if (!directory) return directory.error();
  error synced = fs.fsync(*directory);
  error closed = fs.close(*directory);
  // A flush failure is reported ahead of a close failure.
  return synced ? synced : closed;
}

result<accountDeletionTable> loadAccountDeletionJournal(const std::string& path, fileSystem& fs) {
  accountDeletionTable records;
  // O_NOFOLLOW makes a link at the path fail to open, unlike the revocation store.
  auto opened = fs.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (!opened) {
    if (opened.error().osCode() == ENOENT) return records;
    return opened.error();
  }
  closeOnExit closer{fs, *opened};
  auto st = fs.fstat(*opened);
  if (!st) return st.error();
  if (!ownerOnlyRegular(*st)) return errAccountDeletionJournalFile;
  // The size reported by fstat is checked before reading.
  if (st->st_size > maximumAccountDeletionJournalBytes) return errAccountDeletionJournalTooLarge;

  // One byte past the bound: a file that grew meanwhile is refused too.
  const auto bound = static_cast<std::size_t>(maximumAccountDeletionJournalBytes);
  auto text = readUpTo(fs, *opened, bound + 1);
  if (!text) return text.error();
  if (text->size() > bound) return errAccountDeletionJournalTooLarge;

  std::string_view rest = *text;
  std::size_t lines = 0;
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);  // the CR, when any, counts toward the limit
    // A last line without a line feed is still read; a final line feed leaves nothing, so it adds
    // no empty record.
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (line.size() > maximumAccountDeletionJournalLineBytes)
      return errAccountDeletionJournalLineTooLong;
    // A line ending in CR LF is accepted; the CR is dropped after the length check.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // Every line counts toward the entry bound before it is decoded.
    if (++lines > maximumAccountDeletionJournalEntries) return errAccountDeletionJournalTooManyEntries;
    line = platform::trimSpace(line);
    // A blank line, or one of only spaces, is refused rather than skipped.
    if (line.empty()) return errAccountDeletionJournalEmptyRecord;
    auto entry = decodeFirstValue<accountDeletionJournalEntry>(
        line, maximumAccountDeletionJournalLineBytes, errAccountDeletionJournalTrailingData);
    if (!entry) return entry.error();
    accountDeletionRecord record{entry->receiptID, entry->tombstoneAtMilliseconds,
                                 entry->completedAtMilliseconds};
    // The line's version must be exactly the current journal version.
    if (entry->version != accountDeletionJournalVersion || !validControlAccountID(entry->accountID) ||
        !validAccountDeletionRecord(record))
      return errInvalidAccountDeletionJournalRecord;

    auto earlier = records.find(entry->accountID);
    if (earlier != records.end()) {
      const accountDeletionRecord& before = earlier->second;
      // A later line for the same account must keep receipt and tombstone and either complete a
      // begun record or repeat its completion: (R, 1000, 0) then (R, 1000, 1500) passes, then (R,
      // 1000, 1500) again passes, but (R, 1000, 1600) or a second (R, 1000, 0) is a conflict.
      const bool continues =
          before.receiptID == record.receiptID &&
          before.tombstoneAtMilliseconds == record.tombstoneAtMilliseconds &&
          (before.completedAtMilliseconds != 0
               ? record.completedAtMilliseconds == before.completedAtMilliseconds
               : record.completedAtMilliseconds != 0);
      if (!continues) return errConflictingAccountDeletionJournalRecord;
      // The last line's record is the account's record.
      earlier->second = record;
    } else {
      records.emplace(entry->accountID, record);
    }
  }
  return records;
}

std::string accountDeletionJournalLine(std::string_view accountID,
                                       const accountDeletionRecord& record) {
  // Lines are always written with the current journal version, which the loader requires.
  accountDeletionJournalEntry entry{accountDeletionJournalVersion, std::string(accountID),
                                    record.receiptID, record.tombstoneAtMilliseconds,
                                    record.completedAtMilliseconds};
  std::string line = json::encode(entry);
  line += '\n';
  return line;
}

error appendAccountDeletionJournal(const std::string& path, std::string_view accountID,
                                   const accountDeletionRecord& record, fileSystem& fs) {
  if (path.empty()) return {};
  // Checked before the file is opened, so an invalid record never touches the journal.
  if (!validControlAccountID(accountID) || !validAccountDeletionRecord(record))
    return errInvalidAccountDeletionJournalAppend;
  const std::string line = accountDeletionJournalLine(accountID, record);
  // A begun deletion keeps room for its completion line.
  const std::size_t reserve = record.completedAtMilliseconds == 0
                                  ? line.size() + completionMemberMaxBytes
                                  : 0;

  // O_NONBLOCK: a FIFO planted at the path fails the check below instead of
  // blocking the open until a reader comes.
  auto opened = fs.open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK, 0);
  // No O_CREAT: the journal must already exist, made by `createAccountDeletionJournal`.
  if (!opened) return opened.error();
  const int fd = *opened;
  auto st = fs.fstat(fd);
  if (!st) {
    fs.close(fd);
    return st.error();
  }
  if (!ownerOnlyRegular(*st)) {
    fs.close(fd);
    return errAccountDeletionJournalFile;
  }
  const auto size = static_cast<std::uint64_t>(st->st_size);
  // A begun line of 212 bytes at size S needs S + 212 + 259 within the bound, the 259 being its
  // completion line with a 20-digit time.
  if (size + line.size() + reserve > static_cast<std::uint64_t>(maximumAccountDeletionJournalBytes)) {
    fs.close(fd);
    return errAccountDeletionJournalTooLarge;
  }
  // A line that is not known to be on disk must not stay behind: the caller
  // treats the append as failed and a retry appends a new line, which the
  // loader would refuse as a conflicting record. Cut the file back to where
  // it was (best effort; the original failure is what the caller sees).
  const auto undo = [&](error cause) {
    // Cuts back to the size seen before the write; the cut is flushed only when it succeeded, and
    // the descriptor is closed either way.
    if (!fs.ftruncate(fd, static_cast<off_t>(size))) fs.fsync(fd);
    fs.close(fd);
    return cause;
  };
  // One write, so the line lands whole at the end; a short write is a failure.
  auto written = fs.write(fd, platform::asBytes(line));
  if (!written) return undo(written.error());
  if (*written != line.size()) return undo(error::fromErrno(EIO));
  if (error err = fs.fsync(fd)) return undo(err);
  // The line is already flushed here; a close failure is still what the caller sees.
  return fs.close(fd);
}

// ---------------------------------------------------------------- start-up

accountDeletionJournalSync planAccountDeletionJournalSync(const accountDeletionTable& store,
                                                          accountDeletionTable journal) {
  accountDeletionJournalSync plan;
  // The journal is taken by value and amended in place to become the resulting deletions.
  std::map<std::string, accountDeletionRecord> ordered(store.begin(), store.end());
  for (const auto& [id, stored] : ordered) {
    auto it = journal.find(id);
    // A deletion only the store knows is journalled as it stands, begun or completed; a single
    // completed line is accepted by the loader.
    if (it == journal.end()) {
      plan.appends.emplace_back(id, stored);
      journal.emplace(id, stored);
      continue;
    }
    accountDeletionRecord& journalled = it->second;
    // Only a completion the journal lacks for the same receipt and tombstone is carried over; any
    // other difference leaves the journal's record.
    if (journalled.receiptID == stored.receiptID &&
        journalled.tombstoneAtMilliseconds == stored.tombstoneAtMilliseconds &&
        journalled.completedAtMilliseconds == 0 && stored.completedAtMilliseconds != 0) {
      plan.appends.emplace_back(id, stored);
      journalled = stored;
    }
  }
  plan.deletions = std::move(journal);
  return plan;
}

result<accountDeletionTable> synchronizeAccountDeletionJournal(
    const std::string& path, const accountDeletionTable& storeDeletions, fileSystem& fs) {
  auto journal = loadAccountDeletionJournal(path, fs);
  if (!journal) return journal.error();
  auto plan = planAccountDeletionJournalSync(storeDeletions, std::move(*journal));
  // Appends stop at the first failure; those already made are durable, and the next start's plan
  // no longer asks for them.
  for (const auto& [id, record] : plan.appends)
    if (error err = appendAccountDeletionJournal(path, id, record, fs)) return err;
  return std::move(plan.deletions);
}

result<persistentControlState> loadPersistentControlState(std::string_view rawRevocationPath,
                                                          std::string_view rawJournalPath,
                                                          fileSystem& fs) {
  persistentControlState state;
  const std::string_view revocationPath = platform::trimSpace(rawRevocationPath);
  const std::string_view journalPath = platform::trimSpace(rawJournalPath);
  // Two spellings that `cleanPath` makes equal name the same file and are refused.
  if (!revocationPath.empty() && !journalPath.empty() &&
      platform::cleanPath(revocationPath) == platform::cleanPath(journalPath))
    return errRevocationJournalNotDistinct;

  bool revocationStoreExisted = false;
  if (!revocationPath.empty()) {
    state.revocationPath = platform::cleanPath(revocationPath);
    // Checked without following a link, so a link whose target is missing counts as an existing
    // store even though `loadRevocations` then gives empty tables.
    auto exists = existsNoFollow(fs, state.revocationPath);
    if (!exists) return exists.error();
    revocationStoreExisted = *exists;
    auto loaded = loadRevocations(state.revocationPath, fs);
    if (!loaded) return loaded.error();
    state.tables = std::move(*loaded);
  }

  if (!journalPath.empty()) {
    state.accountDeletionJournalPath = platform::cleanPath(journalPath);
    const std::string& path = state.accountDeletionJournalPath;
    // The journal's directory is prepared before the journal is looked for or created.
    if (error err = control::ensurePrivateStateDirectory(path, fs)) return err;
    auto exists = existsNoFollow(fs, path);
    if (!exists) return exists.error();
    if (!*exists) {
      // Only when no store existed is a missing journal created; otherwise the start is refused.
      if (revocationStoreExisted) return errAccountDeletionJournalMissing;
      if (error err = createAccountDeletionJournal(path, fs)) return err;
    }
    auto deletions = synchronizeAccountDeletionJournal(path, state.tables.deletedAccounts, fs);
    if (!deletions) return deletions.error();
    // The journal's deletions replace the store's, including those it adds or differs on.
    state.tables.deletedAccounts = std::move(*deletions);
    auto synced = fs.stat(path);
    if (!synced) return synced.error();
    // Size after the start-up appends.
    state.accountDeletionJournalBytes = static_cast<std::uint64_t>(synced->st_size);
    // The purge of every deleted account drops these too; dropping them here
    // keeps the tables consistent on their own.
    for (revocationTable* table : {&state.tables.revokedDevices, &state.tables.revokedSerials,
                                   &state.tables.revokedGrants})
      std::erase_if(*table, [&](const auto& entry) {
        return state.tables.deletedAccounts.contains(entry.first);
      });
    // Set whenever a journal is used, even when nothing changed; without a journal the tables stay
    // as loaded and no rewrite is asked for.
    state.rewriteRevocationStore = true;
  }
  return state;
}

}  // namespace control
