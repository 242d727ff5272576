#include "relay/platform/http/server.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/ssl.h>

#include "relay/platform/http/address.hpp"
#include "relay/platform/http/answer_wire.hpp"
#include "relay/platform/http/head_reader.hpp"
#include "relay/platform/http/listening_acceptor.hpp"
#include "relay/platform/http/refusal_log.hpp"
#include "relay/platform/http/request_framing.hpp"
#include "relay/platform/http/server_tls.hpp"
#include "relay/platform/http/stream_io.hpp"
#include "relay/platform/http/upgraded_stream.hpp"
#include "relay/platform/log.hpp"

namespace platform::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using namespace detail;
using boost::system::error_code;

constexpr auto tupleAwaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds pollInterval{5};
constexpr std::chrono::milliseconds lingerTime{500};

struct connectionBase {
  virtual ~connectionBase() = default;
  // Both run on the connection's strand.
  virtual void beginShutdown() = 0;
  virtual void forceClose() = 0;
  asio::any_io_executor strand;
  std::size_t placement = 0;  // index into connectionExecutors, when there are some
};

struct serverShared {
  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> acceptStrand;
  serverOptions options;
  handler h;
  std::shared_ptr<asio::ssl::context> tls;

  std::mutex mu;
  bool shuttingDown = false;                                           // guarded by mu
  std::uint64_t nextId = 0;                                            // guarded by mu
  std::unordered_map<std::uint64_t, std::shared_ptr<connectionBase>> conns;  // guarded by mu
  std::unique_ptr<tcp::acceptor> acceptor;                             // guarded by mu (creation)
  // Live connections per connection executor; guarded by mu.
  std::vector<std::size_t> placed;
  std::size_t nextConnectionExecutor = 0;  // guarded by mu: where the search for the fewest starts
  std::atomic<bool> stopping{false};
  std::atomic<bool> accepting{false};
  // TLS connections accepted whose handshake has not ended yet.
  std::atomic<std::size_t> pendingHandshakes{0};
  std::atomic<std::uint16_t> port{0};

  serverShared(asio::any_io_executor ex, serverOptions o, handler hh)
      : executor(ex), acceptStrand(asio::make_strand(ex)), options(std::move(o)), h(std::move(hh)) {
    placed.assign(options.connectionExecutors.size(), 0);
  }

  std::size_t connectionCount() {
    std::lock_guard lock(mu);
    return conns.size();
  }
  void unregister(std::uint64_t id) {
    std::lock_guard lock(mu);
    auto it = conns.find(id);
    if (it == conns.end()) return;
    if (!placed.empty()) --placed[it->second->placement];
    conns.erase(it);
  }

  // The connection executor with the fewest live connections, counted as
  // taken. Placing by turn instead lets a busy thread collect connections:
  // its clients get slower answers, so they keep their connections longer,
  // while those on idle threads finish theirs and their replacements spread
  // over every thread again, the busy one included.
  std::size_t placeLocked() {
    std::size_t best = nextConnectionExecutor++ % placed.size();
    for (std::size_t k = 1; k < placed.size(); ++k) {
      const std::size_t i = (best + k) % placed.size();
      if (placed[i] < placed[best]) best = i;
    }
    ++placed[best];
    return best;
  }
};

remoteEndpoint remoteOf(const tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return remoteEndpoint{addr.to_string(), ep.port()};
}

bool isExpectContinue(const request& req) {
  auto v = req.headers().get("Expect");
  return v && equalsIgnoreCase(*v, "100-continue") && req.versionMajor() == 1 && req.versionMinor() >= 1;
}

enum class phase { handshake, idle, head, active, handedOver };

