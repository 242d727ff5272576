/*
 * Tests tlsSocketStream as the server end of a real loopback TLS connection, with
 * asio::ssl::stream as the client, each side on its own strand of an ioPool. SetUp connects a
 * socket pair synchronously and wraps each end. Helpers spawn coroutines onto a strand and block
 * on the futures with timeouts, so a hang fails the test instead of stalling it. The cases drive
 * handshakes, bulk and gathered writes, closing and cancelling under a pending read, both kinds of
 * stream end, and the non-blocking tryReadSome and async_wait_readable pair.
 */
#include "relay/platform/http/tls_stream.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "relay/platform/http/http_test_support.hpp"

namespace platform::http::detail {
namespace {

using namespace platform::http::testing;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using peerStream = asio::ssl::stream<tcp::socket>;  // asio's own engine as the far end

// as_tuple delivers errors as tuple values instead of exceptions, so tests can compare the error
// codes directly.
constexpr auto tupleAwaitable = asio::as_tuple(asio::use_awaitable);

// Gives deterministic content, so received bytes compare exactly with sent ones; different seeds
// keep the two directions distinguishable.
std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 31 + i / 7) % 251);
  return s;
}

// Server ALPN callback: it picks http/1.1 only if the client offers it. NOACK lets the handshake
// go on without ALPN rather than fail it.
int selectHttp11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                 void*) {
  // Length-prefixed ALPN wire format: one length byte, then the protocol name.
  static const unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, http11, sizeof http11, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// Our stream as the server of a loopback connection, asio::ssl::stream as
// the client, each on its own strand of a pool.
class TlsStream : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cert.ok);
    serverCtx.use_certificate_chain_file(cert.cert);
    serverCtx.use_private_key_file(cert.key, asio::ssl::context::pem);
    // A TLS 1.3 minimum is what the version check and the refused-version case rely on.
    SSL_CTX_set_min_proto_version(serverCtx.native_handle(), TLS1_3_VERSION);
    SSL_CTX_set_alpn_select_cb(serverCtx.native_handle(), selectHttp11, nullptr);
    // The client skips certificate verification, so the test certificate needs no CA.
    clientCtx.set_verify_mode(asio::ssl::verify_none);

    // Port 0 lets the system pick a free loopback port.
    tcp::acceptor acceptor(pool.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket clientSocket(clientStrand);
    // A blocking connect finishes through the listen backlog, so accepting afterwards on the same
    // thread does not deadlock.
    clientSocket.connect(acceptor.local_endpoint());
    tcp::socket serverSocket(serverStrand);
    acceptor.accept(serverSocket);
    // The server socket was made on serverStrand, so the stream's executor, and so every
    // completion, is that strand.
    server = std::make_unique<tlsSocketStream>(std::move(serverSocket), serverCtx);
    client = std::make_unique<peerStream>(std::move(clientSocket), clientCtx);
  }

  // Runs `a` on `strand` and waits for its result.
  template <class T>
  T on(asio::any_io_executor strand, asio::awaitable<T> a) {
    auto f = asio::co_spawn(strand, std::move(a), asio::use_future);
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    return f.get();
  }

  void handshake() {
    // Both sides are spawned before either is waited on; each handshake needs the other's messages
    // to progress.
    auto s = asio::co_spawn(serverStrand, serverHandshake(), asio::use_future);
    auto c = asio::co_spawn(clientStrand, clientHandshake(), asio::use_future);
    ASSERT_EQ(s.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(c.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(s.get()) << "server handshake";
    EXPECT_FALSE(c.get()) << "client handshake";
  }

  asio::awaitable<error_code> serverHandshake() {
    auto [ec] = co_await server->async_handshake(tlsSocketStream::server, tupleAwaitable);
    co_return ec;
  }
  asio::awaitable<error_code> clientHandshake() {
    auto [ec] = co_await client->async_handshake(peerStream::client, tupleAwaitable);
    co_return ec;
  }

  // Reads until `n` bytes arrived or the stream fails.
  template <class Stream>
  static asio::awaitable<std::pair<error_code, std::string>> readBytes(Stream& s, std::size_t n) {
    std::string got(n, '\0');
    // async_read loops until the buffer is full or an error occurs. `k` counts what arrived, so a
    // failed read still returns its partial data.
    auto [ec, k] = co_await asio::async_read(s, asio::buffer(got), tupleAwaitable);
    got.resize(k);
    co_return std::pair{ec, got};
  }
  template <class Stream>
  static asio::awaitable<error_code> writeBytes(Stream& s, std::string data) {
    // `data` is taken by value so that it lives in the coroutine frame until the write completes,
    // even when the caller passed a temporary.
    auto [ec, k] = co_await asio::async_write(s, asio::buffer(data), tupleAwaitable);
    (void)k;
    co_return ec;
  }
  asio::awaitable<std::pair<error_code, std::size_t>> serverReadSome() {
    std::array<char, 256> buf;
    auto [ec, n] = co_await server->async_read_some(asio::buffer(buf), tupleAwaitable);
    co_return std::pair{ec, n};
  }
  // A server read started now and still waiting for input 100 ms later.
  std::future<std::pair<error_code, std::size_t>> waitingServerRead() {
    // A read still unfinished after 100 ms has found no input and is parked on the socket peek,
    // which the calling test then disturbs.
    auto pending = asio::co_spawn(serverStrand, serverReadSome(), asio::use_future);
    EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
    return pending;
  }

  // Members are destroyed in reverse order, so the streams, contexts and strands all go before the
  // pool they were made from.
  ioPool pool;
  testCertificate cert;
  asio::ssl::context serverCtx{asio::ssl::context::tls_server};
  asio::ssl::context clientCtx{asio::ssl::context::tls_client};
  asio::any_io_executor serverStrand = asio::make_strand(pool.executor());
  asio::any_io_executor clientStrand = asio::make_strand(pool.executor());
  std::unique_ptr<tlsSocketStream> server;
  std::unique_ptr<peerStream> client;
};

TEST_F(TlsStream, HandshakeNegotiatesTlsThirteenAndAlpn) {
  // The client offers h2 before http/1.1; the server's callback must still select http/1.1.
  static const unsigned char offer[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(client->native_handle(), offer, sizeof offer);
  handshake();
  EXPECT_EQ(SSL_version(server->native_handle()), TLS1_3_VERSION);
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(server->native_handle(), &proto, &len);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(proto), len), "http/1.1");
}

