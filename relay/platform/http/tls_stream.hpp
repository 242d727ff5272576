// Internal to the HTTP layer's Beast sources: a TLS stream whose OpenSSL SSL
// object reads and writes the non-blocking socket itself (through a small BIO
// over the descriptor), instead of asio::ssl::stream's engine, which keeps
// four fixed 17 KiB buffers per stream for as long as the stream lives. With
// SSL_MODE_RELEASE_BUFFERS an idle stream holds only the SSL object.
//
// Meets Beast's AsyncReadStream and AsyncWriteStream. Every operation runs on
// the socket's executor (the connection's strand): one read and one write may
// be outstanding at a time, plus one handshake or shutdown instead of either.
// Operations retry SSL calls after socket.async_wait(wait_read / wait_write),
// so closing or cancelling the socket ends them with operation_aborted; once
// the socket is closed every new operation fails with bad_descriptor and the
// SSL object is never called again (its descriptor number may be reused).
// Errors are those asio::ssl::stream reports: asio::error::eof after the
// peer's close_notify, asio::ssl::error::stream_truncated for an end without
// it, system errors from the socket, OpenSSL errors in asio's ssl category.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>

namespace platform::http::detail {

namespace tlsio {

namespace asio = boost::asio;
using boost::system::error_code;

// Largest chunk a write gathers from a sequence of small buffers into one
// TLS record (a whole record's payload).
inline constexpr std::size_t gatherLimit = 16384;

enum class want { done, read, write };

struct stepResult {
  want next = want::done;
  error_code ec;
  std::size_t bytes = 0;
};

// Binds `ssl` to descriptor `fd` through a BIO that uses recv/send
// (MSG_NOSIGNAL: a reset peer must not raise SIGPIPE). False when out of memory.
bool bindDescriptor(SSL* ssl, int fd);
// Classifies the failed SSL call's result `ret` (errno as it was right after
// the call in `savedErrno`) and clears the thread's OpenSSL error queue.
stepResult classify(SSL* ssl, int ret, int savedErrno);

stepResult handshakeStep(SSL* ssl);
stepResult shutdownStep(SSL* ssl);
stepResult readStep(SSL* ssl, void* data, std::size_t size);
stepResult writeStep(SSL* ssl, const void* data, std::size_t size);

}  // namespace tlsio

class tlsSocketStream {
 public:
  using error_code = boost::system::error_code;
  using executor_type = boost::asio::any_io_executor;
  using next_layer_type = boost::asio::ip::tcp::socket;
  using lowest_layer_type = next_layer_type::lowest_layer_type;
  enum handshake_type { client, server };

  // `socketOrExecutor`: a connected socket (server side) or the executor of a
  // socket yet to be connected (client side). The context must outlive the
  // stream only until this constructor returns (the SSL object holds its own
  // reference to the SSL_CTX).
  template <class SocketOrExecutor>
  tlsSocketStream(SocketOrExecutor&& socketOrExecutor, boost::asio::ssl::context& ctx)
      : socket_(std::forward<SocketOrExecutor>(socketOrExecutor)), ssl_(SSL_new(ctx.native_handle())) {
    if (ssl_) {
      // Give record buffers back between records, take a whole record per
      // recv, and let write_some end after one record as asio::ssl does.
      SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                             SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      SSL_set_read_ahead(ssl_, 1);
    }
  }
  ~tlsSocketStream() {
    if (ssl_) SSL_free(ssl_);
  }
  tlsSocketStream(const tlsSocketStream&) = delete;
  tlsSocketStream& operator=(const tlsSocketStream&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  next_layer_type& next_layer() noexcept { return socket_; }
  lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }
  // Null only when the SSL object could not be made (every operation then
  // fails with no_memory).
  SSL* native_handle() noexcept { return ssl_; }

  // Binds the SSL object to the (connected) socket and runs the handshake.
  // Signature void(error_code).
  template <class Token>
  auto async_handshake(handshake_type type, Token&& token) {
    error_code ec;
    if (!ssl_) {
      ec = boost::asio::error::no_memory;
    } else if (!socket_.is_open()) {
      ec = boost::asio::error::bad_descriptor;
    } else if (!bound_) {
      socket_.non_blocking(true, ec);
      if (!ec && !tlsio::bindDescriptor(ssl_, socket_.native_handle())) ec = boost::asio::error::no_memory;
      if (!ec) {
        bound_ = true;
        if (type == client)
          SSL_set_connect_state(ssl_);
        else
          SSL_set_accept_state(ssl_);
      }
    }
    return start<void(error_code)>(ec, [](SSL* s) { return tlsio::handshakeStep(s); }, std::forward<Token>(token));
  }

