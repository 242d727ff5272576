// The account-deletion endpoint under test: a durable control store of a
// "registration" service with its identity, the reduced workflow handler,
// the endpoint in front of a next layer that answers 404, all served by the
// platform HTTP server on loopback; and a blocking loopback client that can
// send from any 127.0.0.0/8 address and hold its body back. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "relay/control/control_store.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/platform/http/http_test_support.hpp"
#include "relay/platform/json.hpp"
#include "relay/service/control_http.hpp"
#include "relay/service/control_http_pipeline_store.hpp"
#include "relay/service/service_account_deletion_http.hpp"
#include "relay/service/service_account_deletion_test_support.hpp"
#include "relay/service/service_info.hpp"
#include "relay/service/service_test_support.hpp"

namespace service::deletionTesting {

using namespace std::chrono_literals;

// One HTTP/1.1 exchange from a chosen loopback source address.
class loopbackClient {
 public:
  // Binding before connect fixes the source address the server sees as its peer. The zeroed `from`
  // leaves the port at 0, so the kernel picks one. Failures are recorded with ADD_FAILURE rather
  // than thrown, so the test goes on and the later send or read fails instead.
  loopbackClient(std::uint16_t port, const std::string& source = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) ADD_FAILURE() << "bind " << source;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ADD_FAILURE() << "connect";
  }
  ~loopbackClient() { close(); }
  loopbackClient(const loopbackClient&) = delete;
  loopbackClient& operator=(const loopbackClient&) = delete;

