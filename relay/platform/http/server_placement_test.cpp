// Where the server places accepted connections among its connection
// executors: on the one with the fewest live connections.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "relay/platform/async/context_threads.hpp"
#include "relay/platform/http/http_test_support.hpp"
#include "relay/platform/http/server.hpp"

namespace platform::http {
namespace {

using namespace testing;

std::string get(std::string_view path, bool close = false) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + (close ? "Connection: close\r\n" : "") +
         "\r\n";
}

// A connection that knows the context it was placed on.
struct placedClient {
  std::unique_ptr<rawClient> client;
  int context = -1;
};

class ServerPlacement : public ::testing::Test {
 protected:
  static constexpr int contextCount = 3;

  void SetUp() override {
    int index = 0;
    for (const auto& ex : contexts_.executors()) {
      std::promise<std::thread::id> id;
      asio::post(ex, [&id] { id.set_value(std::this_thread::get_id()); });
      indexOf_[id.get_future().get()] = index++;
    }
    serverOptions o;
    o.listenAddress = "127.0.0.1:0";
    o.connectionExecutors = contexts_.executors();
    // Each answer names the context its connection runs on.
    server_ = std::make_unique<runningServer>(pool_, o, [this](request& req) -> asio::awaitable<response> {
      co_return response::text(200, std::to_string(indexOf_.at(std::this_thread::get_id())) + " for " +
                                        req.path() + ";");
    });
  }
  void TearDown() override { server_.reset(); }

  // The context of a connection, asked for on it.
  int contextOf(rawClient& c) {
    const std::string path = "/q" + std::to_string(++asked_);
    const std::string want = " for " + path + ";";
    if (!c.send(get(path))) return -1;
    const std::string got = c.readUntil(want);
    const auto at = got.find(want);
    return at == std::string::npos || at == 0 ? -1 : got[at - 1] - '0';
  }

  placedClient open() {
    placedClient p{std::make_unique<rawClient>(server_->port(), false)};
    p.context = contextOf(*p.client);
    return p;
  }

  // Ends `victim` from the server's side and waits until the server has let
  // it go: the server drops a connection on its context's thread right after
  // closing it, so an answer on `sibling` (same context) comes after that.
  void closeAndSettle(placedClient& victim, placedClient& sibling) {
    ASSERT_EQ(victim.context, sibling.context);
    ASSERT_TRUE(victim.client->send(get("/bye", true)));
    ASSERT_TRUE(victim.client->readToClose());
    ASSERT_EQ(contextOf(*sibling.client), sibling.context);
    victim.client.reset();
  }

  std::map<int, std::vector<placedClient*>> byContext(std::vector<placedClient>& all) {
    std::map<int, std::vector<placedClient*>> m;
    for (auto& p : all)
      if (p.client) m[p.context].push_back(&p);
    return m;
  }

  ioPool pool_;
  contextThreads contexts_{contextCount};
  std::map<std::thread::id, int> indexOf_;  // written before the server starts
  int asked_ = 0;
  std::unique_ptr<runningServer> server_;
};

TEST_F(ServerPlacement, NewConnectionsGoWhereFewestAreLive) {
  std::vector<placedClient> live;
  for (int i = 0; i < 2 * contextCount; ++i) live.push_back(open());
  auto placed = byContext(live);
  for (int k = 0; k < contextCount; ++k) ASSERT_EQ(placed[k].size(), 2u) << "context " << k;

  // Context 1 loses a connection: the next one goes there, not to the next
  // context in turn.
  closeAndSettle(*placed[1][0], *placed[1][1]);
  live.push_back(open());
  EXPECT_EQ(live.back().context, 1);

  // Contexts 0 and 2 lose one each: the next two fill them, one each.
  placed = byContext(live);
  closeAndSettle(*placed[0][0], *placed[0][1]);
  closeAndSettle(*placed[2][0], *placed[2][1]);
  live.push_back(open());
  live.push_back(open());
  std::multiset<int> filled{live[live.size() - 2].context, live.back().context};
  EXPECT_EQ(filled, (std::multiset<int>{0, 2}));

  placed = byContext(live);
  for (int k = 0; k < contextCount; ++k) EXPECT_EQ(placed[k].size(), 2u) << "context " << k;
}

// A context whose connections stay while the others' come and go gets none
// of the new ones: placing by turn would give it every third.
TEST_F(ServerPlacement, ABusyContextCollectsNoConnections) {
  std::vector<placedClient> live;
  for (int i = 0; i < 2 * contextCount; ++i) live.push_back(open());
  for (int round = 0; round < 6; ++round) {
    auto placed = byContext(live);
    const int from = 1 + round % 2;  // contexts 1 and 2 churn, context 0 holds on
    ASSERT_EQ(placed[from].size(), 2u);
    closeAndSettle(*placed[from][0], *placed[from][1]);
    live.push_back(open());
    EXPECT_EQ(live.back().context, from) << "round " << round;
  }
  EXPECT_EQ(byContext(live)[0].size(), 2u);
}

}  // namespace
}  // namespace platform::http