TEST_F(TlsStream, LargeTransfersInBothDirectionsAtOnce) {
  handshake();
  // Far more than the socket buffers hold: both sides must wait for writability
  // while their own read is outstanding.
  const std::string up = pattern(3 << 20, 'u');
  const std::string down = pattern(3 << 20, 'd');
  // All four operations are in flight together, so each stream has one read and one write
  // outstanding at once, the most the stream allows.
  auto serverWrites = asio::co_spawn(serverStrand, writeBytes(*server, down), asio::use_future);
  auto clientWrites = asio::co_spawn(clientStrand, writeBytes(*client, up), asio::use_future);
  auto serverReads = asio::co_spawn(serverStrand, readBytes(*server, up.size()), asio::use_future);
  auto clientReads = asio::co_spawn(clientStrand, readBytes(*client, down.size()), asio::use_future);
  // The writes can finish only because the opposite side's reads keep draining the socket.
  for (auto* f : {&serverWrites, &clientWrites}) {
    ASSERT_EQ(f->wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(f->get());
  }
  ASSERT_EQ(serverReads.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(clientReads.wait_for(30s), std::future_status::ready);
  auto [sec, sgot] = serverReads.get();
  auto [cec, cgot] = clientReads.get();
  EXPECT_FALSE(sec);
  EXPECT_FALSE(cec);
  // EXPECT_TRUE on a comparison avoids gtest printing megabytes of both strings on failure.
  EXPECT_TRUE(sgot == up);
  EXPECT_TRUE(cgot == down);
}

TEST_F(TlsStream, SmallBuffersAreGatheredIntoOneWrite) {
  handshake();
  const std::string a = "GET / HTTP/1.1\r\n", b = "Host: x\r\n", c = "\r\n";
  const std::string big = pattern(20000, 'b');
  auto write = [&]() -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
    std::array<asio::const_buffer, 3> small{asio::buffer(a), asio::buffer(b), asio::buffer(c)};
    // The three pieces total 16 + 9 + 2 = 27 bytes, below gatherLimit, so they are copied into one
    // record and n1 is 27.
    auto [ec1, n1] = co_await server->async_write_some(small, tupleAwaitable);
    EXPECT_FALSE(ec1);
    // A small buffer ahead of a large one: one record's worth, both gathered.
    std::array<asio::const_buffer, 2> mixed{asio::buffer(a), asio::buffer(big)};
    // The first buffer is 16 bytes and there are two pieces, so they are gathered. The running
    // total of 20016 reaches gatherLimit and is capped to 16384: all of `a` plus the first 16368
    // bytes of `big`.
    auto [ec2, n2] = co_await server->async_write_some(mixed, tupleAwaitable);
    EXPECT_FALSE(ec2);
    co_return std::pair{n1, n2};
  };
  auto [n1, n2] = on(serverStrand, write());
  EXPECT_EQ(n1, a.size() + b.size() + c.size());
  EXPECT_EQ(n2, tlsio::gatherLimit);
  // Reads 27 + 16384 = 16411 bytes, exactly what the two writes reported.
  auto [ec, got] = on(clientStrand, readBytes(*client, n1 + n2));
  EXPECT_FALSE(ec);
  EXPECT_TRUE(got == a + b + c + (a + big).substr(0, n2));
}

TEST_F(TlsStream, ClosingTheSocketEndsAPendingRead) {
  handshake();
  auto pending = waitingServerRead();
  // The close is posted onto serverStrand because the stream may be touched only from its own
  // strand.
  asio::post(serverStrand, [this] {
    error_code ec;
    server->lowest_layer().close(ec);
  });
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  // Closing cancels the pending peek, and stepOp hands that wait error straight to the completion.
  EXPECT_EQ(pending.get().first, asio::error::operation_aborted);
  // Later operations fail at once without touching OpenSSL.
  EXPECT_EQ(on(serverStrand, serverReadSome()).first, asio::error::bad_descriptor);
  EXPECT_EQ(on(serverStrand, writeBytes(*server, "x")), asio::error::bad_descriptor);
}

TEST_F(TlsStream, CancellingTheSocketKeepsBufferedData) {
  handshake();
  auto pending = waitingServerRead();
  asio::post(serverStrand, [this] {
    error_code ec;
    // Cancel aborts the peek but leaves the socket open and bound, so the stream remains usable.
    server->lowest_layer().cancel(ec);
  });
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get().first, asio::error::operation_aborted);
  EXPECT_FALSE(on(clientStrand, writeBytes(*client, "after")));
  auto [ec, got] = on(serverStrand, readBytes(*server, 5));
  EXPECT_FALSE(ec);
  // The read after the cancel still gets the bytes, so the aborted wait consumed nothing.
  EXPECT_EQ(got, "after");
}

