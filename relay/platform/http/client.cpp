/*
 * Sends HTTP/1.1 requests over plain TCP or TLS on Asio coroutines. send runs each request on a
 * new strand. perform parses the URL and fixes one deadline. performOn tries idle connections for
 * the same origin before opening a new one. exchange connects, checks the certificate against the
 * URL's host, writes the request, reads the answer and puts the connection back in the pool when
 * it can be reused. The shared state holds the options, the TLS context, the idle pool under a
 * mutex and a count of opened connections. Failures are named errors wrapped with "METHOD url".
 */
#include "relay/platform/http/client.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "relay/platform/http/address.hpp"
#include "relay/platform/http/stream_io.hpp"

namespace platform::http {

// Failures are wrapped in these errors. errClientTimeout takes precedence whenever the
// connection's deadline has fired.
const error errClientTimeout = namedError("http request timed out");
const error errClientTls = namedError("tls handshake failed");
const error errClientConnect = namedError("http connect failed");
const error errResponseTooLarge = namedError("response body too large");

namespace {
namespace beast = boost::beast;
namespace bhttp = beast::http;
using namespace detail;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

template <class Stream>
using ioPtr = std::shared_ptr<ioState<Stream>>;

// An idle keep-alive connection and the strand it belongs to.
struct idleConnection {
  // The key built by originKey; only requests with the same key take this connection.
  std::string origin;
  // The strand the connection was created on; a later exchange on it is spawned there.
  asio::any_io_executor strand;
  std::variant<ioPtr<plainStream>, ioPtr<tlsStream>> io;
  // After this point the connection is no longer handed out; putIdle also sets it as the watchdog
  // deadline.
  steadyClock::time_point idleUntil;
};
}  // namespace

// Shared as a const pointer by every request. The pool members are mutable, so a const state can
// still take and return connections. opened counts successful TCP connects.
struct client::state {
  asio::any_io_executor executor;
  clientOptions options;
  std::shared_ptr<asio::ssl::context> tls;
  mutable std::mutex poolMu;
  mutable std::vector<idleConnection> idle;  // guarded by poolMu
  mutable std::atomic<std::size_t> opened{0};
};

namespace {

// Completions come back as a tuple whose first element is the error_code, instead of throwing.
constexpr auto tupleAwaitable = asio::as_tuple(asio::use_awaitable);

// Any error in the SSL category, or a connection closed without close_notify, counts as a TLS
// failure.
bool isTlsError(const error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::stream_truncated;
}

template <class Stream>
std::shared_ptr<ioState<Stream>> makeIo(asio::any_io_executor strand, asio::ssl::context* ctx) {
  // Both executor arguments are the strand. The TLS variant also needs the context.
  if constexpr (std::is_same_v<Stream, tlsStream>)
    return std::make_shared<ioState<Stream>>(strand, strand, *ctx);
  else
    return std::make_shared<ioState<Stream>>(strand, strand);
}

std::string originKey(const client::state& st, const httpUrl& url) {
  return url.scheme + "://" + url.authority() + "|" + st.options.dialAddress;
}

// An idle connection for `origin`, newest first; nothing when none is kept.
std::optional<idleConnection> takeIdle(const client::state& st, const std::string& origin) {
  std::lock_guard lock(st.poolMu);
  const auto now = steadyClock::now();
  for (auto it = st.idle.rbegin(); it != st.idle.rend(); ++it) {
    if (it->origin != origin || it->idleUntil <= now) continue;
    idleConnection found = std::move(*it);
    st.idle.erase(std::next(it).base());
    return found;
  }
  return std::nullopt;
}

// Keeps the connection when there is room; the caller closes it otherwise.
// Its watchdog closes it once `idleUntil` passes unused.
template <class Stream>
bool putIdle(const client::state& st, std::string origin, asio::any_io_executor strand, ioPtr<Stream> io) {
  const auto now = steadyClock::now();
  const auto until = now + st.options.idleTimeout;
  std::lock_guard lock(st.poolMu);
  std::erase_if(st.idle, [&](const idleConnection& c) { return c.idleUntil <= now; });
  if (st.idle.size() >= st.options.idleConnections) return false;
  io->setDeadline(until);
  st.idle.push_back({std::move(origin), std::move(strand), std::move(io), until});
  return true;
}

// A kept connection the peer has closed (or written to unasked) is stale.
template <class Stream>
bool reusable(ioState<Stream>& io) {
  if (io.closed) return false;
  // The probe must not wait: asynchronous operations work on either mode.
  error_code ec;
  io.socket().non_blocking(true, ec);
  if (ec) return false;
  unsigned char probe = 0;
  auto step = io.tryReadSome(asio::buffer(&probe, 1));
  return step.next == tlsio::want::read;
}

// The target dialed is the URL's host and port unless dialAddress is set, but TLS checks the
// certificate against the URL's host either way. Resolution races a timer at the deadline; index 1
// means the timer won.
template <class Stream>
asio::awaitable<error> connect(const client::state& st, ioState<Stream>& io, const httpUrl& url,
                               const std::string& step, steadyClock::time_point deadline) {
  const auto failure = [&](const error& kind) -> error { return wrap(io.expired ? errClientTimeout : kind, step); };
  std::string dialHost = url.host;
  std::string dialPort = std::to_string(url.port);
  if (!st.options.dialAddress.empty()) {
    auto hp = splitHostPort(st.options.dialAddress);
    if (!hp) co_return wrap(hp.error(), "invalid dial address");
    dialHost = hp->host;
    dialPort = hp->port;
  }
  auto strand = co_await asio::this_coro::executor;
  tcp::resolver resolver(strand);
  asio::steady_timer limit(strand);
  limit.expires_at(deadline);
  auto resolved = co_await (resolver.async_resolve(dialHost, dialPort, tupleAwaitable) ||
                            limit.async_wait(tupleAwaitable));
  if (resolved.index() == 1) co_return wrap(errClientTimeout, step);
  auto [rec, endpoints] = std::get<0>(std::move(resolved));
  // An empty endpoint list is a connect failure.
  if (rec || endpoints.empty()) co_return wrap(errClientConnect, step);

  {
    auto [ec, ep] = co_await asio::async_connect(io.stream.lowest_layer(), endpoints, tupleAwaitable);
    (void)ep;
    if (ec) co_return failure(errClientConnect);
    // Counted only once a TCP connect has succeeded. A failure to set no_delay is ignored.
    st.opened.fetch_add(1, std::memory_order_relaxed);
    error_code nec;
    io.stream.lowest_layer().set_option(tcp::no_delay(true), nec);
  }
  if constexpr (std::is_same_v<Stream, tlsStream>) {
    error_code ipCheck;
    // ipCheck is set when the host is not an IP literal. A name is then pinned as a DNS name and
    // sent as SNI, while an IP literal is pinned as an IP entry and no SNI is sent.
    asio::ip::make_address(url.host, ipCheck);
    SSL* ssl = io.stream.native_handle();
    if (!ssl) co_return failure(errClientTls);
    // The leaf must name the URL's host: an IP address literal as an IP
    // address entry, a name as a DNS name (which also goes out as SNI).
    const bool pinned = ipCheck ? SSL_set1_host(ssl, url.host.c_str()) == 1 &&
                                      SSL_set_tlsext_host_name(ssl, url.host.c_str()) == 1
                                : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) == 1;
    if (!pinned) co_return failure(errClientTls);
    // Peer verification uses the trust roots loaded in create.
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    auto [ec] = co_await io.stream.async_handshake(tlsStream::client, tupleAwaitable);
    if (ec) co_return failure(errClientTls);
  }
  co_return error{};
}

// A failed read of the answer: the deadline, TLS, or the system's error.
template <class Stream>
error readFailure(const ioState<Stream>& io, const error_code& ec, const std::string& step) {
  if (io.expired) return wrap(errClientTimeout, step);
  if (isTlsError(ec)) return wrap(errClientTls, step);
  return wrap(fromErrorCode(ec), step + ": read response");
}

// The status and header fields of an answer.
template <class Body>
clientResponse responseHead(const bhttp::response<Body>& msg) {
  clientResponse res;
  res.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg) res.headers.add(f.name_string(), f.value());
  return res;
}

