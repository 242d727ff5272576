// Pairings and connection records, and the recording of verified control
// requests that fills them.
#include "relay/control/control_invitation_codec.hpp"
#include "relay/management/zellquarry_management_rows.hpp"
#include "relay/management/zellquarry_management_store.hpp"
#include "relay/management/zellquarry_retention.hpp"
#include "relay/management/zellquarry_time.hpp"
#include "relay/platform/log.hpp"

namespace management {

namespace {
// One context of this length serves every step of a single observeVerifiedControl call, so the
// five seconds bound the waits and statements of all its steps together, not each step alone.
constexpr auto observationLimit = std::chrono::seconds(5);
}  // namespace

// Rows are read while the lease is held; a throw midway returns the error and drops any rows
// already collected. The tests show a row whose expiry is at or before `now` listed as expired
// while its stored status stays as it was, and a revoked row staying revoked.
platform::result<std::vector<managementPairing>> managementStore::pairings(const managementContext& ctx,
                                                                           std::string_view accountID,
                                                                           std::int64_t offset, std::int64_t now) {
  auto lease = connection_.acquire(ctx);
  if (!lease) return lease.error();
  std::vector<managementPairing> out;
  if (auto err = guard([&] {
        auto& q = lease->statement(accountID.empty() ? stmt::pairingsAll : stmt::pairingsOfAccount);
        q.bind(1, static_cast<std::int64_t>(now));
        q.bind(2, static_cast<std::int64_t>(offset));
        // Only the per-account statement has a third parameter, so the account is bound just when
        // one is given; an empty accountID lists every pairing.
        if (!accountID.empty()) rows::text(q, 3, accountID);
        while (q.executeStep()) out.push_back(rows::pairing(q));
        return platform::error{};
      }))
    return err;
  return out;
}

// Kept apart from recordPairingLocked so a caller that already holds a lease can record on it;
// acquiring a second lease on the same thread would wait on the connection's single lock until the
// context ended.
platform::error managementStore::recordPairing(const managementContext& ctx,
                                               const control::delegatedControlAuthorization& proof) {
  auto lease = connection_.acquire(ctx);
  if (!lease) return lease.error();
  return recordPairingLocked(*lease, proof);
}

platform::error managementStore::recordPairingLocked(managementConnection::lease& lease,
                                                     const control::delegatedControlAuthorization& proof) {
  return guard([&] {
    const auto& g = proof.grant.claims;
    auto& q = lease.statement(stmt::pairingInsert);
    // Stored as the grant states them; an existing grant keeps its row, so a
    // revoked pairing stays revoked.
    rows::text(q, 1, g.grantID);
    rows::text(q, 2, g.ownerAccountID);
    rows::text(q, 3, g.controllerAccountID);
    rows::text(q, 4, g.targetHostDeviceID);
    rows::text(q, 5, g.controllerDeviceID);
    q.bind(6, static_cast<std::int64_t>(g.issuedAtMilliseconds));
    // A grant without an expiry is stored as 0, which the pairing list treats as never expiring
    // (g2 in the tests).
    q.bind(7, static_cast<std::int64_t>(g.expiresAtMilliseconds.value_or(0)));
    q.exec();
    return platform::error{};
  });
}

// An empty accountID lists every connection; per the tests each row comes back joined with its
// device and user names.
platform::result<std::vector<managementConnectionRecord>> managementStore::connections(const managementContext& ctx,
                                                                                       std::string_view accountID,
                                                                                       std::int64_t offset) {
  auto lease = connection_.acquire(ctx);
  if (!lease) return lease.error();
  std::vector<managementConnectionRecord> out;
  if (auto err = guard([&] {
        auto& q = lease->statement(accountID.empty() ? stmt::connectionsAll : stmt::connectionsOfAccount);
        q.bind(1, static_cast<std::int64_t>(offset));
        if (!accountID.empty()) rows::text(q, 2, accountID);
        while (q.executeStep()) out.push_back(rows::connection(q));
        return platform::error{};
      }))
    return err;
  return out;
}

// Never fails to its caller: a busy connection or a failing statement is only logged, and the
// request goes on. Identifiers are lower-cased first so an offer and its answer match however each
// was cased.
void managementStore::observeConnection(const managementContext& ctx, const control::controlRequest& request,
                                        std::int64_t now) {
  const std::string exchange = rows::asciiLower(request.exchangeID);
  const std::string sender = rows::asciiLower(request.deviceCertificate.claims.deviceID);
  const std::string host = rows::asciiLower(request.hostDeviceID);
  // The host's account, the same in both branches: the grant's owner for a
  // delegated request, else the signer's. Device IDs are chosen inside each
  // account, so an answer counts only from the host account that was offered.
  const std::string hostAccount = rows::asciiLower(
      request.delegatedAuthorization ? request.delegatedAuthorization->ownerAccount.accountID
                                     : request.account.accountID);
  const std::string signer = rows::asciiLower(request.account.accountID);
  auto lease = connection_.acquire(ctx);
  platform::error err = lease ? guard([&] {
    // A request signed by the host device itself is the answer. It stamps `now` on the existing
    // row for this exchange, host device and host account; per the tests only the first answer
    // counts, a device of another account that claims the host ID changes nothing, and an unknown
    // exchange adds no row.
    if (sender == host) {
      auto& q = lease->statement(stmt::connectionAnswer);
      q.bind(1, static_cast<std::int64_t>(now));
      rows::text(q, 2, exchange);
      rows::text(q, 3, host);
      rows::text(q, 4, hostAccount);
      q.exec();
    } else {
      auto& q = lease->statement(stmt::connectionOffer);
      rows::text(q, 1, exchange);
      q.bind(2, static_cast<std::int64_t>(now));
      rows::text(q, 3, signer);
      rows::text(q, 4, sender);
      rows::text(q, 5, hostAccount);
      rows::text(q, 6, host);
      q.exec();
    }
    return platform::error{};
  })
                              : lease.error();
  // Only the fact of the failure is logged, so no exchange or device ID reaches the log.
  if (err) platform::logLine("connection record not stored");
}

platform::error managementStore::expireConnections(const managementContext& ctx,
                                                   std::chrono::system_clock::time_point now) {
  const std::int64_t cutoff = unixMilliseconds(now - managementConnectionRetention);
  auto lease = connection_.acquire(ctx);
  if (!lease) return lease.error();
  if (auto err = guard([&] {
        auto& q = lease->statement(stmt::connectionsExpire);
        q.bind(1, static_cast<std::int64_t>(cutoff));
        q.exec();
        return platform::error{};
      }))
    return err;
  // The checkpoint runs on the same lease right after the delete, before any other caller gets the
  // connection.
  return checkpointLocked(*lease);
}

// Steps run in a fixed order, each taking and releasing its own lease. revokeMembership and
// revokeControlGrant return at once; the other branches fall through, so a delegated request
// records its grant before its connection is observed.
platform::error managementStore::observeVerifiedControl(control::controlClock::time_point nowTime,
                                                        const control::controlRequest& request) {
  const std::int64_t now = unixMilliseconds(nowTime);
  const auto ctx = managementContext::within(observationLimit);
  const std::string& op = request.operation;
  const std::string& signer = request.account.accountID;

  // Per the tests, nothing is stored until the signing account is a registered user, and that case
  // still succeeds.
  if (op == "leaseUpsert" || op == "leaseHeartbeat") {
    if (auto err = observeSignedDevice(ctx, request.account, request.deviceCertificate, now)) return err;
  }
  // Revokes the signer's pairings in which the target device is the host or the controller device;
  // the tests show stored upper-case IDs matching as well.
  if (op == "revokeMembership") {
    auto lease = connection_.acquire(ctx);
    if (!lease) return lease.error();
    return guard([&] {
      auto& q = lease->statement(stmt::pairingsRevokeDevice);
      rows::text(q, 1, signer);
      rows::text(q, 2, rows::asciiLower(request.targetDeviceID));
      q.exec();
      return platform::error{};
    });
  }
  // Any operation that carries a delegated authorization records its grant here, ahead of the
  // connection step.
  if (request.delegatedAuthorization) {
    if (auto err = recordPairing(ctx, *request.delegatedAuthorization)) return err;
  }
  if (op == "publishDescription") observeConnection(ctx, request, now);
  // A payload that does not decode fails the request before any lease is taken. One lease serves
  // the whole loop, which stops at the first failing proof and keeps those stored before it.
  if (op == "redeemInvitation") {
    control::controlInvitationRedemptionRequest redemption;
    if (auto err = control::decodeControlInvitationPayload(request.payload, redemption)) return err;
    auto lease = connection_.acquire(ctx);
    if (!lease) return lease.error();
    for (const auto& proof : redemption.authorizations)
      if (auto err = recordPairingLocked(*lease, proof)) return err;
  }
  // Only a grant the signer owns is revoked; the tests show a stored mixed-case ID matching, while
  // another owner's grant with the same letters stays.
  if (op == "revokeControlGrant") {
    control::controlGrantRevocationRequest revocation;
    if (auto err = control::decodeControlInvitationPayload(request.payload, revocation)) return err;
    auto lease = connection_.acquire(ctx);
    if (!lease) return lease.error();
    return guard([&] {
      auto& q = lease->statement(stmt::pairingsRevokeGrant);
      rows::text(q, 1, signer);
      rows::text(q, 2, rows::asciiLower(revocation.grantID));
      q.exec();
      return platform::error{};
    });
  }
  // Other operations record nothing and succeed.
  return {};
}

}  // namespace management
