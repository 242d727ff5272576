// The request and answer that handlers see. Nothing here knows the wire
// library: the server fills a `request`, calls the handler chain and writes
// the `response` it returns.
//
// A request belongs to the connection that read it and is valid only while its
// handler runs; handlers must not keep references to it. Everything here runs
// on the connection's strand and is not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "relay/platform/error.hpp"
#include "relay/platform/async/event.hpp"
#include "relay/platform/http/duplex_stream.hpp"

namespace platform::http {

// readBody: the body is larger than the bound the handler gave.
extern const error errBodyTooLarge;
// takeOver: the connection cannot be handed over (no server connection, body
// not consumed, already taken over).
extern const error errTakeOverUnavailable;

// Header fields in arrival order; names compare without regard to ASCII case.
class headerMap {
 public:
  using entry = std::pair<std::string, std::string>;

  // The first value of `name`.
  std::optional<std::string_view> get(std::string_view name) const;
  // The first value of `name`, or "" when absent.
  std::string_view value(std::string_view name) const { return get(name).value_or(""); }
  std::vector<std::string_view> values(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  bool contains(std::string_view name) const { return count(name) > 0; }

  // Replaces every line of `name` by one (placed where the first one was).
  void set(std::string_view name, std::string_view value);
  // Appends one more line.
  void add(std::string_view name, std::string_view value);
  void add(entry line) { entries_.push_back(std::move(line)); }
  void reserve(std::size_t lines) { entries_.reserve(lines); }
  void remove(std::string_view name);

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  std::vector<entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<entry> entries_;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Negotiated protocol version as OpenSSL numbers it (0x0303 is TLS 1.2).
enum class tlsVersion : std::uint16_t { none = 0, tls12 = 0x0303, tls13 = 0x0304 };

struct remoteEndpoint {
  std::string address;  // IP text without brackets
  std::uint16_t port = 0;
  // "ip:port", IPv6 in brackets.
  std::string text() const;
};

// What the server hands to requests so they can reach their connection.
class requestConnection {
 public:
  virtual boost::asio::awaitable<result<std::string>> readBody(std::size_t maxBytes) = 0;
  virtual boost::asio::awaitable<result<std::unique_ptr<duplexStream>>> takeOver() = 0;
  // Someone waits on the request's done() signal: from now on (once the body
  // is read) a client that goes away sets it.
  virtual void watchForEnd() = 0;

 protected:
  ~requestConnection() = default;
};

class request {
 public:
  // A request with no connection behind it (layers and tests build these);
  // readBody then serves `setBody`.
  request(std::string method, std::string target);
  request(const request&) = delete;
  request& operator=(const request&) = delete;

  const std::string& method() const { return method_; }
  // The request target exactly as sent (escaped form, query included).
  const std::string& target() const { return target_; }
  // Decoded path ("/a%20b" gives "/a b"); for an absolute-form target the
  // path part of it.
  const std::string& path() const { return path_; }
  // The path as sent, before decoding.
  const std::string& rawPath() const { return rawPath_; }
  // The text after "?", and whether there was a "?" at all.
  const std::string& rawQuery() const { return rawQuery_; }
  bool hasQuery() const { return hasQuery_; }
  // The first value of a query parameter, decoded; absent when missing or malformed.
  std::optional<std::string> queryValue(std::string_view name) const;

  int versionMajor() const { return versionMajor_; }
  int versionMinor() const { return versionMinor_; }

  headerMap& headers() { return headers_; }
  const headerMap& headers() const { return headers_; }

  // The peer; a trusted-proxy layer may replace it for the layers inside.
  const remoteEndpoint& remote() const { return remote_; }
  void setRemote(remoteEndpoint r) { remote_ = std::move(r); }

  bool tls() const { return tls_ != tlsVersion::none; }
  tlsVersion tlsProtocol() const { return tls_; }

  // Set when the client disconnects, the answer's write deadline passes or
  // the server's shutdown grace ends. Long waits should include it, e.g.
  //   co_await (mailbox.wait() || timer.async_wait(use_awaitable) || req.done().wait());
  // Watching for a client that goes away costs a read on the connection, so
  // it starts with the first call, not for every request.
  platform::event& done();
  // Whether done() is set, without starting to watch: what a handler that
  // never waited can have observed.
  bool ended() const { return done_->isSet(); }

  // Reads the whole body, at most `maxBytes` of it; a larger body gives
  // errBodyTooLarge (the connection is then closed after the answer). The body
  // is read once and kept: later calls return it again, checked against their
  // own bound. The whole-request read time-out applies.
  boost::asio::awaitable<result<std::string>> readBody(std::size_t maxBytes);

  // Takes the connection away from the server after an Upgrade request. The
  // handler then owns the stream and writes every byte itself (the 101 line
  // included); whatever response the handler returns afterwards is dropped.
  // The server's time-outs stop; the request's done() signal still fires at
  // server shutdown while the handler runs.
  boost::asio::awaitable<result<std::unique_ptr<duplexStream>>> takeOver();

  // Set-up, used by the server and by tests.
  void setVersion(int major, int minor) { versionMajor_ = major; versionMinor_ = minor; }
  void setTls(tlsVersion v) { tls_ = v; }
  void setBody(std::string body) { body_ = std::move(body); }
  // Connects the request to its connection; the returned done() event is
  // the one the server sets.
  std::shared_ptr<platform::event> attach(requestConnection* conn);
  // False when the target's path holds a malformed percent escape.
  bool validTarget() const { return validTarget_; }

 private:
  std::string method_;
  std::string target_;
  std::string path_;
  std::string rawPath_;
  std::string rawQuery_;
  bool hasQuery_ = false;
  bool validTarget_ = true;
  int versionMajor_ = 1;
  int versionMinor_ = 1;
  headerMap headers_;
  remoteEndpoint remote_;
  tlsVersion tls_ = tlsVersion::none;
  std::optional<std::string> body_;
  requestConnection* conn_ = nullptr;
  bool watching_ = false;
  std::shared_ptr<platform::event> done_ = std::make_shared<platform::event>();
};

struct response {
  int status = 200;
  headerMap headers;
  std::string body;
  // Close the connection after this answer.
  bool closeConnection = false;
  // Kept alive until the answer has been written (or the write failed), then
  // dropped: a handler hands over what must outlast its own return, such as
  // locks that may be released only once the client has its answer.
  std::shared_ptr<void> heldUntilWritten;

  response() = default;
  explicit response(int s) : status(s) {}
  // A plain-text answer ("text/plain; charset=utf-8").
  static response text(int status, std::string body);
};

using handler = std::function<boost::asio::awaitable<response>(request&)>;
// A layer wraps the next handler: it answers what it owns and passes the rest on.
using layer = std::function<handler(handler next)>;

// Builds layers[0](layers[1](...(innermost))): the first layer is outermost.
handler chain(std::vector<layer> outermostFirst, handler innermost);

}  // namespace platform::http
