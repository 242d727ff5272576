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

// Index upkeep for maps of sets: an emptied set leaves its map.
template <class Index, class Key, class Value>
void addTo(Index& index, const Key& key, const Value& value) {
  index[key].insert(value);
}
template <class Index, class Key, class Value>
void removeFrom(Index& index, const Key& key, const Value& value) {
  auto it = index.find(key);
  if (it == index.end()) return;
  it->second.erase(value);
  if (it->second.empty()) index.erase(it);
}

// Everything an index keyed by (account, device) holds for one account.
template <class Index, class Visit>
void forEachOfAccount(const Index& index, const std::string& accountID, Visit&& visit) {
  for (auto it = index.lower_bound(controlMemberKey{accountID, {}});
       it != index.end() && it->first.accountID == accountID; ++it)
    visit(it->first, it->second);
}

// The accounts a replay record belongs to, for the purge of any of them.
std::set<std::string> replayAccounts(const controlReplayRecord& record) {
  std::set<std::string> accounts{record.accountID, record.hostAccountID};
  if (const auto& invitation = record.response.invitation) {
    accounts.insert(invitation->controllerAccount.accountID);
    for (const auto& authorization : invitation->authorizations)
      accounts.insert(authorization.ownerAccount.accountID);
  }
  accounts.erase(std::string());
  return accounts;
}

// The accounts a message's delegation names (none for a message inside one account).
std::set<std::string> delegationAccounts(const controlDescriptionEnvelope& message) {
  std::set<std::string> accounts{message.delegatedOwnerAccountID, message.delegatedControllerAccountID};
  accounts.erase(std::string());
  return accounts;
}

}  // namespace