  // Sends close_notify (the peer's is not awaited). Signature void(error_code).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return start<void(error_code)>(readyError(), [](SSL* s) { return tlsio::shutdownStep(s); },
                                   std::forward<Token>(token));
  }

  // Reads into the first non-empty buffer. Signature void(error_code, size_t).
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer into;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() != 0) {
        into = b;
        break;
      }
    }
    error_code ec = readyError();
    const bool nothing = into.size() == 0;
    return start<void(error_code, std::size_t)>(
        ec,
        [into, nothing](SSL* s) {
          if (nothing) return tlsio::stepResult{};
          return tlsio::readStep(s, into.data(), into.size());
        },
        std::forward<Token>(token));
  }

  // Writes one record's worth: a lone (or large first) buffer directly, a
  // sequence of small ones gathered into one record. Signature
  // void(error_code, size_t).
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    std::size_t total = 0, pieces = 0;
    boost::asio::const_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (pieces++ == 0) first = b;
      total += b.size();
      if (total >= tlsio::gatherLimit) break;
    }
    error_code ec = readyError();
    std::unique_ptr<unsigned char[]> gathered;
    std::size_t size = first.size();
    const void* data = first.data();
    if (!ec && pieces > 1 && first.size() < tlsio::gatherLimit) {
      size = std::min(total, tlsio::gatherLimit);
      gathered.reset(new (std::nothrow) unsigned char[size]);
      if (!gathered) {
        ec = boost::asio::error::no_memory;
      } else {
        boost::asio::buffer_copy(boost::asio::buffer(gathered.get(), size), buffers);
        data = gathered.get();
      }
    }
    return start<void(error_code, std::size_t), true>(
        ec,
        [data, size, gathered = std::move(gathered)](SSL* s) {
          if (size == 0) return tlsio::stepResult{};
          return tlsio::writeStep(s, data, size);
        },
        std::forward<Token>(token));
  }

  // One read attempt now, on the calling thread (the stream's strand): bytes,
  // an error, or which way the socket must become ready before the next try.
  tlsio::stepResult tryReadSome(boost::asio::mutable_buffer into) {
    if (error_code ec = readyError()) return {tlsio::want::done, ec, 0};
    if (into.size() == 0) return {};
    return tlsio::readStep(ssl_, into.data(), into.size());
  }

  // Waits, holding no buffer, until the socket is readable; for use after
  // tryReadSome asked for it (OpenSSL then holds no unread bytes). Signature
  // void(error_code, size_t); the size means nothing.
  template <class Token>
  auto async_wait_readable(Token&& token) {
    return socket_.async_receive(boost::asio::buffer(&peekBytes_[0], 1), next_layer_type::message_peek,
                                 std::forward<Token>(token));
  }

 private:
  // Waits for the socket to become readable. A one-byte peek rather than
  // async_wait(wait_read): asio re-arms the descriptor in epoll (a system call
  // under the epoll lock) for every wait, but tries a receive speculatively
  // and queues it on the standing registration.
  // `writer`: the wait is a write's (each direction has its own peek target,
  // as a read and a write may wait at once). The handler gets (ec, n).
  template <class Handler>
  void awaitReadable(Handler&& h, bool writer = false) {
    socket_.async_receive(boost::asio::buffer(&peekBytes_[writer ? 1 : 0], 1), next_layer_type::message_peek,
                          std::forward<Handler>(h));
  }

  error_code readyError() const {
    if (!ssl_) return boost::asio::error::no_memory;
    if (!bound_ || !socket_.is_open()) return boost::asio::error::bad_descriptor;
    return {};
  }

  // One SSL call per step; waits for the socket between steps. Completion is
  // never invoked from within the initiating call.
  template <class Signature, bool Writer = false, class Step, class Token>
  auto start(error_code early, Step step, Token&& token) {
    constexpr bool withBytes = std::is_same_v<Signature, void(error_code, std::size_t)>;
    return boost::asio::async_compose<Token, Signature>(stepOp<Step, withBytes, Writer>{this, std::move(step), early},
                                                        token, socket_);
  }

  enum class phase { starting, waiting, posted };

  template <class Step, bool withBytes, bool Writer>
  struct stepOp {
    tlsSocketStream* s;
    Step step;
    error_code ec;  // set before the start: fail without calling OpenSSL
    std::size_t bytes = 0;
    phase at = phase::starting;

    template <class Self>
    void operator()(Self& self, error_code waited = {}, std::size_t = 0) {
      if (at == phase::posted) return complete(self);
      const bool initial = at == phase::starting;
      // A peek that finds the peer's FIN reports eof; the SSL call itself
      // tells a close_notify from a truncation, so it runs once more.
      if (!initial && waited && waited != boost::asio::error::eof) {
        ec = waited;
        return complete(self);
      }
      if (!(initial && ec)) {
        if (!s->socket_.is_open()) {
          ec = boost::asio::error::bad_descriptor;
        } else {
          tlsio::stepResult r = step(s->ssl_);
          if (r.next != tlsio::want::done) {
            at = phase::waiting;
            if (r.next == tlsio::want::read)
              s->awaitReadable(std::move(self), Writer);
            else
              s->socket_.async_wait(next_layer_type::wait_write, std::move(self));
            return;
          }
          ec = r.ec;
          bytes = r.bytes;
        }
      }
      if (initial) {
        at = phase::posted;
        boost::asio::post(std::move(self));
        return;
      }
      complete(self);
    }

    template <class Self>
    void complete(Self& self) {
      if constexpr (withBytes)
        self.complete(ec, bytes);
      else
        self.complete(ec);
    }
  };

  next_layer_type socket_;
  SSL* ssl_;
  bool bound_ = false;
  unsigned char peekBytes_[2] = {};  // targets of awaitReadable's peeks, never read
};

}  // namespace platform::http::detail
