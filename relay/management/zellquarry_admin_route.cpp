// The admin route behind the console front: the page files without sign-in,
// the sign-in with the shared credential, cookie sessions with a CSRF token
// each, and the admin API under "/admin/api/".
#include <optional>

#include "relay/control/control_protocol.hpp"
#include "relay/management/zellquarry_admin_page.hpp"
#include "relay/management/zellquarry_edge_probes.hpp"
#include "relay/management/zellquarry_management_decode.hpp"
#include "relay/management/zellquarry_management_http.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/service/control_http_helpers.hpp"

namespace management {

namespace http = platform::http;

namespace {

// Each body or answer struct is paired with a jsonFields overload that lists the JSON member names
// the platform::json codec maps to its members.
struct loginBody {
  std::string password;
};
constexpr auto jsonFields(const loginBody*) {
  using namespace platform::json;
  return std::tuple{field("password", &loginBody::password)};
}
// A staff reply reaches the store only when both ids are UUIDs, the body is at most 8000 long and
// status is open, inProgress or resolved.
struct replyBody {
  std::string id, requestID, body, status;
};
constexpr auto jsonFields(const replyBody*) {
  using namespace platform::json;
  using r = replyBody;
  return std::tuple{field("id", &r::id), field("requestID", &r::requestID), field("body", &r::body),
                    field("status", &r::status)};
}
// releasedAt and notes pass into managementRelease unchanged, while requestID is lowercased first.
struct releaseBody {
  std::string requestID, platform, version, channel, revision;
  std::int64_t releasedAt = 0;
  std::vector<std::string> notes;
};
constexpr auto jsonFields(const releaseBody*) {
  using namespace platform::json;
  using r = releaseBody;
  return std::tuple{field("requestID", &r::requestID), field("platform", &r::platform),
                    field("version", &r::version),     field("channel", &r::channel),
                    field("revision", &r::revision),   field("releasedAt", &r::releasedAt),
                    field("notes", &r::notes)};
}
struct releaseDeleteBody {
  std::string id;
};
constexpr auto jsonFields(const releaseDeleteBody*) {
  using namespace platform::json;
  return std::tuple{field("id", &releaseDeleteBody::id)};
}
struct csrfAnswer {
  std::string csrf;
};
constexpr auto jsonFields(const csrfAnswer*) {
  using namespace platform::json;
  return std::tuple{field("csrf", &csrfAnswer::csrf)};
}
// ok defaults to true, so okAnswer{} writes {"ok":true}.
struct okAnswer {
  bool ok = true;
};
constexpr auto jsonFields(const okAnswer*) {
  using namespace platform::json;
  return std::tuple{field("ok", &okAnswer::ok)};
}
struct summaryAnswer {
  std::int64_t devices = 0, pendingTickets = 0, users = 0;
};
constexpr auto jsonFields(const summaryAnswer*) {
  using namespace platform::json;
  using s = summaryAnswer;
  return std::tuple{field("devices", &s::devices), field("pendingTickets", &s::pendingTickets),
                    field("users", &s::users)};
}

// A connection attempt as the admin API writes it: empty members left out.
struct connectionAnswer {
  // answeredAt is left out when zero, and the names and users when empty; createdAt and the four
  // id fields are always written.
  std::int64_t createdAt = 0, answeredAt = 0;
  std::string controllerAccountID, controllerDeviceID, controllerName, controllerUser;
  std::string hostAccountID, hostDeviceID, hostName, hostUser;
};
constexpr auto jsonFields(const connectionAnswer*) {
  using namespace platform::json;
  using c = connectionAnswer;
  return std::tuple{field("createdAt", &c::createdAt),
                    field("answeredAt", &c::answeredAt, omitEmpty),
                    field("controllerAccountID", &c::controllerAccountID),
                    field("controllerDeviceID", &c::controllerDeviceID),
                    field("controllerName", &c::controllerName, omitEmpty),
                    field("controllerUser", &c::controllerUser, omitEmpty),
                    field("hostAccountID", &c::hostAccountID),
                    field("hostDeviceID", &c::hostDeviceID),
                    field("hostName", &c::hostName, omitEmpty),
                    field("hostUser", &c::hostUser, omitEmpty)};
}

// The session token and the CSRF token: 32 random bytes, URL-safe unpadded.
std::string managementToken() { return platform::encodeBase64URL(platform::randomBytes(32)); }

// Path=/ makes the browser send the cookie on every path; logout calls this with an empty value
// and a maxAge of 0 so the browser drops it.
std::string sessionCookie(std::string_view value, std::int64_t maxAge) {
  return std::string(managementSessionCookie) + "=" + std::string(value) + "; Path=/; Max-Age=" +
         std::to_string(maxAge) + "; HttpOnly; Secure; SameSite=Strict";
}

bool sameOriginJSON(const http::request& req) {
  const auto origin = req.headers().get("Origin");
  const auto host = req.headers().get("Host");
  if (!origin || !host || *origin != "https://" + std::string(*host)) return false;
  return req.headers().value("Content-Type").starts_with("application/json");
}

template <class T>
std::optional<T> decodeBody(const platform::result<std::string>& body) {
  if (!body) return std::nullopt;
  T out;
  if (managementDecode(*body, managementMaximumBodyBytes, out)) return std::nullopt;
  return out;
}

}  // namespace

// Checks run in a fixed order: page files, origin, sign-in, session, CSRF, then the store routes;
// each failure writes an error and returns at once, so every later step can rely on all earlier
// checks having passed.
boost::asio::awaitable<http::response> managementHTTP::admin(http::request& req) {
  http::response w;
  const std::string& path = req.path();
  const std::string& method = req.method();

  // 1. Page files, from the fixed table only.
  if (managementPagePath(path)) {
    // Page paths answer only GET; any other method gets 405 before the origin check is reached.
    if (method != "GET") {
      managementError(w, 405, "method-not-allowed");
    } else if (auto file = managementPage(path)) {
      w.status = 200;
      w.headers.set("Content-Type", file->contentType);
      w.body = std::string(file->body);
    } else {
      // The path is in the table, but its embedded file was not found.
      managementError(w, 404, "not-found");
    }
    co_return w;
  }

  // 2.-3. Same-origin JSON for every POST; one clock reading.
  const bool post = method == "POST";
  if (post && !sameOriginJSON(req)) {
    managementError(w, 403, "invalid-origin");
    co_return w;
  }
  // instant is compared with session expiry and given to the rate limiter, while now, its Unix
  // milliseconds, goes to the store.
  const auto instant = now_();
  const std::int64_t now = control::unixMilliseconds(instant);

  // 4. Sign-in: the token is taken before anything is decoded.
  if (post && path == "/admin/api/login") {
    // The limiter is consulted per remote address for every attempt, before the password is read,
    // so malformed bodies are counted as well.
    if (!login_.allow(service::remoteAddressKey(req.remote().text()), instant)) {
      managementError(w, 429, "rate-limited");
      co_return w;
    }
    auto body = decodeBody<loginBody>(co_await req.readBody(managementMaximumBodyBytes));
    if (!body) {
      managementError(w, 400, "invalid-request");
      co_return w;
    }
    // The password's SHA-256 is compared with adminHash_ in constant time, so response timing does
    // not show how many leading bytes matched.
    const auto given = platform::sha256(platform::asBytes(body->password));
    if (!platform::constantTimeEqual(given, adminHash_)) {
      managementError(w, 401, "invalid-credentials");
      co_return w;
    }
    // The two tokens are independent: the cookie value keys sessions_ and the other becomes the
    // session's CSRF token, which is copied out because session is moved into the map.
    const std::string token = managementToken();
    managementSession session{managementToken(), instant + managementSessionLifetime};
    const std::string csrf = session.csrf;
    {
      std::lock_guard lock(mu_);
      // Expired sessions are pruned first so they never count toward managementMaximumSessions; if
      // the live count is still at the limit, sign-in fails with 429 and no cookie is set.
      std::erase_if(sessions_, [&](const auto& entry) { return entry.second.expires <= instant; });
      if (sessions_.size() >= managementMaximumSessions) {
        managementError(w, 429, "session-limit");
        co_return w;
      }
      sessions_.emplace(token, std::move(session));
    }
    w.headers.set("Set-Cookie", sessionCookie(token, managementSessionLifetime.count()));
    managementJSON(w, 200, csrfAnswer{csrf});
    co_return w;
  }

  // 5.-6. The session, then for a POST its CSRF token.
  const auto cookie = managementCookie(req.headers().values("Cookie"), managementSessionCookie);
  // The session is copied out under the lock so later checks run without holding mu_; an expired
  // entry is treated as absent here but removed only at the next sign-in or at logout.
  std::optional<managementSession> session;
  if (cookie) {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(*cookie); it != sessions_.end() && it->second.expires > instant)
      session = it->second;
  }
  if (!session) {
    managementError(w, 401, "sign-in-required");
    co_return w;
  }
  // A missing X-CSRF-Token header yields an empty value, which never matches, since a token made
  // from 32 bytes is 43 characters of unpadded base64url.
  if (post && !platform::constantTimeEqual(platform::asBytes(req.headers().value("X-CSRF-Token")),
                                           platform::asBytes(session->csrf))) {
    managementError(w, 403, "invalid-csrf");
    co_return w;
  }

