// Test helpers for the control store: real Ed25519 accounts and devices,
// membership certificates signed by the account key, control requests and
// grants signed as a client signs them, a peer that reads and seeds the
// store's private state (revocations, deletions, allocations, messages) and
// checks its indexes, and for the durable files a temporary directory and a
// file system that counts and fails chosen calls.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "relay/control/control_delegation.hpp"
#include "relay/control/control_membership.hpp"
#include "relay/control/control_protocol.hpp"
#include "relay/control/control_store.hpp"
#include "relay/platform/async/signal.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/platform/encoding.hpp"

namespace control {

// Reads and seeds private store state; checks that every index agrees with
// the map it indexes.
class controlStoreTestPeer {
 public:
  // Seeded as the store records them, so the revocation store's writer sees them too.
  static void revokeDevice(controlStore& s, const std::string& account, const std::string& device) {
    // The device ID is lower-cased before it is recorded, so revoked() and the store's lookups see
    // one spelling whatever case the test passed. The default time point is used as the revocation
    // time.
    std::lock_guard lock(s.mu_);
    s.recordRevokedDeviceLocked(account, lowerIdentifier(device), controlClock::time_point{});
  }
  // Same as revokeDevice, for a membership serial: lower-cased, and recorded through the store's
  // own step so the writer stages it.
  static void revokeSerial(controlStore& s, const std::string& account, const std::string& serial) {
    std::lock_guard lock(s.mu_);
    s.recordRevokedSerialLocked(account, lowerIdentifier(serial), controlClock::time_point{});
  }
  // Grants are keyed by their owner account, and the grant ID is lower-cased like the other
  // revoked IDs.
  static void revokeGrant(controlStore& s, const std::string& owner, const std::string& grantID) {
    std::lock_guard lock(s.mu_);
    s.recordRevokedGrantLocked(owner, lowerIdentifier(grantID), controlClock::time_point{});
  }
  static void markDeleted(controlStore& s, const std::string& account) {
    std::lock_guard lock(s.mu_);
    // Any fixed record serves here. Tests that need particular fields use setDeletion instead.
    s.setAccountDeletionLocked(account, accountDeletionRecord{std::string(64, 'a'), 1, 0});
  }
  static std::optional<accountDeletionRecord> deletion(controlStore& s, const std::string& account) {
    std::lock_guard lock(s.mu_);
    // The record is copied out while mu_ is held, so the caller keeps a value that later store
    // calls cannot change.
    auto it = s.deletedAccounts_.find(account);
    if (it == s.deletedAccounts_.end()) return std::nullopt;
    return it->second;
  }
  // Lower-cased IDs revoked for the account: devices, serials, grants.
  struct revocations {
    std::set<std::string> devices, serials, grants;
  };
  static revocations revoked(controlStore& s, const std::string& account) {
    std::lock_guard lock(s.mu_);
    revocations out;
    // Only the IDs are collected and the revocation times are dropped. An account missing from a
    // table leaves that set empty.
    auto keys = [&](const revocationTable& table, std::set<std::string>& into) {
      if (auto it = table.find(account); it != table.end())
        for (const auto& [id, when] : it->second) into.insert(id);
    };
    keys(s.revokedDevices_, out.devices);
    keys(s.revokedSerials_, out.serials);
    keys(s.revokedGrants_, out.grants);
    return out;
  }
  static bool hasReplay(controlStore& s, const std::string& key) {
    std::lock_guard lock(s.mu_);
    // The lookup key carries the text and its std::hash<std::string_view> value. expectConsistent
    // checks that each stored node's keyHash is that same value, which lets this probe match a
    // stored record.
    return s.replays_.contains(controlStore::replayKeyText{key, std::hash<std::string_view>{}(key)});
  }
  static void putReplay(controlStore& s, const std::string& key, controlReplayRecord record) {
    std::lock_guard lock(s.mu_);
    // This goes through the store's own locked insert rather than writing replays_ directly, so
    // whatever indexes that insert keeps stay in step for expectConsistent.
    s.putReplayLocked(key, std::move(record));
  }
  // The replay expiry heap's entries, and how many of them are dead.
  struct replayDeadlineCounts {
    std::size_t entries = 0, dead = 0;
    friend bool operator==(const replayDeadlineCounts&, const replayDeadlineCounts&) = default;
  };
  static replayDeadlineCounts replayDeadlines(controlStore& s) {
    std::lock_guard lock(s.mu_);
    // Dead entries stay in the heap and are also counted in deadReplayDeadlines_, so entries minus
    // dead gives the live count.
    return {s.replayDeadlines_.size(), s.deadReplayDeadlines_.size()};
  }
  static bool hasAllocation(controlStore& s, const std::string& id) {
    std::lock_guard lock(s.mu_);
    return s.allocations_.contains(id);
  }
  static void putExchange(controlStore& s, const delegatedExchangeKey& key, delegatedExchangeRecord record) {
    std::lock_guard lock(s.mu_);
    s.putDelegatedExchangeLocked(key, std::move(record));
  }
  // Puts a message straight into a mailbox (created when missing).
  static void putMessage(controlStore& s, const controlMemberKey& box, controlDescriptionEnvelope message) {
    std::lock_guard lock(s.mu_);
    auto& mailbox = s.mailboxLocked(box);
    s.putMessageLocked(mailbox, std::move(message));
  }
  static void signalOf(controlStore& s, const controlMemberKey& key) {
    std::lock_guard lock(s.mu_);
    s.signalLocked(key);
  }
  static void purge(controlStore& s, const std::string& account) {
    std::lock_guard lock(s.mu_);
    s.purgeAccountControlStateLocked(account);
  }
  static void setDeletion(controlStore& s, const std::string& account, const accountDeletionRecord& record) {
    std::lock_guard lock(s.mu_);
    s.setAccountDeletionLocked(account, record);
  }
  // A rewrite of the revocation store, as the store's own steps ask for one.
  static platform::error persist(controlStore& s) {
    // The sequence returned by stageRewrite names the staged rewrite that flush must write out.
    revocationStoreWriter::sequence written = 0;
    {
      std::lock_guard lock(s.mu_);
      // Staging reads the store's tables, so it runs under mu_.
      written = s.revocations_.stageRewrite();
    }
    // The flush runs after the lock is released, so the store's mutex is not held while the file
    // is written.
    return s.revocations_.flush(written);
  }
  // The journal bound the store refuses new deletions at (a test seam, so
  // that filling the journal takes a few lines instead of 32 MiB).
  static void setJournalCapacity(controlStore& s, std::uint64_t bytes) {
    std::lock_guard lock(s.mu_);
    s.journalCapacityBytes_ = bytes;
  }
  // The revocation store's writer holds exactly the store's tables (as
  // the file keeps them: IDs only), once everything staged is applied.
  static void expectWriterInStep(controlStore& s) {
    // The writer's tables are read before mu_ is taken, so the store's mutex is not held while
    // they are fetched.
    const revocationTables written = s.revocations_.tablesForTest();
    std::lock_guard lock(s.mu_);
    // Revocation times are dropped on both sides, so only the per-account ID sets are compared.
    auto ids = [](const revocationTable& table) {
      std::map<std::string, std::set<std::string>> out;
      for (const auto& [account, entries] : table)
        for (const auto& [id, when] : entries) out[account].insert(id);
      return out;
    };
    EXPECT_EQ(ids(written.revokedDevices), ids(s.revokedDevices_));
    EXPECT_EQ(ids(written.revokedSerials), ids(s.revokedSerials_));
    EXPECT_EQ(ids(written.revokedGrants), ids(s.revokedGrants_));
    std::map<std::string, std::string> deletions, stored;
    // Deletion records are compared through their journal-line text. Two records count as equal
    // exactly when they render the same line for the account.
    for (const auto& [account, r] : written.deletedAccounts)
      deletions[account] = accountDeletionJournalLine(account, r);
    for (const auto& [account, r] : s.deletedAccounts_) stored[account] = accountDeletionJournalLine(account, r);
    EXPECT_EQ(deletions, stored);
  }
  // Whether another thread could take the store's mutex right now.
  static bool mutexFree(controlStore& s) {
    // The probe runs on a separate thread, so the answer covers every holder, including the
    // calling thread. It is read only after join, which orders the write before the read.
    bool free = false;
    std::thread probe([&] {
      if (s.mu_.try_lock()) {
        free = true;
        s.mu_.unlock();
      }
    });
    probe.join();
    return free;
  }
  static void putAllocation(controlStore& s, const std::string& id, controlAllocationRecord record) {
    std::lock_guard lock(s.mu_);
    s.putAllocationLocked(id, std::move(record));
  }
  static std::optional<controlMemberRecord> member(controlStore& s, const controlMemberKey& key) {
    std::lock_guard lock(s.mu_);
    auto it = s.members_.find(key);
    if (it == s.members_.end()) return std::nullopt;
    // A copy of the record is returned, and std::nullopt when the key has no member.
    return it->second.record;
  }
  static std::optional<controlLeaseRecord> lease(controlStore& s, const controlMemberKey& key) {
    std::lock_guard lock(s.mu_);
    auto it = s.leases_.find(key);
    if (it == s.leases_.end()) return std::nullopt;
    // A copy of the lease record, or std::nullopt when there is no lease for the key.
    return it->second.record;
  }
  static bool hasMailbox(controlStore& s, const controlMemberKey& key) {
    std::lock_guard lock(s.mu_);
    return s.mailboxes_.contains(key);
  }
  static std::shared_ptr<platform::signal> signal(controlStore& s, const controlMemberKey& key) {
    std::lock_guard lock(s.mu_);
    auto it = s.mailboxSignals_.find(key);
    // The shared_ptr copy keeps the signal alive after the lock is released. nullptr means no
    // signal is registered for the key.
    return it == s.mailboxSignals_.end() ? nullptr : it->second;
  }
  static std::optional<delegatedExchangeRecord> exchange(controlStore& s, const delegatedExchangeKey& key) {
    std::lock_guard lock(s.mu_);
    auto it = s.delegatedExchanges_.find(key);
    if (it == s.delegatedExchanges_.end()) return std::nullopt;
    return it->second;
  }
  static std::vector<controlDescriptionEnvelope> messages(controlStore& s, const controlMemberKey& key) {
    std::lock_guard lock(s.mu_);
    std::vector<controlDescriptionEnvelope> out;
    if (auto it = s.mailboxes_.find(key); it != s.mailboxes_.end()) {
      // Messages come out in the mailbox map's order of message IDs. A missing mailbox gives an
      // empty vector.
      for (const auto& [id, m] : it->second) out.push_back(m);
    }
    return out;
  }
  static void prune(controlStore& s, controlClock::time_point now) {
    std::lock_guard lock(s.mu_);
    s.pruneLocked(now);
  }

