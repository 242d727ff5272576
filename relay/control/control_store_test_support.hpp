// Test helpers for the control store: real Ed25519 accounts and devices,
// membership certificates signed by the account key, control requests and
// grants signed as a client signs them, and a peer that reads and seeds the
// store's private state (revocations, deletions, allocations) that other
// operations will write once they exist.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "relay/control/control_delegation.hpp"
#include "relay/control/control_membership.hpp"
#include "relay/control/control_protocol.hpp"
#include "relay/control/control_store.hpp"
#include "relay/platform/async/signal.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"

namespace control {

// Reads and seeds private store state; checks that every index agrees with
// the map it indexes.
class controlStoreTestPeer {
 public:
  static void revokeDevice(controlStore& s, const std::string& account, const std::string& device) {
    std::lock_guard lock(s.mu_);
    s.revokedDevices_[account][lowerIdentifier(device)] = controlClock::time_point{};
    s.noteRevocationsChangedLocked();
  }
  static void revokeSerial(controlStore& s, const std::string& account, const std::string& serial) {
    std::lock_guard lock(s.mu_);
    s.revokedSerials_[account][lowerIdentifier(serial)] = controlClock::time_point{};
    s.noteRevocationsChangedLocked();
  }
  static void revokeGrant(controlStore& s, const std::string& owner, const std::string& grantID) {
    std::lock_guard lock(s.mu_);
    s.revokedGrants_[owner][lowerIdentifier(grantID)] = controlClock::time_point{};
    s.noteRevocationsChangedLocked();
  }
  static void markDeleted(controlStore& s, const std::string& account) {
    std::lock_guard lock(s.mu_);
    s.deletedAccounts_[account] = accountDeletionRecord{std::string(64, 'a'), 1, 0};
    s.noteRevocationsChangedLocked();
  }
  static void putAllocation(controlStore& s, const std::string& id, controlAllocationRecord record) {
    std::lock_guard lock(s.mu_);
    s.putAllocationLocked(id, std::move(record));
  }
  static std::optional<controlMemberRecord> member(controlStore& s, const controlMemberKey& key) {
    std::lock_guard lock(s.mu_);
    auto it = s.members_.find(key);
    if (it == s.members_.end()) return std::nullopt;
    return it->second.record;
  }
  static std::optional<controlLeaseRecord> lease(controlStore& s, const controlMemberKey& key) {
    std::lock_guard lock(s.mu_);
    auto it = s.leases_.find(key);
    if (it == s.leases_.end()) return std::nullopt;
    return it->second;
  }
  static bool hasMailbox(controlStore& s, const controlMemberKey& key) {
    std::lock_guard lock(s.mu_);
    return s.mailboxes_.contains(key);
  }
  static std::shared_ptr<platform::signal> signal(controlStore& s, const controlMemberKey& key) {
    std::lock_guard lock(s.mu_);
    auto it = s.mailboxSignals_.find(key);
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
    std::lock_guard lock(s.mu_);
    EXPECT_EQ(s.leaseExpiry_.size(), s.leases_.size());
    for (const auto& [key, lease] : s.leases_) EXPECT_TRUE(s.leaseExpiry_.contains({lease.expiresAt, key}));
    std::size_t messages = 0;
    std::size_t empty = 0;
    for (const auto& [key, box] : s.mailboxes_) {
      EXPECT_LE(box.size(), controlMaximumMailboxMessages);
      messages += box.size();
      if (box.empty()) {
        ++empty;
        EXPECT_TRUE(s.emptyMailboxes_.contains(key));
      }
      for (const auto& [id, m] : box) {
        EXPECT_EQ(id, m.messageID);
        EXPECT_TRUE(s.messageExpiry_.contains({m.expiresAtMilliseconds, key, id}));
      }
    }
    EXPECT_EQ(s.emptyMailboxes_.size(), empty);
    EXPECT_EQ(s.messageCount_, messages);
    EXPECT_EQ(s.messageExpiry_.size(), messages);
    std::size_t idle = 0;
    for (const auto& [key, entry] : s.members_) {
      const bool shouldIdle = !s.leases_.contains(key) && !s.mailboxes_.contains(key);
      EXPECT_EQ(entry.idle, shouldIdle);
      if (entry.idle) {
        ++idle;
        EXPECT_TRUE(s.idleMembers_.contains({entry.record.lastSeen, key}));
      }
    }
    EXPECT_EQ(s.idleMembers_.size(), idle);
    EXPECT_EQ(s.replayExpiry_.size(), s.replays_.size());
    for (const auto& [key, r] : s.replays_) EXPECT_TRUE(s.replayExpiry_.contains({r.expiresAt, key}));
    EXPECT_EQ(s.allocationExpiry_.size(), s.allocations_.size());
    std::size_t hosted = 0;
    for (const auto& [host, ids] : s.allocationsByHost_) hosted += ids.size();
    EXPECT_EQ(hosted, s.allocations_.size());
    EXPECT_EQ(s.exchangeExpiry_.size(), s.delegatedExchanges_.size());
  }
};

namespace testSupport {

using namespace std::chrono_literals;

// A fixed wall clock well after the epoch; tests move it explicitly.
inline const controlClock::time_point baseTime =
    controlClock::time_point(std::chrono::milliseconds(1'760'000'000'000));

inline std::uint64_t ms(controlClock::time_point t) { return static_cast<std::uint64_t>(unixMilliseconds(t)); }

inline const std::string testServiceID = std::string(64, 'c');

struct testAccount {
  platform::ed25519KeyPair key;
  accountProfile profile;
};

struct testDevice {
  testAccount account;
  platform::ed25519KeyPair key;
  membershipCertificate certificate;

