/*
 * Implements the OpenSSL side of tlsSocketStream: a custom BIO whose read and write call recv and
 * send directly on a non-blocking descriptor, plus four step functions that each make one SSL call
 * and turn its outcome into a stepResult. bindDescriptor attaches the BIO once. Each step then
 * clears the error queue and errno, calls OpenSSL, saves errno at once, and on failure passes to
 * classify. classify maps SSL_get_error to want::read, want::write or an error_code and empties
 * the queue again. The BIO holds only the descriptor number in its data pointer, so it owns
 * nothing that needs freeing.
 */
#include "relay/platform/http/tls_stream.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include <openssl/bio.h>
#include <openssl/err.h>

namespace platform::http::detail::tlsio {
namespace {

// bindDescriptor stores the descriptor as an integer cast into the data pointer; this casts it
// back rather than dereferencing it.
int descriptorOf(BIO* b) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))); }

int bioWrite(BIO* b, const char* data, int size) {
  // Stale retry flags from an earlier call would make OpenSSL treat a real failure as would-block,
  // so they are cleared before every send.
  BIO_clear_retry_flags(b);
  ssize_t n;
  do n = ::send(descriptorOf(b), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    // Only EAGAIN and EWOULDBLOCK set the retry flag. Any other errno leaves it clear, so
    // SSL_get_error reports SSL_ERROR_SYSCALL and classify uses the errno the step saved.
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return -1;
  }
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* data, int size) {
  BIO_clear_retry_flags(b);
  ssize_t n;
  do n = ::recv(descriptorOf(b), data, static_cast<std::size_t>(size), 0);
  while (n < 0 && errno == EINTR);
  // A zero-byte result for a non-empty request is the peer's FIN. The flag makes BIO_CTRL_EOF
  // answer 1, and with no retry flag OpenSSL sees end of input rather than a wait.
  if (n == 0 && size > 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
    return -1;
  }
  return static_cast<int>(n);
}

long bioCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // nothing is buffered here
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default:
      return 0;
  }
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// Made once, shared by every stream; OpenSSL never changes it after setup.
BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    // If BIO_meth_new fails, the null is cached, and every later bindDescriptor returns false.
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "relay tls socket");
    if (m) {
      BIO_meth_set_write(m, bioWrite);
      BIO_meth_set_read(m, bioRead);
      BIO_meth_set_ctrl(m, bioCtrl);
      BIO_meth_set_create(m, bioCreate);
    }
    return m;
  }();
  return method;
}

error_code openSslError(unsigned long e) {
  // Matches asio::ssl, which reports an end without close_notify as stream_truncated.
  if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return asio::ssl::error::stream_truncated;
  return error_code(static_cast<int>(e), asio::error::get_ssl_category());
}

}  // namespace

bool bindDescriptor(SSL* ssl, int fd) {
  BIO_METHOD* m = socketMethod();
  if (!m) return false;
  BIO* b = BIO_new(m);
  if (!b) return false;
  BIO_set_data(b, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  SSL_set_bio(ssl, b, b);  // one reference, taken by the SSL object for both directions
  return true;
}

stepResult classify(SSL* ssl, int ret, int savedErrno) {
  stepResult r;
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ:
      r.next = want::read;
      break;
    case SSL_ERROR_WANT_WRITE:
      r.next = want::write;
      break;
    case SSL_ERROR_ZERO_RETURN:
      r.ec = asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      // The error queue is checked first, then the saved errno; with neither, the socket simply
      // ended, which counts as truncation.
      if (unsigned long e = ERR_get_error())
        r.ec = openSslError(e);
      else if (savedErrno != 0)
        r.ec = error_code(savedErrno, asio::error::get_system_category());
      else
        r.ec = asio::ssl::error::stream_truncated;
      break;
    case SSL_ERROR_SSL:
      if (unsigned long e = ERR_get_error())
        r.ec = openSslError(e);
      else
        r.ec = error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_UNKNOWN_PROTOCOL)),
                          asio::error::get_ssl_category());
      break;
    default:
      r.ec = asio::error::fault;
      break;
  }
  // Leaves the thread's queue empty so the next SSL call on this thread is not misread.
  ERR_clear_error();
  return r;
}

stepResult handshakeStep(SSL* ssl) {
  ERR_clear_error();
  // errno is zeroed so that `saved` reflects only this call; a leftover value would surface as a
  // bogus system error.
  errno = 0;
  int ret = SSL_do_handshake(ssl);
  int saved = errno;
  if (ret == 1) return {};
  return classify(ssl, ret, saved);
}

stepResult shutdownStep(SSL* ssl) {
  ERR_clear_error();
  errno = 0;
  int ret = SSL_shutdown(ssl);
  int saved = errno;
  if (ret >= 0) return {};  // 0: our close_notify went out; the peer's is not awaited
  return classify(ssl, ret, saved);
}

stepResult readStep(SSL* ssl, void* data, std::size_t size) {
  ERR_clear_error();
  errno = 0;
  std::size_t got = 0;
  int ret = SSL_read_ex(ssl, data, size, &got);
  int saved = errno;
  if (ret == 1) return {want::done, {}, got};
  return classify(ssl, ret, saved);
}

stepResult writeStep(SSL* ssl, const void* data, std::size_t size) {
  ERR_clear_error();
  errno = 0;
  std::size_t put = 0;
  // SSL_MODE_ENABLE_PARTIAL_WRITE is set on the stream, so `put` may be one record's worth, less
  // than `size`.
  int ret = SSL_write_ex(ssl, data, size, &put);
  int saved = errno;
  if (ret == 1) return {want::done, {}, put};
  return classify(ssl, ret, saved);
}

}  // namespace platform::http::detail::tlsio