// The answer with at most the first `keepBodyBytes` of its body; reading
// stops there, and the caller closes the connection.
template <class Stream>
asio::awaitable<result<clientResponse>> readBodyPrefix(const client::state& st, ioState<Stream>& io,
                                                       const clientRequest& req, const std::string& step,
                                                       steadyClock::time_point deadline) {
  // The body is read through a 4096-byte chunk, at most the rest of the limit each time. After a
  // read, body().size is the unused room, so want minus it bytes arrived. need_buffer means the
  // chunk filled up. With a limit of 10000 the reads ask for 4096, 4096 and 1808. keep is never
  // set on this path, so the connection is closed.
  const std::size_t limit = st.options.keepBodyBytes;
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  // Beast takes a 32-bit header limit, so larger options are clamped.
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(st.options.maxHeaderBytes, UINT32_MAX)));
  parser.body_limit(boost::none);  // the prefix bounds what is kept
  if (req.method == "HEAD") parser.skip(true);
  // The header timeout shortens the deadline only while the head is read; the next step restores
  // the overall deadline.
  if (st.options.headerTimeout.count() > 0)
    io.setDeadline(std::min(deadline, steadyClock::now() + st.options.headerTimeout));
  {
    auto [ec, n] = co_await bhttp::async_read_header(io.stream, buffer, parser, tupleAwaitable);
    (void)n;
    if (ec) co_return readFailure(io, ec, step);
  }
  io.setDeadline(deadline);
  std::string body;
  std::array<char, 4096> chunk;
  while (!parser.is_done() && body.size() < limit) {
    const std::size_t want = std::min(chunk.size(), limit - body.size());
    parser.get().body().data = chunk.data();
    parser.get().body().size = want;
    auto [ec, n] = co_await bhttp::async_read(io.stream, buffer, parser, tupleAwaitable);
    (void)n;
    body.append(chunk.data(), want - parser.get().body().size);
    if (ec == bhttp::error::need_buffer) continue;
    if (ec == asio::ssl::error::stream_truncated && !parser.is_done()) {
      // A body that runs to the end of the connection ends there, TLS
      // close_notify or not.
      parser.put_eof(ec);
      if (!ec) break;
    }
    if (ec) co_return readFailure(io, ec, step);
  }
  clientResponse res = responseHead(parser.get());
  res.body = std::move(body);
  co_return res;
}

