// The TURN server under hostile datagrams and at its bounds: attribute
// floods, oversized and unauthenticated requests, admission floods, the
// permission cap, and requests that come after the lifetime ran out.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/platform/turn/turn_server_fixture.hpp"

namespace platform::turn {
namespace {

using namespace std::chrono_literals;
using testing::TurnServer;
using testing::turnClient;
using testing::udpPeer;

// Blocks the callers of wait() until opened; opens when the last owner
// lets go, so a failing test cannot leave admissions blocked.
class gate {
 public:
  ~gate() { open(); }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mu_
};

// Polls `done` for up to `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A Binding request with `count` empty attributes whose types cycle through
// `distinct` unknown comprehension-required types from 0x7000 on.
bytes bindingWithUnknown(int count, int distinct) {
  stun::builder b(stun::messageType(stun::method::binding, stun::messageClass::request), testing::randomId());
  for (int i = 0; i < count; ++i) b.add(static_cast<std::uint16_t>(0x7000 + i % distinct), {});
  return *std::move(b).finish();
}

TEST_F(TurnServer, BindingWithThousandsOfUnknownAttributesIsDroppedAndTheReaderGoesOn) {
  struct testCase {
    const char* name;
    int count;
    int distinct;
    std::vector<std::uint16_t> unknown;  // empty: dropped unanswered
  };
  const int cap = static_cast<int>(stun::maxAttributes);
  const testCase cases[] = {
      {"16000 distinct, 64 KB", 16000, 16000, {}},
      {"16000 of one type", 16000, 1, {}},
      {"one over the cap", cap + 1, cap + 1, {}},
      {"at the cap, repeated", cap, 3, {0x7000, 0x7001, 0x7002}},
  };
  auto c = client();
  for (const auto& tc : cases) {
    const bytes wire = bindingWithUnknown(tc.count, tc.distinct);
    c->socket.setTimeout(tc.unknown.empty() ? 300ms : 2000ms);
    auto r = c->exchange(wire);
    if (tc.unknown.empty()) {
      EXPECT_FALSE(r) << tc.name;
    } else {
      ASSERT_TRUE(r) << tc.name;
      EXPECT_EQ(r->errorCode(), 420) << tc.name;
      EXPECT_EQ(*stun::decodeUnknownAttributes(r->msg.find(stun::attr::unknownAttributes)->value), tc.unknown)
          << tc.name;
    }
  }
  // A burst of the hostile ones, then an ordinary Binding: still answered.
  const bytes hostile = bindingWithUnknown(16000, 16000);
  for (int i = 0; i < 50; ++i) c->socket.sendTo(hostile, srv->localEndpoint());
  c->socket.setTimeout(2000ms);
  auto r = c->exchange(c->build(stun::method::binding, {}, false, testing::randomId()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->msg.cls, stun::messageClass::successResponse);
}

// An Allocate of exactly `size` bytes, authenticated with a valid nonce,
// padded with SOFTWARE (which the server need not understand).
bytes allocateOfSize(turnClient& c, std::size_t size) {
  for (std::size_t pad = 0; pad < 4096; ++pad) {
    bytes wire = c.build(stun::method::allocate, [&](stun::builder& b) {
      b.addRequestedTransport(stun::transportUdp).addText(stun::attr::software, std::string(pad, 's'));
    }, true, testing::randomId());
    if (wire.size() == size) return wire;
  }
  return {};
}

TEST_F(TurnServer, OversizedAuthenticatedRequestIsRefusedBeforeAuthentication) {
  const std::size_t bound = serverSettings{}.maxAuthenticatedRequestSize;
  struct testCase {
    std::size_t size;
    int code;
    int authCalls;
  };
  const testCase cases[] = {{bound + 4, 400, 0}, {bound + 1000, 400, 0}, {bound, 0, 1}};
  for (const auto& tc : cases) {
    auto c = client("size" + std::to_string(tc.size));
    ASSERT_EQ(c->exchange(c->build(stun::method::allocate, {}, false, testing::randomId()))->errorCode(), 401);
    c->learnNonce(*c->exchange(c->build(stun::method::allocate, {}, false, testing::randomId())));
    const bytes wire = allocateOfSize(*c, tc.size);
    ASSERT_EQ(wire.size(), tc.size);
    auto r = c->exchange(wire);
    ASSERT_TRUE(r) << tc.size;
    EXPECT_EQ(r->errorCode(), tc.code) << tc.size;
    EXPECT_EQ(hooks->countOf("auth size" + std::to_string(tc.size)), tc.authCalls) << tc.size;
  }
}

TEST_F(TurnServer, RequestsWithoutAValidNonceMakeNoClientRecord) {
  std::vector<std::unique_ptr<turnClient>> clients;
  for (int i = 0; i < 40; ++i) {
    clients.push_back(client("stranger"));
    clients.back()->nonce = std::string(48, 'a');  // not one of ours
  }
  for (auto& c : clients) {
    auto r = c->exchange(c->build(stun::method::allocate, [](stun::builder& b) {
      b.addRequestedTransport(stun::transportUdp);
    }, true, testing::randomId()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->errorCode(), 438);
  }
  // A nonce issued to one 5-tuple is no good from another.
  auto alice = client();
  ASSERT_EQ(alice->allocate()->msg.cls, stun::messageClass::successResponse);
  clients[0]->nonce = alice->nonce;
  auto moved = clients[0]->exchange(clients[0]->build(stun::method::allocate, [](stun::builder& b) {
    b.addRequestedTransport(stun::transportUdp);
  }, true, testing::randomId()));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->errorCode(), 438);
  EXPECT_EQ(hooks->countOf("auth stranger"), 0);
  EXPECT_EQ(srv->stats().clients, 1u);
  EXPECT_EQ(srv->stats().admissionDrops, 0u);
}

// A flooder holds a valid nonce and sends Allocates with a wrong password
// while authentication blocks: what waits is bounded per 5-tuple and in all,
// the rest is dropped and counted, and other clients are still served.
TEST_F(TurnServer, AdmissionFloodStaysBoundedAndCountsDrops) {
  srv->close();
  srv.reset();
  start([](serverSettings& s) {
    s.maxAdmissionsPerClient = 4;
    s.maxAdmissionsInFlight = 16;
  });
  auto blocked = std::make_shared<gate>();
  hooks->authGate = [blocked](std::string_view user) {
    if (user == "mallory") blocked->wait();
  };
  struct opener {
    std::shared_ptr<gate> g;
    ~opener() { g->open(); }
  } openAtEnd{blocked};

  auto flooder = [&] {
    auto c = client("mallory");
    c->password = "wrong";
    c->learnNonce(*c->exchange(c->build(stun::method::allocate, {}, false, testing::randomId())));
    return c;
  };
  auto flood = [&](turnClient& c, int n) {
    for (int i = 0; i < n; ++i)
      c.socket.sendTo(c.build(stun::method::allocate, [](stun::builder& b) {
        b.addRequestedTransport(stun::transportUdp);
      }, true, testing::randomId()), c.server());
  };

  auto first = flooder();
  flood(*first, 50);
  ASSERT_TRUE(eventually([&] { return srv->stats().admissionDrops == 46; })) << srv->stats().admissionDrops;
  EXPECT_EQ(srv->stats().admissionsInFlight, 4u);

  // One blocked 5-tuple holds one admission thread: others get through.
  auto alice = client();
  auto r = alice->allocate();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->msg.cls, stun::messageClass::successResponse) << r->reason();

  // One after the other, 8 more flooders send 10 each: the first three get
  // 4 in, up to the total of 16, and the other five get none. A flooder
  // none of whose requests got in has no record.
  std::vector<std::unique_ptr<turnClient>> more;
  std::uint64_t drops = 46;
  for (int i = 0; i < 8; ++i) {
    more.push_back(flooder());
    flood(*more.back(), 10);
    drops += i < 3 ? 6 : 10;
    ASSERT_TRUE(eventually([&] { return srv->stats().admissionDrops == drops; })) << i;
  }
  EXPECT_EQ(srv->stats().admissionsInFlight, 16u);
  EXPECT_EQ(srv->stats().clients, 5u);  // alice, the first flooder and three more

  blocked->open();
  ASSERT_TRUE(eventually([&] { return srv->stats().admissionsInFlight == 0; }));
  EXPECT_EQ(hooks->countOf("auth mallory"), 16);
  EXPECT_EQ(srv->stats().admissionDrops, 46u + 68u);
  EXPECT_EQ(alice->refresh(600)->msg.cls, stun::messageClass::successResponse);
  EXPECT_EQ(hooks->countOf("created"), 1);
}

TEST_F(TurnServer, ChannelBindKeepsThePermissionCap) {
  srv->close();
  srv.reset();
  start([](serverSettings& s) { s.maxPermissionsPerAllocation = 3; });
  auto c = allocated();
  auto at = [](const char* ip) { return udpEndpoint(asio::ip::make_address(ip), 9); };
  auto permit = [&](std::vector<const char*> ips) {
    return c->request(stun::method::createPermission, [&](stun::builder& b) {
      for (const char* ip : ips) b.addXorAddress(stun::attr::xorPeerAddress, toStunAddress(at(ip)));
    });
  };
  ASSERT_EQ(permit({"127.0.0.2", "127.0.0.3"})->errorCode(), 0);
  struct testCase {
    const char* name;
    std::function<std::optional<turnClient::response>()> run;
    int code;
  };
  const testCase cases[] = {
      {"two new peers where one fits", [&] { return permit({"127.0.0.4", "127.0.0.5"}); }, 508},
      {"bind the last free", [&] { return c->channelBind(0x4000, at("127.0.0.4")); }, 0},
      {"bind one over", [&] { return c->channelBind(0x4001, at("127.0.0.5")); }, 508},
      {"permit one over", [&] { return permit({"127.0.0.5"}); }, 508},
      // The refused binding took nothing: the channel is free for a permitted peer.
      {"bind a permitted peer", [&] { return c->channelBind(0x4001, at("127.0.0.2")); }, 0},
      {"permit permitted peers", [&] { return permit({"127.0.0.3", "127.0.0.4"}); }, 0},
      {"bind one over again", [&] { return c->channelBind(0x4002, at("127.0.0.6")); }, 508},
  };
  for (const auto& tc : cases) {
    auto r = tc.run();
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->errorCode(), tc.code) << tc.name;
  }
}

TEST_F(TurnServer, RequestsAfterTheLifetimeRanOutGet437) {
  srv->close();
  srv.reset();
  // The sweep does not come round during the test: each request finds its
  // allocation still in the table with its lifetime over.
  start([](serverSettings& s) {
    s.defaultLifetime = 1s;
    s.maximumLifetime = 1s;
    s.sweepInterval = 1h;
  });
  udpPeer peer;
  struct testCase {
    const char* name;
    std::function<std::optional<turnClient::response>(turnClient&)> run;
  };
  const testCase cases[] = {
      {"refresh", [](turnClient& c) { return c.refresh(600); }},
      {"refresh to 0", [](turnClient& c) { return c.refresh(0); }},
      {"create permission", [&](turnClient& c) { return c.createPermission(peer.endpoint()); }},
      {"channel bind", [&](turnClient& c) { return c.channelBind(0x4000, peer.endpoint()); }},
  };
  std::vector<std::unique_ptr<turnClient>> clients;
  for (std::size_t i = 0; i < std::size(cases); ++i) clients.push_back(allocated("user" + std::to_string(i)));
  ASSERT_EQ(srv->stats().allocations, std::size(cases));
  std::this_thread::sleep_for(1200ms);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto r = cases[i].run(*clients[i]);
    ASSERT_TRUE(r) << cases[i].name;
    EXPECT_EQ(r->errorCode(), 437) << cases[i].name;
  }
  // Each late request ended its allocation.
  ASSERT_TRUE(hooks->waitFor([&] { return hooks->deleted == static_cast<int>(std::size(cases)); }));
  EXPECT_EQ(srv->stats().allocations, 0u);
  // The 5-tuple is free again.
  EXPECT_EQ(clients[0]->allocate()->msg.cls, stun::messageClass::successResponse);
}

}  // namespace
}  // namespace platform::turn
