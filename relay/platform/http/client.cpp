#include "relay/platform/http/client.hpp"

#include <optional>

#include <boost/asio/as_tuple.hpp>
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

const error errClientTimeout = namedError("http request timed out");
const error errClientTls = namedError("tls handshake failed");
const error errClientConnect = namedError("http connect failed");
const error errResponseTooLarge = namedError("response body too large");

struct client::state {
  boost::asio::any_io_executor executor;
  clientOptions options;
  std::shared_ptr<boost::asio::ssl::context> tls;
};

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using namespace detail;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

constexpr auto tupleAwaitable = asio::as_tuple(asio::use_awaitable);

bool isTlsError(const error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::stream_truncated;
}

template <class Stream>
std::shared_ptr<ioState<Stream>> makeIo(asio::any_io_executor strand, asio::ssl::context* ctx) {
  if constexpr (std::is_same_v<Stream, tlsStream>)
    return std::make_shared<ioState<Stream>>(strand, strand, *ctx);
  else
    return std::make_shared<ioState<Stream>>(strand, strand);
}

template <class Stream>
asio::awaitable<result<clientResponse>> exchange(std::shared_ptr<const client::state> st, httpUrl url,
                                                 clientRequest req, tcp::resolver::results_type endpoints,
                                                 steadyClock::time_point deadline) {
  auto strand = co_await asio::this_coro::executor;
  auto io = makeIo<Stream>(strand, st->tls.get());
  struct closeAtEnd {
    std::shared_ptr<ioState<Stream>> io;
    ~closeAtEnd() { io->close(); }
  } closer{io};
  io->startWatchdog();
  io->setDeadline(deadline);
  const std::string step = req.method + " " + req.url;
  const auto failure = [&](const error& kind) -> error {
    return wrap(io->expired ? errClientTimeout : kind, step);
  };

  {
    auto [ec, ep] = co_await asio::async_connect(io->stream.lowest_layer(), endpoints, tupleAwaitable);
    (void)ep;
    if (ec) co_return failure(errClientConnect);
    error_code nec;
    io->stream.lowest_layer().set_option(tcp::no_delay(true), nec);
  }
  if constexpr (std::is_same_v<Stream, tlsStream>) {
    error_code ipCheck;
    asio::ip::make_address(url.host, ipCheck);
    SSL* ssl = io->stream.native_handle();
    if (!ssl) co_return failure(errClientTls);
    // The leaf must name the URL's host: an IP address literal as an IP
    // address entry, a name as a DNS name (which also goes out as SNI).
    const bool pinned = ipCheck ? SSL_set1_host(ssl, url.host.c_str()) == 1 &&
                                      SSL_set_tlsext_host_name(ssl, url.host.c_str()) == 1
                                : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) == 1;
    if (!pinned) co_return failure(errClientTls);
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    auto [ec] = co_await io->stream.async_handshake(tlsStream::client, tupleAwaitable);
    if (ec) co_return failure(errClientTls);
  }

  bhttp::request<bhttp::string_body> out;
  out.version(11);
  out.method_string(req.method);
  out.target(url.target);
  out.set(bhttp::field::host, url.authority());
  for (const auto& [name, value] : req.headers) {
    if (equalsIgnoreCase(name, "Host") || equalsIgnoreCase(name, "Content-Length") ||
        equalsIgnoreCase(name, "Connection") || equalsIgnoreCase(name, "Transfer-Encoding"))
      continue;
    out.insert(name, value);
  }
  out.set(bhttp::field::connection, "close");
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    out.body() = std::move(req.body);
    out.prepare_payload();
  }
  {
    auto [ec, n] = co_await bhttp::async_write(io->stream, out, tupleAwaitable);
    (void)n;
    if (ec) co_return failure(isTlsError(ec) ? errClientTls : makeError("write request"));
  }

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(st->options.maxHeaderBytes, UINT32_MAX)));
  parser.body_limit(st->options.maxBodyBytes);
  if (req.method == "HEAD") parser.skip(true);
  auto [ec, n] = co_await bhttp::async_read(io->stream, buffer, parser, tupleAwaitable);
  (void)n;
  if (ec == asio::ssl::error::stream_truncated && parser.is_header_done() && !parser.is_done()) {
    // A body that runs to the end of the connection, closed without a TLS
    // close_notify: the end of the connection still ends the body.
    parser.put_eof(ec);
  }
  if (ec == bhttp::error::body_limit) co_return wrap(errResponseTooLarge, step);
  if (ec && !parser.is_done()) {
    if (io->expired) co_return wrap(errClientTimeout, step);
    if (isTlsError(ec)) co_return wrap(errClientTls, step);
    co_return wrap(fromErrorCode(ec), step + ": read response");
  }

  clientResponse res;
  auto& msg = parser.get();
  res.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg) res.headers.add(f.name_string(), f.value());
  res.body = std::move(msg.body());
  co_return res;
}

asio::awaitable<result<clientResponse>> perform(std::shared_ptr<const client::state> st, clientRequest req) {
  auto url = parseHttpUrl(req.url);
  if (!url) co_return wrap(url.error(), "parse request url");
  if (url->scheme == "https" && !st->tls) co_return makeError("https is not available");
  const auto deadline = steadyClock::now() + st->options.timeout;
  const std::string step = req.method + " " + req.url;

  std::string dialHost = url->host;
  std::string dialPort = std::to_string(url->port);
  if (!st->options.dialAddress.empty()) {
    auto hp = splitHostPort(st->options.dialAddress);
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
  auto [ec, endpoints] = std::get<0>(std::move(resolved));
  if (ec || endpoints.empty()) co_return wrap(errClientConnect, step);

  if (url->scheme == "https")
    co_return co_await exchange<tlsStream>(st, std::move(*url), std::move(req), std::move(endpoints), deadline);
  co_return co_await exchange<plainStream>(st, std::move(*url), std::move(req), std::move(endpoints), deadline);
}

}  // namespace

result<client> client::create(asio::any_io_executor executor, clientOptions options) {
  auto st = std::make_shared<state>();
  st->executor = executor;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  int minimum = options.minimumTls == tlsVersion::none ? TLS1_2_VERSION : static_cast<int>(options.minimumTls);
  if (SSL_CTX_set_min_proto_version(ctx->native_handle(), minimum) != 1)
    return makeError("unsupported minimum tls version");
  error_code ec;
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
  auto strand = asio::make_strand(s_->executor);
  // co_spawn needs a default-constructible value to hand back.
  auto wrapped = [](std::shared_ptr<const state> st, clientRequest r)
      -> asio::awaitable<std::optional<result<clientResponse>>> { co_return co_await perform(st, std::move(r)); };
  auto out = co_await asio::co_spawn(strand, wrapped(s_, std::move(req)), asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace platform::http