// One request on `io` (connected already when `reused`). Runs on the
// connection's strand.
template <class Stream>
asio::awaitable<std::optional<result<clientResponse>>> exchange(std::shared_ptr<const client::state> st,
                                                                ioPtr<Stream> io, bool reused, const httpUrl& url,
                                                                const clientRequest& req,
                                                                steadyClock::time_point deadline) {
  // Returns nullopt only when a reused connection proved stale; every other outcome is a result.
  auto strand = co_await asio::this_coro::executor;
  // A kept connection that went stale is passed over: the caller takes
  // another or opens one. Nothing was sent on it.
  if (reused && !reusable(*io)) {
    io->close();
    co_return std::nullopt;
  }
  bool keep = false;
  // Closes the connection on every co_return, errors included, unless putIdle took it and set
  // keep.
  struct closeAtEnd {
    ioPtr<Stream> io;
    bool& keep;
    ~closeAtEnd() {
      if (!keep) io->close();
    }
  } closer{io, keep};
  // A reused connection's watchdog is already running from its idle time. setDeadline then
  // replaces the idle deadline with this request's deadline.
  if (!reused) io->startWatchdog();
  io->setDeadline(deadline);
  const std::string step = req.method + " " + req.url;
  const auto failure = [&](const error& kind) -> error {
    return wrap(io->expired ? errClientTimeout : kind, step);
  };
  if (!reused)
    if (error err = co_await connect(*st, *io, url, step, deadline)) co_return err;

  const bool pooling = st->options.idleConnections > 0;
  bhttp::request<bhttp::string_body> out;
  out.version(11);
  out.method_string(req.method);
  out.target(url.target);
  // Host comes from the URL. The caller's Host, Content-Length, Connection and Transfer-Encoding
  // are dropped, since this code sets the framing.
  out.set(bhttp::field::host, url.authority());
  for (const auto& [name, value] : req.headers) {
    if (equalsIgnoreCase(name, "Host") || equalsIgnoreCase(name, "Content-Length") ||
        equalsIgnoreCase(name, "Connection") || equalsIgnoreCase(name, "Transfer-Encoding"))
      continue;
    out.insert(name, value);
  }
  // Without a pool the server is asked to close after the answer.
  if (!pooling) out.set(bhttp::field::connection, "close");
  // POST, PUT and PATCH get a payload even when empty, so prepare_payload sends "Content-Length:
  // 0".
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    out.body() = req.body;
    out.prepare_payload();
  }
  {
    auto [ec, n] = co_await bhttp::async_write(io->stream, out, tupleAwaitable);
    (void)n;
    if (ec) co_return failure(isTlsError(ec) ? errClientTls : makeError("write request"));
  }

  if (st->options.keepBodyBytes > 0)
    co_return co_await readBodyPrefix(*st, *io, req, step, deadline);

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(st->options.maxHeaderBytes, UINT32_MAX)));
  parser.body_limit(st->options.maxBodyBytes);
  if (req.method == "HEAD") parser.skip(true);
  error_code ec;
  // With a header timeout the head is read under the shorter deadline first. Without one, head and
  // body are read in a single async_read.
  if (st->options.headerTimeout.count() > 0) {
    io->setDeadline(std::min(deadline, steadyClock::now() + st->options.headerTimeout));
    auto [hec, hn] = co_await bhttp::async_read_header(io->stream, buffer, parser, tupleAwaitable);
    (void)hn;
    ec = hec;
    io->setDeadline(deadline);
  }
  // Skipped when the head already completed the message, as with HEAD or an answer without a body.
  if (!ec && !parser.is_done()) {
    auto [rec, n] = co_await bhttp::async_read(io->stream, buffer, parser, tupleAwaitable);
    (void)n;
    ec = rec;
  }
  if (ec == asio::ssl::error::stream_truncated && parser.is_header_done() && !parser.is_done()) {
    // A body that runs to the end of the connection, closed without a TLS
    // close_notify: the end of the connection still ends the body.
    parser.put_eof(ec);
  }
  // A body over maxBodyBytes is errResponseTooLarge, not a read failure.
  if (ec == bhttp::error::body_limit) co_return wrap(errResponseTooLarge, step);
  // An error after the parser finished still yields the answer, but the connection is not kept,
  // because reusableAnswer requires no error.
  if (ec && !parser.is_done()) co_return readFailure(*io, ec, step);

  auto& msg = parser.get();
  clientResponse res = responseHead(msg);
  // Reusable only with no error, a keep-alive answer and no bytes buffered past it, which would
  // otherwise be read as the start of the next answer.
  const bool reusableAnswer = !ec && msg.keep_alive() && buffer.size() == 0;
  res.body = std::move(msg.body());
  if (pooling && reusableAnswer && !io->expired && !io->closed)
    keep = putIdle(*st, originKey(*st, url), strand, io);
  co_return res;
}