template <class Stream>
class connection final : public connectionBase,
                         public requestConnection,
                         public std::enable_shared_from_this<connection<Stream>> {
 public:
  connection(std::shared_ptr<serverShared> srv, std::uint64_t id, std::shared_ptr<ioState<Stream>> io,
             remoteEndpoint remote)
      : srv_(std::move(srv)),
        id_(id),
        io_(std::move(io)),
        remote_(std::move(remote)),
        buffer_(readBufferLimit(srv_->options.maxHeaderBytes)),
        firstHeadDeadline_(steadyClock::now() + srv_->options.readHeaderTimeout) {
    strand = io_->timer.get_executor();
    if constexpr (std::is_same_v<Stream, tlsStream>) {
      handshakePending_ = true;
      ++srv_->pendingHandshakes;
    }
  }
  ~connection() override { endHandshake(); }

  void beginShutdown() override {
    shutdownRequested_ = true;
    if (phase_ == phase::handshake || phase_ == phase::idle) io_->close();
  }

  void forceClose() override {
    shutdownRequested_ = true;
    if (done_) done_->set();
    io_->close();
  }

  asio::awaitable<void> run() {
    auto self = this->shared_from_this();
    io_->startWatchdog();
    try {
      co_await session();
    } catch (const std::exception&) {
      // A failure in this connection's own code ends only this connection.
    }
    endHandshake();
    if (phase_ != phase::handedOver) io_->close();
    io_->onExpire.reset();
    srv_->unregister(id_);
  }

  asio::awaitable<result<std::string>> readBody(std::size_t maxBytes) override {
    if (bodyError_) co_return bodyError_;
    if (phase_ != phase::active || !parser_) co_return errTakeOverUnavailable;
    if (!parser_->is_done()) {
      // A declared length is checked here: the parser saw the head under no bound.
      if (auto len = parser_->content_length(); len && *len > maxBytes) {
        bodyError_ = errBodyTooLarge;
        co_return bodyError_;
      }
      if (expectContinue_) {
        expectContinue_ = false;
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(io_->stream, asio::buffer(cont.data(), cont.size()), tupleAwaitable);
        (void)n;
        if (ec) {
          bodyError_ = wrap(fromErrorCode(ec), "read request body");
          co_return bodyError_;
        }
      }
      parser_->body_limit(maxBytes);
      io_->setDeadline(std::min(readDeadline_, writeDeadline_));
      auto [ec, n] = co_await bhttp::async_read(io_->stream, buffer_, *parser_, tupleAwaitable);
      (void)n;
      io_->setDeadline(writeDeadline_);
      if (ec == bhttp::error::body_limit)
        bodyError_ = errBodyTooLarge;
      else if (ec)
        bodyError_ = wrap(fromErrorCode(ec), "read request body");
      if (bodyError_) co_return bodyError_;
      if (watchWanted_) startWatcher();
    }
    co_return std::move(parser_->get().body());
  }

  asio::awaitable<result<std::unique_ptr<duplexStream>>> takeOver() override {
    if (phase_ != phase::active || !parser_ || !parser_->is_done() || io_->closed) co_return errTakeOverUnavailable;
    co_await stopWatcher();
    if (io_->closed) co_return errTakeOverUnavailable;
    phase_ = phase::handedOver;
    io_->clearDeadline();
    auto data = buffer_.data();
    bytes pending(static_cast<const std::uint8_t*>(data.data()),
                  static_cast<const std::uint8_t*>(data.data()) + data.size());
    buffer_.consume(buffer_.size());
    co_return std::unique_ptr<duplexStream>(new upgradedStream<Stream>(io_, strand, std::move(pending)));
  }

  // Runs on the strand, from the handler. Before the body is read the watch
  // would take the body's bytes, so it starts once readBody has them.
  void watchForEnd() override {
    watchWanted_ = true;
    if (phase_ == phase::active && parser_ && parser_->is_done()) startWatcher();
  }

 private:
  asio::awaitable<void> session() {
    const auto& opt = srv_->options;
    // The first head's time runs from the accept: the handshake and the
    // wait for the first byte come out of it, so they cannot add up.
    if constexpr (std::is_same_v<Stream, tlsStream>) {
      io_->setDeadline(firstHeadDeadline_);
      auto [ec] = co_await io_->stream.async_handshake(tlsStream::server, tupleAwaitable);
      endHandshake();
      if (ec || io_->closed) co_return;
      int v = SSL_version(io_->stream.native_handle());
      tls_ = static_cast<tlsVersion>(v);
    }
    bool first = true;
    for (;;) {
      if (shutdownRequested_ || io_->closed) co_return;
      if (buffer_.size() == 0) {
        phase_ = phase::idle;
        io_->setDeadline(first ? firstHeadDeadline_ : steadyClock::now() + opt.idleTimeout);
        if (!co_await readIdle()) co_return;
        if (shutdownRequested_) co_return;
      }
      const auto headDeadline = first ? firstHeadDeadline_ : steadyClock::now() + opt.readHeaderTimeout;
      first = false;
      if (!co_await serveRequest(headDeadline)) co_return;
    }
  }

  // Reads one request head, runs the handler and writes its answer. False
  // when the connection is done. A coroutine of its own so that its frame
  // (request, answer, wire form) exists only while a request is in flight.
  asio::awaitable<bool> serveRequest(steadyClock::time_point headDeadline) {
    const auto& opt = srv_->options;
    phase_ = phase::head;
    const auto headStart = steadyClock::now();
    io_->setDeadline(headDeadline);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opt.maxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(boost::none);
    parser_->on_chunk_header(chunkExtensionCheck_);
    const headRead got = co_await readRequestHead(io_->stream, buffer_, *parser_);
    const error_code& ec = got.ec;
    if (io_->closed) co_return false;
    if (ec) {
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        co_await refuse(response::text(431, "431 request header fields too large\n"));
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        co_await refuse(response::text(400, "400 bad request\n"));
      }
      co_return false;
    }

    const auto& head = parser_->get();
    request req(std::string(head.method_string()), std::string(head.target()));
    req.setVersion(static_cast<int>(head.version() / 10), static_cast<int>(head.version() % 10));
    for (const auto& f : head) req.headers().add(f.name_string(), f.value());
    const std::size_t hosts = req.headers().count("Host");
    // A framing the parser took otherwise than a proxy might would let the
    // bytes after this head run as a request of their own.
    const bool badFraming = got.obsFold || checkFraming(req.headers()) != framingFault::none ||
                            (req.headers().contains("Transfer-Encoding") && !parser_->chunked());
    if (badFraming || !req.validTarget() || hosts > 1 || (hosts == 0 && head.version() >= 11)) {
      co_await refuse(response::text(400, "400 bad request\n"));
      co_return false;
    }
    req.setRemote(remote_);
    req.setTls(tls_);
    done_ = req.attach(this);
    io_->onExpire = done_;
    expectContinue_ = isExpectContinue(req);
    bodyError_ = {};
    readDeadline_ = headStart + opt.readTimeout;
    writeDeadline_ = steadyClock::now() + opt.writeTimeout;
    io_->setDeadline(writeDeadline_);
    phase_ = phase::active;
    watchWanted_ = false;

    response res;
    try {
      res = co_await srv_->h(req);
    } catch (const std::exception&) {
      res = response::text(500, "500 internal server error\n");
      res.closeConnection = true;
    }
    if (phase_ == phase::handedOver) co_return false;
    co_await stopWatcher();
    io_->onExpire.reset();
    if (io_->closed) co_return false;

    const bool bodyDone = parser_->is_done() && !bodyError_;
    if (wantsClose(res.headers)) res.closeConnection = true;
    const bool keepAlive = head.keep_alive() && !res.closeConnection && bodyDone && !shutdownRequested_;
    const auto wire = toWire(res, req.method() == "HEAD", head.version(), keepAlive);
    auto [wec, wn] = co_await asio::async_write(io_->stream, wire.buffers(), tupleAwaitable);
    (void)wn;
    if (wec || io_->closed) co_return false;
    if (!keepAlive) {
      if (!bodyDone) co_await linger();
      co_return false;
    }
    parser_.reset();
    done_.reset();
    co_return true;
  }

  // Reads the first bytes of the next request. Most connections spend most of
  // their life here, so the read buffer is given back while waiting; a read
  // that can go ahead at once takes no trip through the executor.
  asio::awaitable<bool> readIdle() {
    for (;;) {
      tlsio::stepResult got = io_->tryReadSome(buffer_.prepare(4096));
      if (got.next == tlsio::want::done) {
        if (got.ec || got.bytes == 0) co_return false;
        buffer_.commit(got.bytes);
        co_return true;
      }
      buffer_.shrink_to_fit();
      error_code ec;
      if (got.next == tlsio::want::read) {
        auto [wec, wn] = co_await io_->asyncWaitReadable(tupleAwaitable);
        (void)wn;
        ec = wec;
      } else {
        auto [wec] = co_await io_->socket().async_wait(tcp::socket::wait_write, tupleAwaitable);
        ec = wec;
      }
      if (ec || io_->closed || shutdownRequested_) co_return false;
    }
  }

  // Answers a request the server refuses itself, then closes.
  asio::awaitable<void> refuse(response res) {
    io_->setDeadline(steadyClock::now() + srv_->options.writeTimeout);
    const auto wire = toWire(res, false, 11, false);
    auto [ec, n] = co_await asio::async_write(io_->stream, wire.buffers(), tupleAwaitable);
    (void)n;
    if (!ec) co_await linger();
  }

  // Closing with unread input would reset the connection and could destroy the
  // answer in flight; send FIN, drain briefly, then close.
  asio::awaitable<void> linger() {
    error_code ec;
    io_->stream.lowest_layer().shutdown(tcp::socket::shutdown_send, ec);
    io_->setDeadline(steadyClock::now() + lingerTime);
    std::array<char, 4096> sink;
    for (;;) {
      auto [rec, n] = co_await io_->socket().async_read_some(asio::buffer(sink), tupleAwaitable);
      (void)n;
      if (rec || io_->closed) break;
    }
  }

  // Watches for the client going away while the handler runs, so that long
  // waits end. Bytes that arrive meanwhile (a pipelined request, the first
  // bytes of an upgraded protocol) stay in the buffer and the watch goes on,
  // until the buffer is full: then reading stops until the answer is written
  // (a client that closes after that is seen only then).
  void startWatcher() {
    if (watching_) return;
    if (buffer_.size() >= buffer_.max_size()) return;
    watching_ = true;
    watcherEnded_ = std::make_shared<platform::event>();
    asio::co_spawn(strand, watch(this->shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> watch(std::shared_ptr<connection> self) {
    constexpr std::size_t readChunk = 4096;
    for (;;) {
      const std::size_t room = self->buffer_.max_size() - self->buffer_.size();
      if (room == 0) break;
      auto [ec, n] =
          co_await self->io_->stream.async_read_some(self->buffer_.prepare(std::min(room, readChunk)), tupleAwaitable);
      if (!ec) {
        self->buffer_.commit(n);
        // A read that completed as the watch was being stopped: stop here,
        // or the next read would outlive stopWatcher.
        if (self->stoppingWatcher_) break;
        continue;
      }
      if (!self->stoppingWatcher_ || ec != asio::error::operation_aborted) {
        if (self->done_) self->done_->set();
        self->io_->close();
      }
      break;
    }
    self->watching_ = false;
    self->stoppingWatcher_ = false;
    self->watcherEnded_->set();
  }

  // Once per connection, when its TLS handshake ends (or never ran to its end).
  void endHandshake() {
    if (!handshakePending_) return;
    handshakePending_ = false;
    --srv_->pendingHandshakes;
  }

  asio::awaitable<void> stopWatcher() {
    if (!watching_) co_return;
    auto ended = watcherEnded_;
    stoppingWatcher_ = true;
    error_code ec;
    io_->stream.lowest_layer().cancel(ec);
    co_await ended->wait();
  }

  std::shared_ptr<serverShared> srv_;
  std::uint64_t id_;
  std::shared_ptr<ioState<Stream>> io_;
  remoteEndpoint remote_;
  // Bounded: a read that would pass the bound fails with buffer_overflow.
  beast::flat_buffer buffer_;
  const steadyClock::time_point firstHeadDeadline_;
  tlsVersion tls_ = tlsVersion::none;
  phase phase_ = phase::handshake;
  bool shutdownRequested_ = false;
  bool handshakePending_ = false;

  // Refuses a chunk extension over the bound; the whole chunk-size line is
  // bounded by the buffer before the parser sees it.
  struct chunkExtensionBound {
    void operator()(std::uint64_t, beast::string_view extensions, error_code& ec) const {
      if (extensions.size() > maxChunkExtensionBytes) ec = bhttp::error::bad_chunk_extension;
    }
  } chunkExtensionCheck_;

  // The current request.
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::shared_ptr<platform::event> done_;
  error bodyError_;
  bool expectContinue_ = false;
  steadyClock::time_point readDeadline_{};
  steadyClock::time_point writeDeadline_{};

  bool watchWanted_ = false;
  bool watching_ = false;
  bool stoppingWatcher_ = false;
  std::shared_ptr<platform::event> watcherEnded_;
};

template <class Stream>
void startConnection(const std::shared_ptr<serverShared>& srv, std::shared_ptr<ioState<Stream>> io,
                     remoteEndpoint remote, std::size_t placement) {
  std::shared_ptr<connection<Stream>> conn;
  {
    std::lock_guard lock(srv->mu);
    if (srv->shuttingDown) {
      if (!srv->placed.empty()) --srv->placed[placement];
      return;  // io closes as it goes out of scope
    }
    std::uint64_t id = ++srv->nextId;
    conn = std::make_shared<connection<Stream>>(srv, id, std::move(io), std::move(remote));
    conn->placement = placement;
    srv->conns.emplace(id, conn);
  }
  asio::co_spawn(conn->strand, [conn]() { return conn->run(); }, asio::detached);
}

// The same connected socket on `ex`'s io_context; closed on failure.
tcp::socket moveSocket(tcp::socket& sock, const asio::any_io_executor& ex, error_code& ec) {
  tcp::socket moved(ex);
  const auto protocol = sock.local_endpoint(ec).protocol();
  if (ec) return moved;
  const auto fd = sock.release(ec);
  if (ec) return moved;
  moved.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return moved;
}

bool transientAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec.value() == ENFILE;
}

// Whether the listener is full: a new connection is then closed at once.
bool listenerFull(serverShared& srv) {
  if (srv.connectionCount() >= srv.options.maxConnections) return true;
  return srv.tls && srv.pendingHandshakes.load() >= srv.options.maxPendingHandshakes;
}

void logRefusals(serverShared& srv, std::uint64_t refused) {
  platform::logf(
      "http connections refused address={} refused={} open={} max_open={} pending_handshakes={} "
      "max_pending_handshakes={}",
      srv.options.listenAddress, refused, srv.connectionCount(), srv.options.maxConnections,
      srv.pendingHandshakes.load(), srv.options.maxPendingHandshakes);
}

// Closes a refused connection with a reset: nothing was read or written, and
// a flood should leave no TIME_WAIT state behind on this side.
void refuseConnection(tcp::socket& sock) {
  error_code ec;
  sock.set_option(asio::socket_base::linger(true, 0), ec);
  sock.close(ec);
}

asio::awaitable<error> acceptLoop(std::shared_ptr<serverShared> srv) {
  srv->accepting = true;
  refusalLog refusals;
  struct clearFlag {
    serverShared* s;
    refusalLog& refusals;
    ~clearFlag() {
      if (auto n = refusals.take()) logRefusals(*s, *n);
      s->accepting = false;
    }
  } guard{srv.get(), refusals};
  asio::steady_timer backoff(srv->acceptStrand);
  const auto& executors = srv->options.connectionExecutors;
  for (;;) {
    if (srv->stopping) co_return error{};
    // With connection executors the socket moves to one once accepted, so it
    // is placed by the count of that moment.
    asio::any_io_executor ex =
        executors.empty() ? asio::any_io_executor(asio::make_strand(srv->executor)) : srv->executor;
    auto [ec, sock] = co_await srv->acceptor->async_accept(ex, tupleAwaitable);
    if (srv->stopping) co_return error{};
    if (ec) {
      if (transientAcceptError(ec)) {
        backoff.expires_after(std::chrono::milliseconds(50));
        co_await backoff.async_wait(tupleAwaitable);
        continue;
      }
      co_return wrap(fromErrorCode(ec), "accept");
    }
    if (listenerFull(*srv)) {
      if (auto n = refusals.refused(steadyClock::now())) logRefusals(*srv, *n);
      refuseConnection(sock);
      continue;
    }
    if (auto n = refusals.due(steadyClock::now())) logRefusals(*srv, *n);
    std::size_t placement = 0;
    error_code nec;
    if (!executors.empty()) {
      {
        std::lock_guard lock(srv->mu);
        placement = srv->placeLocked();
      }
      ex = executors[placement];
      sock = moveSocket(sock, ex, nec);
    }
    if (!nec) sock.set_option(tcp::no_delay(true), nec);
    // The connection reads without waiting when it can (ioState::tryReadSome).
    if (!nec) sock.non_blocking(true, nec);
    if (nec) {
      if (!executors.empty()) {
        std::lock_guard lock(srv->mu);
        --srv->placed[placement];
      }
      continue;
    }
    remoteEndpoint remote = remoteOf(sock);
    if (srv->tls) {
      auto io = std::make_shared<ioState<tlsStream>>(ex, std::move(sock), *srv->tls);
      startConnection<tlsStream>(srv, std::move(io), std::move(remote), placement);
    } else {
      auto io = std::make_shared<ioState<plainStream>>(ex, std::move(sock));
      startConnection<plainStream>(srv, std::move(io), std::move(remote), placement);
    }
  }
}

class serverImpl final : public server {
 public:
  explicit serverImpl(std::shared_ptr<serverShared> s) : s_(std::move(s)) {}
  ~serverImpl() override {
    // The owner is expected to have shut down; connections that still run
    // keep the shared state alive, and no new one starts.
    std::lock_guard lock(s_->mu);
    s_->shuttingDown = true;
    s_->stopping = true;
  }

  error listen() override {
    std::lock_guard lock(s_->mu);
    if (s_->acceptor) return {};
    listenStage failedAt;
    auto acc = openListeningAcceptor(s_->acceptStrand, s_->options.listenAddress, failedAt);
    if (!acc) {
      switch (failedAt) {
        case listenStage::address:
          return wrap(acc.error(), "invalid listen address");
        case listenStage::resolve:
          return wrap(acc.error(), "resolve listen address");
        case listenStage::bind:
          break;
      }
      return wrap(acc.error(), "listen tcp " + s_->options.listenAddress);
    }
    s_->port = acc->local_endpoint().port();
    s_->acceptor = std::make_unique<tcp::acceptor>(std::move(*acc));
    return {};
  }

  std::uint16_t port() const override { return s_->port; }

  asio::awaitable<error> serve() override {
    {
      std::lock_guard lock(s_->mu);
      if (s_->shuttingDown) co_return error{};
    }
    if (auto e = listen()) co_return e;
    co_return co_await asio::co_spawn(s_->acceptStrand, acceptLoop(s_), asio::use_awaitable);
  }

  asio::awaitable<void> shutdown(std::chrono::milliseconds grace) override {
    auto s = s_;
    std::vector<std::shared_ptr<connectionBase>> live;
    {
      std::lock_guard lock(s->mu);
      s->shuttingDown = true;
      s->stopping = true;
      for (auto& [id, c] : s->conns) live.push_back(c);
    }
    asio::post(s->acceptStrand, [s] {
      error_code ec;
      if (s->acceptor) s->acceptor->close(ec);
    });
    for (auto& c : live) asio::post(c->strand, [c] { c->beginShutdown(); });
    live.clear();

    asio::steady_timer t(co_await asio::this_coro::executor);
    const auto graceEnd = steadyClock::now() + grace;
    while (s->connectionCount() > 0 && steadyClock::now() < graceEnd) {
      t.expires_after(pollInterval);
      co_await t.async_wait(tupleAwaitable);
    }
    {
      std::lock_guard lock(s->mu);
      for (auto& [id, c] : s->conns) live.push_back(c);
    }
    for (auto& c : live) asio::post(c->strand, [c] { c->forceClose(); });
    live.clear();
    while (s->connectionCount() > 0 || s->accepting) {
      t.expires_after(pollInterval);
      co_await t.async_wait(tupleAwaitable);
    }
  }

  void shutdownBlocking(std::chrono::milliseconds grace) override {
    asio::co_spawn(s_->executor, shutdown(grace), asio::use_future).get();
  }

 private:
  std::shared_ptr<serverShared> s_;
};

}  // namespace

result<std::unique_ptr<server>> newServer(asio::any_io_executor executor, serverOptions options, handler h) {
  if (!h) return makeError("http handler required");
  auto hp = splitHostPort(options.listenAddress);
  if (!hp) return wrap(hp.error(), "invalid listen address");
  if (auto p = parsePort(hp->port); !p) return wrap(p.error(), "invalid listen address");
  std::shared_ptr<asio::ssl::context> tls;
  if (options.tls) {
    auto loaded = loadTls(*options.tls);
    if (!loaded) return loaded.error();
    tls = std::move(*loaded);
  }
  auto shared = std::make_shared<serverShared>(executor, std::move(options), std::move(h));
  shared->tls = std::move(tls);
  return std::unique_ptr<server>(new serverImpl(std::move(shared)));
}

}  // namespace platform::http