  // 7.-8. The session's own routes.
  if (method == "GET" && path == "/admin/api/session") {
    // Hands the session's CSRF token to a GET, so script can obtain it again even though the
    // cookie is HttpOnly.
    managementJSON(w, 200, csrfAnswer{session->csrf});
    co_return w;
  }
  if (post && path == "/admin/api/logout") {
    {
      std::lock_guard lock(mu_);
      // Only this session's entry is removed; other sessions stay valid.
      sessions_.erase(*cookie);
    }
    w.headers.set("Set-Cookie", sessionCookie("", 0));
    managementJSON(w, 200, okAnswer{});
    co_return w;
  }

  // 9.-10. Ten seconds for the store; the query's bounds.
  const managementContext ctx = managementContext::within(managementRequestTimeLimit);
  // An absent offset is passed as an empty string, leaving managementOffset to decide whether that
  // is allowed; an offset it rejects, or a search longer than managementMaximumEmailBytes, gives
  // 400 before any store call.
  const std::optional<std::int64_t> offset = managementOffset(req.queryValue("offset").value_or(""));
  const std::string search = req.queryValue("search").value_or("");
  if (!offset || search.size() > managementMaximumEmailBytes) {
    managementError(w, 400, "invalid-query");
    co_return w;
  }
  const std::string accountID = req.queryValue("accountID").value_or("");

