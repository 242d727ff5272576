/*
 * Builds the management console's HTTP front and its error answers. newManagementHTTP reads the
 * admin credential from a private regular file without following a link, checks the trimmed text
 * and the identity, and keeps only its SHA-256 digest. handler wraps the next handler: paths
 * outside the console go straight through, and the console's paths get the per-peer limit and the
 * fixed security headers. pairings overlays the control store's revocations on the store's rows,
 * querying the database first.
 */
#include "relay/management/zellquarry_management_http.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "relay/control/control_persistence.hpp"
#include "relay/management/zellquarry_owner_file.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/unicode.hpp"
#include "relay/service/control_http_helpers.hpp"

namespace management {

namespace http = platform::http;

const platform::error errManagementCredentialFile =
    platform::namedError("private management admin credential file required");
const platform::error errManagementCredentialText =
    platform::namedError("management credential must contain 32-128 characters");
const platform::error errManagementIdentity = platform::namedError("management requires signed registration identity");

namespace {

// Upper bound on the credential file's size, used for both the file check and the read.
constexpr std::size_t credentialFileMaximumBytes = 256;

struct errorAnswer {
  std::string error;
};
constexpr auto jsonFields(const errorAnswer*) {
  using namespace platform::json;
  return std::tuple{field("error", &errorAnswer::error)};
}

// The file's bytes, examined without following a link.
platform::result<std::string> readCredentialFile(const std::string& path) {
  // lstat inspects the path itself, so a symbolic link is judged as a link, not as its target.
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing file, a non-directory in the path or a link loop all count as "no credential
    // file"; any other errno is returned as is.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return errManagementCredentialFile;
    return platform::error::fromErrno(errno);
  }
  if (!privateRegularFile(st, credentialFileMaximumBytes)) return errManagementCredentialFile;
  return readBoundedFile(path, credentialFileMaximumBytes, errManagementCredentialFile);
}

}  // namespace

void managementError(http::response& w, int status, std::string_view code) {
  managementJSON(w, status, errorAnswer{std::string(code)});
}

// Maps store errors to status and code, for example errManagementLimit to 429 "limit-reached"; any
// unlisted error becomes 503 "temporarily-unavailable".
void respondError(http::response& w, const platform::error& err) {
  if (err.is(errManagementNotFound) || err.is(errManagementNoRow)) return managementError(w, 404, "not-found");
  if (err.is(errManagementConflict)) return managementError(w, 409, "conflict");
  if (err.is(errManagementLimit)) return managementError(w, 429, "limit-reached");
  if (err.is(errManagementReadOnly)) return managementError(w, 409, "history-release");
  managementError(w, 503, "temporarily-unavailable");
}

platform::result<std::shared_ptr<managementHTTP>> newManagementHTTP(std::shared_ptr<managementStore> store,
                                                                    control::controlStore* control,
                                                                    const std::string& secretPath) {
  auto content = readCredentialFile(secretPath);
  if (!content) return content.error();
  const std::string_view credential = platform::trimSpace(*content);
  // The length is counted in bytes after trimming. The explicit length 3 makes the search include
  // the NUL, which a plain literal would treat as its end.
  if (credential.size() < 32 || credential.size() > 128 ||
      credential.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return errManagementCredentialText;
  if (!store || !control || !control::validControlAccountID(control->settings().serviceID))
    return errManagementIdentity;
  // The constructor is private, so std::make_shared cannot reach it; the object is built with new
  // and owned by a shared_ptr from the start, which shared_from_this in handler requires.
  return std::shared_ptr<managementHTTP>(
      new managementHTTP(std::move(store), *control, platform::sha256(platform::asBytes(credential))));
}

managementHTTP::managementHTTP(std::shared_ptr<managementStore> store, control::controlStore& control,
                               std::array<std::uint8_t, 32> adminHash)
    : store_(std::move(store)), control_(control), adminHash_(adminHash),
      now_([] { return std::chrono::system_clock::now(); }) {}

std::size_t managementHTTP::liveNonces() const {
  std::lock_guard lock(mu_);
  return nonces_.size();
}

http::handler managementHTTP::handler(http::handler next) {
  // Capturing shared_from_this keeps the front alive for the whole coroutine, even across its
  // suspensions.
  return [self = shared_from_this(), next = std::move(next)](http::request& req) -> boost::asio::awaitable<http::response> {
    const std::string& path = req.path();
    const bool customer = path == managementCustomerPath;
    // Other paths skip the limiter and the security headers entirely.
    if (!customer && !path.starts_with(managementAdminPrefix)) co_return co_await next(req);
    http::response w;
    // The limiter is keyed by the peer's address; a refused request still goes on to get the
    // security headers below.
    if (!self->remote_.allow(service::remoteAddressKey(req.remote().text()), self->now_())) {
      managementError(w, 429, "rate-limited");
    } else if (customer) {
      w = co_await self->client(req);
    } else {
      w = co_await self->admin(req);
    }
    // Set last but kept first: the route's answer never drops them.
    http::headerMap headers;
    headers.set("Cache-Control", "no-store");
    headers.set("X-Content-Type-Options", "nosniff");
    headers.set("Referrer-Policy", "no-referrer");
    headers.set("Content-Security-Policy", managementContentSecurityPolicy);
    // A route header whose name is already one of the four fixed headers is dropped, so a route
    // cannot weaken them.
    for (const auto& [name, value] : w.headers) {
      if (!headers.contains(name)) headers.add({name, value});
    }
    w.headers = std::move(headers);
    co_return w;
  };
}

platform::result<std::vector<managementPairing>> managementHTTP::pairings(const managementContext& ctx,
                                                                          std::string_view accountID,
                                                                          std::int64_t offset, std::int64_t now) {
  // The database first, its connection released; only then the control
  // store's mutex (which `observeVerifiedControl` holds while it waits for
  // the connection).
  auto list = store_->pairings(ctx, accountID, offset, now);
  if (!list) return list;
  std::vector<control::pairingParties> parties;
  parties.reserve(list->size());
  for (const managementPairing& p : *list)
    parties.push_back({p.grantID, p.ownerAccountID, p.controllerAccountID, p.hostDeviceID, p.controllerDeviceID});
  // revoked is read by index, in the same order as the parties built from list, so entry i decides
  // the status of list row i.
  const std::vector<bool> revoked = control_.revokedPairings(parties);
  for (std::size_t i = 0; i < list->size(); ++i)
    if (revoked[i]) (*list)[i].status = "revoked";
  return list;
}

}  // namespace management
