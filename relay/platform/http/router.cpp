/*
 * Answers requests from a route table held by shared pointer. add files each route under one
 * pattern per path and prefix flag. dispatch finds the pattern that owns the path, then the route
 * for the method. For HEAD it tries GET, then "*", and otherwise answers 405 with Allow. Handlers
 * from asHandler share the same table, so routes added later reach them too.
 */
#include "relay/platform/http/router.hpp"

#include <algorithm>

namespace platform::http {

router::router() : table_(std::make_shared<table>()) {}

router& router::add(std::string_view method, std::string_view path, bool prefix, handler h) {
  auto it = std::find_if(table_->patterns.begin(), table_->patterns.end(),
                         [&](const pattern& p) { return p.path == path && p.prefix == prefix; });
  if (it == table_->patterns.end()) {
    table_->patterns.push_back(pattern{std::string(path), prefix, {}});
    // it held end(); point it at the pattern just added.
    it = table_->patterns.end() - 1;
  }
  auto same = std::find_if(it->routes.begin(), it->routes.end(),
                           [&](const route& r) { return r.method == method; });
  // A second registration of a method replaces the handler in place, so the Allow list keeps the
  // order of first registration.
  if (same != it->routes.end())
    same->h = std::move(h);
  else
    it->routes.push_back(route{std::string(method), std::move(h)});
  return *this;
}

router& router::handle(std::string_view method, std::string_view path, handler h) {
  return add(method, path, false, std::move(h));
}

router& router::handlePrefix(std::string_view method, std::string_view prefix, handler h) {
  return add(method, prefix, true, std::move(h));
}

router& router::fallback(handler h) {
  table_->fallback = std::move(h);
  return *this;
}

response router::notFound() { return response::text(404, "404 page not found\n"); }

response router::methodNotAllowed(std::string allow) {
  response r = response::text(405, "405 method not allowed\n");
  r.headers.set("Allow", allow);
  return r;
}

boost::asio::awaitable<response> router::operator()(request& req) const {
  return dispatch(table_, req);
}

handler router::asHandler() const {
  // The handler holds its own pointer to the table, which keeps the table alive after the router
  // is gone.
  return [t = std::shared_ptr<const table>(table_)](request& req) { return dispatch(t, req); };
}

boost::asio::awaitable<response> router::dispatch(std::shared_ptr<const table> t, request& req) {
  const std::string& path = req.path();
  const pattern* owner = nullptr;
  // An exact match ends the search. A prefix takes over only from no owner or from a shorter
  // prefix, so "/admin/api/users" goes to "/admin/api/" (11 chars) over "/admin/" (7). An exact
  // match also beats a prefix seen before it.
  for (const pattern& p : t->patterns) {
    if (!p.prefix) {
      if (p.path == path) {
        owner = &p;
        break;
      }
    } else if (path.starts_with(p.path) && (!owner || (owner->prefix && p.path.size() > owner->path.size()))) {
      owner = &p;
    }
  }
  if (!owner) {
    if (t->fallback) co_return co_await t->fallback(req);
    co_return notFound();
  }

  const auto find = [&](std::string_view m) -> const route* {
    for (const route& r : owner->routes)
      if (r.method == m) return &r;
    return nullptr;
  };
  if (const route* r = find(req.method())) co_return co_await r->h(req);
  // Reached only when no HEAD route of its own matched above.
  if (req.method() == "HEAD") {
    if (const route* get = find("GET")) {
      response res = co_await get->h(req);
      // Keep the length a GET would announce, send no body.
      if (!res.headers.contains("Content-Length"))
        res.headers.set("Content-Length", std::to_string(res.body.size()));
      res.body.clear();
      co_return res;
    }
  }
  if (const route* any = find("*")) co_return co_await any->h(req);

  std::string allow;
  const bool hasHead = find("HEAD") != nullptr;
  // Methods are listed in registration order, with HEAD put right after GET unless HEAD is
  // registered itself: GET then POST gives "GET, HEAD, POST".
  for (const route& r : owner->routes) {
    if (!allow.empty()) allow += ", ";
    allow += r.method;
    if (r.method == "GET" && !hasHead) allow += ", HEAD";
  }
  co_return methodNotAllowed(std::move(allow));
}

}  // namespace platform::http
