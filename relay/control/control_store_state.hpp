// The control store's records and the types of its state and indexes: the
// member key and records the interface names, and the entries, references
// and keys of the maps and indexes `controlStore` keeps (its private types,
// named through aliases there). Plain data; nothing here takes a lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "relay/control/control_protocol.hpp"
#include "relay/control/control_replay.hpp"

namespace platform {
class signal;
}

namespace control {

// (account ID as carried, lower-cased device ID): keys members, leases,
// mailboxes and signals.
struct controlMemberKey {
  std::string accountID;
  std::string deviceID;

  friend auto operator<=>(const controlMemberKey&, const controlMemberKey&) = default;
  friend bool operator==(const controlMemberKey&, const controlMemberKey&) = default;
};

// Deliberately not noexcept: libstdc++'s hash tables then keep each node's
// hash, so a lookup compares hashes along a chain instead of the keys' strings
// (which live in heap blocks of their own) and never rehashes a neighbour.
struct controlMemberKeyHash {
  std::size_t operator()(const controlMemberKey& key) const;
};

struct controlMemberRecord {
  std::string serialNumber;  // lower-cased serial of the certificate last seen
  std::string deviceName;
  std::vector<std::string> capabilities;
  controlClock::time_point lastSeen;
};

struct controlLeaseRecord {
  std::string serialNumber;  // lower-cased serial of the certificate that set the lease
  std::string deviceName;
  controlClock::time_point expiresAt;
  std::uint64_t lastIssuedAtMilliseconds = 0;  // orders competing lease requests
};

namespace storeState {

using memberKey = controlMemberKey;
template <class V>
using memberMap = std::unordered_map<memberKey, V, controlMemberKeyHash>;

using mailbox = std::map<std::string, controlDescriptionEnvelope>;  // by message ID
// (owner, messages) as stored in mailboxes_; it stays put until erased.
using mailboxSlot = memberMap<mailbox>::value_type;
// A stored message: its mailbox and the message there (both stay put
// until erased, and leave the indexes first).
struct messageRef {
  mailboxSlot* box = nullptr;
  const controlDescriptionEnvelope* message = nullptr;
  friend bool operator==(const messageRef&, const messageRef&) = default;
};
struct messageRefHash {
  std::size_t operator()(const messageRef& ref) const noexcept {
    return std::hash<const void*>{}(ref.message);
  }
};
struct messageDeadline {
  std::uint64_t expiresAtMilliseconds = 0;
  messageRef ref;
};
// (expiry, mailbox owner, message ID), read through the references.
struct messageDeadlineLess {
  bool operator()(const messageDeadline& a, const messageDeadline& b) const {
    if (a.expiresAtMilliseconds != b.expiresAtMilliseconds)
      return a.expiresAtMilliseconds < b.expiresAtMilliseconds;
    if (a.ref.box != b.ref.box) return a.ref.box->first < b.ref.box->first;
    return a.ref.message->messageID < b.ref.message->messageID;
  }
};
// A member key as two views, for lookups that build no key.
struct memberKeyView {
  std::string_view accountID;
  std::string_view deviceID;
};
struct memberKeyLookupHash {
  using is_transparent = void;
  std::size_t operator()(const memberKeyView& key) const noexcept;
  std::size_t operator()(const memberKey& key) const noexcept {
    return (*this)(memberKeyView{key.accountID, key.deviceID});
  }
};
struct memberKeyLookupEqual {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return std::string_view(a.accountID) == std::string_view(b.accountID) &&
           std::string_view(a.deviceID) == std::string_view(b.deviceID);
  }
};

// (time, member) entries in the order std::pair gives them.
struct timedMemberLess {
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    if (a.first != b.first) return a.first < b.first;
    return a.second < b.second;
  }
};
using timedMembers = std::set<std::pair<controlClock::time_point, memberKey>, timedMemberLess>;