  // 11. Reading routes.
  if (method == "GET") {
    if (path == "/admin/api/edges") {
      w.status = 200;
      w.headers.set("Content-Type", "application/json; charset=utf-8");
      // Answered without the worker; with no edge prober set, the snapshot of a null prober is
      // written instead.
      w.body = edges ? edges->snapshotJSON() : edgeProbeSnapshotJSON(edgeProbeSnapshotOf(nullptr));
      co_return w;
    }
    const std::string platformFilter = req.queryValue("platform").value_or("");
    // An empty platform means no filter; any other value must be mac, iphone, ipad or server.
    if (path == "/admin/api/releases" && !platformFilter.empty() && platformFilter != "mac" &&
        platformFilter != "iphone" && platformFilter != "ipad" && platformFilter != "server") {
      managementError(w, 400, "invalid-query");
      co_return w;
    }
    const std::string status = req.queryValue("status").value_or("");
    const std::string id = req.queryValue("id").value_or("");
    bool known = true;
    // Each store call runs on worker_ and the callback writes w directly; an error returned by run
    // means the callback's work could not be done.
    const platform::error busy = co_await worker_.run([&] {
      if (path == "/admin/api/summary") {
        auto counts = store_->summary(ctx);
        // The store error is not inspected: any failed summary becomes a 503.
        if (!counts) return managementError(w, 503, "temporarily-unavailable");
        return managementJSON(w, 200, summaryAnswer{counts->devices, counts->pendingTickets, counts->users});
      }
      if (path == "/admin/api/users") {
        auto list = store_->users(ctx, search, *offset);
        return list ? respond(w, *list, {}) : respondError(w, list.error());
      }
      if (path == "/admin/api/devices") {
        auto list = store_->devices(ctx, accountID, *offset);
        return list ? respond(w, *list, {}) : respondError(w, list.error());
      }
      if (path == "/admin/api/pairings") {
        // pairings is called on managementHTTP itself instead of store_, and it is given now.
        auto list = pairings(ctx, accountID, *offset, now);
        return list ? respond(w, *list, {}) : respondError(w, list.error());
      }
      if (path == "/admin/api/connections") {
        auto list = store_->connections(ctx, accountID, *offset);
        if (!list) return respondError(w, list.error());
        std::vector<connectionAnswer> out;
        out.reserve(list->size());
        // Each record is copied into connectionAnswer so that the JSON leaves out empty names and
        // a zero answeredAt.
        for (const auto& c : *list)
          out.push_back({c.createdAt, c.answeredAt, c.controllerAccountID, c.controllerDeviceID, c.controllerName,
                         c.controllerUser, c.hostAccountID, c.hostDeviceID, c.hostName, c.hostUser});
        return managementJSON(w, 200, out);
      }
      if (path == "/admin/api/tickets") {
        auto list = store_->tickets(ctx, accountID, status, *offset);
        return list ? respond(w, *list, {}) : respondError(w, list.error());
      }
      if (path == "/admin/api/ticket") {
        // A staff reading never marks the ticket read for its owner.
        auto ticket = store_->ticket(ctx, id, "");
        return ticket ? respond(w, *ticket, {}) : respondError(w, ticket.error());
      }
      if (path == "/admin/api/releases") {
        auto list = store_->releases(ctx, platformFilter, *offset);
        return list ? respond(w, *list, {}) : respondError(w, list.error());
      }
      // Reached only when no path matched; the 404 itself is written after the worker returns.
      known = false;
    });
    if (busy) {
      // The response is reset so the 503 carries nothing the callback may already have put into w.
      w = http::response{};
      managementError(w, 503, "temporarily-unavailable");
    } else if (!known) {
      managementError(w, 404, "not-found");
    }
    co_return w;
  }

