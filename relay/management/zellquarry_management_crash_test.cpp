// Crash atomicity of the customer database: a forked child writes (or makes
// snapshots) and acknowledges each operation on a pipe after it returned; the
// parent kills it with SIGKILL at a random moment and checks that the file is
// sound, opens, and holds everything acknowledged. Durability against power
// loss rests on WAL with synchronous FULL, which a kill cannot show.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "relay/control/control_crash_test_support.hpp"
#include "relay/management/zellquarry_management_test_support.hpp"
#include "relay/management/zellquarry_retention.hpp"

namespace management {
namespace {

using namespace management::testing;
using control::crashTest::acknowledge;
using control::crashTest::readLines;

std::string readAll(int fd, std::string all) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buffer, static_cast<std::size_t>(n));
  }
  return all;
}

// Forks `child(ackFD)`, waits for its "S" line and a random number of further
// lines, kills it after a random pause, and returns every line it wrote.
std::string runAndKill(std::mt19937& random, const std::function<void(int)>& child) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    child(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string lines = readLines(fds[0], 1);
  EXPECT_EQ(lines, "S\n");
  lines += readLines(fds[0], random() % 12);
  std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
  ::kill(pid, SIGKILL);
  lines = readAll(fds[0], lines);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return lines;
}

TEST(ManagementCrash, KilledWritesLoseNothingAcknowledged) {
  tempDir dir;
  const std::string db = dir / "customers.db";
  ASSERT_TRUE(openManagementStore(db));
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  std::vector<std::string> acked;
  for (int round = 1; round <= 12; ++round) {
    std::string lines = runAndKill(random, [&](int ack) {
      auto store = openManagementStore(db);
      if (!store) {
        acknowledge(ack, "E " + store.error().text() + "\n");
        ::_exit(3);
      }
      acknowledge(ack, "S\n");
      auto& s = **store;
      for (int i = round * 1000;; ++i) {
        const std::string n = std::to_string(i);
        if (registerSample(s, i, i)) ::_exit(5);
        acknowledge(ack, "U " + accountID(i) + "\n");
        ticketWrite w{accountID(i), deviceID(i), "r" + n, "f", "t" + n, "S", "c", "body", true, testNow};
        if (s.writeTicket(shortContext(), w)) ::_exit(5);
        acknowledge(ack, "T t" + n + "\n");
        if (s.staffReply(shortContext(), "t" + n, "s" + n, "reply", "inProgress", testNow)) ::_exit(5);
        acknowledge(ack, "M s" + n + "\n");
        control::controlRequest offer;
        offer.account.accountID = accountID(i);
        offer.deviceCertificate.claims.deviceID = deviceID(i);
        offer.hostDeviceID = deviceID(i + 1);
        offer.exchangeID = "e" + n;
        s.observeConnection(shortContext(), offer, testNow);
        acknowledge(ack, "C e" + n + "\n");
        control::delegatedControlAuthorization proof;
        proof.grant.claims.grantID = "g" + n;
        proof.grant.claims.ownerAccountID = accountID(i);
        if (s.recordPairing(shortContext(), proof)) ::_exit(5);
        acknowledge(ack, "P g" + n + "\n");
      }
    });
    ASSERT_EQ(lines.find("E "), std::string::npos) << lines;
    std::istringstream in(lines);
    std::string kind, id;
    while (in >> kind) {
      if (kind == "S") continue;
      in >> id;
      acked.push_back(kind + " " + id);
    }
    ASSERT_EQ(sqlite3(db, "PRAGMA integrity_check"), "ok\n") << "round " << round;
    auto store = openManagementStore(db);
    ASSERT_TRUE(store) << "round " << round << ": " << store.error().text();
    auto lease = (*store)->connection().acquire(shortContext());
    ASSERT_TRUE(lease);
    for (const auto& a : acked) {
      const char* sql = nullptr;
      switch (a[0]) {
        case 'U': sql = "SELECT count(*) FROM users WHERE account_id = ?"; break;
        case 'T': sql = "SELECT count(*) FROM tickets WHERE id = ?"; break;
        case 'M': sql = "SELECT count(*) FROM ticket_messages WHERE id = ?"; break;
        case 'C': sql = "SELECT count(*) FROM connections WHERE exchange_id = ?"; break;
        case 'P': sql = "SELECT count(*) FROM pairings WHERE grant_id = ?"; break;
      }
      ASSERT_NE(sql, nullptr) << a;
      SQLite::Statement q(lease->db(), sql);
      q.bind(1, a.substr(2));
      ASSERT_TRUE(q.executeStep());
      ASSERT_EQ(q.getColumn(0).getInt(), 1) << "round " << round << " lost " << a;
    }
  }
  EXPECT_GT(acked.size(), 12u);
}