  // Every index holds exactly the entries its map implies; mailboxes hold at
  // most 32 messages. Failures are reported as test failures.
  static void expectConsistent(controlStore& s) {
    // mu_ is held for the whole check. An ASSERT_ failure returns from this function early, and
    // the guard still unlocks.
    std::lock_guard lock(s.mu_);
    // The lease and idle indexes trail: one entry per lease (idle member), of
    // its key, at or before its expiry (last request).
    EXPECT_EQ(s.leaseExpiry_.size(), s.leases_.size());
    for (const auto& [key, lease] : s.leases_) {
      EXPECT_EQ(lease.expiry.at->second, key);
      EXPECT_EQ(lease.expiry.at->first, lease.expiry.time);
      EXPECT_LE(lease.expiry.time, lease.record.expiresAt);
    }
    std::size_t messages = 0;
    std::size_t empty = 0;
    for (auto& slot : s.mailboxes_) {
      const auto& [key, box] = slot;
      // The bound is the store's mailbox constant.
      EXPECT_LE(box.size(), controlMaximumMailboxMessages);
      messages += box.size();
      if (box.empty()) {
        ++empty;
        // emptyMailboxes_ holds a pointer to the key stored in the map node. A copy of the key
        // with equal text would not match.
        EXPECT_TRUE(s.emptyMailboxes_.contains(&key));  // the mailbox's own key
      }
      for (const auto& [id, m] : box) {
        EXPECT_EQ(id, m.messageID);
        // The entry refers to the message where it is stored.
        auto entry = s.messageExpiry_.find({m.expiresAtMilliseconds, {&slot, &m}});
        // ASSERT stops the check here, because the two lines after it dereference the found entry.
        ASSERT_NE(entry, s.messageExpiry_.end());
        EXPECT_EQ(entry->ref.box, &slot);
        EXPECT_EQ(entry->ref.message, &m);
      }
    }
    EXPECT_EQ(s.emptyMailboxes_.size(), empty);
    // messageCount_ is a running total that must equal the sum over all mailboxes.
    EXPECT_EQ(s.messageCount_, messages);
    // There must be one expiry entry per stored message, with none left over for erased ones.
    EXPECT_EQ(s.messageExpiry_.size(), messages);
    std::size_t idle = 0;
    for (const auto& [key, entry] : s.members_) {
      // A member is idle exactly when it has neither a lease nor a mailbox. For example, a member
      // with a mailbox that holds zero messages is not idle.
      const bool shouldIdle = !s.leases_.contains(key) && !s.mailboxes_.contains(key);
      EXPECT_EQ(entry.idle, shouldIdle);
      auto lease = s.leases_.find(key);
      // entry.lease and entry.signal cache the addresses of the values in leases_ and
      // mailboxSignals_. Each must be nullptr when the key is absent there.
      EXPECT_EQ(entry.lease, lease == s.leases_.end() ? nullptr : &lease->second);
      auto signal = s.mailboxSignals_.find(key);
      EXPECT_EQ(entry.signal, signal == s.mailboxSignals_.end() ? nullptr : &signal->second);
      if (entry.idle) {
        ++idle;
        EXPECT_EQ(entry.idleEntry.at->second, key);
        EXPECT_EQ(entry.idleEntry.at->first, entry.idleEntry.time);
        // The idle index time must be at or before lastSeen, just as a lease's index time must be
        // at or before its expiry.
        EXPECT_LE(entry.idleEntry.time, entry.record.lastSeen);
      }
    }
    // idleMembers_ must hold one entry per idle member and nothing else.
    EXPECT_EQ(s.idleMembers_.size(), idle);
    // The replay table's keys view their nodes' keys and carry their hashes.
    std::set<std::string_view> replayKeys;
    for (const auto& [key, node] : s.replays_) {
      ASSERT_TRUE(node);
      // Each map key holds a pointer to its node and a copy of the node's hash, so the key's text
      // stays valid as long as the node does.
      EXPECT_EQ(key.node, node.get());
      EXPECT_EQ(key.hash, node->keyHash);
      EXPECT_EQ(node->keyHash, std::hash<std::string_view>{}(node->key));
      // Two nodes with the same key text would mean one request is stored twice.
      EXPECT_TRUE(replayKeys.insert(node->key).second) << "two records under " << node->key;
      // A lookup by text and hash alone must reach the same node, or hasReplay and the store's own
      // lookups would miss it.
      auto found = s.replays_.find(controlStore::replayKeyText{node->key, node->keyHash});
      ASSERT_NE(found, s.replays_.end());
      EXPECT_EQ(found->second.get(), node.get());
    }
    // The replay expiry heap: one live entry per record, with the record's
    // time and node; every other entry dead, and listed (once) as dead.
    const auto& deadlines = s.replayDeadlines_;
    // The heap order is checked with laterDeadline as the comparator.
    EXPECT_TRUE(std::is_heap(deadlines.begin(), deadlines.end(), controlStore::laterDeadline{}));
    // For example, 3 stored records and 2 dead entries must give a heap of exactly 5 entries.
    EXPECT_EQ(deadlines.size(), s.replays_.size() + s.deadReplayDeadlines_.size());
    std::map<std::uint64_t, const controlStore::replayDeadline*> bySequence;
    for (const auto& entry : deadlines) {
      // Every heap entry has a unique sequence number, and none exceeds the store's counter.
      EXPECT_TRUE(bySequence.emplace(entry.sequence, &entry).second) << "sequence " << entry.sequence;
      EXPECT_LE(entry.sequence, s.replaySequence_);
    }
    for (const auto& [key, node] : s.replays_) {
      // A record's own deadline sequence must never be marked dead.
      EXPECT_FALSE(s.deadReplayDeadlines_.contains(node->deadline));
      auto entry = bySequence.find(node->deadline);
      ASSERT_NE(entry, bySequence.end());
      EXPECT_EQ(entry->second->expiresAt, node->record.expiresAt);
      EXPECT_EQ(entry->second->node, node.get());
      EXPECT_EQ(entry->second->keyHash, node->keyHash);
      bySequence.erase(entry);  // so two records cannot share one entry
    }
    // After each live record removes its entry, the leftovers must be exactly the dead set: same
    // size and same members.
    EXPECT_EQ(bySequence.size(), s.deadReplayDeadlines_.size());
    for (const std::uint64_t dead : s.deadReplayDeadlines_) EXPECT_TRUE(bySequence.contains(dead));
    EXPECT_EQ(s.allocationExpiry_.size(), s.allocations_.size());
    std::size_t hosted = 0;
    for (const auto& [host, ids] : s.allocationsByHost_) hosted += ids.size();
    // Every allocation must be listed under exactly one host, so the per-host counts sum to the
    // total.
    EXPECT_EQ(hosted, s.allocations_.size());
    // Exchanges must have one expiry entry each.
    EXPECT_EQ(s.exchangeExpiry_.size(), s.delegatedExchanges_.size());

    // The per-account indexes, rebuilt from the maps they index.
    using refs = std::set<std::pair<controlMemberKey, std::string>>;
    std::map<std::string, std::set<std::string>> devices;
    std::map<controlMemberKey, std::set<std::string>> serials;
    // Serials are indexed by (account, serial) in a controlMemberKey, mapping to the device IDs
    // that hold that serial.
    for (const auto& [key, entry] : s.members_) {
      devices[key.accountID].insert(key.deviceID);
      serials[{key.accountID, entry.record.serialNumber}].insert(key.deviceID);
    }
    // A device counts for its account if it has a member record, a mailbox or a signal.
    for (const auto& [key, box] : s.mailboxes_) devices[key.accountID].insert(key.deviceID);
    for (const auto& [key, signal] : s.mailboxSignals_) devices[key.accountID].insert(key.deviceID);
    std::map<std::string, std::set<std::string>> listedDevices;
    for (const auto& [account, ids] : s.devicesByAccount_) {
      // An account with no devices must have no list at all, not an empty one.
      EXPECT_FALSE(ids.empty());
      listedDevices[account].insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(listedDevices, devices);
    EXPECT_EQ(s.membersBySerial_, serials);
    std::map<controlMemberKey, refs> bySender, delegated;
    for (const auto& [key, box] : s.mailboxes_) {
      for (const auto& [id, m] : box) {
        bySender[{key.accountID, m.senderDeviceID}].insert({key, id});
        // A delegated message is indexed under its owner account and under its controller account,
        // each paired with the sender device. Empty account IDs are skipped.
        for (const auto& a : {m.delegatedOwnerAccountID, m.delegatedControllerAccountID})
          if (!a.empty()) delegated[{a, m.senderDeviceID}].insert({key, id});
      }
    }
    std::map<controlMemberKey, refs> indexedBySender;
    for (const auto& [sender, sent] : s.messagesBySender_) {
      EXPECT_FALSE(sent.empty());
      for (const auto& ref : sent) {
        // Each reference names a stored message in its mailbox.
        auto box = s.mailboxes_.find(ref.box->first);
        ASSERT_NE(box, s.mailboxes_.end());
        EXPECT_EQ(&*box, ref.box);
        auto m = box->second.find(ref.message->messageID);
        ASSERT_NE(m, box->second.end());
        EXPECT_EQ(&m->second, ref.message);
        // The insert must succeed, so one sender list cannot reference the same message twice.
        EXPECT_TRUE(indexedBySender[sender].insert({ref.box->first, ref.message->messageID}).second);
      }
    }
    EXPECT_EQ(indexedBySender, bySender);
    EXPECT_EQ(s.delegatedMessages_, delegated);
    std::map<controlMemberKey, std::set<std::string>> byController;
    // Allocations are indexed by (account, controller device), by account, and by host. The host
    // index is checked above only through its total count.
    for (const auto& [id, r] : s.allocations_) byController[{r.accountID, r.controllerDeviceID}].insert(id);
    EXPECT_EQ(s.allocationsByController_, byController);
    std::map<std::string, std::set<std::string>, std::less<>> byAccount;
    for (const auto& [id, r] : s.allocations_) byAccount[r.accountID].insert(id);
    EXPECT_EQ(s.allocationsByAccount_, byAccount);
    std::map<std::string, std::set<delegatedExchangeKey>> exchanges;
    for (const auto& [key, r] : s.delegatedExchanges_) exchanges[r.controllerAccountID].insert(key);
    EXPECT_EQ(s.exchangesByController_, exchanges);
    // Each record is on the list of every account it names (signer, host
    // account, the cached invitation's controller and owners), once, and on
    // no other; every list holds only stored records, and none is empty.
    std::size_t listed = 0;
    for (const auto& [account, list] : s.replaysByAccount_) {
      ASSERT_TRUE(list);
      // The map key is a view into the list's own accountID storage, so the key's data pointer
      // must be the list's string.
      EXPECT_EQ(account.data(), list->accountID.data());
      EXPECT_FALSE(list->replays.empty());
      for (const auto* node : list->replays) {
        auto it = s.replays_.find(controlStore::replayKeyText{node->key, node->keyHash});
        ASSERT_NE(it, s.replays_.end());
        EXPECT_EQ(it->second.get(), node);
        // The record's back-links must name this list exactly once.
        EXPECT_EQ(std::ranges::count(node->accounts, list.get()), 1);
        ++listed;
      }
    }
    std::size_t named = 0;
    for (const auto& [key, node] : s.replays_) {
      const auto& r = node->record;
      std::set<std::string> accounts;
      for (const auto& a : {r.accountID, r.hostAccountID}) accounts.insert(a);
      if (r.response.invitation) {
        accounts.insert(r.response.invitation->controllerAccount.accountID);
        for (const auto& a : r.response.invitation->authorizations) accounts.insert(a.ownerAccount.accountID);
      }
      // The empty ID is removed because a record may carry no host account.
      accounts.erase("");
      std::set<std::string> onLists;
      for (const auto* list : node->accounts) {
        ASSERT_TRUE(list);
        onLists.insert(list->accountID);
        auto it = s.replaysByAccount_.find(std::string_view(list->accountID));
        ASSERT_NE(it, s.replaysByAccount_.end());
        EXPECT_EQ(it->second.get(), list);
        EXPECT_TRUE(list->replays.contains(node.get()));
      }
      EXPECT_EQ(onLists, accounts);
      // The sets are equal, so matching sizes proves node->accounts holds no list twice.
      EXPECT_EQ(node->accounts.size(), accounts.size());
      named += node->accounts.size();
    }
    EXPECT_EQ(listed, named);
    for (const auto& [account, record] : s.deletedAccounts_) {
      // Each deleted account must also appear in deletedAccountKeys_ under its full diagnostic
      // hash.
      EXPECT_TRUE(s.deletedAccountKeys_.contains(control::fullDiagnosticHash(account)));
    }
    // Both helpers run while mu_ is still held by this function.
    expectGrantIndexesInStep(s);
    expectInvitationsInStep(s.invitations_);
  }

  // ---- invitations
  static std::size_t invitationCount(controlStore& s) {
    std::lock_guard lock(s.mu_);
    return s.invitations_.size();
  }
  static std::size_t codeCount(controlStore& s) {
    std::lock_guard lock(s.mu_);
    // codes_ holds one digest per pending invitation, as expectInvitationsInStep checks.
    return s.invitations_.codes_.size();
  }
  static std::optional<controlInvitation> invitation(controlStore& s, const std::string& id) {
    std::lock_guard lock(s.mu_);
    // The ID is lower-cased before the lookup, and the result is copied out while mu_ is held.
    const controlInvitation* found = s.invitations_.find(lowerIdentifier(id));
    if (!found) return std::nullopt;
    return *found;
  }
  // Whether revoking one more grant of `owner` would pass the revocation
  // store's bounds.
  static bool grantRevocationFits(controlStore& s, const std::string& owner) {
    std::lock_guard lock(s.mu_);
    // The error check runs against a view of the current tables. No error means the add fits.
    return !revocationCapacityError(s.revocationViewLocked(), owner, false, false, true);
  }
  static std::size_t revocationBytesLeft(controlStore& s) {
    std::lock_guard lock(s.mu_);
    // The remainder is taken against the same view and size function that the capacity check uses.
    return maximumRevocationTableBytes - revocationTableBytes(s.revocationViewLocked());
  }
  static std::size_t revokedGrantCount(controlStore& s, const std::string& owner) {
    std::lock_guard lock(s.mu_);
    auto it = s.revokedGrants_.find(owner);
    return it == s.revokedGrants_.end() ? 0 : it->second.size();
  }
  // Seeds revoked devices without staging them one by one (bulk set-up).
  static void seedRevokedDevices(controlStore& s, const std::string& account, std::size_t n) {
    std::lock_guard lock(s.mu_);
    // Entries are written into the table directly, bypassing the per-revocation steps.
    auto& table = s.revokedDevices_[account];
    // Random UUIDs make the n keys distinct in practice, so the table grows by n.
    for (std::size_t i = 0; i < n; ++i) table[platform::randomUUID()] = controlClock::time_point{};
    // reset hands the writer the whole current view at once, which brings it back in step after
    // the direct writes.
    s.revocations_.reset(s.revocationViewLocked());
  }

 private:
  static void expectGrantIndexesInStep(controlStore& s) {
    using ownerGrant = controlStore::ownerGrant;
    std::map<ownerGrant, std::set<delegatedExchangeKey>> exchanges;
    // The owner comes from the exchange key and the grant ID from the record.
    for (const auto& [key, r] : s.delegatedExchanges_) exchanges[{key.ownerAccountID, r.grantID}].insert(key);
    EXPECT_EQ(s.exchangesByGrant_, exchanges);
    std::map<ownerGrant, std::set<std::string>> allocations;
    for (const auto& [id, r] : s.allocations_)
      if (!r.grantID.empty()) allocations[{r.hostAccount(), r.grantID}].insert(id);
    EXPECT_EQ(s.allocationsByGrant_, allocations);
    std::map<ownerGrant, std::set<const controlStore::replayNode*>> replays;
    for (const auto& [key, node] : s.replays_) {
      const auto& r = node->record;
      // A record is indexed under its own grant only when both the grant ID and the host account
      // are set. Each authorization in a cached invitation adds the record under that owner and
      // the lower-cased grant ID.
      if (!r.grantID.empty() && !r.hostAccountID.empty()) replays[{r.hostAccountID, r.grantID}].insert(node.get());
      if (r.response.invitation) {
        for (const auto& a : r.response.invitation->authorizations)
          replays[{a.ownerAccount.accountID, lowerIdentifier(a.grant.claims.grantID)}].insert(node.get());
      }
    }
    EXPECT_EQ(s.replaysByGrant_, replays);
    std::map<ownerGrant, std::set<std::pair<controlMemberKey, std::string>>> messages;
    for (const auto& [key, box] : s.mailboxes_) {
      for (const auto& [id, m] : box)
        if (!m.delegatedGrantID.empty()) messages[{m.delegatedOwnerAccountID, m.delegatedGrantID}].insert({key, id});
    }
    EXPECT_EQ(s.messagesByGrant_, messages);
  }

  // This receives the table directly and relies on the caller already holding the store's mutex.
  static void expectInvitationsInStep(const invitationTable& t) {
    std::set<std::pair<std::uint64_t, std::string>> all, pending;
    std::map<controlMemberKey, std::set<std::string>> byController;
    std::map<std::string, std::set<std::string>, std::less<>> byAccount;
    std::size_t codes = 0;
    // The number of stored invitations is checked against the store's maximum.
    EXPECT_LE(t.byID_.size(), controlMaximumInvitations);
    for (const auto& [id, entry] : t.byID_) {
      const controlInvitation& inv = entry.invitation;
      EXPECT_EQ(id, inv.invitationID);
      // A stored invitation must never keep its plain code. Only the digest is kept, as the key in
      // codes_.
      EXPECT_TRUE(inv.code.empty()) << "a stored code";
      all.emplace(inv.expiresAtMilliseconds, id);
      byAccount[inv.controllerAccount.accountID].insert(id);
      for (const auto& a : inv.authorizations) byAccount[a.ownerAccount.accountID].insert(id);
      // A pending invitation must have its code digest in codes_ pointing back to its ID, and must
      // be indexed by its controller's account and lower-cased device ID.
      if (inv.status == invitationPending) {
        pending.emplace(inv.expiresAtMilliseconds, id);
        byController[{inv.controllerAccount.accountID, lowerIdentifier(inv.controllerCertificate.claims.deviceID)}]
            .insert(id);
        auto code = t.codes_.find(entry.codeDigest);
        ASSERT_NE(code, t.codes_.end());
        EXPECT_EQ(code->second, id);
        ++codes;
      } else {
        // A non-pending invitation keeps no digest, so its code can no longer be looked up.
        EXPECT_TRUE(entry.codeDigest.empty());
      }
    }
    // codes_ must hold the pending invitations' digests and nothing else.
    EXPECT_EQ(t.codes_.size(), codes);
    EXPECT_EQ(t.byExpiry_, all);
    EXPECT_EQ(t.pendingByExpiry_, pending);
    EXPECT_EQ(t.pendingByController_, byController);
    // byAccount_ lists each invitation under its controller account and under every owner account
    // in its authorizations.
    EXPECT_EQ(t.byAccount_, byAccount);
  }

 public:
};

namespace testSupport {

using namespace std::chrono_literals;

// A fixed wall clock well after the epoch; tests move it explicitly.
inline const controlClock::time_point baseTime =
    controlClock::time_point(std::chrono::milliseconds(1'760'000'000'000));

// Unix milliseconds as an unsigned value, the form the request fields hold.
inline std::uint64_t ms(controlClock::time_point t) { return static_cast<std::uint64_t>(unixMilliseconds(t)); }

// This one service ID is shared by newAuthorization's default and the durable store's settings.
inline const std::string testServiceID = std::string(64, 'c');

// An account key pair plus a profile whose ID is derived from the public key.
struct testAccount {
  platform::ed25519KeyPair key;
  accountProfile profile;
};

struct testDevice {
  // Each device holds a copy of its account, including the key seed, so signCertificate can
  // re-sign later.
  testAccount account;
  platform::ed25519KeyPair key;
  membershipCertificate certificate;

