/*
 * Exercises the HTTP server end to end over real loopback sockets. Each test starts a
 * runningServer on an ioPool, usually with quickOptions, drives it through a rawClient that writes
 * raw request bytes, and checks the exact bytes that come back. Handlers are coroutines returning
 * a response. describe() echoes the method, path, peer address and TLS version, so a test can see
 * which request and transport were served. Promises carry signals from handler coroutines on
 * server threads back to the test thread, and the TLS cases shell out to curl and openssl against
 * a testCertificate.
 */
#include "relay/platform/http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "relay/platform/async/context_threads.hpp"
#include "relay/platform/http/http_test_support.hpp"
#include "relay/platform/http/router.hpp"
#include "relay/platform/http/server_test_support.hpp"

namespace platform::http {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;

// Gives the version text that describe() embeds. The return after the switch covers any value not
// among the three named enumerators.
const char* tlsName(tlsVersion v) {
  switch (v) {
    case tlsVersion::tls13: return "1.3";
    case tlsVersion::tls12: return "1.2";
    case tlsVersion::none: return "none";
  }
  return "other";
}

handler describe() {
  return [](request& req) -> asio::awaitable<response> {
    co_return response::text(200, req.method() + " " + req.path() + " from " + req.remote().address +
                                      " tls " + tlsName(req.tlsProtocol()) + ";");
  };
}

// Two requests go over the same rawClient one after the other. The second answer arriving, with
// closed() still false, shows the connection survived the first answer.
TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  ioPool pool;
  runningServer srv(pool, quickOptions(), describe());
  rawClient c(srv.port(), false);
  ASSERT_TRUE(c.send(get("/one")));
  EXPECT_NE(c.readUntil("tls none;").find("GET /one from 127.0.0.1 tls none;"), std::string::npos);
  ASSERT_TRUE(c.send(get("/two")));
  std::string all = c.readUntil("GET /two from 127.0.0.1 tls none;");
  EXPECT_NE(all.find("GET /two"), std::string::npos);
  EXPECT_FALSE(c.closed());
}

TEST(Server, HandlerCanCloseTheConnection) {
  ioPool pool;
  runningServer srv(pool, quickOptions(), [](request& req) -> asio::awaitable<response> {
    response res = response::text(503, "unavailable");
    if (req.path() == "/header") res.headers.set("Connection", "close");
    if (req.path() == "/flag") res.closeConnection = true;
    co_return res;
  });
  // A handler can ask for a close in two ways: a Connection: close header or the closeConnection
  // flag. Each way must produce the header on the wire and a closed socket.
  for (const char* path : {"/header", "/flag"}) {
    rawClient c(srv.port(), false);
    ASSERT_TRUE(c.send(get(path)));
    EXPECT_TRUE(c.readToClose()) << path;
    EXPECT_NE(c.received().find("Connection: close\r\n"), std::string::npos) << path << c.received();
    // 11 is the length of "unavailable", so the body must be the very last bytes received before
    // the close.
    EXPECT_EQ(c.received().substr(c.received().size() - 11), "unavailable") << path;
  }
}

TEST(Server, HeadAnswerCarriesLengthButNoBody) {
  ioPool pool;
  router r;
  r.handle("GET", "/healthz", [](request&) -> asio::awaitable<response> { co_return response::text(200, "healthy"); });
  runningServer srv(pool, quickOptions(), r.asHandler());
  rawClient c(srv.port(), false);
  // A body after the HEAD answer would be read as the start of the next one.
  ASSERT_TRUE(c.send("HEAD /healthz HTTP/1.1\r\nHost: t\r\n\r\n" + get("/healthz")));
  std::string all = c.readUntil("healthy");
  // Searching from offset 1 skips the HEAD answer's status line at offset 0, so `second` lands on
  // the following GET answer.
  auto second = all.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << all;
  std::string first = all.substr(0, second);
  // 7 is the length of "healthy": HEAD reports the length the GET body would have.
  EXPECT_NE(first.find("Content-Length: 7\r\n"), std::string::npos) << first;
  // The HEAD answer must end right at the blank line, with no body bytes.
  EXPECT_EQ(first.substr(first.size() - 4), "\r\n\r\n") << first;
  EXPECT_EQ(all.substr(all.size() - 7), "healthy");
}