  // 12.-15. Writing routes.
  if (!post || (path != "/admin/api/reply" && path != "/admin/api/release" && path != "/admin/api/release-delete")) {
    managementError(w, 405, "method-not-allowed");
    co_return w;
  }
  // The body is read once here and decoded by whichever route matched.
  const auto body = co_await req.readBody(managementMaximumBodyBytes);
  // Each route validates its body and sets work; the store call itself runs later on worker_.
  std::function<platform::error()> work;
  if (path == "/admin/api/reply") {
    auto reply = decodeBody<replyBody>(body);
    if (!reply || !control::isUUID(reply->id) || !control::isUUID(reply->requestID) ||
        !managementText(reply->body, 0, 8000) ||
        (reply->status != "open" && reply->status != "inProgress" && reply->status != "resolved")) {
      managementError(w, 400, "invalid-reply");
      co_return w;
    }
    // The decoded reply is moved into the callback, which then owns its strings.
    work = [this, &ctx, r = std::move(*reply), now] {
      return store_->staffReply(ctx, r.id, r.requestID, r.body, r.status, now);
    };
  } else if (path == "/admin/api/release") {
    auto decoded = decodeBody<releaseBody>(body);
    managementRelease release;
    if (decoded) {
      // The stored requestID has ASCII capitals lowercased, so "A1B2" becomes "a1b2"; the UUID
      // check below sees the decoded form as received.
      std::string id = decoded->requestID;
      for (char& c : id)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      release = managementRelease{std::move(id), decoded->platform, decoded->version, decoded->channel,
                                  decoded->revision, decoded->notes, decoded->releasedAt, 0, "admin"};
    }
    // validRelease checks the assembled release against now; a missing body, a bad requestID and
    // an invalid release all give the same invalid-release code.
    if (!decoded || !control::isUUID(decoded->requestID) || !validRelease(now, release)) {
      managementError(w, 400, "invalid-release");
      co_return w;
    }
    work = [this, &ctx, release = std::move(release), now] { return store_->addRelease(ctx, now, release); };
  } else {
    auto del = decodeBody<releaseDeleteBody>(body);
    // The id only has to be text of length 1 to 64; it is not checked as a UUID.
    if (!del || !managementText(del->id, 1, 64)) {
      managementError(w, 400, "invalid-release");
      co_return w;
    }
    work = [this, &ctx, id = std::move(del->id)] { return store_->deleteRelease(ctx, id); };
  }
  platform::error err;
  // err holds the store's result, replaced by the worker's error when run itself fails.
  if (const platform::error busy = co_await worker_.run([&] { err = work(); })) err = busy;
  // respond receives err together with okAnswer{}, so this one call writes both the success answer
  // and the failure answer.
  respond(w, okAnswer{}, err);
  co_return w;
}

}  // namespace management
