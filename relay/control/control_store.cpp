#include "relay/control/control_store.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include "relay/platform/async/signal.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/diagnostic_hash.hpp"
#include "relay/platform/encoding.hpp"

namespace control {

using platform::error;
using platform::result;

const error errControlReplay = platform::namedError("request replayed");
const error errControlAccountDeleted = platform::namedError("account deleted");
const error errControlRevoked = platform::namedError("membership revoked");
const error errControlHostOffline = platform::namedError("host offline");
const error errControlRecipientUnknown = platform::namedError("recipient unavailable");
const error errControlMailboxFull = platform::namedError("mailbox full");
const error errControlAllocationCapacity =
    platform::namedError("relay allocation capacity reached");
const error errControlInvitationCapacity = platform::namedError("invitation capacity reached");
const error errInvalidAccountDeletion = platform::namedError("invalid account deletion");
const error errInvalidAccountDeletionCompletion =
    platform::namedError("invalid account deletion completion");
const error errAccountDeletionTombstoneMissing =
    platform::namedError("account deletion tombstone missing");

namespace {

// The store's refusal of an operation it does not serve: a plain error, so the
// control API answers it as an internal failure.
error unsupportedOperation() { return platform::makeError("unsupported operation"); }

std::uint64_t unixMillisecondsOf(controlClock::time_point t) {
  const std::int64_t ms = unixMilliseconds(t);
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Request times are validated to lie within minutes of the clock; the clamp
// only keeps a wild value from overflowing the clock's nanosecond count.
controlClock::time_point timeFromMilliseconds(std::uint64_t ms) {
  constexpr std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<controlClock::rep>::max() / 1000000 - 1);
  return controlClock::time_point(
      std::chrono::duration_cast<controlClock::duration>(std::chrono::milliseconds(std::min(ms, limit))));
}

bool isLeaseOperation(controlOperation op) {
  return op == controlOperation::leaseUpsert || op == controlOperation::leaseHeartbeat ||
         op == controlOperation::leaseRelease;
}

bool isInvitationOperation(controlOperation op) {
  switch (op) {
    case controlOperation::createInvitation:
    case controlOperation::fetchInvitation:
    case controlOperation::inspectInvitation:
    case controlOperation::redeemInvitation:
    case controlOperation::rejectInvitation:
    case controlOperation::revokeControlGrant:
      return true;
    default:
      return false;
  }
}

controlPresence livePresence(const std::string& deviceID, const controlLeaseRecord& lease) {
  return controlPresence{true, deviceID, lease.deviceName, unixMillisecondsOf(lease.expiresAt)};
}

// Index upkeep for maps of sets: an emptied set leaves its map. Key and
// value are copied (or moved) only when they are stored.
template <class Index, class Key, class Value>
void addTo(Index& index, Key&& key, Value&& value) {
  index.try_emplace(std::forward<Key>(key)).first->second.insert(std::forward<Value>(value));
}
template <class Index, class Key, class Value>
void removeFrom(Index& index, const Key& key, const Value& value) {
  auto it = index.find(key);
  if (it == index.end()) return;
  it->second.erase(value);
  if (it->second.empty()) index.erase(it);
}

// Erases the entry `probe` finds, if any.
template <class Set, class Probe>
void eraseEntry(Set& set, const Probe& probe) {
  if (auto it = set.find(probe); it != set.end()) set.erase(it);
}

// Moves a (time, member) entry to `to` in place (no key copies); `entry` then
// names it in its new place.
template <class Set, class Entry>
void moveTimedEntry(Set& set, Entry& entry, controlClock::time_point to) {
  auto moved = set.extract(entry.at);
  moved.value().first = to;
  entry.at = set.insert(set.end(), std::move(moved));  // often the latest time; the hint only speeds that up
  entry.time = to;
}

// Adds the (time, member) entry that `entry` then names.
template <class Set, class Entry>
void addTimedEntry(Set& set, Entry& entry, controlClock::time_point time, const controlMemberKey& key) {
  entry.at = set.emplace(time, key).first;
  entry.time = time;
}

// Everything an index keyed by (account, device) holds for one account.
template <class Index, class Visit>
void forEachOfAccount(const Index& index, const std::string& accountID, Visit&& visit) {
  for (auto it = index.lower_bound(controlMemberKey{accountID, {}});
       it != index.end() && it->first.accountID == accountID; ++it)
    visit(it->first, it->second);
}

// The accounts a replay record belongs to, for the purge of any of them.
// An account may be visited twice; adding to and removing from an index
// twice is the same as once.
template <class Visit>
void forEachReplayAccount(const controlReplayRecord& record, Visit&& visit) {
  if (!record.accountID.empty()) visit(record.accountID);
  if (!record.hostAccountID.empty() && record.hostAccountID != record.accountID) visit(record.hostAccountID);
  if (const auto& invitation = record.response.invitation) {
    if (!invitation->controllerAccount.accountID.empty()) visit(invitation->controllerAccount.accountID);
    for (const auto& authorization : invitation->authorizations)
      if (!authorization.ownerAccount.accountID.empty()) visit(authorization.ownerAccount.accountID);
  }
}

// The accounts a message's delegation names (none for a message inside one account).
template <class Visit>
void forEachDelegationAccount(const controlDescriptionEnvelope& message, Visit&& visit) {
  const std::string& owner = message.delegatedOwnerAccountID;
  const std::string& controller = message.delegatedControllerAccountID;
  if (!owner.empty()) visit(owner);
  if (!controller.empty() && controller != owner) visit(controller);
}

}  // namespace

std::size_t controlStore::memberKeyLookupHash::operator()(const memberKeyView& key) const noexcept {
  const std::size_t a = std::hash<std::string_view>{}(key.accountID);
  const std::size_t d = std::hash<std::string_view>{}(key.deviceID);
  return a ^ (d + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

std::size_t controlMemberKeyHash::operator()(const controlMemberKey& key) const {
  const std::size_t a = std::hash<std::string>{}(key.accountID);
  const std::size_t d = std::hash<std::string>{}(key.deviceID);
  return a ^ (d + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

controlStore::controlStore(controlStoreSettings settings)
    : controlStore(std::move(settings), platform::realFileSystem()) {
  settings_.revocationPath.clear();
  settings_.accountDeletionJournalPath.clear();
}

controlStore::controlStore(controlStoreSettings settings, platform::fileSystem& fs)
    : settings_(std::move(settings)), fs_(fs) {}

controlStore::~controlStore() = default;

result<std::unique_ptr<controlStore>> newPersistentControlStoreWithDeletionJournal(
    std::string_view revocationPath, std::string_view accountDeletionJournalPath,
    controlStoreSettings settings, platform::fileSystem& fs) {
  auto state = loadPersistentControlState(revocationPath, accountDeletionJournalPath, fs);
  if (!state) return state.error();
  settings.revocationPath = state->revocationPath;
  settings.accountDeletionJournalPath = state->accountDeletionJournalPath;
  std::unique_ptr<controlStore> store(new controlStore(std::move(settings), fs));
  {
    controlStore& s = *store;
    std::lock_guard lock(s.mu_);
    s.revokedDevices_ = std::move(state->tables.revokedDevices);
    s.revokedSerials_ = std::move(state->tables.revokedSerials);
    s.revokedGrants_ = std::move(state->tables.revokedGrants);
    const bool journalled = !s.settings_.accountDeletionJournalPath.empty();
    for (const auto& [accountID, record] : state->tables.deletedAccounts) {
      s.setAccountDeletionLocked(accountID, record);
      if (journalled) s.purgeAccountControlStateLocked(accountID);
    }
    s.noteRevocationsChangedLocked();
    if (state->rewriteRevocationStore) {
      if (error e = s.persistRevocationsLocked()) return e;
    }
  }
  return store;
}

void controlStore::setDeviceObserver(std::shared_ptr<controlDeviceObserver> observer) {
  std::lock_guard lock(mu_);
  deviceObserver_ = std::move(observer);
}

void controlStore::setManagementObserver(std::shared_ptr<controlManagementObserver> observer) {
  std::lock_guard lock(mu_);
  management_ = std::move(observer);
}

void controlStore::setRegistrationDeletion(std::shared_ptr<controlRegistrationDeletion> inventory) {
  std::lock_guard lock(mu_);
  registrationDeletion_ = std::move(inventory);
}

void controlStore::setManagementDeletion(std::shared_ptr<controlManagementDeletion> management) {
  std::lock_guard lock(mu_);
  managementDeletion_ = std::move(management);
}

void controlStore::setAccountRelay(std::shared_ptr<controlAccountRelay> relay) {
  std::lock_guard lock(mu_);
  accountRelay_ = std::move(relay);
}

// ---------------------------------------------------------------- process

controlStore::requestFacts controlStore::requestFactsOf(const controlRequest& request,
                                                       controlClock::time_point now) const {
  requestFacts facts;
  facts.op = parseControlOperation(request.operation);
  const auto& claims = request.deviceCertificate.claims;
  facts.signer = memberKey{request.account.accountID, lowerIdentifier(claims.deviceID)};
  facts.serial = lowerIdentifier(claims.serialNumber);
  if (const auto& proof = request.delegatedAuthorization) {
    facts.grantID = lowerIdentifier(proof->grant.claims.grantID);
    // The signature checks cost the most, and depend on the request alone.
    facts.proofError = validateControlDelegatedShape(request, now);
    if (!facts.proofError) {
      // The shape check verified the proof against the grant's own service
      // ID; against that same ID it would verify the same way again.
      const std::string_view expected = expectedServiceID(proof->grant.claims);
      if (expected != proof->grant.claims.serviceID)
        facts.proofError = validateDelegatedAuthorization(*proof, expected, unixMillisecondsOf(now));
    }
  }
  return facts;
}

controlStore::preparedPublish controlStore::preparePublish(const controlRequest& request,
                                                           const requestFacts& facts) {
  preparedPublish publish;
  const auto& delegated = request.delegatedAuthorization;
  publish.recipient = memberKey{delegated ? delegated->ownerAccount.accountID : request.account.accountID,
                                lowerIdentifier(request.recipientDeviceID)};
  publish.toHost = sameIdentifier(request.recipientDeviceID, request.hostDeviceID);
  controlDescriptionEnvelope message;
  message.messageID = lowerIdentifier(request.messageID);
  message.exchangeID = lowerIdentifier(request.exchangeID);
  message.hostDeviceID = lowerIdentifier(request.hostDeviceID);
  message.senderDeviceID = facts.signer.deviceID;
  message.recipientDeviceID = publish.recipient.deviceID;
  message.expiresAtMilliseconds = request.expiresAtMilliseconds;
  message.payload = request.payload;
  if (delegated) {
    const auto& proof = *delegated;
    message.delegatedOwnerAccountID = proof.ownerAccount.accountID;
    message.delegatedControllerAccountID = proof.controllerAccount.accountID;
    message.delegatedGrantID = facts.grantID;
    std::uint64_t expiry = request.expiresAtMilliseconds;
    if (proof.grant.claims.expiresAtMilliseconds && *proof.grant.claims.expiresAtMilliseconds < expiry) {
      expiry = *proof.grant.claims.expiresAtMilliseconds;
    }
    publish.delegatedRoute.emplace(
        delegatedExchangeKey{proof.ownerAccount.accountID, message.hostDeviceID, facts.signer.deviceID,
                             message.exchangeID},
        delegatedExchangeRecord{proof.controllerAccount.accountID,
                                lowerIdentifier(proof.controllerCertificate.claims.serialNumber),
                                lowerIdentifier(proof.targetHostCertificate.claims.serialNumber),
                                facts.grantID, delegatedAuthorizationDigest(proof),
                                timeFromMilliseconds(expiry)});
  } else if (sameIdentifier(request.deviceCertificate.claims.deviceID, request.hostDeviceID)) {
    publish.answerRoute = delegatedExchangeKey{request.account.accountID, message.hostDeviceID,
                                               publish.recipient.deviceID, message.exchangeID};
  }
  publish.message = newMessageNode(std::move(message));
  return publish;
}

result<controlResponse> controlStore::process(const controlRequest& request,
                                              controlClock::time_point now,
                                              [[maybe_unused]] controlRelayIssuer* issuer) {
  // What depends on the request alone is worked out before the mutex is
  // taken: keys, lower-cased IDs, the proof's signatures, the replay record
  // but for its answer, and the message a publish would store.
  const requestFacts facts = requestFactsOf(request, now);
  const std::string& accountID = request.account.accountID;
  replayNodePtr replay;
  {
    controlReplayRecord record;
    record.accountID = accountID;
    record.hostAccountID =
        request.delegatedAuthorization ? request.delegatedAuthorization->ownerAccount.accountID : accountID;
    record.grantID = facts.grantID;
    record.expiresAt = timeFromMilliseconds(request.expiresAtMilliseconds);
    record.requestFingerprint = controlRequestFingerprint(request);
    replay = newReplayNode(controlReplayKey(request), std::move(record));
  }
  std::optional<preparedPublish> publish;
  std::vector<std::string> acknowledged;
  retiredMessages retiredAcknowledged;  // declared before the lock: freed after it is released
  if (facts.op == controlOperation::publishDescription) {
    publish = preparePublish(request, facts);
  } else if (facts.op == controlOperation::acknowledgeMessages) {
    acknowledged.reserve(request.messageIDs.size());
    for (const auto& id : request.messageIDs) acknowledged.push_back(lowerIdentifier(id));
  }

  retiredReplays retired;  // declared before the lock: freed after it is released
  std::lock_guard lock(mu_);
  pruneLocked(now, &retired);

  // Authorization comes before the replay lookup so a revoked or deleted
  // signer never gets even a cached answer.
  if (error e = authorizeControlRequestLocked(request, now, facts)) return e;

  if (auto it = replays_.find(replayKeyOf(*replay));
      it != replays_.end() && it->second->record.expiresAt > now) {
    const controlReplayRecord& stored = it->second->record;
    if (stored.requestFingerprint != replay->record.requestFingerprint) return errControlReplay;
    return cloneControlResponse(stored.response);
  }

  if (accountDeletedLocked(accountID)) return errControlAccountDeleted;
  const auto& claims = request.deviceCertificate.claims;
  const memberKey& signer = facts.signer;
  if (isRevokedLocked(accountID, signer.deviceID, claims.serialNumber)) return errControlRevoked;

  // The member record is refreshed even when the operation then fails.
  memberEntry& self = touchMemberLocked(signer, facts.serial, claims, now);

  controlResponse answer;
  answer.version = controlProtocolVersion;
  answer.accepted = true;
  answer.serverTimeMilliseconds = unixMillisecondsOf(now);
  answer.message = "ok";

  if (!facts.op) return unsupportedOperation();
  const controlOperation op = *facts.op;
  error failed;
  switch (op) {
    case controlOperation::leaseUpsert:
      failed = leaseUpsertLocked(request, facts, self, answer);
      break;
    case controlOperation::leaseHeartbeat:
      failed = leaseHeartbeatLocked(request, facts, self, now, answer);
      break;
    case controlOperation::leaseRelease:
      failed = leaseReleaseLocked(request, signer, answer);
      break;
    case controlOperation::queryPresence:
      queryPresenceLocked(request, now, answer);
      break;
    case controlOperation::publishDescription:
      failed = publishDescriptionLocked(request, facts, *publish, now, answer);
      break;
    case controlOperation::fetchDescriptions:
      answer.descriptions = descriptionsLocked(signer, request.exchangeID);
      answer.message = "mailbox";
      break;
    case controlOperation::acknowledgeMessages:
      acknowledgeMessagesLocked(acknowledged, signer, retiredAcknowledged);
      break;
    case controlOperation::revokeMembership:
      failed = revokeMembershipLocked(request, signer, now, answer);
      break;
    default:
      // "deleteAccount" runs the deletion workflow in the control API instead.
      // Relay allocation, session reports, invitations and reverse control
      // are not served by this store yet.
      return unsupportedOperation();
  }
  if (failed) return failed;

  if ((op == controlOperation::leaseUpsert || op == controlOperation::leaseHeartbeat) &&
      settings_.role != serviceRole::registration) {
    if (auto grants = revokedGrants_.find(accountID); grants != revokedGrants_.end()) {
      for (const auto& [grantID, when] : grants->second) answer.revokedControlGrantIDs.push_back(grantID);
    }
  }

  if (isLeaseOperation(op) && deviceObserver_) {
    const bool online = answer.presence && answer.presence->online;
    const auto leaseEnd = online ? timeFromMilliseconds(answer.presence->leaseExpiresAtMilliseconds) : now;
    if (error e = deviceObserver_->observeDevice(now, leaseEnd, request)) return e;
  }
  if (management_ && op != controlOperation::redeemInvitation) {
    if (error e = management_->observeVerifiedControl(now, request)) return e;
  }

  replay->record.response = cloneControlResponse(answer);
  putReplayLocked(std::move(replay));
  return answer;
}

result<controlMailboxSnapshot> controlStore::mailboxSnapshot(const controlRequest& request,
                                                             controlClock::time_point now) {
  const requestFacts facts = requestFactsOf(request, now);
  retiredReplays retired;  // declared before the lock: freed after it is released
  std::lock_guard lock(mu_);
  pruneLocked(now, &retired);
  if (error e = authorizeControlRequestLocked(request, now, facts)) return e;
  const auto& claims = request.deviceCertificate.claims;
  const memberKey& signer = facts.signer;
  if (isRevokedLocked(signer.accountID, signer.deviceID, claims.serialNumber)) return errControlRevoked;
  return controlMailboxSnapshot{descriptionsLocked(signer, request.exchangeID), signalLocked(signer)};
}

error controlStore::authorizeControlRequest(const controlRequest& request,
                                            controlClock::time_point now) {
  const requestFacts facts = requestFactsOf(request, now);
  std::lock_guard lock(mu_);
  return authorizeControlRequestLocked(request, now, facts);
}

std::pair<controlAllocationRecord, bool> controlStore::allocationRecord(std::string_view allocationID,
                                                                        controlClock::time_point now) {
  std::lock_guard lock(mu_);
  pruneLocked(now);
  auto it = allocations_.find(lowerIdentifier(allocationID));
  if (it == allocations_.end()) return {controlAllocationRecord{}, false};
  return {it->second, it->second.expiresAt > now};
}

bool controlStore::allocationActive(std::string_view allocationID, controlClock::time_point now) {
  return allocationRecord(allocationID, now).second;
}

controlStore::sizes controlStore::stateSizes() const {
  std::lock_guard lock(mu_);
  sizes s;
  s.members = members_.size();
  s.leases = leases_.size();
  s.mailboxes = mailboxes_.size();
  s.messages = messageCount_;
  s.signals = mailboxSignals_.size();
  s.replays = replays_.size();
  s.allocations = allocations_.size();
  s.delegatedExchanges = delegatedExchanges_.size();
  return s;
}

// ---------------------------------------------------------------- pruning

void controlStore::pruneLocked(controlClock::time_point now, retiredReplays* retired) {
  const std::uint64_t nowMS = unixMillisecondsOf(now);

  // Delegated exchanges (invitations join this step when the store keeps them).
  while (!exchangeExpiry_.empty() && exchangeExpiry_.begin()->first <= now) {
    eraseDelegatedExchangeLocked(exchangeExpiry_.begin()->second);
  }
  if (exchangesNeedRevocationSweep_) {
    // Bounded by the exchange cap, and run only after revocations changed.
    for (auto it = delegatedExchanges_.begin(); it != delegatedExchanges_.end();) {
      auto next = std::next(it);
      if (delegatedExchangeRevokedLocked(it->first, it->second)) eraseDelegatedExchangeLocked(it->first);
      it = next;
    }
    exchangesNeedRevocationSweep_ = false;
  }

  // Keys are used where they are stored (no copies): an erasure takes the
  // index entry out first and keeps it until it is done.
  while (!leaseExpiry_.empty() && leaseExpiry_.begin()->first <= now) {
    auto first = leaseExpiry_.begin();
    auto lease = leases_.find(first->second);
    if (lease->second.record.expiresAt > now) {
      // Renewed since the entry was placed: it catches up.
      moveTimedEntry(leaseExpiry_, lease->second.expiry, lease->second.record.expiresAt);
      continue;
    }
    eraseLeaseLocked(lease);
  }

  while (!messageExpiry_.empty() && messageExpiry_.begin()->expiresAtMilliseconds <= nowMS) {
    mailboxSlot& box = *messageExpiry_.begin()->ref.box;
    // The erasure takes the entry out too.
    eraseMessageLocked(box, box.second.find(messageExpiry_.begin()->ref.message->messageID));
  }
  while (!emptyMailboxes_.empty()) eraseMailboxLocked(**emptyMailboxes_.begin());

  // Equal expiries leave in any order; none of them is seen by anyone after
  // this pruning.
  while (!replayDeadlines_.empty() && replayDeadlines_.front().expiresAt <= now) {
    std::pop_heap(replayDeadlines_.begin(), replayDeadlines_.end(), laterDeadline{});
    const replayDeadline entry = replayDeadlines_.back();
    replayDeadlines_.pop_back();
    if (!deadReplayDeadlines_.empty() && deadReplayDeadlines_.erase(entry.sequence) > 0) continue;
    // A live entry: its node is stored (and read next).
    __builtin_prefetch(entry.node);
    auto fit = replays_.find(replayKey{entry.node, entry.keyHash});
    retireReplayLocked(fit, retired);
  }
  while (!allocationExpiry_.empty() && allocationExpiry_.begin()->first <= now) {
    eraseAllocationLocked(std::string(allocationExpiry_.begin()->second));
  }

  const auto forgetBefore = now - controlMemberRetention;
  while (!idleMembers_.empty() && idleMembers_.begin()->first <= forgetBefore) {
    auto member = members_.find(idleMembers_.begin()->second);
    memberEntry& entry = member->second;
    if (entry.record.lastSeen > forgetBefore) {
      // Seen since the entry was placed: it catches up.
      moveTimedEntry(idleMembers_, entry.idleEntry, entry.record.lastSeen);
      continue;
    }
    // Taken out first, so the key stays alive for both erasures.
    const auto taken = idleMembers_.extract(entry.idleEntry.at);
    entry.idle = false;
    const memberKey& key = taken.value().second;
    eraseMemberLocked(key);
    eraseSignalLocked(key);
  }
}

// ---------------------------------------------------------------- authorization

bool controlStore::accountDeletedLocked(const std::string& accountID) const {
  return deletedAccounts_.contains(accountID);
}

bool controlStore::isRevokedLocked(const std::string& accountID, std::string_view deviceID,
                                   std::string_view serial) const {
  return revokedIn(revokedDevices_, revokedSerials_, accountID, deviceID, serial);
}

error controlStore::authorizeControlRequestLocked(const controlRequest& request,
                                                  controlClock::time_point now,
                                                  const requestFacts& facts) {
  const auto& claims = request.deviceCertificate.claims;
  if (accountDeletedLocked(request.account.accountID)) return errControlAccountDeleted;
  if (isRevokedLocked(request.account.accountID, claims.deviceID, claims.serialNumber)) {
    return errControlRevoked;
  }
  if (request.delegatedAuthorization) {
    if (facts.proofError) return facts.proofError;
    return delegatedAuthorizationStateLocked(*request.delegatedAuthorization, facts.grantID);
  }
  const auto& op = facts.op;
  if (!op) return {};
  if (isInvitationOperation(*op)) {
    if (!platform::isLowerHex(settings_.serviceID, 64)) return errControlInvitationUnavailable;
    if (error e = validateControlInvitationRequestShape(request)) return e;
    if (*op == controlOperation::redeemInvitation) {
      controlInvitationRedemptionRequest redemption;
      if (error e = decodeControlInvitationPayload(request.payload, redemption)) return e;
      for (const auto& authorization : redemption.authorizations) {
        if (error e = delegatedAuthorizationStatusLocked(authorization, now)) return e;
      }
    }
    return {};
  }
  if (*op == controlOperation::requestReverseControl ||
      *op == controlOperation::queryControllerPresence) {
    // Their preconditions belong to reverse control, which this store does not
    // serve yet; refusing here keeps such requests from touching any state.
    return unsupportedOperation();
  }
  return {};
}

std::string_view controlStore::expectedServiceID(const controlGrantClaims& grant) const {
  // An independent relay serves host-issued grants of any service.
  if (settings_.role == serviceRole::relay && grant.issuer == grantIssuerTargetHost) return grant.serviceID;
  return settings_.serviceID;
}

error controlStore::delegatedAuthorizationStatusLocked(const delegatedControlAuthorization& proof,
                                                       controlClock::time_point now) {
  const auto& grant = proof.grant.claims;
  if (error e = validateDelegatedAuthorization(proof, expectedServiceID(grant), unixMillisecondsOf(now))) {
    return e;
  }
  return delegatedAuthorizationStateLocked(proof, lowerIdentifier(grant.grantID));
}

error controlStore::delegatedAuthorizationStateLocked(const delegatedControlAuthorization& proof,
                                                      const std::string& grantID) const {
  const std::string& owner = proof.ownerAccount.accountID;
  const std::string& controller = proof.controllerAccount.accountID;
  if (accountDeletedLocked(owner) || accountDeletedLocked(controller)) return errControlAccountDeleted;
  const auto& controllerClaims = proof.controllerCertificate.claims;
  const auto& hostClaims = proof.targetHostCertificate.claims;
  if (isRevokedLocked(controller, controllerClaims.deviceID, controllerClaims.serialNumber) ||
      isRevokedLocked(owner, hostClaims.deviceID, hostClaims.serialNumber)) {
    return errControlRevoked;
  }
  if (auto grants = revokedGrants_.find(owner); grants != revokedGrants_.end()) {
    if (grants->second.contains(grantID)) return errControlRevoked;
  }
  return {};
}

// ---------------------------------------------------------------- leases and presence

error controlStore::leaseUpsertLocked(const controlRequest& request, const requestFacts& facts,
                                      memberEntry& self, controlResponse& answer) {
  const memberKey& signer = facts.signer;
  const auto& claims = request.deviceCertificate.claims;
  const auto expiresAt = timeFromMilliseconds(request.expiresAtMilliseconds);
  leaseEntry* stored = self.lease;
  if (!stored) {
    stored = &setLeaseLocked(signer, controlLeaseRecord{facts.serial, claims.deviceName, expiresAt,
                                                        request.issuedAtMilliseconds});
  } else if (stored->record.lastIssuedAtMilliseconds <= request.issuedAtMilliseconds) {
    // A stored lease wins only when strictly newer; an equal issue time
    // replaces it (in place: only an earlier expiry moves in its index).
    controlLeaseRecord& lease = stored->record;
    lease.serialNumber = facts.serial;
    lease.deviceName = claims.deviceName;
    setLeaseExpiryLocked(*stored, expiresAt);
    lease.lastIssuedAtMilliseconds = request.issuedAtMilliseconds;
  }
  const controlLeaseRecord& lease = stored->record;
  answer.expiresAtMilliseconds = unixMillisecondsOf(lease.expiresAt);
  answer.presence = livePresence(signer.deviceID, lease);
  return {};
}

error controlStore::leaseHeartbeatLocked(const controlRequest& request, const requestFacts& facts,
                                         const memberEntry& self, controlClock::time_point now,
                                         controlResponse& answer) {
  const memberKey& signer = facts.signer;
  const auto& claims = request.deviceCertificate.claims;
  leaseEntry* stored = self.lease;
  if (!stored || stored->record.serialNumber != facts.serial || stored->record.expiresAt <= now) {
    return errControlHostOffline;
  }
  controlLeaseRecord& lease = stored->record;
  if (request.issuedAtMilliseconds >= lease.lastIssuedAtMilliseconds) {
    setLeaseExpiryLocked(*stored, timeFromMilliseconds(request.expiresAtMilliseconds));
    lease.deviceName = claims.deviceName;
    lease.lastIssuedAtMilliseconds = request.issuedAtMilliseconds;
  }
  answer.expiresAtMilliseconds = unixMillisecondsOf(lease.expiresAt);
  answer.presence = livePresence(signer.deviceID, lease);
  return {};
}

error controlStore::leaseReleaseLocked(const controlRequest& request, const memberKey& signer,
                                       controlResponse& answer) {
  auto it = leases_.find(signer);
  if (it != leases_.end() && it->second.record.lastIssuedAtMilliseconds > request.issuedAtMilliseconds) {
    answer.presence = livePresence(signer.deviceID, it->second.record);
    answer.message = "newer lease remains online";
    return {};
  }
  answer.presence = controlPresence{false, signer.deviceID, {}, 0};
  answer.message = "offline";
  if (it == leases_.end()) return {};

  eraseLeaseLocked(signer);
  eraseMailboxLocked(signer);
  postSignalLocked(signer);  // wakes the host's own long poll
  if (auto hosted = allocationsByHost_.find(signer); hosted != allocationsByHost_.end()) {
    const std::set<std::string> ids = hosted->second;
    for (const auto& id : ids) eraseAllocationLocked(id);
  }
  return {};
}

void controlStore::queryPresenceLocked(const controlRequest& request, controlClock::time_point now,
                                       controlResponse& answer) {
  const auto& delegated = request.delegatedAuthorization;
  const memberKey host{delegated ? delegated->ownerAccount.accountID : request.account.accountID,
                       lowerIdentifier(request.hostDeviceID)};
  bool online = false;
  auto it = leases_.find(host);
  if (it != leases_.end() && it->second.record.expiresAt > now &&
      !isRevokedLocked(host.accountID, host.deviceID, it->second.record.serialNumber)) {
    online = !delegated || sameIdentifier(it->second.record.serialNumber,
                                          delegated->targetHostCertificate.claims.serialNumber);
  }
  answer.presence = online ? livePresence(host.deviceID, it->second.record)
                           : controlPresence{false, host.deviceID, {}, 0};
  answer.message = online ? "online" : "offline";
}

// ---------------------------------------------------------------- mailboxes

error controlStore::descriptionRecipientLocked(const requestFacts& facts, preparedPublish& publish,
                                               controlClock::time_point now) {
  // A host answering: a controller of another account reached it under a grant.
  if (!publish.answerRoute) return {};
  const delegatedExchangeKey& key = *publish.answerRoute;
  auto it = delegatedExchanges_.find(key);
  if (it == delegatedExchanges_.end()) return {};
  if (now < it->second.expiresAt && facts.serial == it->second.hostSerial &&
      !delegatedExchangeRevokedLocked(key, it->second)) {
    publish.recipient.accountID = it->second.controllerAccountID;
    return {};
  }
  return errControlRevoked;
}

error controlStore::rememberDelegatedExchangeLocked(preparedPublish& publish) {
  if (!publish.delegatedRoute) return {};
  auto& [key, route] = *publish.delegatedRoute;
  auto it = delegatedExchanges_.find(key);
  if (it == delegatedExchanges_.end() && delegatedExchanges_.size() >= controlMaximumDelegatedExchanges) {
    return errControlInvitationCapacity;
  }
  // One exchange cannot be carried on under another grant.
  if (it != delegatedExchanges_.end() && it->second.authorizationDigest != route.authorizationDigest) {
    return errControlReplay;
  }
  putDelegatedExchangeLocked(key, std::move(route));
  return {};
}

bool controlStore::delegatedExchangeRevokedLocked(const delegatedExchangeKey& key,
                                                  const delegatedExchangeRecord& route) const {
  if (accountDeletedLocked(key.ownerAccountID) || accountDeletedLocked(route.controllerAccountID)) return true;
  if (auto grants = revokedGrants_.find(key.ownerAccountID); grants != revokedGrants_.end()) {
    if (grants->second.contains(route.grantID)) return true;
  }
  return isRevokedLocked(key.ownerAccountID, key.hostDeviceID, route.hostSerial) ||
         isRevokedLocked(route.controllerAccountID, key.controllerDeviceID, route.controllerSerial);
}

error controlStore::publishDescriptionLocked(const controlRequest& request, const requestFacts& facts,
                                             preparedPublish& publish, controlClock::time_point now,
                                             controlResponse& answer) {
  if (error e = descriptionRecipientLocked(facts, publish, now)) return e;
  const memberKey& recipient = publish.recipient;
  const memberKey& signer = facts.signer;
  const auto& delegated = request.delegatedAuthorization;

  auto member = members_.find(recipient);
  if (member == members_.end() ||
      isRevokedLocked(recipient.accountID, recipient.deviceID, member->second.record.serialNumber)) {
    return errControlRecipientUnknown;
  }
  if (publish.toHost) {
    const leaseEntry* lease = member->second.lease;
    if (!lease || lease->record.expiresAt <= now) return errControlHostOffline;
    if (delegated && !sameIdentifier(lease->record.serialNumber,
                                     delegated->targetHostCertificate.claims.serialNumber)) {
      return errControlRecipientUnknown;
    }
  }

  // The mailbox exists from here on, even when the message is refused below;
  // the next pruning removes it if it stays empty.
  mailboxSlot& slot = mailboxLocked(recipient);
  const mailbox& box = slot.second;
  controlDescriptionEnvelope& message = publish.message.mapped();
  auto existing = box.find(message.messageID);
  if (existing == box.end() && box.size() >= controlMaximumMailboxMessages) return errControlMailboxFull;
  if (existing != box.end()) {
    const auto& old = existing->second;
    if (old.exchangeID != message.exchangeID || old.senderDeviceID != message.senderDeviceID ||
        old.hostDeviceID != message.hostDeviceID ||
        old.expiresAtMilliseconds != message.expiresAtMilliseconds || old.payload != message.payload) {
      return errControlReplay;
    }
  }
  if (error e = rememberDelegatedExchangeLocked(publish)) return e;

  // A delegated message carries its proof's accounts and grant already.
  if (!delegated && recipient.accountID != signer.accountID) {
    message.delegatedOwnerAccountID = signer.accountID;
    message.delegatedControllerAccountID = recipient.accountID;
    if (publish.answerRoute) {
      if (auto route = delegatedExchanges_.find(*publish.answerRoute); route != delegatedExchanges_.end()) {
        message.delegatedGrantID = route->second.grantID;
      }
    }
  }
  putMessageLocked(slot, std::move(publish.message));
  postSignalLocked(recipient, member->second);
  answer.expiresAtMilliseconds = request.expiresAtMilliseconds;
  return {};
}

void controlStore::acknowledgeMessagesLocked(const std::vector<std::string>& messageIDs,
                                             const memberKey& signer, retiredMessages& retired) {
  auto box = mailboxes_.find(signer);
  if (box == mailboxes_.end()) return;
  for (const auto& id : messageIDs) {
    auto message = box->second.find(id);
    // An emptied mailbox stays until the next pruning; no one is woken.
    if (message != box->second.end()) eraseMessageLocked(*box, message, &retired);
  }
}

std::vector<controlDescriptionEnvelope> controlStore::descriptionsLocked(
    const memberKey& key, std::string_view exchangeID) const {
  std::vector<controlDescriptionEnvelope> out;
  auto box = mailboxes_.find(key);
  if (box == mailboxes_.end()) return out;
  // Sorted by reference, so each message is copied once, into its place.
  std::vector<const controlDescriptionEnvelope*> matching;
  matching.reserve(box->second.size());
  for (const auto& [id, message] : box->second) {
    if (exchangeID.empty() || sameIdentifier(message.exchangeID, exchangeID)) matching.push_back(&message);
  }
  std::sort(matching.begin(), matching.end(), [](const auto* a, const auto* b) {
    return std::tie(a->expiresAtMilliseconds, a->messageID) < std::tie(b->expiresAtMilliseconds, b->messageID);
  });
  out.reserve(matching.size());
  for (const auto* message : matching) out.push_back(*message);
  return out;
}

// ---------------------------------------------------------------- revocation

error controlStore::revokeMembershipLocked(const controlRequest& request, const memberKey& signer,
                                           controlClock::time_point now, controlResponse& answer) {
  // Always under the signer's own account.
  const std::string& accountID = signer.accountID;
  const std::string device = lowerIdentifier(request.targetDeviceID);
  const std::string serial = lowerIdentifier(request.targetMembershipSerialNumber);
  auto holds = [&](const revocationTable& table, const std::string& id) {
    auto it = table.find(accountID);
    return it != table.end() && it->second.contains(id);
  };
  const bool newDevice = !holds(revokedDevices_, device);
  const bool newSerial = !serial.empty() && !holds(revokedSerials_, serial);
  // Refused before anything changes, so the store never holds what its file
  // could not carry to the next start.
  if (error e = revocationCapacityError(revocationViewLocked(), accountID, newDevice, newSerial, false)) {
    return e;
  }
  revokedDevices_[accountID][device] = now;
  if (!serial.empty()) revokedSerials_[accountID][serial] = now;
  noteRevocationsChangedLocked();
  removeRevokedStateLocked(accountID, device, serial);
  postSignalLocked(memberKey{accountID, device});  // its long poll wakes and is refused
  // A failed write keeps the revocation in force in memory.
  if (error e = persistRevocationsLocked()) return e;
  answer.message = "membership revoked";
  return {};
}

void controlStore::removeRevokedStateLocked(const std::string& accountID, const std::string& deviceID,
                                            const std::string& serial) {
  // Only devices with a member record count; the others keep what they have.
  std::set<std::string> removed;
  if (members_.contains(memberKey{accountID, deviceID})) removed.insert(deviceID);
  if (!serial.empty()) {
    if (auto it = membersBySerial_.find(memberKey{accountID, serial}); it != membersBySerial_.end())
      removed.insert(it->second.begin(), it->second.end());
  }

  for (const auto& device : removed) {
    const memberKey key{accountID, device};
    eraseMemberLocked(key);
    eraseLeaseLocked(key);
    eraseMailboxLocked(key);
  }

  // Device IDs are chosen by each account's own certificates, so only the
  // revoking account's messages go: those in its own mailboxes, and those its
  // removed devices sent elsewhere under a delegation naming the account.
  std::set<std::pair<memberKey, std::string>> messages;
  for (const auto& device : removed) {
    if (auto it = messagesBySender_.find(memberKeyView{accountID, device}); it != messagesBySender_.end()) {
      for (const messageRef& ref : it->second) messages.emplace(ref.box->first, ref.message->messageID);
    }
    if (auto it = delegatedMessages_.find(memberKey{accountID, device}); it != delegatedMessages_.end())
      messages.insert(it->second.begin(), it->second.end());
  }
  eraseMessagesLocked(messages);
  for (const auto& [key, messageID] : messages) {
    if (auto box = mailboxes_.find(key); box != mailboxes_.end() && box->second.empty())
      eraseMailboxLocked(key);
  }

  std::set<std::string> allocations;
  for (const auto& device : removed) {
    for (const auto* index : {&allocationsByController_, &allocationsByHost_}) {
      if (auto it = index->find(memberKey{accountID, device}); it != index->end())
        allocations.insert(it->second.begin(), it->second.end());
    }
  }
  for (const auto& id : allocations) eraseAllocationLocked(id);
}

// ---------------------------------------------------------------- deletion marks

void controlStore::setAccountDeletionLocked(const std::string& accountID,
                                            const accountDeletionRecord& record) {
  deletedAccounts_[accountID] = record;
  deletedAccountKeys_.insert(platform::fullDiagnosticHash(accountID));
  noteRevocationsChangedLocked();
}

bool controlStore::accountDeleted(std::string_view accountID) const {
  if (!validControlAccountID(accountID)) return true;
  std::lock_guard lock(mu_);
  return deletedAccounts_.contains(std::string(accountID));
}

bool controlStore::accountKeyDeleted(std::string_view accountKey) const {
  std::lock_guard lock(mu_);
  return deletedAccountKeys_.contains(std::string(accountKey));
}

std::set<std::string> controlStore::deletedAccountKeySnapshot() const {
  std::lock_guard lock(mu_);
  return deletedAccountKeys_;
}

error controlStore::authorizeAccountDeletion(std::string_view accountID,
                                             const membershipCertificate& certificate) const {
  std::lock_guard lock(mu_);
  if (!accountDeletionAuthorized(accountID, certificate, revokedDevices_, revokedSerials_)) {
    return errControlRevoked;
  }
  return {};
}

error controlStore::persistRevocationsLocked() {
  return persistRevocations(settings_.revocationPath, revocationViewLocked(), fs_);
}

error controlStore::appendAccountDeletionJournalLocked(const std::string& accountID,
                                                       const accountDeletionRecord& record) {
  return appendAccountDeletionJournal(settings_.accountDeletionJournalPath, accountID, record, fs_);
}

// ---------------------------------------------------------------- account deletion

error controlStore::relayDeletionReady() {
  std::shared_ptr<controlAccountRelay> relay;
  {
    std::lock_guard lock(mu_);
    relay = accountRelay_;
  }
  return relay ? relay->relayDeletionReady() : error{};
}

error controlStore::registrationDeletionReady() {
  std::shared_ptr<controlRegistrationDeletion> inventory;
  {
    std::lock_guard lock(mu_);
    inventory = registrationDeletion_;
  }
  return inventory ? inventory->deletionReady() : error{};
}

error controlStore::deleteRegistrationAccount(const std::string& accountID) {
  std::shared_ptr<controlRegistrationDeletion> inventory;
  {
    std::lock_guard lock(mu_);
    inventory = registrationDeletion_;
  }
  return inventory ? inventory->deleteAccount(accountID) : error{};
}

error controlStore::deleteManagementAccount(const std::string& accountID,
                                            controlClock::time_point deadline) {
  std::shared_ptr<controlManagementDeletion> management;
  {
    std::lock_guard lock(mu_);
    management = managementDeletion_;
  }
  return management ? management->deleteAccount(accountID, deadline) : error{};
}

void controlStore::stopAccountRelay(const std::string& accountID) {
  const std::string accountKey = platform::fullDiagnosticHash(accountID);
  std::shared_ptr<controlAccountRelay> relay;
  {
    std::lock_guard lock(mu_);
    if (!deletedAccountKeys_.contains(accountKey)) return;
    relay = accountRelay_;
  }
  if (relay) relay->stopAccountRelay(accountKey);
}

namespace {

// Stops the account's relay traffic when it goes out of scope. Declared
// before the store's lock, so the lock is released first: the relay stop
// takes the relay usage registries' locks, which come before the store's.
class relayStopOnExit {
 public:
  relayStopOnExit(controlStore& store, std::string accountID)
      : store_(store), accountID_(std::move(accountID)) {}
  relayStopOnExit(const relayStopOnExit&) = delete;
  relayStopOnExit& operator=(const relayStopOnExit&) = delete;
  ~relayStopOnExit() { store_.stopAccountRelay(accountID_); }

 private:
  controlStore& store_;
  std::string accountID_;
};

}  // namespace

result<accountDeletionRecord> controlStore::beginAccountDeletion(std::string_view accountIDText,
                                                                 controlClock::time_point now) {
  if (!validControlAccountID(accountIDText) || unixMilliseconds(now) < 1) return errInvalidAccountDeletion;
  const std::string accountID(accountIDText);
  relayStopOnExit stop(*this, accountID);
  std::unique_lock lock(mu_);

  accountDeletionRecord record;
  if (auto it = deletedAccounts_.find(accountID); it != deletedAccounts_.end()) {
    record = it->second;  // a repeat: same receipt and tombstone, nothing journalled
  } else {
    // Refused before a receipt is drawn or a line journalled.
    if (error e = accountDeletionCapacityError(deletedAccounts_, accountID)) return e;
    record.receiptID = platform::encodeHex(platform::randomBytes(32));
    record.tombstoneAtMilliseconds = unixMillisecondsOf(now);
    if (error e = appendAccountDeletionJournalLocked(accountID, record)) return e;
    setAccountDeletionLocked(accountID, record);
  }
  // A failed rewrite leaves the mark (and the journal line) but no purge; a
  // retry finishes both.
  if (error e = persistRevocationsLocked()) return e;
  purgeAccountControlStateLocked(accountID);
  return record;
}

result<accountDeletionRecord> controlStore::completeAccountDeletion(std::string_view accountIDText,
                                                                    controlClock::time_point now) {
  if (!validControlAccountID(accountIDText) || unixMilliseconds(now) < 1) {
    return errInvalidAccountDeletionCompletion;
  }
  const std::string accountID(accountIDText);
  std::lock_guard lock(mu_);
  auto it = deletedAccounts_.find(accountID);
  if (it == deletedAccounts_.end()) return errAccountDeletionTombstoneMissing;
  accountDeletionRecord record = it->second;
  if (record.completedAtMilliseconds == 0) {
    // Never before the tombstone, even when the clock went back.
    record.completedAtMilliseconds = std::max(unixMillisecondsOf(now), record.tombstoneAtMilliseconds);
    if (error e = appendAccountDeletionJournalLocked(accountID, record)) return e;
    setAccountDeletionLocked(accountID, record);
  }
  if (error e = persistRevocationsLocked()) return e;
  return record;
}

void controlStore::purgeAccountControlStateLocked(const std::string& accountID) {
  // Members, leases, mailboxes and signals under the account's keys, also
  // mailboxes and signals without a member record.
  if (auto devices = devicesByAccount_.find(accountID); devices != devicesByAccount_.end()) {
    const auto ids = devices->second;  // a copy: the erasures below change the index
    for (const auto& device : ids) {
      const memberKey key{accountID, device};
      eraseMemberLocked(key);
      eraseLeaseLocked(key);
      eraseMailboxLocked(key);
      eraseSignalLocked(key);
    }
  }

  if (auto replays = replaysByAccount_.find(std::string_view(accountID)); replays != replaysByAccount_.end()) {
    // A copy: each erasure takes its record off the list (the last one drops it).
    const auto& listed = replays->second->replays;
    const std::vector<const replayNode*> nodes(listed.begin(), listed.end());
    for (const replayNode* node : nodes) eraseReplayLocked(*node);
  }

  std::set<std::string> allocations;
  for (const auto* index : {&allocationsByController_, &allocationsByHost_}) {
    forEachOfAccount(*index, accountID, [&](const memberKey&, const std::set<std::string>& ids) {
      allocations.insert(ids.begin(), ids.end());
    });
  }
  for (const auto& id : allocations) eraseAllocationLocked(id);

  // The deletion mark refuses the account's devices from now on; its
  // revocations are never written again.
  revokedDevices_.erase(accountID);
  revokedSerials_.erase(accountID);
  revokedGrants_.erase(accountID);

  // (Invitations and their codes join here when the store keeps them.)

  std::set<delegatedExchangeKey> exchanges;
  for (auto it = delegatedExchanges_.lower_bound(delegatedExchangeKey{accountID, {}, {}, {}});
       it != delegatedExchanges_.end() && it->first.ownerAccountID == accountID; ++it)
    exchanges.insert(it->first);
  if (auto it = exchangesByController_.find(accountID); it != exchangesByController_.end())
    exchanges.insert(it->second.begin(), it->second.end());
  for (const auto& key : exchanges) eraseDelegatedExchangeLocked(key);

  // Messages in other accounts' mailboxes delegated by or to the account;
  // the mailboxes stay, even when emptied.
  std::set<std::pair<memberKey, std::string>> messages;
  forEachOfAccount(delegatedMessages_, accountID, [&](const memberKey&, const auto& refs) {
    messages.insert(refs.begin(), refs.end());
  });
  eraseMessagesLocked(messages);
}

// ---------------------------------------------------------------- bookkeeping

controlStore::memberEntry& controlStore::touchMemberLocked(const memberKey& key, const std::string& serial,
                                                           const membershipClaims& claims,
                                                           controlClock::time_point now) {
  auto [it, inserted] = members_.try_emplace(key);
  memberEntry& entry = it->second;
  controlMemberRecord& record = entry.record;
  // Only what changed is written: the serial index moves with a new serial only.
  if (inserted) {
    if (auto lease = leases_.find(key); lease != leases_.end()) entry.lease = &lease->second;
    auto signal = mailboxSignals_.find(key);
    if (signal != mailboxSignals_.end()) entry.signal = &signal->second;
    // The device is listed already when it has a mailbox or a signal.
    if (signal == mailboxSignals_.end() && !mailboxes_.contains(key))
      addTo(devicesByAccount_, key.accountID, key.deviceID);
    record.serialNumber = serial;
    addTo(membersBySerial_, memberKey{key.accountID, serial}, key.deviceID);
  } else if (record.serialNumber != serial) {
    removeFrom(membersBySerial_, memberKey{key.accountID, record.serialNumber}, key.deviceID);
    record.serialNumber = serial;
    addTo(membersBySerial_, memberKey{key.accountID, serial}, key.deviceID);
  }
  if (record.deviceName != claims.deviceName) record.deviceName = claims.deviceName;
  if (!claims.capabilities) {
    record.capabilities.clear();
  } else if (record.capabilities != *claims.capabilities) {
    record.capabilities = *claims.capabilities;
  }
  if (inserted) {
    record.lastSeen = now;
    refreshMemberIndexLocked(key);
    return entry;
  }
  // A request changes no lease or mailbox, so an idle member stays idle; its
  // entry trails and moves only when it would come after the new time.
  if (entry.idle && now < entry.idleEntry.time) moveTimedEntry(idleMembers_, entry.idleEntry, now);
  record.lastSeen = now;
  return entry;
}

void controlStore::eraseMemberLocked(const memberKey& key) {
  auto it = members_.find(key);
  if (it == members_.end()) return;
  if (it->second.idle) idleMembers_.erase(it->second.idleEntry.at);
  removeFrom(membersBySerial_, memberKey{key.accountID, it->second.record.serialNumber}, key.deviceID);
  members_.erase(it);
  forgetDeviceIfGoneLocked(key);
}

void controlStore::forgetDeviceIfGoneLocked(const memberKey& key) {
  if (members_.contains(key) || mailboxes_.contains(key) || mailboxSignals_.contains(key)) return;
  removeFrom(devicesByAccount_, key.accountID, key.deviceID);
}

void controlStore::refreshMemberIndexLocked(const memberKey& key) {
  auto it = members_.find(key);
  if (it == members_.end()) return;
  const bool idle = !it->second.lease && !mailboxes_.contains(key);
  if (idle == it->second.idle) return;
  if (idle) {
    addTimedEntry(idleMembers_, it->second.idleEntry, it->second.record.lastSeen, key);
  } else {
    idleMembers_.erase(it->second.idleEntry.at);
  }
  it->second.idle = idle;
}

controlStore::leaseEntry& controlStore::setLeaseLocked(const memberKey& key, controlLeaseRecord lease) {
  auto [it, inserted] = leases_.try_emplace(key);
  leaseEntry& stored = it->second;
  if (!inserted) {
    setLeaseExpiryLocked(stored, lease.expiresAt);
    stored.record = std::move(lease);
    return stored;
  }
  stored.record = std::move(lease);
  addTimedEntry(leaseExpiry_, stored.expiry, stored.record.expiresAt, key);
  if (auto member = members_.find(key); member != members_.end()) member->second.lease = &stored;
  markMemberBusyLocked(key);
  return stored;
}

void controlStore::markMemberBusyLocked(const memberKey& key) {
  auto it = members_.find(key);
  if (it == members_.end() || !it->second.idle) return;
  idleMembers_.erase(it->second.idleEntry.at);
  it->second.idle = false;
}

void controlStore::setLeaseExpiryLocked(leaseEntry& lease, controlClock::time_point expiresAt) {
  // A later expiry leaves the entry trailing; an earlier one must move it.
  if (expiresAt < lease.expiry.time) moveTimedEntry(leaseExpiry_, lease.expiry, expiresAt);
  lease.record.expiresAt = expiresAt;
}

void controlStore::eraseLeaseLocked(const memberKey& key) {
  auto it = leases_.find(key);
  if (it != leases_.end()) eraseLeaseLocked(it);
}

void controlStore::eraseLeaseLocked(memberMap<leaseEntry>::iterator lease) {
  // Taken out first: the caller's key may be the entry's own.
  const auto entry = leaseExpiry_.extract(lease->second.expiry.at);
  const memberKey& key = entry.value().second;
  leases_.erase(lease);
  if (auto member = members_.find(key); member != members_.end()) member->second.lease = nullptr;
  refreshMemberIndexLocked(key);
}

controlStore::mailboxSlot& controlStore::mailboxLocked(const memberKey& key) {
  auto [it, inserted] = mailboxes_.try_emplace(key);
  if (inserted) {
    emptyMailboxes_.insert(&it->first);
    // The device is listed already when it has a member record or a signal.
    if (!members_.contains(key) && !mailboxSignals_.contains(key))
      addTo(devicesByAccount_, key.accountID, key.deviceID);
    markMemberBusyLocked(key);
  }
  return *it;
}

controlStore::mailbox::node_type controlStore::newMessageNode(controlDescriptionEnvelope message) {
  mailbox staging;
  staging.try_emplace(message.messageID, std::move(message));
  return staging.extract(staging.begin());
}

void controlStore::putMessageLocked(mailboxSlot& slot, controlDescriptionEnvelope message) {
  putMessageLocked(slot, newMessageNode(std::move(message)));
}

void controlStore::putMessageLocked(mailboxSlot& slot, mailbox::node_type message) {
  const memberKey& key = slot.first;
  mailbox& box = slot.second;
  if (box.empty()) emptyMailboxes_.erase(&key);
  auto placed = box.insert(std::move(message));
  if (placed.inserted) {
    ++messageCount_;
  } else {
    unindexMessageLocked(slot, placed.position->second);
    placed.position->second = std::move(placed.node.mapped());
  }
  indexMessageLocked(slot, placed.position->second);
}

void controlStore::eraseMessageLocked(mailboxSlot& slot, mailbox::iterator message, retiredMessages* retired) {
  const memberKey& key = slot.first;
  mailbox& box = slot.second;
  unindexMessageLocked(slot, message->second);
  if (retired) {
    retired->push_back(box.extract(message));
  } else {
    box.erase(message);
  }
  --messageCount_;
  if (box.empty()) emptyMailboxes_.insert(&key);
}

void controlStore::indexMessageLocked(mailboxSlot& box, const controlDescriptionEnvelope& message) {
  const memberKey& key = box.first;
  const messageRef ref{&box, &message};
  // The entries refer to the message where it is stored: no key is copied.
  messageExpiry_.emplace_hint(messageExpiry_.end(), messageDeadline{message.expiresAtMilliseconds, ref});
  const memberKeyView sender{key.accountID, message.senderDeviceID};
  auto sent = messagesBySender_.find(sender);
  if (sent == messagesBySender_.end())
    sent = messagesBySender_.try_emplace(memberKey{key.accountID, message.senderDeviceID}).first;
  sent->second.insert(ref);
  if (message.delegatedOwnerAccountID.empty() && message.delegatedControllerAccountID.empty()) return;
  const std::pair<memberKey, std::string> stored{key, message.messageID};
  forEachDelegationAccount(message, [&](const std::string& account) {
    addTo(delegatedMessages_, memberKey{account, message.senderDeviceID}, stored);
  });
}

void controlStore::unindexMessageLocked(mailboxSlot& box, const controlDescriptionEnvelope& message) {
  const memberKey& key = box.first;
  const messageRef ref{&box, &message};
  eraseEntry(messageExpiry_, messageDeadline{message.expiresAtMilliseconds, ref});
  if (auto sent = messagesBySender_.find(memberKeyView{key.accountID, message.senderDeviceID});
      sent != messagesBySender_.end()) {
    sent->second.erase(ref);
    if (sent->second.empty()) messagesBySender_.erase(sent);
  }
  if (message.delegatedOwnerAccountID.empty() && message.delegatedControllerAccountID.empty()) return;
  const std::pair<memberKey, std::string> stored{key, message.messageID};
  forEachDelegationAccount(message, [&](const std::string& account) {
    removeFrom(delegatedMessages_, memberKey{account, message.senderDeviceID}, stored);
  });
}

void controlStore::eraseMessagesLocked(const std::set<std::pair<memberKey, std::string>>& messages) {
  for (const auto& [key, messageID] : messages) {
    auto box = mailboxes_.find(key);
    if (box == mailboxes_.end()) continue;
    if (auto message = box->second.find(messageID); message != box->second.end())
      eraseMessageLocked(*box, message);
  }
}

void controlStore::eraseMailboxLocked(const memberKey& key) {
  auto it = mailboxes_.find(key);
  if (it == mailboxes_.end()) return;
  for (const auto& [id, message] : it->second) unindexMessageLocked(*it, message);
  messageCount_ -= it->second.size();
  emptyMailboxes_.erase(&it->first);
  // Taken out first: the caller's key may be the mailbox's own.
  const auto node = mailboxes_.extract(it);
  refreshMemberIndexLocked(node.key());
  forgetDeviceIfGoneLocked(node.key());
}

std::shared_ptr<platform::signal> controlStore::signalLocked(const memberKey& key) {
  return signalSlotLocked(key);
}

const std::shared_ptr<platform::signal>& controlStore::signalSlotLocked(const memberKey& key) {
  auto& slot = mailboxSignals_[key];
  if (!slot) {
    slot = std::make_shared<platform::signal>();
    auto member = members_.find(key);
    if (member != members_.end()) member->second.signal = &slot;
    // The device is listed already when it has a member record or a mailbox.
    if (member == members_.end() && !mailboxes_.contains(key))
      addTo(devicesByAccount_, key.accountID, key.deviceID);
  }
  return slot;
}

void controlStore::eraseSignalLocked(const memberKey& key) {
  // Neither closed nor posted: a long poll holding it ends at its timer.
  if (mailboxSignals_.erase(key) == 0) return;
  if (auto member = members_.find(key); member != members_.end()) member->second.signal = nullptr;
  forgetDeviceIfGoneLocked(key);
}

void controlStore::postSignalLocked(const memberKey& key, memberEntry& member) {
  if (member.signal) {
    (*member.signal)->post();
  } else {
    signalSlotLocked(key)->post();  // sets member.signal
  }
}

void controlStore::postSignalLocked(const memberKey& key) { signalSlotLocked(key)->post(); }

controlStore::replayNodePtr controlStore::newReplayNode(std::string key, controlReplayRecord record) {
  auto node = std::make_unique<replayNode>();
  node->key = std::move(key);
  node->keyHash = stringHash{}(node->key);
  node->record = std::move(record);
  return node;
}

void controlStore::putReplayLocked(std::string key, controlReplayRecord record) {
  putReplayLocked(newReplayNode(std::move(key), std::move(record)));
}

void controlStore::putReplayLocked(replayNodePtr replay) {
  auto it = replays_.find(replayKeyOf(*replay));
  const bool inserted = it == replays_.end();
  if (inserted) {
    const replayKey key{replay.get(), replay->keyHash};
    it = replays_.emplace(key, std::move(replay)).first;
  }
  replayNode& node = *it->second;
  if (!inserted) {
    // The record under the key is replaced (the stored node and its key
    // stay); its heap entry dies.
    deadReplayDeadlines_.insert(node.deadline);
    unlistReplayLocked(node);
    node.record = std::move(replay->record);
  }
  node.deadline = ++replaySequence_;
  replayDeadlines_.push_back(replayDeadline{node.record.expiresAt, node.deadline, &node, node.keyHash});
  std::push_heap(replayDeadlines_.begin(), replayDeadlines_.end(), laterDeadline{});
  listReplayLocked(node);
}

void controlStore::eraseReplayLocked(const replayNode& node, retiredReplays* retired) {
  auto it = replays_.find(replayKey{&node, node.keyHash});
  if (it == replays_.end()) return;
  deadReplayDeadlines_.insert(node.deadline);
  retireReplayLocked(it, retired);
}

void controlStore::retireReplayLocked(replayMap::iterator it, retiredReplays* retired) {
  replayNodePtr node = std::move(it->second);
  replays_.erase(it);
  unlistReplayLocked(*node);
  if (retired) retired->push_back(std::move(node));
}

void controlStore::listReplayLocked(replayNode& node) {
  forEachReplayAccount(node.record, [&](const std::string& account) {
    auto it = replaysByAccount_.find(std::string_view(account));
    if (it == replaysByAccount_.end()) {
      auto list = std::make_unique<accountReplays>();
      list->accountID = account;
      const std::string_view view = list->accountID;
      it = replaysByAccount_.emplace(view, std::move(list)).first;
    }
    // An account named twice is listed once.
    if (it->second->replays.insert(&node).second) node.accounts.push_back(it->second.get());
  });
}

void controlStore::unlistReplayLocked(replayNode& node) {
  for (accountReplays* list : node.accounts) {
    list->replays.erase(&node);
    if (list->replays.empty())
      replaysByAccount_.erase(replaysByAccount_.find(std::string_view(list->accountID)));
  }
  node.accounts.clear();
}

void controlStore::putAllocationLocked(const std::string& allocationID, controlAllocationRecord record) {
  const std::string id = lowerIdentifier(allocationID);
  eraseAllocationLocked(id);
  auto [it, inserted] = allocations_.emplace(id, std::move(record));
  allocationExpiry_.emplace(it->second.expiresAt, id);
  addTo(allocationsByHost_, memberKey{it->second.hostAccount(), it->second.hostDeviceID}, id);
  addTo(allocationsByController_, memberKey{it->second.accountID, it->second.controllerDeviceID}, id);
}

void controlStore::eraseAllocationLocked(const std::string& allocationID) {
  auto it = allocations_.find(allocationID);
  if (it == allocations_.end()) return;
  allocationExpiry_.erase({it->second.expiresAt, allocationID});
  removeFrom(allocationsByHost_, memberKey{it->second.hostAccount(), it->second.hostDeviceID}, allocationID);
  removeFrom(allocationsByController_, memberKey{it->second.accountID, it->second.controllerDeviceID},
             allocationID);
  allocations_.erase(it);
}

void controlStore::putDelegatedExchangeLocked(const delegatedExchangeKey& key,
                                              delegatedExchangeRecord record) {
  auto [it, inserted] = delegatedExchanges_.try_emplace(key);
  if (!inserted) {
    exchangeExpiry_.erase({it->second.expiresAt, key});
    removeFrom(exchangesByController_, it->second.controllerAccountID, key);
  }
  it->second = std::move(record);
  exchangeExpiry_.emplace(it->second.expiresAt, key);
  addTo(exchangesByController_, it->second.controllerAccountID, key);
}

void controlStore::eraseDelegatedExchangeLocked(const delegatedExchangeKey& key) {
  auto it = delegatedExchanges_.find(key);
  if (it == delegatedExchanges_.end()) return;
  exchangeExpiry_.erase({it->second.expiresAt, key});
  removeFrom(exchangesByController_, it->second.controllerAccountID, key);
  delegatedExchanges_.erase(it);
}

}  // namespace control