TEST_F(TlsStream, CloseNotifyReadsAsEndOfStream) {
  handshake();
  // asio's shutdown waits for the peer's close_notify, so it is only spawned here; it cannot
  // finish until the server answers below.
  auto clientShutdown = asio::co_spawn(
      clientStrand,
      [this]() -> asio::awaitable<error_code> {
        auto [ec] = co_await client->async_shutdown(tupleAwaitable);
        co_return ec;
      },
      asio::use_future);
  // The client's close_notify makes SSL_read return SSL_ERROR_ZERO_RETURN, which classify maps to
  // eof.
  EXPECT_EQ(on(serverStrand, serverReadSome()).first, asio::error::eof);
  // Ours answers with its own close_notify, which ends the peer's shutdown.
  auto shut = [this]() -> asio::awaitable<error_code> {
    auto [ec] = co_await server->async_shutdown(tupleAwaitable);
    co_return ec;
  };
  EXPECT_FALSE(on(serverStrand, shut()));
  ASSERT_EQ(clientShutdown.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(clientShutdown.get());
}

TEST_F(TlsStream, EndWithoutCloseNotifyIsTruncation) {
  handshake();
  // A FIN, not close(): the client has not read the session tickets, and
  // closing with unread input would reset the connection instead.
  asio::post(clientStrand, [this] {
    error_code ec;
    client->lowest_layer().shutdown(tcp::socket::shutdown_send, ec);
  });
  std::this_thread::sleep_for(50ms);  // the FIN is there before the read starts
  // The read's first SSL call meets the FIN directly with no socket wait, and classify reports it
  // as stream_truncated.
  EXPECT_EQ(on(serverStrand, serverReadSome()).first, asio::ssl::error::stream_truncated);
}

TEST_F(TlsStream, EndWithoutCloseNotifyWhileWaitingIsTruncation) {
  handshake();
  // The read waits for the socket first; the wait itself sees the FIN.
  auto pending = waitingServerRead();
  asio::post(clientStrand, [this] {
    error_code ec;
    client->lowest_layer().shutdown(tcp::socket::shutdown_send, ec);
  });
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  // Here the peek completes with eof; stepOp then runs SSL_read once more, and that call reports
  // the truncation.
  EXPECT_EQ(pending.get().first, asio::ssl::error::stream_truncated);
}

TEST_F(TlsStream, RefusedVersionFailsTheHandshakeWithAnSslError) {
  // A TLS 1.2 ceiling on the client against the server's 1.3 floor leaves no common version.
  SSL_set_max_proto_version(client->native_handle(), TLS1_2_VERSION);
  auto s = asio::co_spawn(serverStrand, serverHandshake(), asio::use_future);
  auto c = asio::co_spawn(clientStrand, clientHandshake(), asio::use_future);
  ASSERT_EQ(s.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(c.wait_for(20s), std::future_status::ready);
  error_code sec = s.get();
  // The server's failure comes through classify's SSL_ERROR_SSL path, so its error is in the ssl
  // category; the client's needs only to be non-empty.
  EXPECT_EQ(sec.category(), asio::error::get_ssl_category()) << sec.message();
  EXPECT_TRUE(c.get());
}

TEST_F(TlsStream, OperationsBeforeTheHandshakeFail) {
  // With no handshake the SSL object is unbound, so both the async read and tryReadSome stop at
  // readyError, even for an empty buffer.
  EXPECT_EQ(on(serverStrand, serverReadSome()).first, asio::error::bad_descriptor);
  EXPECT_EQ(server->tryReadSome(asio::mutable_buffer()).ec, asio::error::bad_descriptor);
}

TEST_F(TlsStream, TryReadAndWaitReadable) {
  handshake();
  std::array<char, 64> buf;
  EXPECT_EQ(on(serverStrand,
               [&]() -> asio::awaitable<int> {
                 // Nothing has been sent, so the first attempt asks to wait for readability rather
                 // than returning bytes.
                 co_return static_cast<int>(server->tryReadSome(asio::buffer(buf)).next);
               }()),
            static_cast<int>(tlsio::want::read));
  auto waiting = asio::co_spawn(
      serverStrand,
      [this]() -> asio::awaitable<error_code> {
        auto [ec, n] = co_await server->async_wait_readable(tupleAwaitable);
        (void)n;
        co_return ec;
      },
      asio::use_future);
  // The peek stays pending while no data has arrived, and it completes cleanly once the client
  // writes.
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(on(clientStrand, writeBytes(*client, "ping")));
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  // The whole record may take more than one arrival.
  auto r = on(serverStrand, [&]() -> asio::awaitable<tlsio::stepResult> {
    // The loop is capped at 100 attempts; timed_out marks a record that never completed.
    for (int i = 0; i < 100; ++i) {
      tlsio::stepResult got = server->tryReadSome(asio::buffer(buf));
      if (got.next != tlsio::want::read) co_return got;
      auto [ec, n] = co_await server->async_wait_readable(tupleAwaitable);
      (void)n;
      if (ec) co_return tlsio::stepResult{tlsio::want::done, ec, 0};
    }
    co_return tlsio::stepResult{tlsio::want::done, asio::error::timed_out, 0};
  }());
  EXPECT_FALSE(r.ec);
  // `bytes` is the decrypted length of a single record, here the 4 bytes of "ping".
  EXPECT_EQ(std::string(buf.data(), r.bytes), "ping");
}

}  // namespace
}  // namespace platform::http::detail
