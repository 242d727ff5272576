// Method-and-path routing. A pattern is an exact path or a prefix; the most
// specific pattern that matches a path owns it (exact before prefix, longer
// prefix before shorter). A GET route also answers HEAD with the body dropped.
// An owned path with another method gets 405 and "Allow"; a path no pattern
// owns goes to the fallback (404 by default), so a router can be one layer of
// a chain.
//
// Build the routes first, then serve: routing itself is read-only and safe
// from many connections at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "relay/platform/http/message.hpp"

namespace platform::http {

class router {
 public:
  router();

  // `method` is matched exactly ("GET", "POST"); "*" takes every method.
  router& handle(std::string_view method, std::string_view path, handler h);
  router& handlePrefix(std::string_view method, std::string_view prefix, handler h);
  // What paths no pattern owns go to (default: the 404 answer).
  router& fallback(handler h);

  boost::asio::awaitable<response> operator()(request& req) const;
  // A handler that shares this router's routes.
  handler asHandler() const;

  static response notFound();
  static response methodNotAllowed(std::string allow);

 private:
  struct route {
    std::string method;
    handler h;
  };
  struct pattern {
    std::string path;
    bool prefix = false;
    std::vector<route> routes;
  };
  struct table {
    std::vector<pattern> patterns;
    handler fallback;
  };
  router& add(std::string_view method, std::string_view path, bool prefix, handler h);
  static boost::asio::awaitable<response> dispatch(std::shared_ptr<const table> t, request& req);

  std::shared_ptr<table> table_;
};

}  // namespace platform::http
