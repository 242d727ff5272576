// The control store's durable state: the revocation store, one owner-only
// JSON document rewritten whole after every change (revoked device IDs,
// membership serials and control grant IDs per account, and every deletion
// record), and the account-deletion journal, an owner-only file of JSON
// lines that only grows (one line when a deletion begins, one when it
// completes). The journal is the authority on deletions: at start the
// revocation store is brought into line with it.
//
// Contract:
//   - Everything here is plain data and functions; nothing takes a lock. The
//     store serialises the writes of each file with a lock of its own, never
//     its mutex: journal appends (`appendAccountDeletionJournal`) under its
//     journal lock, revocation store rewrites (`persistRevocations`) through
//     the writer of control_persistence_writer.hpp. A writer that succeeded
//     has made its change durable; callers change memory after a journal
//     append has succeeded, never before.
//   - Start-up runs `loadPersistentControlState` alone; the store then marks
//     and purges each deleted account and, when asked to, rewrites the
//     revocation store once.
//   - The writers never produce a file the loaders refuse: a rewrite beyond a
//     count or byte bound is refused with the file untouched, and
//     `revocationCapacityError` / `accountDeletionCapacityError` let the
//     store refuse a change before memory changes at all.
//   - IDs in the tables are as the store keeps them: account IDs of 64
//     lower-case hex characters, device IDs, serials and grant IDs as
//     lower-case UUID text.
//   - Every file operation goes through the `fileSystem` seam.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "relay/control/control_protocol.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/filesystem.hpp"
#include "relay/platform/json.hpp"

