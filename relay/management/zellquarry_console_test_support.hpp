// Shared pieces of the console tests: a front over a fresh store and an
// in-memory control store, an injected clock, signed customer requests and
// requests run through the front's handler without a socket.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "relay/control/control_store_test_support.hpp"
#include "relay/management/zellquarry_management_http.hpp"
#include "relay/management/zellquarry_management_test_support.hpp"
#include "relay/platform/async/async_test_support.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/platform/json.hpp"

namespace management::testing {

namespace cts = control::testSupport;

// The fixture's file holds this text followed by a newline.
inline const std::string adminCredential = "correct horse battery staple 0123456789";

// The answer as a test reads it.
struct answer {
  int status = 0;
  platform::http::headerMap headers;
  std::string body;
  // Returns the "error" member of an object body when it is a string. Returns empty when the body
  // doesn't parse, isn't an object, or lacks a string error.
  std::string error() const {
    auto v = platform::json::parse(body, 1 << 20);
    if (!v || v->type != platform::json::kind::object) return "";
    for (const auto& m : v->members)
      if (m.name == "error" && m.value.type == platform::json::kind::string) return m.value.text;
    return "";
  }
};

// Owns one console front per test, over a fresh store and a control store with the test service
// identity. Tests call send and advance, and the clock they advance is the one the front reads.
class consoleFixture {
 public:
  explicit consoleFixture(std::string credentialFile = adminCredential + "\n") {
    store = openFresh(dir);
    control::controlStoreSettings settings;
    settings.serviceID = cts::testServiceID;
    controlStore = std::make_unique<control::controlStore>(settings);
    const std::string secret = dir / "admin-secret";
    {
      std::ofstream out(secret, std::ios::binary);
      out << credentialFile;
    }
    ::chmod(secret.c_str(), 0600);
    auto made = newManagementHTTP(store, controlStore.get(), secret);
    // On failure the test is marked failed, and front and handler stay empty.
    if (!made) {
      ADD_FAILURE() << made.error().text();
      return;
    }
    front = *made;
    // The front reads time from clockMs, so advance drives session expiry and the sign-in rate
    // window.
    front->setClock([this] { return now(); });
    // Requests the admin route doesn't take fall through to this next handler, and its 299 status
    // marks that pass-through.
    handler = front->handler([](platform::http::request&) -> boost::asio::awaitable<platform::http::response> {
      co_return platform::http::response::text(299, "next\n");
    });
  }

  std::chrono::system_clock::time_point now() const {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(clockMs.load()));
  }
  std::int64_t nowMs() const { return clockMs.load(); }
  void advance(std::chrono::milliseconds d) { clockMs += d.count(); }

  answer send(std::string method, std::string target, std::string body = {},
              std::vector<platform::http::headerMap::entry> headers = {}, std::string peer = "127.0.0.1") {
    platform::http::request req(std::move(method), std::move(target));
    // The port is fixed; only the peer address varies between tests.
    req.setRemote({std::move(peer), 40000});
    req.setBody(std::move(body));
    for (auto& h : headers) req.headers().add(std::move(h));
    // Runs the handler coroutine on the pool and hands back its response.
    auto w = pool.run([&]() -> boost::asio::awaitable<platform::http::response> { co_return co_await handler(req); }());
    return {w.status, w.headers, w.body};
  }

  // First, so it goes last: the front's worker finishes before the context
  // its completions return to.
  platform::asyncTest::ioPool pool{2};
  tempDir dir;
  std::shared_ptr<managementStore> store;
  std::unique_ptr<control::controlStore> controlStore;
  std::shared_ptr<managementHTTP> front;
  platform::http::handler handler;
  // Starts at testNow, in milliseconds.
  std::atomic<std::int64_t> clockMs{testNow};
};

// A signed customer request of a device, as the app builds it.
struct customerEnvelope {
  std::int64_t version = 1;
  std::string audience = cts::testServiceID;
  std::int64_t issuedAt = 0;
  // Each envelope gets a fresh 32-byte random nonce, so repeated requests don't reuse one.
  platform::bytes nonce = platform::randomBytes(32);
  std::string payload;
};

// Copies the envelope and the device identity into the request, then signs managementSigningBytes
// of it with the device's seed. The signature is made last, so every field must be set before this
// call.
inline managementRequest signedRequest(const cts::testDevice& d, const customerEnvelope& e) {
  managementRequest r;
  r.version = e.version;
  r.audience = e.audience;
  r.account = d.account.profile;
  r.deviceCertificate = d.certificate;
  r.issuedAt = e.issuedAt;
  r.nonce = e.nonce;
  r.payload = platform::bytes(e.payload.begin(), e.payload.end());
  r.signature = platform::ed25519Sign(d.key.seed, platform::asBytes(managementSigningBytes(r))).value();
  return r;
}

inline std::string encodeRequest(const managementRequest& r) {
  platform::json::writer w;
  platform::json::codec<managementRequest>::write(w, r);
  return w.take();
}

// A payload object's text from its members, written as given.
inline std::string payloadText(const std::string& operation, const std::string& members = "") {
  // Each payload gets a fresh random requestID. members is pasted in unescaped after a comma.
  std::string out = "{\"operation\":\"" + operation + "\",\"requestID\":\"" + platform::randomUUID() + "\"";
  if (!members.empty()) out += "," + members;
  return out + "}";
}

}  // namespace management::testing
