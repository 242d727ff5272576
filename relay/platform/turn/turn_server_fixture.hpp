// The TURN server test fixture: a server on loopback with recording hooks,
// and clients for it. Used by the tests only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "relay/platform/turn/turn_server.hpp"
#include "relay/platform/turn/turn_test_support.hpp"

namespace platform::turn::testing {

// Loopback TURN server fixture: SetUp starts a server whose hooks and relay generator are one
// recordingHooks object running on the fixture's own four io threads. TearDown closes the server
// and expects no error.
inline const std::string realm = "relay.test";

class TurnServer : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override {
    if (srv) {
      EXPECT_FALSE(srv->close());
    }
  }

  // tweak runs after the defaults, so a test can override any of them. Two listener sockets
  // exercise the shared port, and a 50 ms sweep makes expiries show quickly.
  void start(const std::function<void(serverSettings&)>& tweak = {}) {
    serverSettings s;
    s.listen = udpEndpoint(asio::ip::make_address("127.0.0.1"), 0);
    s.realm = realm;
    s.hooks = hooks;
    s.generator = hooks;
    s.maximumLifetime = std::chrono::seconds(3600);
    s.listenerSockets = 2;
    s.sweepInterval = std::chrono::milliseconds(50);
    if (tweak) tweak(s);
    auto r = server::start(threads.io, s);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    srv = std::move(*r);
  }

  std::unique_ptr<turnClient> client(std::string username = "alice") {
    return std::make_unique<turnClient>(srv->localEndpoint(), std::move(username), realm);
  }

  // A client with an allocation.
  std::unique_ptr<turnClient> allocated(std::string username = "alice") {
    auto c = client(std::move(username));
    auto r = c->allocate();
    // EXPECT rather than ASSERT: the client is returned even when the Allocate failed or timed
    // out.
    EXPECT_TRUE(r && r->msg.cls == stun::messageClass::successResponse) << (r ? r->reason() : "timeout");
    return c;
  }

  // Declared before hooks, which needs threads.io, and destroyed after srv and hooks.
  ioThreads threads{4};
  std::shared_ptr<recordingHooks> hooks = std::make_shared<recordingHooks>(threads.io, realm);
  std::unique_ptr<server> srv;
};

inline udpEndpoint relayedAddress(const turnClient::response& r) {
  // Precondition: the response carries XOR-RELAYED-ADDRESS, which is dereferenced unchecked.
  return fromStunAddress(*stun::decodeXorAddress(r.msg.find(stun::attr::xorRelayedAddress)->value, r.msg.id));
}

inline std::optional<std::string> receiveText(udpPeer& p, udpEndpoint* from = nullptr) {
  auto got = p.receive();
  // nullopt when nothing arrived; `from` is then left untouched.
  if (!got) return std::nullopt;
  if (from) *from = got->second;
  return toText(got->first);
}

}  // namespace platform::turn::testing