namespace control {

// Written when a deletion begins and completed when it ends; never removed.
struct accountDeletionRecord {
  std::string receiptID;
  std::uint64_t tombstoneAtMilliseconds = 0;
  std::uint64_t completedAtMilliseconds = 0;
};
constexpr auto jsonFields(const accountDeletionRecord*) {
  using namespace platform::json;
  using r = accountDeletionRecord;
  return std::tuple{field("receiptID", &r::receiptID),
                    field("tombstoneAtMilliseconds", &r::tombstoneAtMilliseconds),
                    field("completedAtMilliseconds", &r::completedAtMilliseconds, omitEmpty)};
}

bool sameAccountDeletionRecord(const accountDeletionRecord& a, const accountDeletionRecord& b);

// account ID -> lower-cased ID -> time of revocation (entries read from the
// file carry the Unix epoch).
using revocationTable =
    std::unordered_map<std::string, std::map<std::string, controlClock::time_point>>;
// account ID -> its deletion record.
using accountDeletionTable = std::unordered_map<std::string, accountDeletionRecord>;

// What the revocation store holds, as loaded.
struct revocationTables {
  revocationTable revokedDevices;
  revocationTable revokedSerials;
  revocationTable revokedGrants;  // by owner account ID
  accountDeletionTable deletedAccounts;
};

// The store's own maps, borrowed for a rewrite or a capacity check.
struct revocationTablesView {
  const revocationTable& revokedDevices;
  const revocationTable& revokedSerials;
  const revocationTable& revokedGrants;
  const accountDeletionTable& deletedAccounts;
};
inline revocationTablesView viewOf(const revocationTables& t) {
  return {t.revokedDevices, t.revokedSerials, t.revokedGrants, t.deletedAccounts};
}

// ---------------------------------------------------------------- bounds

inline constexpr std::uint16_t controlRevocationStoreVersion = 4;
inline constexpr std::uint16_t accountDeletionJournalVersion = 1;

// Count bounds of the revocation store, the same for reading and writing.
inline constexpr std::size_t maximumRevocationStoreEntries = 100000;  // accounts, deletions
inline constexpr std::size_t maximumRevokedDevicesPerAccount = 10000;
inline constexpr std::size_t maximumRevokedSerialsPerAccount = 10000;
inline constexpr std::size_t maximumRevokedGrantsPerAccount = 1024;

// Byte budget of the "accounts" object (the revocation tables).
inline constexpr std::size_t maximumRevocationTableBytes = 4194304;
// The longest "accountDeletions" member: "<64 hex>":{"receiptID":"<64 hex>",
// "tombstoneAtMilliseconds":<20 digits>,"completedAtMilliseconds":<20 digits>}
// and its separating comma.
inline constexpr std::size_t maximumAccountDeletionEntryBytes =
    (1 + 64 + 2) + (14 + 64 + 28 + 20 + 27 + 20 + 1) + 1;
// The document bound for reading and writing: room for the revocation tables'
// budget and for every deletion record the count bound allows, so deletions
// can never run the file out of bytes.
inline constexpr std::size_t maximumRevocationStoreBytes = 33554432;
static_assert(maximumRevocationStoreBytes >=
              maximumRevocationTableBytes +
                  maximumRevocationStoreEntries * maximumAccountDeletionEntryBytes + 64);

inline constexpr std::int64_t maximumAccountDeletionJournalBytes = 33554432;
inline constexpr std::size_t maximumAccountDeletionJournalEntries = 200000;
inline constexpr std::size_t maximumAccountDeletionJournalLineBytes = 4095;  // before the LF
// A deletion writes two journal lines: 212 bytes when it begins and 252 when
// it completes (times of 13 digits, the years 2001 to 2286). The byte bound
// therefore holds 72315 deletions, fewer than the revocation store's 100000
// records and the entry bound's 100000 line pairs: the journal fills first,
// and the store refuses a new deletion it could not journal whole
// (`accountDeletionJournalBytesToBegin`).
inline constexpr std::size_t accountDeletionJournalCapacity = 72315;

// ---------------------------------------------------------------- errors

extern const platform::error errRevocationJournalNotDistinct;       // "revocation store and account deletion journal must be distinct"
extern const platform::error errAccountDeletionJournalMissing;      // "account deletion journal is missing for an existing revocation store"
extern const platform::error errRevocationStoreFile;                // "revocation store must be a regular file readable only by its owner"
extern const platform::error errRevocationStoreTrailingData;        // "revocation store contains trailing data"
extern const platform::error errRevocationStoreUnsupported;         // "unsupported or oversized revocation store"
extern const platform::error errInvalidDeletedAccountIdentifier;    // "invalid deleted account identifier"
extern const platform::error errDuplicateDeletedAccountIdentifier;  // "duplicate deleted account identifier"
extern const platform::error errInvalidAccountDeletionRecord;       // "invalid account deletion record"
extern const platform::error errDuplicateAccountDeletionRecord;     // "duplicate account deletion record"
extern const platform::error errInvalidRevocationStoreEntry;        // "invalid revocation store entry"
extern const platform::error errInvalidRevokedDeviceIdentifier;     // "invalid revoked device identifier"
extern const platform::error errInvalidRevokedMembershipSerial;     // "invalid revoked membership serial"
extern const platform::error errInvalidRevokedControlGrantIdentifier;  // "invalid revoked control grant identifier"
extern const platform::error errRevocationStoreCapacity;            // "revocation store capacity reached"
extern const platform::error errAccountDeletionJournalFile;         // "account deletion journal must be a regular owner-only file"
extern const platform::error errAccountDeletionJournalTooLarge;     // "account deletion journal exceeds maximum size"
extern const platform::error errAccountDeletionJournalTooManyEntries;  // "account deletion journal exceeds maximum entries"
extern const platform::error errAccountDeletionJournalEmptyRecord;  // "account deletion journal contains an empty record"
extern const platform::error errAccountDeletionJournalTrailingData; // "account deletion journal record contains trailing data"
extern const platform::error errInvalidAccountDeletionJournalRecord;   // "invalid account deletion journal record"
extern const platform::error errConflictingAccountDeletionJournalRecord;  // "conflicting account deletion journal record"
extern const platform::error errInvalidAccountDeletionJournalAppend;   // "invalid account deletion journal append"
extern const platform::error errAccountDeletionJournalLineTooLong;  // "account deletion journal line too long"
// A new revocation the revocation store could not hold: answered like the
// store's other capacity refusals (429 "capacity reached").
extern const platform::error errControlRevocationCapacity;          // "revocation capacity reached"
// A new deletion the revocation store could not hold; refused before it is journalled.
extern const platform::error errAccountDeletionCapacity;            // "account deletion capacity reached"

// ---------------------------------------------------------------- rules

// Exactly 64 lower-case hex characters: account and service IDs.
bool validControlAccountID(std::string_view value);
// Receipt of 64 lower-case hex characters, tombstone above 0, completion 0 or
// not before the tombstone.
bool validAccountDeletionRecord(const accountDeletionRecord& record);
// The record an account listed in the older "deletedAccounts" form gets:
// receipt = hex SHA-256 of "veltharrow-legacy-account-deletion:" + account
// ID, tombstone 1, completion 1 (so the same at every start).
accountDeletionRecord legacyAccountDeletionRecord(std::string_view accountID);

// ---------------------------------------------------------------- capacity

// Refuses (errControlRevocationCapacity) a revocation that would take the
// store past a bound its loader enforces: more than 10000 device IDs or
// serials or 1024 grant IDs for the account, more than 100000 accounts, or
// revocation tables beyond their byte budget. `newDevice`, `newSerial` and
// `newGrant` say whether the ID to add is not yet in the account's table.
// Walks the accounts that hold revocations, as the rewrite that follows does.
platform::error revocationCapacityError(const revocationTablesView& tables,
                                        std::string_view accountID, bool newDevice,
                                        bool newSerial, bool newGrant);
// Refuses (errAccountDeletionCapacity) a deletion record for an account not
// yet deleted when 100000 accounts are, counting `pending` deletions of other
// accounts that are being journalled.
platform::error accountDeletionCapacityError(const accountDeletionTable& deletions,
                                             std::string_view accountID, std::size_t pending = 0);
// Journal bytes a deletion needs when it begins: its line and room for its
// completion line (which may carry a completion time of up to 20 digits).
std::size_t accountDeletionJournalBytesToBegin(std::string_view accountID,
                                               std::uint64_t tombstoneAtMilliseconds);
// Journal bytes a begun deletion (completion 0) keeps for its completion line.
std::size_t accountDeletionJournalBytesToComplete(std::string_view accountID,
                                                  const accountDeletionRecord& begun);
// Exact encoded length of the "accounts" object the tables give.
std::size_t revocationTableBytes(const revocationTablesView& tables);

// ---------------------------------------------------------------- revocation store

// Reads the revocation store at `path` (links followed). A missing file gives
// empty tables. Deletions listed in either form are in `deletedAccounts`;
// revocations of deleted accounts are not loaded.
platform::result<revocationTables> loadRevocations(const std::string& path,
                                                   platform::fileSystem& fs = platform::realFileSystem());

// The version-4 document: compact, no trailing line feed; revocations of
// deleted accounts left out. Refused with errRevocationStoreCapacity when a
// count bound or the byte bounds would be passed.
platform::result<std::string> encodeRevocationStore(const revocationTablesView& tables);

// Replaces the file at `path` with the encoded tables through a temporary
// file ".veltharrow-revocations-*" in its directory. Empty path: nothing
// written. On failure the previous file stays intact.
platform::error persistRevocations(const std::string& path, const revocationTablesView& tables,
                                   platform::fileSystem& fs = platform::realFileSystem());

// ---------------------------------------------------------------- journal

// Creates the empty journal exclusively, mode 0600, never through a link, and
// flushes it and its directory to disk.
platform::error createAccountDeletionJournal(const std::string& path,
                                             platform::fileSystem& fs = platform::realFileSystem());

// Reads the journal (never through a link); a missing file is an empty
// table. Each account's record is its last line's.
platform::result<accountDeletionTable> loadAccountDeletionJournal(
    const std::string& path, platform::fileSystem& fs = platform::realFileSystem());

// The journal line of a record: compact JSON and one line feed.
std::string accountDeletionJournalLine(std::string_view accountID,
                                       const accountDeletionRecord& record);

// Appends one line with one write and flushes it to disk. Empty path: nothing
// written. An in-progress record (completion 0) is refused as
// errAccountDeletionJournalTooLarge unless its completion line would fit
// after it too, so a deletion once begun can always be completed.
platform::error appendAccountDeletionJournal(const std::string& path, std::string_view accountID,
                                             const accountDeletionRecord& record,
                                             platform::fileSystem& fs = platform::realFileSystem());

// ---------------------------------------------------------------- start-up

// The journal lines the start-up synchronisation appends, and the deletions
// that result (the journal prevails; the store's record fills in where the
// journal has none, and a completion the store has and the journal lacks is
// carried over). Appends are ordered by account ID.
struct accountDeletionJournalSync {
  accountDeletionTable deletions;
  std::vector<std::pair<std::string, accountDeletionRecord>> appends;
};
accountDeletionJournalSync planAccountDeletionJournalSync(const accountDeletionTable& store,
                                                          accountDeletionTable journal);

// Loads the journal at `path`, appends what the plan asks for, and gives the
// deletions that result.
platform::result<accountDeletionTable> synchronizeAccountDeletionJournal(
    const std::string& path, const accountDeletionTable& storeDeletions,
    platform::fileSystem& fs = platform::realFileSystem());

// Everything the store's constructor needs from the two files.
struct persistentControlState {
  std::string revocationPath;              // cleaned; empty: revocations in memory only
  std::string accountDeletionJournalPath;  // cleaned; empty: no journal
  // The revocations and every deleted account with its record (the journal's,
  // when there is a journal); no revocations of deleted accounts.
  revocationTables tables;
  // With a journal: after marking and purging every deleted account the
  // store rewrites the revocation store once (`persistRevocations`), and a
  // failure stops the start.
  bool rewriteRevocationStore = false;
  // The journal's size once synchronised (0 without a journal).
  std::uint64_t accountDeletionJournalBytes = 0;
};

// Checks the two paths (trimmed, then distinct after cleaning), loads the
// revocation store, prepares the journal's directory, creates the journal at
// the first start (refused when a revocation store exists without it), loads
// it and synchronises it with the store. Every error stops the start.
platform::result<persistentControlState> loadPersistentControlState(
    std::string_view revocationPath, std::string_view accountDeletionJournalPath,
    platform::fileSystem& fs = platform::realFileSystem());

}  // namespace control