// An exchange runs to its own deadline: the caller's cancellation is not
// passed on, because Asio's hand-over of a cancellation to a coroutine on
// another executor can outlive the coroutine's completion (a use after free
// when the caller is cancelled as the exchange ends).
auto unlinkedAwaitable() { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable); }

template <class Stream>
asio::awaitable<result<clientResponse>> performOn(std::shared_ptr<const client::state> st, const httpUrl& url,
                                                  const clientRequest& req, steadyClock::time_point deadline) {
  // Each idle connection runs its exchange on its own strand. A stale one yields nullopt and the
  // loop tries the next. With none left, a new connection is opened on the current strand.
  // exchange with reused false returns a result on every path, so got holds one.
  const std::string origin = originKey(*st, url);
  while (auto kept = takeIdle(*st, origin)) {
    auto* io = std::get_if<ioPtr<Stream>>(&kept->io);
    if (!io) continue;
    auto got = co_await asio::co_spawn(kept->strand, exchange<Stream>(st, *io, true, url, req, deadline),
                                       unlinkedAwaitable());
    if (got) co_return std::move(*got);
  }
  auto strand = co_await asio::this_coro::executor;
  auto io = makeIo<Stream>(strand, st->tls.get());
  auto got = co_await exchange<Stream>(st, std::move(io), false, url, req, deadline);
  co_return std::move(*got);
}