std::size_t controlMemberKeyHash::operator()(const controlMemberKey& key) const noexcept {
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

result<controlResponse> controlStore::process(const controlRequest& request,
                                              controlClock::time_point now,
                                              [[maybe_unused]] controlRelayIssuer* issuer) {
  // Both depend on the request alone; computed before the mutex is taken.
  const std::string replayKey = controlReplayKey(request);
  const std::string fingerprint = controlRequestFingerprint(request);

  std::lock_guard lock(mu_);
  pruneLocked(now);

  // Authorization comes before the replay lookup so a revoked or deleted
  // signer never gets even a cached answer.
  if (error e = authorizeControlRequestLocked(request, now)) return e;

  if (auto it = replays_.find(replayKey); it != replays_.end() && it->second.expiresAt > now) {
    if (it->second.requestFingerprint != fingerprint) return errControlReplay;
    return cloneControlResponse(it->second.response);
  }

  const std::string& accountID = request.account.accountID;
  if (accountDeletedLocked(accountID)) return errControlAccountDeleted;
  const auto& claims = request.deviceCertificate.claims;
  const memberKey signer{accountID, lowerIdentifier(claims.deviceID)};
  if (isRevokedLocked(accountID, signer.deviceID, claims.serialNumber)) return errControlRevoked;

  // The member record is refreshed even when the operation then fails.
  touchMemberLocked(signer, request, now);

  controlResponse answer;
  answer.version = controlProtocolVersion;
  answer.accepted = true;
  answer.serverTimeMilliseconds = unixMillisecondsOf(now);
  answer.message = "ok";

  const auto op = parseControlOperation(request.operation);
  if (!op) return unsupportedOperation();
  error failed;
  switch (*op) {
    case controlOperation::leaseUpsert:
      failed = leaseUpsertLocked(request, signer, answer);
      break;
    case controlOperation::leaseHeartbeat:
      failed = leaseHeartbeatLocked(request, signer, now, answer);
      break;
    case controlOperation::leaseRelease:
      failed = leaseReleaseLocked(request, signer, answer);
      break;
    case controlOperation::queryPresence:
      queryPresenceLocked(request, now, answer);
      break;
    case controlOperation::publishDescription:
      failed = publishDescriptionLocked(request, signer, now, answer);
      break;
    case controlOperation::fetchDescriptions:
      answer.descriptions = descriptionsLocked(signer, request.exchangeID);
      answer.message = "mailbox";
      break;
    case controlOperation::acknowledgeMessages:
      acknowledgeMessagesLocked(request, signer);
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

  if ((*op == controlOperation::leaseUpsert || *op == controlOperation::leaseHeartbeat) &&
      settings_.role != serviceRole::registration) {
    if (auto grants = revokedGrants_.find(accountID); grants != revokedGrants_.end()) {
      for (const auto& [grantID, when] : grants->second) answer.revokedControlGrantIDs.push_back(grantID);
    }
  }

  if (isLeaseOperation(*op) && deviceObserver_) {
    const bool online = answer.presence && answer.presence->online;
    const auto leaseEnd = online ? timeFromMilliseconds(answer.presence->leaseExpiresAtMilliseconds) : now;
    if (error e = deviceObserver_->observeDevice(now, leaseEnd, request)) return e;
  }
  if (management_ && *op != controlOperation::redeemInvitation) {
    if (error e = management_->observeVerifiedControl(now, request)) return e;
  }

  controlReplayRecord record;
  record.accountID = accountID;
  record.hostAccountID =
      request.delegatedAuthorization ? request.delegatedAuthorization->ownerAccount.accountID : accountID;
  record.grantID = request.delegatedAuthorization
                       ? lowerIdentifier(request.delegatedAuthorization->grant.claims.grantID)
                       : std::string();
  record.expiresAt = timeFromMilliseconds(request.expiresAtMilliseconds);
  record.requestFingerprint = fingerprint;
  record.response = cloneControlResponse(answer);
  putReplayLocked(replayKey, std::move(record));
  return answer;
}

result<controlMailboxSnapshot> controlStore::mailboxSnapshot(const controlRequest& request,
                                                             controlClock::time_point now) {
  std::lock_guard lock(mu_);
  pruneLocked(now);
  if (error e = authorizeControlRequestLocked(request, now)) return e;
  const auto& claims = request.deviceCertificate.claims;
  const memberKey signer{request.account.accountID, lowerIdentifier(claims.deviceID)};
  if (isRevokedLocked(signer.accountID, signer.deviceID, claims.serialNumber)) return errControlRevoked;
  return controlMailboxSnapshot{descriptionsLocked(signer, request.exchangeID), signalLocked(signer)};
}

error controlStore::authorizeControlRequest(const controlRequest& request,
                                            controlClock::time_point now) {
  std::lock_guard lock(mu_);
  return authorizeControlRequestLocked(request, now);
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

void controlStore::pruneLocked(controlClock::time_point now) {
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

  while (!leaseExpiry_.empty() && leaseExpiry_.begin()->first <= now) {
    eraseLeaseLocked(memberKey(leaseExpiry_.begin()->second));
  }

  while (!messageExpiry_.empty() && std::get<0>(*messageExpiry_.begin()) <= nowMS) {
    const auto [expiry, owner, messageID] = *messageExpiry_.begin();
    auto box = mailboxes_.find(owner);
    auto message = box == mailboxes_.end() ? mailbox::iterator{} : box->second.find(messageID);
    if (box == mailboxes_.end() || message == box->second.end()) {
      messageExpiry_.erase(messageExpiry_.begin());  // cannot happen; never loop on it
      continue;
    }
    eraseMessageLocked(owner, box->second, message);
  }
  while (!emptyMailboxes_.empty()) eraseMailboxLocked(memberKey(*emptyMailboxes_.begin()));

  while (!replayExpiry_.empty() && replayExpiry_.begin()->first <= now) {
    eraseReplayLocked(std::string(replayExpiry_.begin()->second));
  }
  while (!allocationExpiry_.empty() && allocationExpiry_.begin()->first <= now) {
    eraseAllocationLocked(std::string(allocationExpiry_.begin()->second));
  }

  const auto forgetBefore = now - controlMemberRetention;
  while (!idleMembers_.empty() && idleMembers_.begin()->first <= forgetBefore) {
    const memberKey key = idleMembers_.begin()->second;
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
                                                  controlClock::time_point now) {
  const auto& claims = request.deviceCertificate.claims;
  if (accountDeletedLocked(request.account.accountID)) return errControlAccountDeleted;
  if (isRevokedLocked(request.account.accountID, claims.deviceID, claims.serialNumber)) {
    return errControlRevoked;
  }
  if (request.delegatedAuthorization) {
    if (error e = validateControlDelegatedShape(request, now)) return e;
    return delegatedAuthorizationStatusLocked(*request.delegatedAuthorization, now);
  }
  const auto op = parseControlOperation(request.operation);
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

error controlStore::delegatedAuthorizationStatusLocked(const delegatedControlAuthorization& proof,
                                                       controlClock::time_point now) {
  const auto& grant = proof.grant.claims;
  // An independent relay serves host-issued grants of any service.
  std::string_view expectedServiceID = settings_.serviceID;
  if (settings_.role == serviceRole::relay && grant.issuer == grantIssuerTargetHost) {
    expectedServiceID = grant.serviceID;
  }
  if (error e = validateDelegatedAuthorization(proof, expectedServiceID, unixMillisecondsOf(now))) {
    return e;
  }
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
    if (grants->second.contains(lowerIdentifier(grant.grantID))) return errControlRevoked;
  }
  return {};
}

// ---------------------------------------------------------------- leases and presence

error controlStore::leaseUpsertLocked(const controlRequest& request, const memberKey& signer,
                                      controlResponse& answer) {
  const auto& claims = request.deviceCertificate.claims;
  auto it = leases_.find(signer);
  // A stored lease wins only when strictly newer; an equal issue time replaces it.
  if (it == leases_.end() || it->second.lastIssuedAtMilliseconds <= request.issuedAtMilliseconds) {
    setLeaseLocked(signer, controlLeaseRecord{lowerIdentifier(claims.serialNumber), claims.deviceName,
                                              timeFromMilliseconds(request.expiresAtMilliseconds),
                                              request.issuedAtMilliseconds});
  }
  const controlLeaseRecord& lease = leases_.at(signer);
  answer.expiresAtMilliseconds = unixMillisecondsOf(lease.expiresAt);
  answer.presence = livePresence(signer.deviceID, lease);
  return {};
}

error controlStore::leaseHeartbeatLocked(const controlRequest& request, const memberKey& signer,
                                         controlClock::time_point now, controlResponse& answer) {
  const auto& claims = request.deviceCertificate.claims;
  auto it = leases_.find(signer);
  if (it == leases_.end() || it->second.serialNumber != lowerIdentifier(claims.serialNumber) ||
      it->second.expiresAt <= now) {
    return errControlHostOffline;
  }
  if (request.issuedAtMilliseconds >= it->second.lastIssuedAtMilliseconds) {
    controlLeaseRecord renewed = it->second;
    renewed.expiresAt = timeFromMilliseconds(request.expiresAtMilliseconds);
    renewed.deviceName = claims.deviceName;
    renewed.lastIssuedAtMilliseconds = request.issuedAtMilliseconds;
    setLeaseLocked(signer, std::move(renewed));
  }
  const controlLeaseRecord& lease = leases_.at(signer);
  answer.expiresAtMilliseconds = unixMillisecondsOf(lease.expiresAt);
  answer.presence = livePresence(signer.deviceID, lease);
  return {};
}

error controlStore::leaseReleaseLocked(const controlRequest& request, const memberKey& signer,
                                       controlResponse& answer) {
  auto it = leases_.find(signer);
  if (it != leases_.end() && it->second.lastIssuedAtMilliseconds > request.issuedAtMilliseconds) {
    answer.presence = livePresence(signer.deviceID, it->second);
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
  if (it != leases_.end() && it->second.expiresAt > now &&
      !isRevokedLocked(host.accountID, host.deviceID, it->second.serialNumber)) {
    online = !delegated || sameIdentifier(it->second.serialNumber,
                                          delegated->targetHostCertificate.claims.serialNumber);
  }
  answer.presence = online ? livePresence(host.deviceID, it->second)
                           : controlPresence{false, host.deviceID, {}, 0};
  answer.message = online ? "online" : "offline";
}

// ---------------------------------------------------------------- mailboxes

result<controlMemberKey> controlStore::descriptionRecipientLocked(const controlRequest& request,
                                                                  controlClock::time_point now) {
  memberKey recipient{request.account.accountID, lowerIdentifier(request.recipientDeviceID)};
  const auto& claims = request.deviceCertificate.claims;
  if (request.delegatedAuthorization) {
    recipient.accountID = request.delegatedAuthorization->ownerAccount.accountID;
    return recipient;
  }
  if (!sameIdentifier(claims.deviceID, request.hostDeviceID)) return recipient;

  // A host answering: a controller of another account reached it under a grant.
  const delegatedExchangeKey key{request.account.accountID, lowerIdentifier(request.hostDeviceID),
                                 recipient.deviceID, lowerIdentifier(request.exchangeID)};
  auto it = delegatedExchanges_.find(key);
  if (it == delegatedExchanges_.end()) return recipient;
  if (now < it->second.expiresAt && lowerIdentifier(claims.serialNumber) == it->second.hostSerial &&
      !delegatedExchangeRevokedLocked(key, it->second)) {
    recipient.accountID = it->second.controllerAccountID;
    return recipient;
  }
  return errControlRevoked;
}

error controlStore::rememberDelegatedExchangeLocked(const controlRequest& request) {
  if (!request.delegatedAuthorization) return {};
  const auto& proof = *request.delegatedAuthorization;
  const delegatedExchangeKey key{proof.ownerAccount.accountID, lowerIdentifier(request.hostDeviceID),
                                 lowerIdentifier(request.deviceCertificate.claims.deviceID),
                                 lowerIdentifier(request.exchangeID)};
  const auto digest = delegatedAuthorizationDigest(proof);
  auto it = delegatedExchanges_.find(key);
  if (it == delegatedExchanges_.end() && delegatedExchanges_.size() >= controlMaximumDelegatedExchanges) {
    return errControlInvitationCapacity;
  }
  // One exchange cannot be carried on under another grant.
  if (it != delegatedExchanges_.end() && it->second.authorizationDigest != digest) return errControlReplay;
  std::uint64_t expiry = request.expiresAtMilliseconds;
  if (proof.grant.claims.expiresAtMilliseconds && *proof.grant.claims.expiresAtMilliseconds < expiry) {
    expiry = *proof.grant.claims.expiresAtMilliseconds;
  }
  putDelegatedExchangeLocked(
      key, delegatedExchangeRecord{proof.controllerAccount.accountID,
                                   lowerIdentifier(proof.controllerCertificate.claims.serialNumber),
                                   lowerIdentifier(proof.targetHostCertificate.claims.serialNumber),
                                   lowerIdentifier(proof.grant.claims.grantID), digest,
                                   timeFromMilliseconds(expiry)});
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

error controlStore::publishDescriptionLocked(const controlRequest& request, const memberKey& signer,
                                             controlClock::time_point now, controlResponse& answer) {
  auto recipientOr = descriptionRecipientLocked(request, now);
  if (!recipientOr) return recipientOr.error();
  const memberKey recipient = std::move(*recipientOr);
  const auto& delegated = request.delegatedAuthorization;

  auto member = members_.find(recipient);
  if (member == members_.end() ||
      isRevokedLocked(recipient.accountID, recipient.deviceID, member->second.record.serialNumber)) {
    return errControlRecipientUnknown;
  }
  if (sameIdentifier(request.recipientDeviceID, request.hostDeviceID)) {
    auto lease = leases_.find(recipient);
    if (lease == leases_.end() || lease->second.expiresAt <= now) return errControlHostOffline;
    if (delegated && !sameIdentifier(lease->second.serialNumber,
                                     delegated->targetHostCertificate.claims.serialNumber)) {
      return errControlRecipientUnknown;
    }
  }

  // The mailbox exists from here on, even when the message is refused below;
  // the next pruning removes it if it stays empty.
  mailbox& box = mailboxLocked(recipient);
  controlDescriptionEnvelope message;
  message.messageID = lowerIdentifier(request.messageID);
  auto existing = box.find(message.messageID);
  if (existing == box.end() && box.size() >= controlMaximumMailboxMessages) return errControlMailboxFull;
  message.exchangeID = lowerIdentifier(request.exchangeID);
  message.hostDeviceID = lowerIdentifier(request.hostDeviceID);
  message.senderDeviceID = signer.deviceID;
  message.recipientDeviceID = recipient.deviceID;
  message.expiresAtMilliseconds = request.expiresAtMilliseconds;
  message.payload = request.payload;
  if (existing != box.end()) {
    const auto& old = existing->second;
    if (old.exchangeID != message.exchangeID || old.senderDeviceID != message.senderDeviceID ||
        old.hostDeviceID != message.hostDeviceID ||
        old.expiresAtMilliseconds != message.expiresAtMilliseconds || old.payload != message.payload) {
      return errControlReplay;
    }
  }
  if (error e = rememberDelegatedExchangeLocked(request)) return e;

  if (delegated) {
    message.delegatedOwnerAccountID = delegated->ownerAccount.accountID;
    message.delegatedControllerAccountID = delegated->controllerAccount.accountID;
    message.delegatedGrantID = lowerIdentifier(delegated->grant.claims.grantID);
  } else if (recipient.accountID != signer.accountID) {
    message.delegatedOwnerAccountID = signer.accountID;
    message.delegatedControllerAccountID = recipient.accountID;
    const delegatedExchangeKey key{signer.accountID, message.hostDeviceID, recipient.deviceID,
                                   message.exchangeID};
    if (auto route = delegatedExchanges_.find(key); route != delegatedExchanges_.end()) {
      message.delegatedGrantID = route->second.grantID;
    }
  }
  putMessageLocked(recipient, box, std::move(message));
  postSignalLocked(recipient);
  answer.expiresAtMilliseconds = request.expiresAtMilliseconds;
  return {};
}

void controlStore::acknowledgeMessagesLocked(const controlRequest& request, const memberKey& signer) {
  auto box = mailboxes_.find(signer);
  if (box == mailboxes_.end()) return;
  for (const auto& id : request.messageIDs) {
    auto message = box->second.find(lowerIdentifier(id));
    // An emptied mailbox stays until the next pruning; no one is woken.
    if (message != box->second.end()) eraseMessageLocked(signer, box->second, message);
  }
}

std::vector<controlDescriptionEnvelope> controlStore::descriptionsLocked(
    const memberKey& key, std::string_view exchangeID) const {
  std::vector<controlDescriptionEnvelope> out;
  auto box = mailboxes_.find(key);
  if (box == mailboxes_.end()) return out;
  for (const auto& [id, message] : box->second) {
    if (exchangeID.empty() || sameIdentifier(message.exchangeID, exchangeID)) out.push_back(message);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.expiresAtMilliseconds, a.messageID) < std::tie(b.expiresAtMilliseconds, b.messageID);
  });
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
    for (const auto* index : {&messagesBySender_, &delegatedMessages_}) {
      if (auto it = index->find(memberKey{accountID, device}); it != index->end())
        messages.insert(it->second.begin(), it->second.end());
    }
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
    const std::set<std::string> ids = devices->second;
    for (const auto& device : ids) {
      const memberKey key{accountID, device};
      eraseMemberLocked(key);
      eraseLeaseLocked(key);
      eraseMailboxLocked(key);
      eraseSignalLocked(key);
    }
  }

  if (auto replays = replaysByAccount_.find(accountID); replays != replaysByAccount_.end()) {
    const std::set<std::string> keys = replays->second;
    for (const auto& key : keys) eraseReplayLocked(key);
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

void controlStore::touchMemberLocked(const memberKey& key, const controlRequest& request,
                                     controlClock::time_point now) {
  auto [it, inserted] = members_.try_emplace(key);
  memberEntry& entry = it->second;
  if (inserted) {
    addTo(devicesByAccount_, key.accountID, key.deviceID);
  } else {
    removeFrom(membersBySerial_, memberKey{key.accountID, entry.record.serialNumber}, key.deviceID);
  }
  if (entry.idle) {
    idleMembers_.erase({entry.record.lastSeen, key});
    entry.idle = false;
  }
  const auto& claims = request.deviceCertificate.claims;
  entry.record.serialNumber = lowerIdentifier(claims.serialNumber);
  addTo(membersBySerial_, memberKey{key.accountID, entry.record.serialNumber}, key.deviceID);
  entry.record.deviceName = claims.deviceName;
  entry.record.capabilities = claims.capabilities.value_or(std::vector<std::string>{});
  entry.record.lastSeen = now;
  refreshMemberIndexLocked(key);
}

void controlStore::eraseMemberLocked(const memberKey& key) {
  auto it = members_.find(key);
  if (it == members_.end()) return;
  if (it->second.idle) idleMembers_.erase({it->second.record.lastSeen, key});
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
  const bool idle = !leases_.contains(key) && !mailboxes_.contains(key);
  if (idle == it->second.idle) return;
  if (idle) {
    idleMembers_.emplace(it->second.record.lastSeen, key);
  } else {
    idleMembers_.erase({it->second.record.lastSeen, key});
  }
  it->second.idle = idle;
}

void controlStore::setLeaseLocked(const memberKey& key, controlLeaseRecord lease) {
  auto [it, inserted] = leases_.try_emplace(key);
  if (!inserted) leaseExpiry_.erase({it->second.expiresAt, key});
  it->second = std::move(lease);
  leaseExpiry_.emplace(it->second.expiresAt, key);
  if (inserted) refreshMemberIndexLocked(key);
}

void controlStore::eraseLeaseLocked(const memberKey& key) {
  auto it = leases_.find(key);
  if (it == leases_.end()) return;
  leaseExpiry_.erase({it->second.expiresAt, key});
  leases_.erase(it);
  refreshMemberIndexLocked(key);
}

controlStore::mailbox& controlStore::mailboxLocked(const memberKey& key) {
  auto [it, inserted] = mailboxes_.try_emplace(key);
  if (inserted) {
    emptyMailboxes_.insert(key);
    addTo(devicesByAccount_, key.accountID, key.deviceID);
    refreshMemberIndexLocked(key);
  }
  return it->second;
}

void controlStore::putMessageLocked(const memberKey& key, mailbox& box,
                                    controlDescriptionEnvelope message) {
  if (box.empty()) emptyMailboxes_.erase(key);
  auto [it, inserted] = box.try_emplace(message.messageID);
  if (inserted) {
    ++messageCount_;
  } else {
    unindexMessageLocked(key, it->second);
  }
  it->second = std::move(message);
  indexMessageLocked(key, it->second);
}

void controlStore::eraseMessageLocked(const memberKey& key, mailbox& box, mailbox::iterator message) {
  unindexMessageLocked(key, message->second);
  box.erase(message);
  --messageCount_;
  if (box.empty()) emptyMailboxes_.insert(key);
}

void controlStore::indexMessageLocked(const memberKey& key, const controlDescriptionEnvelope& message) {
  const std::pair<memberKey, std::string> ref{key, message.messageID};
  messageExpiry_.emplace(message.expiresAtMilliseconds, key, message.messageID);
  addTo(messagesBySender_, memberKey{key.accountID, message.senderDeviceID}, ref);
  for (const auto& account : delegationAccounts(message))
    addTo(delegatedMessages_, memberKey{account, message.senderDeviceID}, ref);
}

void controlStore::unindexMessageLocked(const memberKey& key, const controlDescriptionEnvelope& message) {
  const std::pair<memberKey, std::string> ref{key, message.messageID};
  messageExpiry_.erase({message.expiresAtMilliseconds, key, message.messageID});
  removeFrom(messagesBySender_, memberKey{key.accountID, message.senderDeviceID}, ref);
  for (const auto& account : delegationAccounts(message))
    removeFrom(delegatedMessages_, memberKey{account, message.senderDeviceID}, ref);
}

void controlStore::eraseMessagesLocked(const std::set<std::pair<memberKey, std::string>>& messages) {
  for (const auto& [key, messageID] : messages) {
    auto box = mailboxes_.find(key);
    if (box == mailboxes_.end()) continue;
    if (auto message = box->second.find(messageID); message != box->second.end())
      eraseMessageLocked(key, box->second, message);
  }
}

void controlStore::eraseMailboxLocked(const memberKey& key) {
  auto it = mailboxes_.find(key);
  if (it == mailboxes_.end()) return;
  for (const auto& [id, message] : it->second) unindexMessageLocked(key, message);
  messageCount_ -= it->second.size();
  emptyMailboxes_.erase(key);
  mailboxes_.erase(it);
  refreshMemberIndexLocked(key);
  forgetDeviceIfGoneLocked(key);
}

std::shared_ptr<platform::signal> controlStore::signalLocked(const memberKey& key) {
  auto& slot = mailboxSignals_[key];
  if (!slot) {
    slot = std::make_shared<platform::signal>();
    addTo(devicesByAccount_, key.accountID, key.deviceID);
  }
  return slot;
}

void controlStore::eraseSignalLocked(const memberKey& key) {
  // Neither closed nor posted: a long poll holding it ends at its timer.
  if (mailboxSignals_.erase(key) > 0) forgetDeviceIfGoneLocked(key);
}

void controlStore::postSignalLocked(const memberKey& key) { signalLocked(key)->post(); }

void controlStore::putReplayLocked(const std::string& key, controlReplayRecord record) {
  auto [it, inserted] = replays_.try_emplace(key);
  if (!inserted) {
    replayExpiry_.erase({it->second.expiresAt, key});
    for (const auto& account : replayAccounts(it->second)) removeFrom(replaysByAccount_, account, key);
  }
  it->second = std::move(record);
  replayExpiry_.emplace(it->second.expiresAt, key);
  for (const auto& account : replayAccounts(it->second)) addTo(replaysByAccount_, account, key);
}

void controlStore::eraseReplayLocked(const std::string& key) {
  auto it = replays_.find(key);
  if (it == replays_.end()) return;
  replayExpiry_.erase({it->second.expiresAt, key});
  for (const auto& account : replayAccounts(it->second)) removeFrom(replaysByAccount_, account, key);
  replays_.erase(it);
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
