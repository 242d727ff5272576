// The control store's invitations: their bounds, the comparisons the
// invitation operations make, the table of stored invitations with its code
// digests and indexes, and what a request of an invitation or reverse-control
// operation decides on its own (worked out before the store's mutex).
//
// invitationTable is plain data with no lock of its own: the control store
// holds it under its mutex. It keeps every index in step with its map, so
// pruning, capacity counts and account purges touch only the invitations
// they change.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "relay/control/control_invitation_codec.hpp"
#include "relay/control/control_protocol.hpp"
#include "relay/control/control_store_state.hpp"
#include "relay/platform/boxed.hpp"
#include "relay/platform/error.hpp"

namespace control {

inline constexpr std::size_t controlMaximumInvitations = 4096;
inline constexpr std::size_t controlMaximumDeviceInvitations = 3;
inline constexpr std::size_t controlMaximumRevokedGrants = 1024;
inline constexpr std::chrono::milliseconds controlInvitationLifetime{600000};
// How long an invitation stays after its expiry, whatever its status.
inline constexpr std::uint64_t controlInvitationRetentionMilliseconds = 120000;

inline constexpr std::string_view invitationPending = "pending";
inline constexpr std::string_view invitationRedeemed = "redeemed";
inline constexpr std::string_view invitationRejected = "rejected";
inline constexpr std::string_view invitationExpired = "expired";

// The invitation's controller is the request's signer: same account profile
// (every member), device ID and serial equal ignoring case, device keys equal.
bool sameInvitationController(const controlInvitation& invitation, const controlRequest& request);
// One of the invitation's authorizations has this owner account (exactly)
// and grant ID (ignoring case). False for none.
bool invitationContainsGrant(const controlInvitation* invitation, const std::string& ownerAccountID,
                             const std::string& grantID);
// A deep copy (every list and byte string its own); none gives none.
platform::boxed<controlInvitation> cloneControlInvitation(const controlInvitation* invitation);

// The stored invitations (never with their codes), the digest of each
// pending one's code, and the indexes:
//   - every invitation by expiry (deleted 120 s after it),
//   - pending invitations by expiry (turned "expired" at it),
//   - pending invitations by controller (account, lower-cased device),
//   - every invitation under each account it names (controller and
//     authorization owners), for account purges.
// A code digest lives exactly as long as its invitation is pending.
class invitationTable {
 public:
  std::size_t size() const { return byID_.size(); }
  // The invitation under the lower-cased ID; null when none.
  const controlInvitation* find(const std::string& invitationID) const;
  // The ID the code digest maps to; null when none.
  const std::string* idForCode(const std::string& codeDigest) const;
  bool hasCode(const std::string& codeDigest) const { return codes_.contains(codeDigest); }
  // Pending invitations whose controller is the request's signer.
  std::size_t pendingFor(const controlRequest& request) const;

  // Stores a new pending invitation (without code) under its digest.
  void addPending(controlInvitation invitation, std::string codeDigest);
  // A pending invitation leaves "pending": its code goes; the authorizations
  // given replace the stored ones.
  void settle(const std::string& invitationID, std::string_view status,
              std::vector<delegatedControlAuthorization> authorizations = {});
  // Pending invitations at or past their expiry turn "expired"; invitations
  // 120 s or more past it are deleted.
  void prune(std::uint64_t nowMilliseconds);
  // Removes every invitation naming the account as controller or
  // authorization owner, with its code.
  void purgeAccount(const std::string& accountID);

 private:
  friend class controlStoreTestPeer;
  struct entry {
    controlInvitation invitation;
    std::string codeDigest;  // while pending
    storeState::memberKey controller;  // (account, lower-cased device)
  };
  using timedIDs = std::set<std::pair<std::uint64_t, std::string>>;

  void erase(std::unordered_map<std::string, entry>::iterator it);
  void leavePending(entry& stored);
  void listAccounts(const entry& stored);
  void unlistAccounts(const entry& stored);

  std::unordered_map<std::string, entry> byID_;
  std::unordered_map<std::string, std::string> codes_;  // digest -> ID
  timedIDs byExpiry_;
  timedIDs pendingByExpiry_;
  std::map<storeState::memberKey, std::set<std::string>> pendingByController_;
  std::map<std::string, std::set<std::string>, std::less<>> byAccount_;
};

// What an invitation or reverse-control request decides alone, before the
// store's mutex: the shape check, the decoded payload and the signature
// checks, each made once. Errors are those the steps return, in step order.
struct invitationFacts {
  platform::error shapeError;
  std::string code;          // normalised (inspect, reject, redeem)
  std::string invitationID;  // lower-cased (fetch)
  controlInvitationRedemptionRequest redemption;
  // Per redemption authorization: its soundness for the store's service at now.
  std::vector<platform::error> proofErrors;
  controlGrantRevocationRequest revocation;
  std::string grantID;  // the revocation's, lower-cased
  // The revocation's authorization checks (owner, grant ID, soundness as of
  // the grant's issue time), when it carries one.
  platform::error revocationProofError;

  // "queryControllerPresence": decode, issuer and signature steps.
  controllerPresenceQuery presence;
  platform::error presenceError;
  // "requestReverseControl": the steps that depend on the request alone
  // (decode, issuer, controllable, creator, service, status and expiry, the
  // previous grant as of its issue time, the controller's certificate now),
  // then the normalised code and its error.
  reverseControlRequest reverse;
  platform::error reverseError;
  std::string reverseCode;
  platform::error reverseCodeError;
  // The message a delivery stores: the whole request as the envelope's JSON.
  platform::bytes reverseMessage;
};

// `serviceID`: the store's. On an independent relay (`relayRole`) a
// redemption's host-issued authorization is checked against its own service,
// as the store-side authorization does everywhere.
invitationFacts invitationFactsOf(const controlRequest& request, controlOperation op,
                                  const std::string& serviceID, bool relayRole, std::uint64_t nowMilliseconds);

}  // namespace control