  const std::string& accountID() const { return account.profile.accountID; }
  const std::string& deviceID() const { return certificate.claims.deviceID; }
  const std::string& serial() const { return certificate.claims.serialNumber; }
  controlMemberKey memberKey() const { return {accountID(), lowerIdentifier(deviceID())}; }
};

inline testAccount newTestAccount() {
  testAccount a;
  a.key = platform::generateEd25519KeyPair().value();
  a.profile.version = accountProfileVersion;
  a.profile.signingPublicKey = a.key.publicKey;
  a.profile.accountID = platform::encodeHex(platform::sha256(a.key.publicKey));
  a.profile.createdAtMilliseconds = 1'700'000'000'000;
  a.profile.registrationState = "registered";
  return a;
}

// Signs (or re-signs) the certificate with the account key, e.g. after a test
// changed its serial.
inline void signCertificate(testDevice& d) {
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
  c.deviceID = deviceID.empty() ? platform::randomUUID() : std::move(deviceID);
  c.deviceName = std::move(name);
  c.deviceSigningPublicKey = d.key.publicKey;
  c.capabilities = std::move(capabilities);
  c.issuedAtMilliseconds = 1'700'000'000'000;
  c.serialNumber = platform::randomUUID();
  signCertificate(d);
  return d;
}

inline testDevice newHost(const testAccount& a, std::string name = "Studio Mac") {
  return newTestDevice(a, {"controllable"}, std::move(name));
}
inline testDevice newController(const testAccount& a, std::string name = "Travel iPad") {
  return newTestDevice(a, {"controller"}, std::move(name));
}

// A request from `d` about `hostDeviceID`, issued at `issued` and living
// `life`; sign() must follow once the fields are set.
inline controlRequest newRequest(const testDevice& d, std::string operation, std::string hostDeviceID,
                                 controlClock::time_point issued, std::chrono::milliseconds life) {
  controlRequest r;
  r.version = controlProtocolVersion;
  r.operation = std::move(operation);
  r.account = d.account.profile;
  r.deviceCertificate = d.certificate;
  r.hostDeviceID = std::move(hostDeviceID);
  r.issuedAtMilliseconds = ms(issued);
  r.expiresAtMilliseconds = ms(issued + life);
  return r;
}

// Fresh nonce (unless one is set) and the device signature over the signing payload.
inline controlRequest& sign(controlRequest& r, const testDevice& d) {
  if (r.nonce.empty()) r.nonce = platform::randomBytes(controlNonceBytes);
  r.signature = platform::ed25519Sign(d.key.seed, platform::asBytes(controlRequestSigningPayload(r))).value();
  return r;
}

inline controlRequest signed_(controlRequest r, const testDevice& d) {
  sign(r, d);
  return r;
}

// A grant from the host's owner account to `controller`, signed by the owner
// account key.
inline delegatedControlAuthorization newAuthorization(const testDevice& host, const testDevice& controller,
                                                      std::string serviceID = testServiceID) {
  delegatedControlAuthorization proof;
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
  g.controllerMembershipSerialNumber = controller.serial();
  g.targetHostDeviceID = host.deviceID();
  g.targetHostMembershipSerialNumber = host.serial();
  g.lifetime = std::string(grantLifetimeUntilRevoked);
  g.issuedAtMilliseconds = 1'700'000'000'000;
  proof.grant.ownerSignature =
      platform::ed25519Sign(host.account.key.seed, platform::asBytes(controlGrantSigningPayload(g))).value();
  return proof;
}

// Builders for the operations under test, already signed.
inline controlRequest leaseRequest(const testDevice& host, std::string operation,
                                   controlClock::time_point issued,
                                   std::chrono::milliseconds life = 60s) {
  return signed_(newRequest(host, std::move(operation), host.deviceID(), issued, life), host);
}

inline controlRequest publishRequest(const testDevice& sender, const std::string& hostDeviceID,
                                     const std::string& recipientDeviceID, controlClock::time_point issued,
                                     std::string messageID = platform::randomUUID(),
                                     std::string exchangeID = platform::randomUUID(),
                                     platform::bytes payload = platform::toBytes("offer"),
                                     std::chrono::milliseconds life = 60s) {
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
  r.recipientDeviceID = d.deviceID();
  r.exchangeID = std::move(exchangeID);
  return signed_(std::move(r), d);
}

inline controlRequest acknowledgeRequest(const testDevice& d, const std::string& hostDeviceID,
                                         controlClock::time_point issued, std::vector<std::string> ids) {
  auto r = newRequest(d, "acknowledgeMessages", hostDeviceID, issued, 60s);
  r.recipientDeviceID = d.deviceID();
  r.messageIDs = std::move(ids);
  return signed_(std::move(r), d);
}

inline controlRequest presenceRequest(const testDevice& controller, const std::string& hostDeviceID,
                                      controlClock::time_point issued,
                                      std::optional<delegatedControlAuthorization> proof = std::nullopt) {
  auto r = newRequest(controller, "queryPresence", hostDeviceID, issued, 60s);
  r.delegatedAuthorization = std::move(proof);
  return signed_(std::move(r), controller);
}

}  // namespace testSupport
}  // namespace control
