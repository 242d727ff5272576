/*
 * Builds the shared TLS server context from tlsServerOptions. It checks that both file paths are
 * given, sets the protocol floor and options, and installs an ALPN callback accepting only
 * http/1.1. It then loads the chain and key and checks that they match; each failure returns an
 * error instead of throwing.
 */
#include "relay/platform/http/server_tls.hpp"

#include <openssl/ssl.h>

namespace platform::http::detail {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Picks "http/1.1" when the client offers it; this server speaks nothing else.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void*) {
  // ALPN wire form: the leading 8 is the length of the eight characters that follow.
  static const unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, http11, sizeof http11, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  // NOACK lets the handshake go on without any ALPN protocol chosen.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

result<std::shared_ptr<asio::ssl::context>> loadTls(const tlsServerOptions& t) {
  if (t.certificateChainFile.empty() || t.privateKeyFile.empty())
    return makeError("tls certificate and key files are required");
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  // A none minimum still sets a TLS 1.2 floor. Any other value goes to OpenSSL as its number.
  int minimum = t.minimumVersion == tlsVersion::none ? TLS1_2_VERSION : static_cast<int>(t.minimumVersion);
  if (SSL_CTX_set_min_proto_version(native, minimum) != 1) return makeError("unsupported minimum tls version");
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_alpn_select_cb(native, selectAlpn, nullptr);
  // Idle kept-alive connections are the common case: give their record buffers back.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  error_code ec;
  ctx->use_certificate_chain_file(t.certificateChainFile, ec);
  if (ec) return wrap(makeError(ec.message()), "load tls certificate chain");
  ctx->use_private_key_file(t.privateKeyFile, asio::ssl::context::pem, ec);
  if (ec) return wrap(makeError(ec.message()), "load tls private key");
  // Catches a readable key that belongs to a different certificate.
  if (SSL_CTX_check_private_key(native) != 1) return makeError("tls private key does not match certificate");
  return ctx;
}
}  // namespace platform::http::detail