  // Resetting fd_ to -1 makes a second call, and the destructor after an early call, do nothing. A
  // test can call it to drop the connection before the object goes away.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Loops over partial sends until every byte is written. MSG_NOSIGNAL makes a write to a peer
  // that has closed return an error instead of raising SIGPIPE in the test process. Returns false
  // on an error or a zero-byte send.
  bool send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Everything until the peer closes, or what came within `limit`.
  std::string readAll(std::chrono::milliseconds limit = 10s) {
    std::string out;
    // The deadline is fixed once, and each poll waits only for the time left, so a peer that
    // trickles bytes cannot stretch the read past `limit`. A poll timeout or error, or a recv of 0
    // (peer closed) or less, ends the loop with what was gathered.
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[8192];
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
};

// A status of 0 with empty head and body means no complete head was received.
struct httpAnswer {
  int status = 0;
  std::string head;  // status line and header lines
  std::string body;
  // The needle starts with CRLF, so the status line never matches and only a whole header name
  // with exact case and ": " spacing counts; the first match wins. The last header has no CRLF
  // after it, so find gives npos and substr takes the rest: head "HTTP/1.1 200 OK\r\nA: b" gives
  // header("A") == "b". A missing header also gives "", which is why hasHeader exists.
  std::string header(std::string_view name) const {
    const std::string needle = "\r\n" + std::string(name) + ": ";
    const auto at = head.find(needle);
    if (at == std::string::npos) return "";
    const auto from = at + needle.size();
    return head.substr(from, head.find("\r\n", from) - from);
  }
  bool hasHeader(std::string_view name) const { return head.find("\r\n" + std::string(name) + ": ") != std::string::npos; }
};

// The status digits sit at offsets 9 to 11: "HTTP/1.1 404 Not Found" gives 404. Input shorter than
// 12 bytes or without a blank line, such as a peer that closed without answering, leaves the
// defaults. The body is everything after the blank line and is not cut to Content-Length.
inline httpAnswer parseAnswer(const std::string& raw) {
  httpAnswer a;
  const auto split = raw.find("\r\n\r\n");
  if (raw.size() < 12 || split == std::string::npos) return a;
  a.status = std::stoi(raw.substr(9, 3));
  a.head = raw.substr(0, split);
  a.body = raw.substr(split + 4);
  return a;
}

// "Connection: close" asks the server to close after one answer, so readAll ends when the peer
// closes rather than at its limit. Content-Length always matches the body passed in. An empty
// contentType leaves out the Content-Type header.
inline std::string requestText(std::string_view method, std::string_view target, std::string_view body,
                               std::string_view contentType = "application/json") {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n";
  if (!contentType.empty()) out += "Content-Type: " + std::string(contentType) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

// A clock that runs with the real one, plus a shift the test controls.
struct shiftedClock {
  // Atomic so the test thread can move the clock while handlers on the server's pool threads read
  // it. A positive shift puts the clock later.
  std::atomic<std::int64_t> shiftMs{0};
  std::chrono::system_clock::time_point operator()() const {
    return std::chrono::system_clock::now() + std::chrono::milliseconds(shiftMs.load());
  }
};

// The rendezvous as the endpoint sees it; its readiness is the test's.
class testPairing final : public serviceAccountDeletionPairing {
 public:
  bool hasStore() const override { return store; }
  std::string_view serviceID() const override { return id; }
  // Every call is counted in `asked`, including calls that defer to `ready`. With no `ready` set,
  // every record counts as ready.
  bool accountDeletionReady(const control::accountDeletionRecord& record,
                            std::chrono::system_clock::time_point now) override {
    ++asked;
    return ready ? ready(record, now) : true;
  }
  bool store = true;
  std::string id;
  std::function<bool(const control::accountDeletionRecord&, std::chrono::system_clock::time_point)> ready;
  std::atomic<int> asked{0};
};

// privateKey is the Ed25519 seed followed by the public key. serviceID is the hex of the SHA-256
// of the public key, 64 characters. Each call makes a fresh key pair, so every service gets its
// own ID.
inline serviceInfoSigner newSigner(std::string role) {
  auto key = platform::generateEd25519KeyPair().value();
  serviceInfoSigner s;
  s.role = std::move(role);
  s.providerName = "Test provider";
  s.controlURL = "https://localhost/v2/control";
  s.privateKey = key.seed;
  s.privateKey.insert(s.privateKey.end(), key.publicKey.begin(), key.publicKey.end());
  s.publicKey = key.publicKey;
  s.serviceID = platform::encodeHex(platform::sha256(key.publicKey));
  return s;
}

// A durable store, its identity, the workflow and the endpoint on loopback.
class deletionService {
 public:
  // The role "relay" selects the relay store role, and any other string selects registration.
  // Members are built in declaration order, so dir exists before the store opens files in it and
  // pool exists before server is emplaced.
  explicit deletionService(std::string role = "registration", bool withPairing = false,
                           usageLedgerService* ledger = nullptr)
      : signer(newSigner(role)) {
    control::controlStoreSettings settings;
    settings.role = role == "relay" ? control::serviceRole::relay : control::serviceRole::registration;
    // The store must exist and carry the signer's service ID before the endpoint is made from it.
    auto built = control::newPersistentControlStoreWithDeletionJournal(dir.file("revocations.json"),
                                                                       dir.file("deletions.jsonl"), settings);
    EXPECT_TRUE(built) << built.error().text();
    store = std::move(*built);
    store->setServiceID(signer.serviceID);
    requests = std::make_unique<controlStoreRequests>(*store);
    controlHTTPServices services;
    services.requests = requests.get();
    services.commercialSessions = &sessions;
    services.usageLedger = ledger;
    // The workflow reads the time through this lambda, so a shift of `clock` also moves the
    // workflow's idea of now.
    workflow = std::make_shared<controlHTTPHandler>(services, [this] { return clock(); });
    pairing.id = signer.serviceID;
    // The pairing reaches the endpoint only when withPairing is set; otherwise the endpoint gets
    // null.
    auto made = newServiceAccountDeletionHTTP(store.get(), workflow, &signer, withPairing ? &pairing : nullptr);
    EXPECT_TRUE(made) << made.error().text();
    endpoint = std::move(*made);
    // The next layer answers 404 with "next layer", so a test can tell a request the endpoint
    // passed on from one it answered itself.
    platform::http::handler next = [](platform::http::request&) -> boost::asio::awaitable<platform::http::response> {
      co_return platform::http::response::text(404, "next layer\n");
    };
    platform::http::serverOptions options;
    // Port 0 lets the kernel choose a free port, which port() reports.
    options.listenAddress = "127.0.0.1:0";
    server.emplace(pool, options, endpoint->handler(next));
  }
  // The server is stopped first, so no request is running while the endpoint closes. The other
  // members are then destroyed in reverse order, with dir last, so the store's files outlive the
  // store.
  ~deletionService() {
    server.reset();
    endpoint->close();
  }

  std::uint16_t port() const { return server->port(); }
  // Each call opens a new connection, sends the whole text and reads until the server closes, up
  // to readAll's default limit.
  httpAnswer exchange(const std::string& text, const std::string& source = "127.0.0.1") {
    loopbackClient c(port(), source);
    c.send(text);
    return parseAnswer(c.readAll());
  }
  httpAnswer post(const std::string& body, const std::string& source = "127.0.0.1") {
    return exchange(requestText("POST", serviceAccountDeletionPath, body), source);
  }
  // The issue time comes from the shifted clock, so the request is current for the endpoint even
  // after a test moves the clock.
  std::string signedBody(const testOwner& owner) {
    const auto ms = static_cast<std::uint64_t>(control::unixMilliseconds(clock()));
    return platform::json::encode(newRequest(owner, signer.serviceID, ms));
  }

  service::testing::tempDirectory dir;
  serviceInfoSigner signer;
  std::unique_ptr<control::controlStore> store;
  std::unique_ptr<controlStoreRequests> requests;
  relaySessionService sessions;
  shiftedClock clock;
  std::shared_ptr<controlHTTPHandler> workflow;
  testPairing pairing;
  std::shared_ptr<serviceAccountDeletionHTTP> endpoint;
  platform::http::testing::ioPool pool{4};
  std::optional<platform::http::testing::runningServer> server;
};

}  // namespace service::deletionTesting