  const std::string& accountID() const { return account.profile.accountID; }
  const std::string& deviceID() const { return certificate.claims.deviceID; }
  const std::string& serial() const { return certificate.claims.serialNumber; }
  // The device ID is lower-cased, matching how the store keys members, leases and mailboxes.
  controlMemberKey memberKey() const { return {accountID(), lowerIdentifier(deviceID())}; }
};

inline testAccount newTestAccount() {
  testAccount a;
  // value() assumes key generation succeeded.
  a.key = platform::generateEd25519KeyPair().value();
  a.profile.version = accountProfileVersion;
  a.profile.signingPublicKey = a.key.publicKey;
  // The account ID is the hex SHA-256 of the public key.
  a.profile.accountID = platform::encodeHex(platform::sha256(a.key.publicKey));
  a.profile.createdAtMilliseconds = 1'700'000'000'000;
  a.profile.registrationState = "registered";
  return a;
}

// Signs (or re-signs) the certificate with the account key, e.g. after a test
// changed its serial.
inline void signCertificate(testDevice& d) {
  // The canonical claims are signed with the account's seed. Any change to the claims needs this
  // call again.
  d.certificate.accountSignature =
      platform::ed25519Sign(d.account.key.seed, platform::asBytes(canonicalMembershipClaims(d.certificate.claims)))
          .value();
}

// `deviceID` may be given in any case (empty: a random UUID).
inline testDevice newTestDevice(const testAccount& account, std::vector<std::string> capabilities,
                                std::string name = "Studio Mac", std::string deviceID = {}) {
  testDevice d;
  d.account = account;
  d.key = platform::generateEd25519KeyPair().value();
  auto& c = d.certificate.claims;
  c.version = membershipClaimsVersion;
  c.accountID = account.profile.accountID;
  // A given ID keeps the case it was passed in. memberKey lower-cases it when a key is needed.
  c.deviceID = deviceID.empty() ? platform::randomUUID() : std::move(deviceID);
  c.deviceName = std::move(name);
  c.deviceSigningPublicKey = d.key.publicKey;
  c.capabilities = std::move(capabilities);
  c.issuedAtMilliseconds = 1'700'000'000'000;
  // A fresh serial for each device, so two devices never share one by chance.
  c.serialNumber = platform::randomUUID();
  signCertificate(d);
  return d;
}

inline testDevice newHost(const testAccount& a, std::string name = "Studio Mac") {
  // A host carries only the "controllable" capability.
  return newTestDevice(a, {"controllable"}, std::move(name));
}
inline testDevice newController(const testAccount& a, std::string name = "Travel iPad") {
  // A controller carries only the "controller" capability.
  return newTestDevice(a, {"controller"}, std::move(name));
}

// A request from `d` about `hostDeviceID`, issued at `issued` and living
// `life`; sign() must follow once the fields are set.
inline controlRequest newRequest(const testDevice& d, std::string operation, std::string hostDeviceID,
                                 controlClock::time_point issued, std::chrono::milliseconds life) {
  // The request has no nonce and no signature yet. sign() adds both.
  controlRequest r;
  r.version = controlProtocolVersion;
  r.operation = std::move(operation);
  r.account = d.account.profile;
  r.deviceCertificate = d.certificate;
  r.hostDeviceID = std::move(hostDeviceID);
  r.issuedAtMilliseconds = ms(issued);
  // For example, issued at baseTime with life 60s gives an expiry 60,000 ms after issued.
  r.expiresAtMilliseconds = ms(issued + life);
  return r;
}

// Fresh nonce (unless one is set) and the device signature over the signing payload.
inline controlRequest& sign(controlRequest& r, const testDevice& d) {
  // A nonce that is already set is kept, so a test can send the same nonce twice. The signature is
  // recomputed on every call.
  if (r.nonce.empty()) r.nonce = platform::randomBytes(controlNonceBytes);
  r.signature = platform::ed25519Sign(d.key.seed, platform::asBytes(controlRequestSigningPayload(r))).value();
  return r;
}

// This takes the request by value and returns a signed copy.
inline controlRequest signed_(controlRequest r, const testDevice& d) {
  sign(r, d);
  return r;
}

// A grant from the host's owner account to `controller`, signed by the owner
// account key.
inline delegatedControlAuthorization newAuthorization(const testDevice& host, const testDevice& controller,
                                                      std::string serviceID = testServiceID) {
  delegatedControlAuthorization proof;
  // The proof carries both profiles and both certificates alongside the grant claims.
  proof.ownerAccount = host.account.profile;
  proof.controllerAccount = controller.account.profile;
  proof.controllerCertificate = controller.certificate;
  proof.targetHostCertificate = host.certificate;
  auto& g = proof.grant.claims;
  g.version = controlGrantVersion;
  g.grantID = platform::randomUUID();
  g.serviceID = std::move(serviceID);
  g.ownerAccountID = host.accountID();
  g.controllerAccountID = controller.accountID();
  g.controllerDeviceID = controller.deviceID();
  // The grant binds the controller's and host's current serials, so re-serialling either device
  // makes a grant built earlier name the old serial.
  g.controllerMembershipSerialNumber = controller.serial();
  g.targetHostDeviceID = host.deviceID();
  g.targetHostMembershipSerialNumber = host.serial();
  g.lifetime = std::string(grantLifetimeUntilRevoked);
  g.issuedAtMilliseconds = 1'700'000'000'000;
  // Signed by the host's account key, which is the owner.
  proof.grant.ownerSignature =
      platform::ed25519Sign(host.account.key.seed, platform::asBytes(controlGrantSigningPayload(g))).value();
  return proof;
}

// Builders for the operations under test, already signed.
inline controlRequest leaseRequest(const testDevice& host, std::string operation,
                                   controlClock::time_point issued,
                                   std::chrono::milliseconds life = 60s) {
  // A host asks about itself, so hostDeviceID is its own device ID.
  return signed_(newRequest(host, std::move(operation), host.deviceID(), issued, life), host);
}

inline controlRequest publishRequest(const testDevice& sender, const std::string& hostDeviceID,
                                     const std::string& recipientDeviceID, controlClock::time_point issued,
                                     std::string messageID = platform::randomUUID(),
                                     std::string exchangeID = platform::randomUUID(),
                                     platform::bytes payload = platform::toBytes("offer"),
                                     std::chrono::milliseconds life = 60s) {
  // Fields are set first and the signature is computed last, over all of them.
  auto r = newRequest(sender, "publishDescription", hostDeviceID, issued, life);
  r.exchangeID = std::move(exchangeID);
  r.messageID = std::move(messageID);
  r.recipientDeviceID = recipientDeviceID;
  r.payload = std::move(payload);
  return signed_(std::move(r), sender);
}

inline controlRequest fetchRequest(const testDevice& d, const std::string& hostDeviceID,
                                   controlClock::time_point issued, std::string exchangeID = {}) {
  auto r = newRequest(d, "fetchDescriptions", hostDeviceID, issued, 60s);
  // A fetch is always for the fetching device's own mailbox.
  r.recipientDeviceID = d.deviceID();
  r.exchangeID = std::move(exchangeID);
  return signed_(std::move(r), d);
}

inline controlRequest acknowledgeRequest(const testDevice& d, const std::string& hostDeviceID,
                                         controlClock::time_point issued, std::vector<std::string> ids) {
  // The recipient is the acknowledging device, and the IDs name the messages to acknowledge.
  auto r = newRequest(d, "acknowledgeMessages", hostDeviceID, issued, 60s);
  r.recipientDeviceID = d.deviceID();
  r.messageIDs = std::move(ids);
  return signed_(std::move(r), d);
}

inline controlRequest presenceRequest(const testDevice& controller, const std::string& hostDeviceID,
                                      controlClock::time_point issued,
                                      std::optional<delegatedControlAuthorization> proof = std::nullopt) {
  // When a proof is given, it rides inside the signed request.
  auto r = newRequest(controller, "queryPresence", hostDeviceID, issued, 60s);
  r.delegatedAuthorization = std::move(proof);
  return signed_(std::move(r), controller);
}

inline controlRequest revokeRequest(const testDevice& authority, const std::string& targetDeviceID,
                                    const std::string& targetSerial, controlClock::time_point issued) {
  // hostDeviceID names the authority's own device, and the target is given separately.
  auto r = newRequest(authority, "revokeMembership", authority.deviceID(), issued, 60s);
  r.targetDeviceID = targetDeviceID;
  r.targetMembershipSerialNumber = targetSerial;
  return signed_(std::move(r), authority);
}

// A controller's offer to a host of another account under `proof`.
inline controlRequest delegatedOffer(const testDevice& controller, const testDevice& host,
                                     const delegatedControlAuthorization& proof, controlClock::time_point issued,
                                     std::string exchangeID = platform::randomUUID()) {
  // The recipient is the host and the proof is attached before signing, so the signature covers
  // it.
  auto r = newRequest(controller, "publishDescription", host.deviceID(), issued, 60s);
  r.exchangeID = std::move(exchangeID);
  r.messageID = platform::randomUUID();
  r.recipientDeviceID = host.deviceID();
  r.payload = platform::toBytes("offer");
  r.delegatedAuthorization = proof;
  return signed_(std::move(r), controller);
}

inline std::string upperCase(std::string text) {
  // The cast through unsigned char keeps std::toupper defined for bytes above 127.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A valid account ID of no real account.
inline std::string testAccountID(std::uint64_t n) {
  // The hex SHA-256 of the decimal text of n, so distinct n give distinct, well-formed IDs with no
  // key pair behind them.
  return platform::encodeHex(platform::sha256(platform::asBytes(std::to_string(n))));
}

// A directory under /tmp, removed with everything in it.
class temporaryDirectory {
 public:
  temporaryDirectory() {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/control-store-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    // On failure the test is marked failed and path_ stays empty.
    path_ = made ? made : "";
  }
  ~temporaryDirectory() {
    std::error_code ignored;
    // The error_code overload does not throw, which keeps the destructor from throwing.
    std::filesystem::remove_all(path_, ignored);
  }
  temporaryDirectory(const temporaryDirectory&) = delete;
  temporaryDirectory& operator=(const temporaryDirectory&) = delete;
  // For example, dir / "revocations.json" gives the created path followed by "/revocations.json".
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline std::string readTextFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::size_t lineCount(const std::string& text) {
  // This counts newline characters, so a final line without '\n' is not counted.
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The real file system, counting calls, failing the chosen one and holding
// one chosen call until released (safe to use from several threads).
class countingFileSystem final : public platform::fileSystem {
 public:
  enum class op { open, write, fsync, rename };
  // Fails the `nth` call of `o` from now on (counted from the next call).
  void failOn(op o, int nth = 1) {
    std::lock_guard lock(mu_);
    target_ = o;
    remaining_ = nth;
  }
  // The target is cleared even if its call never came.
  void heal() {
    std::lock_guard lock(mu_);
    target_.reset();
  }
  // The `nth` call of `o` from now on waits, before it runs, until release().
  void holdOn(op o, int nth = 1) {
    std::lock_guard lock(mu_);
    hold_ = o;
    holdRemaining_ = nth;
    holding_ = false;
  }
  // Whether a held call is waiting, waiting up to `limit` for one.
  bool waitUntilHeld(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    // Returns the predicate's value when the wait ends: true if a call is held, false after the
    // limit.
    return changed_.wait_for(lock, limit, [&] { return holding_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    // Clearing hold_ means no later call can hold. The notify wakes the call waiting in hit().
    hold_.reset();
    holding_ = false;
    changed_.notify_all();
  }
  // Only successful renames are counted.
  int renames() const {  // revocation store rewrites
    std::lock_guard lock(mu_);
    return renames_;
  }
  int appends() const {  // journal lines written
    std::lock_guard lock(mu_);
    return appends_;
  }

  platform::result<int> open(const std::string& path, int flags, mode_t mode) override {
    // A failed open never reaches the real file system, so no descriptor is created.
    if (hit(op::open)) return fail();
    auto fd = real().open(path, flags, mode);
    std::lock_guard lock(mu_);
    // Descriptors opened with O_APPEND are remembered, so write() can count journal appends among
    // all writes.
    if (fd && (flags & O_APPEND)) appendFDs_.insert(*fd);
    return fd;
  }
  platform::result<int> openDirectory(const std::string& path) override { return real().openDirectory(path); }
  platform::result<platform::fileAttributes> fstat(int fd) override { return real().fstat(fd); }
  platform::result<platform::fileAttributes> stat(const std::string& path) override { return real().stat(path); }
  platform::result<std::size_t> read(int fd, std::span<std::uint8_t> buffer) override {
    return real().read(fd, buffer);
  }
  platform::result<std::size_t> write(int fd, platform::byteView data) override {
    if (hit(op::write)) return fail();
    auto n = real().write(fd, data);
    std::lock_guard lock(mu_);
    // Each successful write on an append descriptor counts once, however many bytes it carried.
    if (n && appendFDs_.contains(fd)) ++appends_;
    return n;
  }
  platform::error fsync(int fd) override {
    if (hit(op::fsync)) return fail();
    return real().fsync(fd);
  }
  platform::error fchmod(int fd, mode_t mode) override { return real().fchmod(fd, mode); }
  platform::error close(int fd) override {
    {
      // The descriptor is forgotten before it is closed, so a later open that reuses the number is
      // not counted as an append.
      std::lock_guard lock(mu_);
      appendFDs_.erase(fd);
    }
    return real().close(fd);
  }
  platform::error rename(const std::string& from, const std::string& to) override {
    if (hit(op::rename)) return fail();
    // The counter is taken after the real call, so a failed rename is not counted.
    auto e = real().rename(from, to);
    std::lock_guard lock(mu_);
    if (!e) ++renames_;
    return e;
  }
  platform::error unlink(const std::string& path) override { return real().unlink(path); }
  platform::error mkdir(const std::string& path, mode_t mode) override { return real().mkdir(path, mode); }

 private:
  // Every call that is passed through goes to the real file system.
  static platform::fileSystem& real() { return platform::realFileSystem(); }
  // Waits first when the call is the held one; then whether it is to fail.
  bool hit(op o) {
    std::unique_lock lock(mu_);
    // The hold is one-shot like the failure: holdRemaining_ drops below zero afterwards. The hold
    // is checked before the failure, so the held call can also be the one that fails.
    if (hold_ && *hold_ == o && --holdRemaining_ == 0) {
      holding_ = true;
      changed_.notify_all();
      // wait releases mu_ while blocked, so release(), waitUntilHeld() and other file calls can
      // run during the hold.
      changed_.wait(lock, [&] { return !holding_; });
    }
    return target_ && *target_ == o && --remaining_ == 0;
  }
  // Every injected failure reports EIO.
  static platform::error fail() { return platform::error::fromErrno(EIO); }
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::optional<op> target_;  // guarded by mu_
  int remaining_ = 0;         // guarded by mu_
  std::optional<op> hold_;    // guarded by mu_
  int holdRemaining_ = 0;     // guarded by mu_
  bool holding_ = false;      // guarded by mu_
  int renames_ = 0;           // guarded by mu_
  int appends_ = 0;           // guarded by mu_
  std::set<int> appendFDs_;   // guarded by mu_
};


// A fixture mixin: a durable store (revocation file and deletion journal in
// a temporary directory, writes counted) that `reopen` rebuilds as a restart
// would.
template <class base>
class withDurableStore : public base {
 protected:
  // Each test starts with a freshly built durable store.
  void SetUp() override { reopen(); }
  void reopen() {
    // The previous store is destroyed before the new one opens the same two files, as a restart
    // would do.
    durable.reset();
    auto built = newPersistentControlStoreWithDeletionJournal(dir / "revocations.json", dir / "deletions.jsonl",
                                                              controlStoreSettings{testServiceID}, files);
    // On failure the test stops here with the builder's error text, and durable is left empty.
    ASSERT_TRUE(built) << built.error().text();
    durable = std::move(*built);
  }
  // Members are destroyed in reverse order, so durable goes first, while files and the directory
  // still exist.
  temporaryDirectory dir;
  countingFileSystem files;
  std::unique_ptr<controlStore> durable;
};

}  // namespace testSupport
}  // namespace control