TEST(ManagementCrash, KilledSnapshotsLeaveSoundFilesAndAPartialNeverCounts) {
  tempDir dir;
  const std::string db = dir / "customers.db";
  const std::string backups = dir / "backups";
  {
    auto store = openManagementStore(db);
    ASSERT_TRUE(store);
    ASSERT_FALSE(registerSample(**store, 1, 1));
  }
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  using namespace std::chrono_literals;
  auto dayTime = [](int day) { return testTime() + day * 24h; };
  bool acknowledgedAny = false;  // a snapshot was reported finished
  for (int round = 1; round <= 8; ++round) {
    const int first = round * 20;
    std::string lines = runAndKill(random, [&](int ack) {
      auto store = openManagementStore(db);
      if (!store) ::_exit(3);
      acknowledge(ack, "S\n");
      for (int day = first;; ++day) {
        if (maintainBackups(**store, shortContext(), backups, dayTime(day))) ::_exit(5);
        acknowledge(ack, "B " + std::to_string(day) + "\n");
      }
    });
    int last = first - 1;
    std::istringstream in(lines);
    std::string kind;
    while (in >> kind)
      if (kind == "B") in >> last;
    acknowledgedAny |= last >= first;
    ASSERT_EQ(sqlite3(db, "PRAGMA integrity_check"), "ok\n") << "round " << round;
    auto store = openManagementStore(db);
    ASSERT_TRUE(store) << store.error().text();
    auto seeded = store->get()->user(shortContext(), accountID(1));
    ASSERT_TRUE(seeded) << seeded.error().text();
    std::vector<std::string> finals;
    const auto listed = platform::realFileSystem().listDirectory(backups);
    ASSERT_TRUE(listed);
    for (const auto& name : *listed) {
      if (!name.ends_with(".sqlite")) continue;
      finals.push_back(name);
      EXPECT_EQ(sqlite3("file:" + backups + "/" + name + "?mode=ro&immutable=1", "PRAGMA integrity_check"), "ok\n")
          << name;
    }
    // A child killed before its first snapshot finished (a slow machine)
    // leaves none; once one was acknowledged, one is always there.
    if (acknowledgedAny) ASSERT_FALSE(finals.empty()) << "round " << round;
    // The day the child was on when killed: a ".partial" of it does not count,
    // so one hour later either its finished snapshot exists or a new one is made.
    const int killedDay = last + 1;
    ASSERT_FALSE(maintainBackups(**store, shortContext(), backups, dayTime(killedDay) + 1h)) << "round " << round;
    bool recent = false;
    const auto after = platform::realFileSystem().listDirectory(backups);
    ASSERT_TRUE(after);
    for (const auto& name : *after) {
      if (!name.ends_with(".sqlite")) continue;
      recent |= name.starts_with("customers-" + formatCompactUTC(dayTime(killedDay)) + "-") ||
                name.starts_with("customers-" + formatCompactUTC(dayTime(killedDay) + 1h) + "-");
    }
    EXPECT_TRUE(recent) << "round " << round << ": no snapshot for day " << killedDay;
  }
}

}  // namespace
}  // namespace management