// The handler sets its own framing headers, including a value with an embedded CRLF. The test
// expects the server to drop all of them and write Content-Length itself.
TEST(Server, AnswerFramingBelongsToTheServer) {
  ioPool pool;
  runningServer srv(pool, quickOptions(), [](request& req) -> asio::awaitable<response> {
    response res = response::text(200, "hi");
    res.headers.set("X-A", "1");
    res.headers.set("Content-Length", req.method() == "HEAD" ? "42" : "99");
    res.headers.set("Transfer-Encoding", "chunked");
    res.headers.set("Connection", "keep-alive");
    res.headers.set("X-Split", "a\r\nInjected: yes");
    res.headers.add("X-A", "2");
    if (req.path() == "/none") res.status = 204;
    if (req.path() == "/odd") res.status = 1000;
    co_return res;
  });
  // These are the headers expected to survive: the content type from response::text and both X-A
  // values in the order they were added. Content-Length 99, Transfer-Encoding, Connection and
  // X-Split are all absent.
  const std::string framed = "Content-Type: text/plain; charset=utf-8\r\nX-A: 1\r\nX-A: 2\r\n";
  rawClient c(srv.port(), false);
  ASSERT_TRUE(c.send(get("/")));
  const std::string first = "HTTP/1.1 200 OK\r\n" + framed + "Content-Length: 2\r\n\r\nhi";
  EXPECT_EQ(c.readUntil("hi"), first);
  // Three requests are pipelined: a HEAD, a 204 and an out-of-range status 1000. The last is
  // expected to become a 500 with the body "500 internal server error\n", which is the read marker
  // here.
  ASSERT_TRUE(c.send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n" + get("/none") + get("/odd")));
  // Dropping first.size() bytes removes the GET answer that was already checked.
  const std::string three = c.readUntil("500 internal server error\n").substr(first.size());
  // For HEAD the handler's own Content-Length of 42 is kept, unlike the 99 dropped from the GET
  // answer.
  EXPECT_EQ(three.substr(0, three.find("HTTP/1.1 204")),
            "HTTP/1.1 200 OK\r\n" + framed + "Content-Length: 42\r\n\r\n");
  // A 204 carries no Content-Length at all. Its head ends directly before the next status line.
  EXPECT_NE(three.find("HTTP/1.1 204 No Content\r\n" + framed + "\r\nHTTP/1.1 500"), std::string::npos) << three;
  EXPECT_NE(three.find("HTTP/1.1 500 Internal Server Error\r\n"), std::string::npos) << three;
  EXPECT_EQ(three.find("Injected"), std::string::npos);

  // An HTTP/1.0 client keeps the connection only when it asks. The server then echoes Connection:
  // keep-alive; without that header, the server answers and closes.
  rawClient old(srv.port(), false);
  ASSERT_TRUE(old.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_EQ(old.readUntil("hi"),
            "HTTP/1.0 200 OK\r\n" + framed + "Connection: keep-alive\r\nContent-Length: 2\r\n\r\nhi");
  ASSERT_TRUE(old.send("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(old.readToClose());
  // rfind picks the last HTTP/1.0 answer on the connection, which is the one sent without
  // keep-alive.
  EXPECT_EQ(old.received().substr(old.received().rfind("HTTP/1.0")),
            "HTTP/1.0 200 OK\r\n" + framed + "Content-Length: 2\r\n\r\nhi");
}

TEST(Server, HeaderBlockLimit) {
  struct row {
    std::size_t headerBytes;
    const char* statusLine;
    bool closes;
  };
  ioPool pool;
  serverOptions o = quickOptions();
  o.maxHeaderBytes = 16384;
  runningServer srv(pool, o, describe());
  // With a 16384-byte limit, a 15000-byte header passes. A 17000-byte or 100000-byte header gets
  // 431 and a close.
  for (const row& r : {row{15000, "HTTP/1.1 200", false}, row{17000, "HTTP/1.1 431", true},
                       row{100000, "HTTP/1.1 431", true}}) {
    rawClient c(srv.port(), false);
    ASSERT_TRUE(c.send(get("/", "X-Filler: " + std::string(r.headerBytes, 'a') + "\r\n")));
    std::string got = c.readUntil("\r\n\r\n");
    // Twelve characters cover "HTTP/1.1 " plus the three-digit status.
    EXPECT_EQ(got.substr(0, 12), r.statusLine) << r.headerBytes;
    if (r.closes) {
      EXPECT_TRUE(c.readToClose()) << r.headerBytes;
    }
  }
}

TEST(Server, SlowHeadersAreCutOffAtTheHeaderTimeOut) {
  ioPool pool;
  runningServer srv(pool, quickOptions(), describe());  // 300 ms for the head

  rawClient stalled(srv.port(), false);
  // The head never reaches its blank line. The connection must close with nothing written back.
  ASSERT_TRUE(stalled.send("GET / HTTP/1.1\r\nHost: t\r\n"));
  EXPECT_TRUE(stalled.readToClose());
  EXPECT_EQ(stalled.received(), "");

  // Bytes that keep coming do not extend the time-out: it covers the head.
  rawClient trickle(srv.port(), false, 100ms);
  bool cut = false;
  // This head is 100 bytes. It is sent one byte per send, and the loop checks for a close after
  // each byte; the whole head must not get through.
  std::string head = get("/", "X-Slow: " + std::string(60, 'z') + "\r\n");
  for (char ch : head) {
    if (!trickle.send(std::string(1, ch)) || trickle.readToClose()) {
      cut = true;
      break;
    }
  }
  EXPECT_TRUE(cut);
  EXPECT_EQ(trickle.received().find("200"), std::string::npos);

  // After the cut connections, an ordinary client is still served.
  rawClient prompt(srv.port(), false);
  ASSERT_TRUE(prompt.send(get("/fine")));
  EXPECT_NE(prompt.readUntil("tls none;").find("GET /fine"), std::string::npos);
}

TEST(Server, IdleKeepAliveConnectionIsClosed) {
  ioPool pool;
  serverOptions o = quickOptions();
  // idleTimeout of 200 ms is shorter than the 2 s read time-out. The close after the answer comes
  // from idling between requests.
  o.idleTimeout = 200ms;
  runningServer srv(pool, o, describe());
  rawClient c(srv.port(), false);
  ASSERT_TRUE(c.send(get("/")));
  EXPECT_NE(c.readUntil("tls none;").find("200"), std::string::npos);
  EXPECT_TRUE(c.readToClose());
}

TEST(Server, BodyIsReadWithinTheHandlersBound) {
  struct row {
    const char* name;
    std::string request;
    const char* want;
  };
  ioPool pool;
  runningServer srv(pool, quickOptions(), [](request& req) -> asio::awaitable<response> {
    auto body = co_await req.readBody(16);
    // errBodyTooLarge maps to 413. Any other body error, such as bad chunk framing, maps to 400
    // with the error text.
    if (!body) co_return response::text(body.error().is(errBodyTooLarge) ? 413 : 400, body.error().text());
    co_return response::text(200, "body=" + *body + ";");
  });
  const std::string post = "POST /b HTTP/1.1\r\nHost: t\r\n";
  for (const row& r : {
           // The 16-byte limit is checked both ways. A 17-byte Content-Length is one over. The
           // chunk size "14" is hexadecimal for 20 bytes, also over. A GET with no body reads as
           // empty.
           row{"length within", post + "Content-Length: 10\r\n\r\n0123456789", "body=0123456789;"},
           row{"length over", post + "Content-Length: 17\r\n\r\n01234567890123456", "HTTP/1.1 413"},
           row{"chunked within", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "body=hello;"},
           row{"chunked over", post + "Transfer-Encoding: chunked\r\n\r\n14\r\n" + std::string(20, 'x') + "\r\n0\r\n\r\n",
               "HTTP/1.1 413"},
           row{"no body", get("/"), "body=;"},
       }) {
    rawClient c(srv.port(), false);
    ASSERT_TRUE(c.send(r.request));
    EXPECT_NE(c.readUntil(r.want).find(r.want), std::string::npos) << r.name << ": " << c.received();
  }

  // "Expect: 100-continue": the interim answer comes when the handler asks for the body.
  rawClient c(srv.port(), false);
  // Only the head is sent. The body goes out after the 100 Continue arrives, so the handler's
  // readBody call is what releases it.
  ASSERT_TRUE(c.send(post + "Content-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(c.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send("abcd"));
  EXPECT_NE(c.readUntil("body=abcd;").find("body=abcd;"), std::string::npos);
}

TEST(Server, MalformedRequestsAreRefused) {
  struct row {
    const char* name;
    std::string request;
    const char* statusLine;
  };
  ioPool pool;
  // The handler always throws. So each 400 row proves the request was refused before the handler
  // ran, and only the last row reaches it.
  runningServer srv(pool, quickOptions(), [](request&) -> asio::awaitable<response> {
    throw std::runtime_error("handler bug");
    // This unreachable co_return makes the lambda a coroutine. Without it, the throw would happen
    // when the handler is called rather than inside the awaitable the server runs.
    co_return response(200);
  });
  for (const row& r : {row{"no host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
                       row{"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400"},
                       row{"bad escape", get("/%zz"), "HTTP/1.1 400"},
                       row{"garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400"},
                       row{"http/2", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", "HTTP/1.1 400"},
                       row{"handler throws", get("/"), "HTTP/1.1 500"}}) {
    rawClient c(srv.port(), false);
    ASSERT_TRUE(c.send(r.request));
    EXPECT_EQ(c.readUntil("\r\n").substr(0, 12), r.statusLine) << r.name;
    EXPECT_TRUE(c.readToClose()) << r.name;
  }
}

class TlsServer : public ::testing::Test {
 protected:
  testCertificate cert;
  // Builds a TLS setup from the fixture's certificate and key, with the minimum version defaulting
  // to TLS 1.3.
  serverOptions tlsOptions(tlsVersion minimum = tlsVersion::tls13) {
    serverOptions o = quickOptions();
    o.tls = tlsServerOptions{cert.cert, cert.key, minimum};
    return o;
  }
};

TEST_F(TlsServer, TlsThirteenOnlyRefusesTlsTwelvePeers) {
  ASSERT_TRUE(cert.ok);
  ioPool pool;
  runningServer srv(pool, tlsOptions(), describe());
  const std::string url = srv.url(true, "/curl");
  const std::string curl = "curl -sS --max-time 10 --cacert " + cert.cert + " ";

  // curl trusts the test certificate through --cacert, and by default negotiates 1.3.
  auto ok = runCommand(curl + url);
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_EQ(ok.output, "GET /curl from 127.0.0.1 tls 1.3;");

  // Capping the client at 1.2 must make the handshake fail, so no answer text appears in the
  // output.
  auto old = runCommand(curl + "--tls-max 1.2 " + url);
  EXPECT_NE(old.status, 0) << old.output;
  EXPECT_EQ(old.output.find("GET /curl"), std::string::npos);

  // The -brief output of openssl s_client contains "CONNECTION ESTABLISHED" only after a finished
  // handshake. The test expects it to be absent.
  const std::string sclient = "timeout 10 openssl s_client -brief -connect 127.0.0.1:" + std::to_string(srv.port()) +
                              " -tls1_2 </dev/null";
  auto s12 = runCommand(sclient);
  EXPECT_NE(s12.status, 0) << s12.output;
  EXPECT_EQ(s12.output.find("CONNECTION ESTABLISHED"), std::string::npos) << s12.output;
}

TEST_F(TlsServer, MinimumVersionTwelveAcceptsTlsTwelve) {
  ASSERT_TRUE(cert.ok);
  ioPool pool;
  runningServer srv(pool, tlsOptions(tlsVersion::tls12), describe());
  auto r = runCommand("curl -sS --max-time 10 --tls-max 1.2 --cacert " + cert.cert + " " + srv.url(true, "/x"));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "GET /x from 127.0.0.1 tls 1.2;");
}

TEST(Server, BadTlsFilesAreRefusedAtConstruction) {
  ioPool pool;
  tempDir dir;
  serverOptions o = quickOptions();
  // Neither file exists in the fresh temporary directory. newServer must fail, with loadTls's
  // wrapped "load tls certificate chain" message.
  o.tls = tlsServerOptions{dir.file("missing-cert.pem"), dir.file("missing-key.pem")};
  auto made = newServer(pool.executor(), o, describe());
  ASSERT_FALSE(made.has_value());
  EXPECT_NE(made.error().text().find("load tls certificate chain"), std::string::npos) << made.error().text();
}

TEST(Server, GracefulShutdownFinishesTheRequestInFlight) {
  ioPool pool;
  std::promise<void> entered;
  // Every request sets `entered` and then spends 400 ms before answering.
  runningServer srv(pool, quickOptions(), [&](request&) -> asio::awaitable<response> {
    entered.set_value();
    co_await sleepFor(400ms);
    co_return response::text(200, "finished");
  });
  rawClient idle(srv.port(), false);
  ASSERT_TRUE(idle.send(get("/warm")));
  // The first request's promise is the one we wait on; answer it, then the
  // idle client only keeps its connection open.
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_NE(idle.readUntil("finished").find("finished"), std::string::npos);

  // A promise can be set only once. It is replaced before the second request so that handler has a
  // fresh one to set.
  entered = std::promise<void>();
  rawClient busy(srv.port(), false);
  ASSERT_TRUE(busy.send(get("/slow")));
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);

  // stop blocks until in-flight requests finish, so it runs on another thread while the test reads
  // the answer that arrives meanwhile.
  auto stopped = std::async(std::launch::async, [&] { return srv.stop(5s); });
  std::string answer = busy.readUntil("finished");
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  // The answer finished during shutdown carries Connection: close, and both the busy and the idle
  // connection then close.
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_TRUE(busy.readToClose());
  EXPECT_TRUE(idle.readToClose());

  auto served = stopped.get();
  ASSERT_TRUE(served.has_value());
  // served holds a value that tests false, meaning serving ended with no error.
  EXPECT_FALSE(*served) << served->text();

  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), srv.port()}, ec);
  // The connect must fail, because the listener is closed once stop returns.
  EXPECT_TRUE(ec) << "still accepting after shutdown";
}

TEST(Server, ShutdownGraceEndSignalsAndClosesLongRequests) {
  ioPool pool;
  std::promise<void> entered;
  std::promise<bool> sawDone;
  runningServer srv(pool, quickOptions(), [&](request& req) -> asio::awaitable<response> {
    entered.set_value();
    sawDone.set_value(co_await waitDone(req, 20s));
    co_return response::text(200, "too late");
  });
  rawClient c(srv.port(), false);
  ASSERT_TRUE(c.send(get("/long-poll")));
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  // The 200 ms grace is far shorter than the handler's 20 s wait. When the grace ends, the
  // request's done signal makes waitDone return true.
  auto served = srv.stop(200ms);
  auto done = sawDone.get_future();
  ASSERT_EQ(done.wait_for(1s), std::future_status::ready);  // shutdown returned only after the handler
  EXPECT_TRUE(done.get());
  ASSERT_TRUE(served.has_value());
  EXPECT_FALSE(*served);
  EXPECT_TRUE(c.readToClose());
  // The answer written after the grace ended must not reach the client.
  EXPECT_EQ(c.received().find("too late"), std::string::npos);
}

TEST(Server, WriteTimeOutEndsTheRequest) {
  ioPool pool;
  serverOptions o = quickOptions();
  // The handler writes nothing until the request ends. With a 300 ms write time-out, the request
  // is expected to end that way, and the client sees a close with no bytes.
  o.writeTimeout = 300ms;
  std::promise<bool> sawDone;
  runningServer srv(pool, o, [&](request& req) -> asio::awaitable<response> {
    sawDone.set_value(co_await waitDone(req, 10s));
    co_return response::text(200, "too late");
  });
  rawClient c(srv.port(), false);
  ASSERT_TRUE(c.send(get("/")));
  auto done = sawDone.get_future();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(c.readToClose());
  EXPECT_EQ(c.received(), "");
}

// The same tests run over plain TCP and TLS, selected by the bool parameter.
class ServerBothTransports : public TlsServer, public ::testing::WithParamInterface<bool> {};

TEST_P(ServerBothTransports, ClientDisconnectCancelsTheHandler) {
  ASSERT_TRUE(cert.ok);
  const bool tls = GetParam();
  ioPool pool;
  std::promise<void> entered;
  std::promise<bool> sawDone;
  runningServer srv(pool, tls ? tlsOptions() : quickOptions(), [&](request& req) -> asio::awaitable<response> {
    entered.set_value();
    sawDone.set_value(co_await waitDone(req, 10s));
    co_return response(200);
  });
  rawClient c(srv.port(), tls);
  ASSERT_TRUE(c.send(get("/wait")));
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  // Closing the client while the handler waits must set the request's done signal. waitDone then
  // returns true well before its 10 s limit.
  c.close();
  auto done = sawDone.get_future();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

TEST(Server, ConnectionsStayOnTheirOwnSingleThreadedContext) {
  ioPool pool;
  contextThreads contexts(2);
  std::set<std::thread::id> contextIDs;
  // Posting to each executor records the thread behind it. The two ids must differ for the later
  // checks to mean anything.
  for (const auto& ex : contexts.executors()) {
    std::promise<std::thread::id> id;
    asio::post(ex, [&id] { id.set_value(std::this_thread::get_id()); });
    contextIDs.insert(id.get_future().get());
  }
  ASSERT_EQ(contextIDs.size(), 2u);

  std::mutex mu;
  std::map<std::string, std::set<std::thread::id>> threadsByClient;  // guarded by mu
  std::promise<bool> sawDone;
  serverOptions o = quickOptions();
  o.connectionExecutors = contexts.executors();
  runningServer srv(pool, o, [&](request& req) -> asio::awaitable<response> {
    {
      std::lock_guard lock(mu);
      threadsByClient[std::string(req.headers().value("X-Client"))].insert(std::this_thread::get_id());
    }
    if (req.path() == "/wait") sawDone.set_value(co_await waitDone(req, 10s));
    co_return response::text(200, "ok " + req.path() + ";");
  });
  // Four clients each pipeline two requests tagged with X-Client. Each client's set of handler
  // thread ids must hold exactly one entry.
  for (int i = 0; i < 4; ++i) {
    rawClient c(srv.port(), false);
    const std::string client = "X-Client: " + std::to_string(i) + "\r\n";
    ASSERT_TRUE(c.send(get("/a", client) + get("/b", client)));
    EXPECT_NE(c.readUntil("ok /b;").find("ok /a;"), std::string::npos);
  }
  std::set<std::thread::id> used;
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(threadsByClient.size(), 4u);
    for (const auto& [client, ids] : threadsByClient) {
      EXPECT_EQ(ids.size(), 1u) << "connection " << client << " moved between threads";
      used.insert(ids.begin(), ids.end());
    }
  }
  // Together, the clients must have used both context threads and no other thread.
  EXPECT_EQ(used, contextIDs) << "connections are spread over every context, and run nowhere else";

  // The end of a waiting request is still seen there.
  rawClient c(srv.port(), false);
  ASSERT_TRUE(c.send(get("/wait")));
  // The pause lets the request reach the handler before the client closes. Otherwise sawDone might
  // never be set.
  std::this_thread::sleep_for(100ms);
  c.close();
  auto done = sawDone.get_future();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(srv.stop(1s).has_value()) << "shutdown completes with connections on the contexts";
}

TEST_P(ServerBothTransports, UpgradeHandsOverTheBufferedBytes) {
  ASSERT_TRUE(cert.ok);
  const bool tls = GetParam();
  ioPool pool;
  std::promise<std::string> seenBySession;
  runningServer srv(pool, tls ? tlsOptions() : quickOptions(), [&](request& req) -> asio::awaitable<response> {
    // Only requests naming this Upgrade token are taken over. Others get a 400 while the server
    // still owns the connection.
    if (req.headers().value("Upgrade") != "test-frames") co_return response::text(400, "no upgrade");
    auto taken = co_await req.takeOver();
    if (!taken) co_return response::text(500, taken.error().text());
    duplexStream& s = **taken;
    static constexpr std::string_view switching =
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: test-frames\r\n\r\n";
    // write returns a value that is true on failure, so a failed 101 ends the session.
    if (co_await s.write(asBytes(switching))) co_return response(500);
    // Echo framed five-byte messages until the peer closes.
    std::string seen;
    for (;;) {
      std::array<std::uint8_t, 5> msg;
      std::size_t have = 0;
      // readSome may return fewer bytes than asked, so the loop fills all five bytes of a frame
      // before echoing.
      while (have < msg.size()) {
        auto n = co_await s.readSome(std::span(msg).subspan(have));
        if (!n) {
          seenBySession.set_value(seen);
          co_return response(500);  // dropped: the connection is no longer the server's
        }
        have += *n;
      }
      std::string text(msg.begin(), msg.end());
      seen += text;
      if (co_await s.write(asBytes("echo:" + text))) break;
    }
    seenBySession.set_value(seen);
    co_return response(500);
  });
  rawClient c(srv.port(), tls);
  // The first frame rides in the same write as the request head.
  ASSERT_TRUE(c.send("POST /upgrade HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: test-frames\r\n"
                     "Content-Length: 0\r\n\r\nhello"));
  std::string got = c.readUntil("echo:hello");
  // Exact equality shows that "hello", sent in the same write as the head, reached the stream, and
  // that nothing but the handler's 101 was written.
  EXPECT_EQ(got, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: test-frames\r\n\r\necho:hello");
  ASSERT_TRUE(c.send("world"));
  EXPECT_NE(c.readUntil("echo:world").find("echo:world"), std::string::npos);
  c.close();
  auto seen = seenBySession.get_future();
  ASSERT_EQ(seen.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(seen.get(), "helloworld");
}

// Names the instances "plain" and "tls" instead of numeric indexes.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, ServerBothTransports, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "plain"; });

TEST(Server, PortInUseIsServeError) {
  ioPool pool;
  runningServer first(pool, quickOptions(), describe());
  serverOptions o = quickOptions();
  o.listenAddress = "127.0.0.1:" + std::to_string(first.port());
  // Construction succeeds even though the port is taken. The bind error surfaces from serve, as
  // EADDRINUSE.
  auto second = newServer(pool.executor(), o, describe());
  ASSERT_TRUE(second.has_value());
  auto served = pool.run((*second)->serve());
  ASSERT_TRUE(served.has_value());
  ASSERT_TRUE(*served);
  EXPECT_EQ(served->osCode(), EADDRINUSE) << served->text();
}

TEST(Server, ListenAddressForms) {
  ioPool pool;
  // Refused forms: no port, a service name, a port above 65535, and an unbracketed IPv6 address.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:http", "127.0.0.1:70000", "::1:80"}) {
    serverOptions o = quickOptions();
    o.listenAddress = bad;
    EXPECT_FALSE(newServer(pool.executor(), o, describe()).has_value()) << bad;
  }
  // All interfaces reach the loopback too.
  serverOptions all = quickOptions();
  // ":0" listens on every interface at a free port, which is reachable through 127.0.0.1.
  all.listenAddress = ":0";
  runningServer anyAddr(pool, all, describe());
  rawClient c(anyAddr.port(), false);
  ASSERT_TRUE(c.send(get("/any")));
  EXPECT_NE(c.readUntil("tls none;").find("GET /any from 127.0.0.1"), std::string::npos) << c.received();
}

TEST(Server, ListensOnIpv6Loopback) {
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io);
    boost::system::error_code ec;
    // The test is skipped when an IPv6 socket cannot bind ::1 here.
    probe.open(asio::ip::tcp::v6(), ec);
    if (!ec) probe.bind({asio::ip::make_address("::1"), 0}, ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback here";
  }
  ioPool pool;
  serverOptions o = quickOptions();
  // An IPv6 host must be bracketed when a port is given. The peer address then reads "::1".
  o.listenAddress = "[::1]:0";
  runningServer srv(pool, o, describe());
  rawClient c(srv.port(), false, 5s, "::1");
  ASSERT_TRUE(c.send(get("/six")));
  EXPECT_NE(c.readUntil("tls none;").find("GET /six from ::1"), std::string::npos) << c.received();
}

TEST(Server, ShutdownBeforeServeMakesServeReturnEmpty) {
  ioPool pool;
  auto made = newServer(pool.executor(), quickOptions(), describe());
  ASSERT_TRUE(made.has_value());
  (*made)->shutdownBlocking(100ms);
  auto served = pool.run((*made)->serve());
  ASSERT_TRUE(served.has_value());
  EXPECT_FALSE(*served);
}

}  // namespace
}  // namespace platform::http
