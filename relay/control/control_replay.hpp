// Replay records and relay allocation records of the control store.
//
// A replay key names one nonce of one device of one account; a fingerprint
// names one signed request. Two requests with the same key and fingerprint are
// the same request sent again and get the first answer; the same key with
// another fingerprint is a reused nonce and is refused. The relay session
// registry reserves its slots under the same key.
//
// The two functions are pure and thread-safe; the records are plain values
// that the control store keeps under its mutex.
#pragma once

#include <string>

#include "relay/control/control_protocol.hpp"
#include "relay/control/control_response.hpp"

namespace control {

// Lower-case hex SHA-256 of: account ID as carried, 0x00, the certificate's
// device ID lower-cased, 0x00, the raw nonce bytes.
std::string controlReplayKey(const controlRequest& request);

// Lower-case hex SHA-256 of the request's signing payload.
std::string controlRequestFingerprint(const controlRequest& request);

struct controlReplayRecord {
  std::string accountID;      // the signer's account
  std::string hostAccountID;  // the grant owner's account, else the signer's
  std::string grantID;        // lower-cased; empty without a delegation
  controlClock::time_point expiresAt;  // the request's expiry
  std::string requestFingerprint;
  controlResponse response;  // the store's own copy of the first answer
};

struct controlAllocationRecord {
  std::string accountID;      // the controller's account (the signer)
  std::string hostAccountID;  // the grant owner's account, else the same as accountID
  std::string grantID;        // lower-cased; empty without a delegation
  std::string controllerDeviceID;
  std::string hostDeviceID;
  std::string exchangeID;
  controlClock::time_point expiresAt;
  relayAllocationLimits limits;

  // The account the allocation reaches into: hostAccountID, or accountID when empty.
  const std::string& hostAccount() const { return hostAccountID.empty() ? accountID : hostAccountID; }

  friend bool operator==(const controlAllocationRecord&, const controlAllocationRecord&) = default;
};

}  // namespace control
