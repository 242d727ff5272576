// The customer route, POST "/v1/customer": a request signed by a device of an
// account, checked in a fixed order, then one operation on the account's own
// customer records.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <variant>

#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/control/control_protocol.hpp"
#include "relay/management/zellquarry_management_http.hpp"
#include "relay/platform/unicode.hpp"

namespace management {

namespace http = platform::http;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

std::string asciiLower(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

boost::asio::awaitable<http::response> managementHTTP::client(http::request& req) {
  http::response w;
  // 1.-2. Method and envelope; a body over the bound is undecodable too.
  if (req.method() != "POST") {
    managementError(w, 405, "method-not-allowed");
    co_return w;
  }
  auto body = co_await req.readBody(managementMaximumBodyBytes);
  if (!body) {
    managementError(w, 400, "invalid-request");
    co_return w;
  }
  auto decoded = decodeManagementRequest(*body);
  if (!decoded) {
    managementError(w, 400, "invalid-request");
    co_return w;
  }
  const managementRequest& request = *decoded;

  // 3.-4. One clock reading for the whole request; the identity at it.
  const auto instant = now_();
  const std::int64_t now = control::unixMilliseconds(instant);
  if (!validManagementIdentity(request, control_.settings().serviceID, now)) {
    managementError(w, 401, "invalid-identity");
    co_return w;
  }
  const std::string& accountID = request.account.accountID;

  // 5. The device's limiter.
  if (!devices_.allow(accountID + ":" + asciiLower(request.deviceCertificate.claims.deviceID), instant)) {
    managementError(w, 429, "rate-limited");
    co_return w;
  }

  // 6.-7. Ten seconds for the rest; the account's data lock, held until the
  // answer has been written.
  const managementContext ctx = managementContext::within(managementRequestTimeLimit);
  const std::string lockKey = control::fullDiagnosticHash(accountID);
  std::optional<control::accountDataRelease> lock = control_.accountLocks().tryAcquire(lockKey);
  if (!lock) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, ctx.deadline);
    auto raced = co_await (control_.accountLocks().acquire(lockKey) ||
                           timer.async_wait(boost::asio::use_awaitable) || req.done().wait());
    if (raced.index() != 0 || !std::get<0>(raced)) {
      managementError(w, 503, "busy");
      co_return w;
    }
    lock.emplace(std::move(*std::get<0>(raced)));
  }
  w.heldUntilWritten = std::make_shared<control::accountDataRelease>(std::move(*lock));

  // 8.-13. Off this connection's thread: they wait for the database.
  auto held = w.heldUntilWritten;
  const platform::error busy =
      co_await worker_.run([&] { customerStepsBlocking(request, w, now, ctx); });
  if (busy) {
    w = http::response{};
    managementError(w, 503, "busy");
  }
  w.heldUntilWritten = std::move(held);
  co_return w;
}

void managementHTTP::customerStepsBlocking(const managementRequest& request, http::response& w, std::int64_t now,
                                           const managementContext& ctx) {
  const std::string& accountID = request.account.accountID;
  // 8. Deleted account, revoked device or serial.
  control::controlRequest standing;
  standing.account = request.account;
  standing.deviceCertificate = request.deviceCertificate;
  if (control_.accountDeleted(accountID) ||
      control_.authorizeControlRequest(standing, control::controlClock::time_point(std::chrono::milliseconds(now)))) {
    return managementError(w, 403, "identity-unavailable");
  }

  // 9. The nonce is spent from here on, whatever follows.
  customerReplayCache::outcome replay;
  {
    std::lock_guard guard(mu_);
    replay = nonces_.admit(managementNonceKey(request), now);
  }
  if (replay == customerReplayCache::outcome::replayed) return managementError(w, 409, "replayed-request");
  if (replay == customerReplayCache::outcome::full) return managementError(w, 503, "busy");

  // 10. The operation.
  auto payload = decodeManagementPayload(request.payload);
  if (!payload) return managementError(w, 400, "invalid-payload");

  // 11. The sighting stays even when the operation is refused.
  if (auto err = store_->observeSignedDevice(ctx, request.account, request.deviceCertificate, now))
    return respondError(w, err);

  dispatchBlocking(request, *payload, w, now, ctx);
}

void managementHTTP::dispatchBlocking(const managementRequest& request, const managementPayload& p,
                                      http::response& w, std::int64_t now, const managementContext& ctx) {
  const std::string& account = request.account.accountID;
  const control::membershipClaims& claims = request.deviceCertificate.claims;
  const std::string& op = p.operation;

  // Each operation stops at its first failing store call and answers that
  // error: a refused write is never followed by a read that would answer 200.
  if (op == "profile") {
    auto user = store_->user(ctx, account);
    return user ? respond(w, *user, {}) : respondError(w, user.error());
  }
  if (op == "register") {
    if (!validRegistration(p)) return managementError(w, 400, "invalid-profile");
    managementUser user;
    user.accountID = account;
    user.name = std::string(platform::trimSpace(p.name));
    user.email = p.email;
    managementDevice device;
    device.accountID = account;
    device.deviceID = asciiLower(claims.deviceID);
    device.name = claims.deviceName;
    device.platform = p.platform;
    device.osVersion = p.osVersion;
    device.appVersion = p.appVersion;
    if (auto err = store_->registerUser(ctx, user, device, claims.deviceSigningPublicKey, p.consentRevision, now))
      return respondError(w, err);
    auto stored = store_->user(ctx, account);
    return stored ? respond(w, *stored, {}) : respondError(w, stored.error());
  }
  if (op == "devices") {
    auto list = store_->devices(ctx, account, p.offset);
    return list ? respond(w, *list, {}) : respondError(w, list.error());
  }
  if (op == "tickets") {
    auto list = store_->tickets(ctx, account, "", p.offset);
    return list ? respond(w, *list, {}) : respondError(w, list.error());
  }
  if (op == "ticket") {
    if (!control::isUUID(p.ticketID)) return managementError(w, 400, "invalid-ticket");
    // Answered as read before the reading marks it, so `unread` shows once.
    auto ticket = store_->ticket(ctx, p.ticketID, account);
    if (!ticket) return respondError(w, ticket.error());
    if (auto err = store_->readTicket(ctx, p.ticketID, account, now)) return respondError(w, err);
    return respond(w, *ticket, {});
  }
  if (op == "pairings") {
    auto list = pairings(ctx, account, p.offset, now);
    return list ? respond(w, *list, {}) : respondError(w, list.error());
  }
  if (op == "createTicket" || op == "reply") {
    const bool create = op == "createTicket";
    if (!validTicketWrite(p, create)) return managementError(w, 400, "invalid-ticket");
    ticketWrite write;
    write.accountID = account;
    write.deviceID = asciiLower(claims.deviceID);
    write.requestID = p.requestID;
    write.fingerprint = managementFingerprint(request.payload);
    write.id = p.ticketID;
    write.subject = p.subject;
    write.category = p.category;
    write.body = p.body;
    write.create = create;
    write.now = now;
    if (auto err = store_->writeTicket(ctx, write)) return respondError(w, err);
    auto ticket = store_->ticket(ctx, p.ticketID, account);
    return ticket ? respond(w, *ticket, {}) : respondError(w, ticket.error());
  }
  managementError(w, 400, "unknown-operation");
}

}  // namespace management
