/*
 * Implements the handler-facing HTTP types: case-insensitive header lookup and editing over an
 * ordered vector of lines, splitting and percent-decoding of a request target, body reads and
 * connection take-over forwarded to the attached requestConnection, and assembly of layered
 * handlers. A request that was never attached has no connection, so readBody serves only what
 * setBody gave and takeOver fails.
 */
#include "relay/platform/http/message.hpp"

#include <algorithm>

#include "relay/platform/http/address.hpp"

namespace platform::http {

const error errEndOfStream = namedError("end of stream");
const error errReadTimedOut = namedError("read timed out");
const error errBodyTooLarge = namedError("request body too large");
const error errTakeOverUnavailable = namedError("connection cannot be taken over");

namespace {

// Folds only A to Z, so every other byte, non-ASCII included, compares exactly.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

std::optional<std::string_view> headerMap::get(std::string_view name) const {
  for (const auto& [n, v] : entries_)
    if (equalsIgnoreCase(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> headerMap::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : entries_)
    if (equalsIgnoreCase(n, name)) out.emplace_back(v);
  return out;
}

std::size_t headerMap::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      entries_.begin(), entries_.end(), [&](const entry& e) { return equalsIgnoreCase(e.first, name); }));
}

void headerMap::set(std::string_view name, std::string_view value) {
  auto first = std::find_if(entries_.begin(), entries_.end(),
                            [&](const entry& e) { return equalsIgnoreCase(e.first, name); });
  if (first == entries_.end()) {
    entries_.emplace_back(std::string(name), std::string(value));
    return;
  }
  // The first match keeps its position and takes the new name's spelling, and every later match is
  // erased. For the lines X-Thing, Content-Type, x-thing, setting X-THING rewrites index 0 and
  // drops index 2.
  first->first = std::string(name);
  first->second = std::string(value);
  auto idx = static_cast<std::size_t>(first - entries_.begin());
  // The counter i tracks each element's original index as erase_if visits them in order, so only
  // lines after idx are dropped.
  std::erase_if(entries_, [&, i = std::size_t{0}](const entry& e) mutable {
    bool drop = i > idx && equalsIgnoreCase(e.first, name);
    ++i;
    return drop;
  });
}

void headerMap::add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

void headerMap::remove(std::string_view name) {
  std::erase_if(entries_, [&](const entry& e) { return equalsIgnoreCase(e.first, name); });
}

std::string remoteEndpoint::text() const { return joinHostPort(address, std::to_string(port)); }

request::request(std::string method, std::string target)
    : method_(std::move(method)), target_(std::move(target)) {
  std::string_view t = target_;
  // Absolute form ("http://host/path"): the path starts after the authority.
  if (!t.empty() && t.front() != '/') {
    std::size_t scheme = t.find("://");
    if (scheme != std::string_view::npos) {
      std::size_t slash = t.find_first_of("/?", scheme + 3);
      t = slash == std::string_view::npos ? std::string_view{} : t.substr(slash);
    }
  }
  std::size_t q = t.find('?');
  rawPath_ = std::string(t.substr(0, q));
  if (q != std::string_view::npos) {
    hasQuery_ = true;
    rawQuery_ = std::string(t.substr(q + 1));
  }
  // A malformed escape keeps the raw text as the path and clears validTarget_ instead of failing
  // construction.
  auto decoded = percentDecode(rawPath_, false);
  if (decoded) {
    path_ = std::move(*decoded);
  } else {
    validTarget_ = false;
    path_ = rawPath_;
  }
}

std::optional<std::string> request::queryValue(std::string_view name) const {
  std::string_view rest = rawQuery_;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    std::size_t eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    // Pairs whose key does not decode or does not match are skipped, so the first matching pair
    // wins: month=2025-01 is returned before month=2.
    if (!key || *key != name) continue;
    // A key with no '=' gives an empty value, not an absent one.
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!value) return std::nullopt;
    return std::move(*value);
  }
  return std::nullopt;
}

std::shared_ptr<platform::event> request::attach(requestConnection* conn) {
  conn_ = conn;
  // Attaching resets watching_, so the next done() call asks this connection to start watching.
  watching_ = false;
  return done_;
}

platform::event& request::done() {
  if (conn_ && !watching_) {
    watching_ = true;
    conn_->watchForEnd();
  }
  return *done_;
}

boost::asio::awaitable<result<std::string>> request::readBody(std::size_t maxBytes) {
  // Reads from the connection only the first time. The kept body is then checked against each
  // call's own bound.
  if (!body_ && conn_) {
    auto read = co_await conn_->readBody(maxBytes);
    if (!read) co_return read.error();
    body_ = std::move(*read);
  }
  // Without a connection or setBody, the body is empty.
  if (!body_) body_.emplace();
  if (body_->size() > maxBytes) co_return errBodyTooLarge;
  co_return *body_;
}

boost::asio::awaitable<result<std::unique_ptr<duplexStream>>> request::takeOver() {
  if (!conn_) co_return errTakeOverUnavailable;
  co_return co_await conn_->takeOver();
}

response response::text(int status, std::string body) {
  response r(status);
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

handler chain(std::vector<layer> outermostFirst, handler innermost) {
  handler h = std::move(innermost);
  // Wrapping from the last layer back makes the first layer outermost: with {a, b}, h becomes
  // a(b(innermost)).
  for (auto it = outermostFirst.rbegin(); it != outermostFirst.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

}  // namespace platform::http