// The lease and idle indexes trail: an entry's time is at or before the
// time it stands for, and pruning that reaches an entry whose lease was
// renewed (or member seen) since moves it to the real time. A renewal then
// touches no index, and an entry moves about once per lifetime instead of
// once per request. A record names its entry, with the entry's time (a
// copy, so checking it reads no tree node).
struct timedEntry {
  timedMembers::iterator at;
  controlClock::time_point time;
};
struct leaseEntry {
  controlLeaseRecord record;
  timedEntry expiry;  // in leaseExpiry_: at or before record.expiresAt
};
struct memberEntry {
  controlMemberRecord record;
  bool idle = false;     // in idleMembers_: neither lease nor mailbox
  timedEntry idleEntry;  // while idle: at or before record.lastSeen
  // The member's lease and its slot in mailboxSignals_ while it has them,
  // so a request that found the member needs no other lookup for them.
  leaseEntry* lease = nullptr;
  std::shared_ptr<platform::signal>* signal = nullptr;
};

// String-keyed hash indexes looked up by view without building a string.
struct stringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
struct replayNode;
// The replay records that name one account.
struct accountReplays {
  std::string accountID;
  boost::unordered_flat_set<const replayNode*> replays;
};
// A replay record with its key, allocated and hashed wherever the caller is
// (before mu_) and freed after it. It stays put while stored, so the table
// and the indexes hold pointers to it. What pruning reads comes first: it
// reads one line of the node.
struct replayNode {
  // The lists of the accounts the record names (signer, host account, the
  // cached invitation's controller and owner accounts), each once.
  boost::container::small_vector<accountReplays*, 2> accounts;
  std::size_t keyHash = 0;     // stringHash of key
  std::uint64_t deadline = 0;  // sequence number of its entry in replayDeadlines_
  std::string key;
  controlReplayRecord record;
};
using replayNodePtr = std::unique_ptr<replayNode>;
// A key as the replay table holds it: its node, and the node's key hash.
// Stored keys are distinct texts in distinct nodes, so two of them are
// equal exactly when they name the same node; a stored record is found by
// its node without reading it.
struct replayKey {
  const replayNode* node = nullptr;
  std::size_t hash = 0;
};
// A key looked up by its text; the stored node is read only when the hashes match.
struct replayKeyText {
  std::string_view text;
  std::size_t hash = 0;
};
// Neither a lookup nor a rehash hashes a key under mu_.
struct replayKeyHash {
  using is_transparent = void;
  std::size_t operator()(const replayKey& key) const noexcept { return key.hash; }
  std::size_t operator()(const replayKeyText& key) const noexcept { return key.hash; }
};
struct replayKeyEqual {
  using is_transparent = void;
  bool operator()(const replayKey& a, const replayKey& b) const noexcept { return a.node == b.node; }
  bool operator()(const replayKeyText& a, const replayKey& b) const noexcept {
    return a.hash == b.hash && a.text == b.node->key;
  }
};
// Open addressing: a lookup of a new key reads one group of slots and no node.
using replayMap = boost::unordered_flat_map<replayKey, replayNodePtr, replayKeyHash, replayKeyEqual>;
// An entry of the replay expiry heap. Records erased or replaced before
// their time leave theirs behind, its sequence number in
// deadReplayDeadlines_; the node of such an entry may be gone and is never read.
struct replayDeadline {
  controlClock::time_point expiresAt;
  std::uint64_t sequence = 0;
  const replayNode* node = nullptr;
  std::size_t keyHash = 0;  // the node's, so finding it reads nothing but the table
};
// Orders the heap's earliest entry first.
struct laterDeadline {
  bool operator()(const replayDeadline& a, const replayDeadline& b) const {
    return a.expiresAt > b.expiresAt;
  }
};
// Replay records taken out under mu_, to be freed once it is released.
using retiredReplays = boost::container::small_vector<replayNodePtr, 4>;
// The same for messages.
using retiredMessages = boost::container::small_vector<mailbox::node_type, 4>;

}  // namespace storeState
}  // namespace control