asio::awaitable<result<clientResponse>> perform(std::shared_ptr<const client::state> st, clientRequest req) {
  auto url = parseHttpUrl(req.url);
  if (!url) co_return wrap(url.error(), "parse request url");
  if (url->scheme == "https" && !st->tls) co_return makeError("https is not available");
  // The deadline is fixed once here, so passing over stale connections and the new connection all
  // share it.
  const auto deadline = steadyClock::now() + st->options.timeout;
  if (url->scheme == "https") co_return co_await performOn<tlsStream>(st, *url, req, deadline);
  co_return co_await performOn<plainStream>(st, *url, req, deadline);
}

}  // namespace

result<client> client::create(asio::any_io_executor executor, clientOptions options) {
  auto st = std::make_shared<state>();
  st->executor = executor;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  // With no minimum set, TLS 1.2 is the floor. Otherwise the option's value is passed to OpenSSL
  // as the protocol version.
  int minimum = options.minimumTls == tlsVersion::none ? TLS1_2_VERSION : static_cast<int>(options.minimumTls);
  if (SSL_CTX_set_min_proto_version(ctx->native_handle(), minimum) != 1)
    return makeError("unsupported minimum tls version");
  error_code ec;
  // The system's default trust roots are used, or caFile when one is given. A load error fails
  // creation before any state is handed out.
  if (options.caFile.empty())
    ctx->set_default_verify_paths(ec);
  else
    ctx->load_verify_file(options.caFile, ec);
  if (ec) return wrap(makeError(ec.message()), "load tls trust roots");
  st->tls = std::move(ctx);
  st->options = std::move(options);
  return client(std::move(st));
}

asio::awaitable<result<clientResponse>> client::send(clientRequest req) const {
  // Each call gets a strand of its own on the shared executor. wrapped always co_returns a value,
  // so out holds one.
  auto strand = asio::make_strand(s_->executor);
  // co_spawn needs a default-constructible value to hand back.
  auto wrapped = [](std::shared_ptr<const state> st, clientRequest r)
      -> asio::awaitable<std::optional<result<clientResponse>>> { co_return co_await perform(st, std::move(r)); };
  auto out = co_await asio::co_spawn(strand, wrapped(s_, std::move(req)), unlinkedAwaitable());
  co_return std::move(*out);
}

// A relaxed load: a count only, with no ordering against other memory.
std::size_t client::connectionsOpened() const { return s_->opened.load(std::memory_order_relaxed); }

}  // namespace platform::http
