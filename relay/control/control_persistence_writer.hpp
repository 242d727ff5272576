// revocationStoreWriter: keeps the revocation store on disk in step with the
// control store's revocation tables, without the store's mutex held through
// the rewrite and its fsyncs.
//
// Contract:
//   - The owner (the control store) describes every change of its tables
//     with a `stage...` call made under its own mutex, in the order the
//     changes happen there; each call gives the change's sequence number.
//     The writer applies the staged changes, in that order, to tables of its
//     own: the snapshot a rewrite encodes is the owner's tables as they were
//     after the last change it covers.
//   - `flush(n)` returns once a rewrite covering change n is on disk, or with
//     the error of the rewrite that tried. Rewrites are serialised by the
//     writer's own mutex and each covers every change staged before it began,
//     so a waiter often finds its change written by another's rewrite (writes
//     coalesce), and a snapshot never overwrites a later one. A failed
//     rewrite leaves the file as it was; the next flush of any change writes
//     everything again.
//   - Lock order: the owner's mutex, then `queueMu_` (staging); `writeMu_`,
//     then `queueMu_` (flush). `flush` blocks on the file system and must be
//     called without the owner's mutex held.
//   - Without a path nothing is kept or written, and `flush` succeeds at once.
//   - Not copyable.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "relay/control/control_persistence.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/filesystem.hpp"

namespace control {

class revocationStoreWriter {
 public:
  using sequence = std::uint64_t;

  // `fs` must outlive the writer; an empty path keeps nothing.
  revocationStoreWriter(std::string path, platform::fileSystem& fs);
  revocationStoreWriter(const revocationStoreWriter&) = delete;
  revocationStoreWriter& operator=(const revocationStoreWriter&) = delete;

  bool enabled() const { return !path_.empty(); }

  // Start-up, under the owner's mutex: the tables the owner begins with;
  // what was staged before is already in them and is dropped.
  void reset(const revocationTablesView& tables);

  // One change each, made under the owner's mutex (IDs as the owner keeps them).
  sequence stageRevokedDevice(const std::string& accountID, const std::string& deviceID);
  sequence stageRevokedSerial(const std::string& accountID, const std::string& serial);
  sequence stageRevokedGrant(const std::string& ownerAccountID, const std::string& grantID);
  sequence stageDeletion(const std::string& accountID, const accountDeletionRecord& record);
  // The account's revocations go (its deletion mark replaces them).
  sequence stageDroppedRevocations(const std::string& accountID);
  // No change: the next rewrite is asked for all the same (a retry of one
  // that failed, or a repeated step that rewrites the file again).
  sequence stageRewrite();

  // Blocks until change `upTo` is on disk (see the contract).
  platform::error flush(sequence upTo);

  // The changes staged and not yet taken by a rewrite (for tests).
  std::size_t pendingChanges() const;
  // The writer's own tables after every staged change (for tests); takes
  // the rewrite lock, so it waits for a rewrite under way.
  revocationTables tablesForTest();

 private:
  enum class changeKind { device, serial, grant, deletion, dropRevocations, rewrite };
  struct change {
    changeKind kind = changeKind::rewrite;
    std::string accountID;
    std::string id;  // device ID, serial or grant ID
    accountDeletionRecord record;
  };
  sequence stage(change c);
  void applyPendingLocked();  // expects writeMu_

  const std::string path_;
  platform::fileSystem& fs_;

  mutable std::mutex queueMu_;
  std::vector<change> pending_;  // guarded by queueMu_
  sequence staged_ = 0;          // guarded by queueMu_; the last sequence handed out

  std::mutex writeMu_;
  revocationTables tables_;  // guarded by writeMu_; every change up to applied_
  sequence applied_ = 0;     // guarded by writeMu_
  sequence written_ = 0;     // guarded by writeMu_; the last change known on disk
};

}  // namespace control
