// Interop with coturn's command-line clients on loopback: our server, their
// TURN/STUN stack. Skipped when the tools are not installed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "relay/platform/turn/turn_server.hpp"
#include "relay/platform/turn/turn_test_support.hpp"

extern char** environ;

namespace platform::turn {
namespace {

using namespace std::chrono_literals;

// Looks only in /usr/bin and /usr/local/bin, while the child itself is started through
// posix_spawnp's PATH search, so a tool installed elsewhere makes the test skip.
bool installed(const std::string& tool) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/"})
    if (::access((std::string(dir) + tool).c_str(), X_OK) == 0) return true;
  return false;
}

// A child process whose standard output and error go to a file. The
// destructor kills it if it is still running.
class child {
 public:
  // The mkstemp file becomes the child's stdout and stderr, and stdin reads /dev/null. The parent
  // closes its own descriptor after spawning, and output() reopens the file by path. If spawning
  // fails, pid_ is -1 and started() is false.
  explicit child(std::vector<std::string> argv) {
    char tmpl[] = "/tmp/turn-interop-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    logPath_ = tmpl;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fd, 1);
    posix_spawn_file_actions_adddup2(&fa, fd, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    // argv is taken by value, so the strings behind these data() pointers outlive the posix_spawnp
    // call.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fd);
  }
  // Only a child that wait() has not reaped is killed and reaped here; the log file is unlinked
  // either way.
  ~child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    ::unlink(logPath_.c_str());
  }
  // Exit status, or -1 when it had to be killed after `limit`.
  int wait(std::chrono::milliseconds limit) {
    // Polls with WNOHANG every 20 ms, so a hung tool costs about `limit` plus one sleep. A child
    // ended by a signal maps to 128 plus the signal number (SIGKILL gives 137), so it never reads
    // as success.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  std::string output() const {
    std::ifstream in(logPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string logPath_;
};

class TurnInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"turnutils_uclient", "turnutils_peer", "turnutils_stunclient"})
      if (!installed(tool)) GTEST_SKIP() << tool << " is not installed (Debian package coturn)";
    serverSettings s;
    s.listen = udpEndpoint(asio::ip::make_address("127.0.0.1"), 0);
    s.realm = "interop.test";
    s.hooks = hooks;
    s.generator = hooks;
    auto r = server::start(threads.io, s);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    srv = std::move(*r);
  }
  // A test may have closed the server already, so close() must also return false on a second call.
  void TearDown() override {
    if (srv) {
      EXPECT_FALSE(srv->close());
    }
  }
  // Joins the recorded hook calls, taken under hooks->mu, one per line for failure messages.
  std::string callLog() {
    std::lock_guard lock(hooks->mu);
    std::string out;
    for (auto& c : hooks->calls) out += c + "\n";
    return out;
  }
  std::string port() const { return std::to_string(srv->localEndpoint().port()); }

  // A free UDP port for the echo peer.
  static std::string freePort() {
    // The probe's port is released when probe goes out of scope, so it is only likely to be free
    // when turnutils_peer binds it.
    testing::udpPeer probe;
    return std::to_string(probe.endpoint().port());
  }

  // Declared before hooks, which uses threads.io, because members are built in declaration order.
  // srv, declared last, is destroyed first.
  testing::ioThreads threads{4};
  std::shared_ptr<testing::recordingHooks> hooks =
      std::make_shared<testing::recordingHooks>(threads.io, "interop.test");
  std::unique_ptr<server> srv;
};

TEST_F(TurnInterop, StunclientBinding) {
  child c({"turnutils_stunclient", "-p", port(), "127.0.0.1"});
  ASSERT_TRUE(c.started());
  EXPECT_EQ(c.wait(10s), 0) << c.output();
  EXPECT_NE(c.output().find("UDP reflexive addr: 127.0.0.1:"), std::string::npos) << c.output();
}

TEST_F(TurnInterop, UclientRelaysThroughChannelsAndIndications) {
  struct testCase {
    const char* name;
    std::vector<std::string> extra;
  };
  // The same 50-message run is repeated, once with default options and once with "-s" added to
  // uclient's arguments.
  const testCase cases[] = {{"channels", {}}, {"send indications", {"-s"}}};
  int allocationsSoFar = 0;
  for (const auto& tc : cases) {
    const std::string peerPort = freePort();
    child peer({"turnutils_peer", "-L", "127.0.0.1", "-p", peerPort});
    ASSERT_TRUE(peer.started());
    // Nothing signals that the peer is ready, so this sleep gives it time to bind before uclient
    // sends.
    std::this_thread::sleep_for(300ms);
    std::vector<std::string> argv = {"turnutils_uclient", "-p", port(), "-u", "alice", "-w", testing::testPassword("alice"),
                                     "-c", "-e", "127.0.0.1", "-r", peerPort, "-n", "50", "-X"};
    argv.insert(argv.end(), tc.extra.begin(), tc.extra.end());
    argv.push_back("127.0.0.1");
    child client(argv);
    ASSERT_TRUE(client.started());
    ASSERT_EQ(client.wait(60s), 0) << tc.name << "\n" << client.output();
    const std::string out = client.output();
    EXPECT_NE(out.find("tot_send_msgs=50, tot_recv_msgs=50"), std::string::npos) << tc.name << "\n" << out;
    EXPECT_NE(out.find("Total lost packets 0 "), std::string::npos) << tc.name << "\n" << out;
    // uclient makes two allocations and releases one of them with Refresh 0
    // at the end; the other lives on until it expires or the server closes.
    ASSERT_TRUE(hooks->waitFor([&] { return hooks->created == allocationsSoFar + 2 && hooks->deleted >= allocationsSoFar / 2 + 1; }, 10s))
        << tc.name << "\n" << callLog();
    allocationsSoFar += 2;
  }
  EXPECT_EQ(hooks->countOf("created"), 4);
  EXPECT_GE(hooks->countOf("peer 127.0.0.1"), 2);
  // Closing deletes the two allocations still alive, so deleted reaches 4 and each created address
  // has a matching delete.
  EXPECT_FALSE(srv->close());
  EXPECT_EQ(hooks->countOf("deleted"), 4);
  EXPECT_EQ(hooks->countOf("deleted 127.0.0.1:"), hooks->countOf("created 127.0.0.1:"));
  EXPECT_EQ(srv->stats().allocations, 0u);
}

TEST_F(TurnInterop, UclientWithWrongPasswordRelaysNothing) {
  const std::string peerPort = freePort();
  child peer({"turnutils_peer", "-L", "127.0.0.1", "-p", peerPort});
  // A successful allocation would have a peer to relay to, so created staying at 0 shows that
  // authentication, not a missing peer, stopped it.
  std::this_thread::sleep_for(300ms);
  child client({"turnutils_uclient", "-p", port(), "-u", "alice", "-w", "wrong", "-c", "-e", "127.0.0.1", "-r",
                peerPort, "-n", "5", "-X", "127.0.0.1"});
  const int rc = client.wait(30s);
  EXPECT_NE(rc, 0) << client.output();
  EXPECT_EQ(hooks->countOf("created"), 0);
  EXPECT_GE(hooks->countOf("auth alice"), 1);
}

}  // namespace
}  // namespace platform::turn
