// Cost of the management store's operations against the size of their
// tables: one database per table group (users and devices; pairings;
// tickets with messages and receipts; connections), at 10,000 and at
// 1,000,000 rows of the group's largest table (users stop at their 100,000
// limit). Outside the statements that walk a table on purpose (the search,
// the new-account count, the start-up reconciliation) an operation's median
// at 1,000,000 rows should be at most twice its median at 10,000.
//
// Also measured: a page at offset 100000, the one-row commit that is the
// floor of every write, how long VACUUM INTO holds the connection, and a
// "leaseHeartbeat" through the control store with the store attached
// (registered and unregistered device) against none.
//
// The databases are built once per run in $BENCH_DIR (default /tmp) and
// removed at the end. Run a Release build with
//   --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "relay/control/control_store.hpp"
#include "relay/management/zellquarry_management_store.hpp"
#include "relay/platform/crypto.hpp"

namespace {

using namespace management;
using namespace std::chrono_literals;

// A fixed millisecond instant is used as "now" for the filled rows and for every write. This keeps
// the data and the results independent of when the run happens.
constexpr std::int64_t now = 1767225600000;

// Each store call gets a 60-second deadline.
managementContext ctx() { return managementContext::within(60s); }

// IDs never used before in this run (benchmarks repeat their loops).
std::string fresh(const char* prefix) {
  // One counter shared by all benchmarks, so prefix plus number never repeats within a process,
  // even across repetitions.
  static std::atomic<std::uint64_t> n{0};
  return prefix + std::to_string(++n);
}

// Formats n as 64 hex digits padded with zeros. This matches printf('%064x', i) in the fills, so
// account(i) names the i-th filled account.
std::string account(std::int64_t n) {
  char buf[72];
  std::snprintf(buf, sizeof buf, "%064llx", static_cast<unsigned long long>(n));
  return buf;
}
// Formats n as a UUID-shaped string whose last 12 hex digits are n. This is the same form the
// devices fill uses, so deviceOf(i) names the i-th filled device.
std::string deviceOf(std::int64_t n) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012llx", static_cast<unsigned long long>(n));
  return buf;
}

enum class group { users, pairings, tickets, connections };

// One filled database: its directory, the open store, the row count of the group's largest table,
// and how many accounts exist. The benchmarks use that count to cycle through account(1) to
// account(accounts).
struct benchDatabase {
  std::string dir;
  std::shared_ptr<managementStore> store;
  std::int64_t rows = 0;
  std::int64_t accounts = 0;
};

// The lambda-initialized static runs once per process. It creates an owner-only temporary
// directory under $BENCH_DIR or /tmp and registers its removal at exit. If mkdtemp fails, the run
// aborts.
std::string benchRoot() {
  static const std::string root = [] {
    const char* env = std::getenv("BENCH_DIR");
    std::string pattern = std::string(env ? env : "/tmp") + "/mgmt-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::filesystem::permissions(pattern, std::filesystem::perms::owner_all);
    std::atexit([] { std::filesystem::remove_all(benchRoot()); });
    return pattern;
  }();
  return root;
}

// Runs raw SQL inside one transaction on a leased connection with a one-hour deadline, which is
// long enough for million-row fills. Failing to lease, or any error returned through guard, aborts
// the run.
void exec(managementStore& store, const std::string& sql) {
  auto lease = store.connection().acquire(managementContext::within(3600s));
  if (!lease) std::abort();
  if (auto err = guard([&] {
        transaction tx(*lease);
        lease->db().exec(sql);
        tx.commit();
        return platform::error{};
      })) {
    std::fprintf(stderr, "fill: %s\n", err.text().c_str());
    std::abort();
  }
}

// A recursive CTE prefix that yields i = 1 to n for the statement that follows. For example,
// series(3) feeds rows 1, 2 and 3.
std::string series(std::int64_t n) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) + ") ";
}

// Rows: the group's largest table. Accounts hold 10 rows each of it.
benchDatabase& database(group g, std::int64_t rows) {
  // Keyed by (group, rows), so each database is built once per process and reused by every
  // benchmark and repetition. References stay valid because std::map nodes never move.
  static std::map<std::pair<int, std::int64_t>, benchDatabase> cache;
  auto key = std::make_pair(static_cast<int>(g), rows);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  benchDatabase d;
  d.dir = benchRoot() + "/" + std::to_string(static_cast<int>(g)) + "-" + std::to_string(rows);
  std::filesystem::create_directory(d.dir);
  std::filesystem::permissions(d.dir, std::filesystem::perms::owner_all);
  auto opened = openManagementStore(d.dir + "/customers.db");
  if (!opened) std::abort();
  d.store = *opened;
  d.rows = rows;
  const std::string r = std::to_string(rows);
  switch (g) {
    case group::users:
      // At 10,000 rows this gives 1,000 accounts. At 1,000,000 rows the count is capped at
      // managementMaximumUsers.
      d.accounts = std::min<std::int64_t>(rows / 10, managementMaximumUsers);
      exec(*d.store, series(d.accounts) +
                         "INSERT INTO users (account_id, name, email, consent_revision, created_at, updated_at) "
                         "SELECT printf('%064x', i), 'User ' || i, 'user' || i || '@example.com', 'c', i, i FROM n");
      // Device i belongs to account (i - 1) / 10 + 1, so devices 1 to 10 belong to account 1, and
      // its ID matches deviceOf(i).
      exec(*d.store, series(rows) +
                         "INSERT INTO devices SELECT printf('%064x', (i - 1) / 10 + 1), "
                         "printf('00000000-0000-4000-8000-%012x', i), zeroblob(32), 'Device', 'mac', '14', '1', i, i "
                         "FROM n");
      break;
    case group::pairings:
      d.accounts = rows / 10;
      // Pairing i has the first account (i - 1) / 10 + 1 and the second (i + 4) / 10 + 1. For
      // example, pairings 1 to 5 name account 1 twice, while pairings 6 to 10 name accounts 1 and
      // 2.
      exec(*d.store, series(rows) +
                         "INSERT INTO pairings SELECT 'g' || i, printf('%064x', (i - 1) / 10 + 1), "
                         "printf('%064x', (i + 4) / 10 + 1), 'h', 'd', i, 0, 'authorized' FROM n");
      break;
    case group::tickets:
      d.accounts = rows / 40;  // 4 messages per ticket, 10 tickets per account
      exec(*d.store, series(d.accounts) +
                         "INSERT INTO users (account_id, name, email, consent_revision, created_at, updated_at) "
                         "SELECT printf('%064x', i), 'User', 'e', 'c', i, i FROM n");
      // Fills rows / 4 tickets. Ticket i belongs to account (i - 1) / 10 + 1, and its status
      // follows i % 3: ticket 1 is inProgress, 2 is resolved and 3 is open.
      exec(*d.store, series(rows / 4) +
                         "INSERT INTO tickets (id, account_id, device_id, subject, category, status, created_at, "
                         "updated_at) SELECT 't' || i, printf('%064x', (i - 1) / 10 + 1), 'd', 's', 'c', "
                         "CASE i % 3 WHEN 0 THEN 'open' WHEN 1 THEN 'inProgress' ELSE 'resolved' END, i, i FROM n");
      // Message i belongs to ticket (i - 1) / 4 + 1, which gives the four messages per ticket.
      exec(*d.store, series(rows) +
                         "INSERT INTO ticket_messages SELECT 'm' || i, 't' || ((i - 1) / 4 + 1), 'user', 'body', i "
                         "FROM n");
      // One receipt per ticket, named 'r' || i and pointing at ticket 't' || i.
      exec(*d.store, series(rows / 4) +
                         "INSERT INTO request_receipts SELECT printf('%064x', (i - 1) / 10 + 1), 'r' || i, 'f', "
                         "'t' || i FROM n");
      break;
    case group::connections:
      d.accounts = rows / 10;
      // Connection i is stamped now - i, so every row lies before the benchmarks' fixed now.
      exec(*d.store, series(rows) +
                         "INSERT INTO connections SELECT 'x' || i, " + std::to_string(now) + " - i, 0, "
                         "printf('%064x', (i - 1) / 10 + 1), 'd', printf('%064x', (i + 4) / 10 + 1), 'h' FROM n");
      break;
  }
  // Runs once after the fill and before any timing. Any error aborts.
  if (auto err = d.store->checkpointDeletedContent(ctx())) std::abort();
  return cache.emplace(key, std::move(d)).first->second;
}

template <class F>
void run(benchmark::State& state, group g, F&& op) {
  // The first call builds the database before the timed loop, so fill time is never measured. `i`
  // counts this run's iterations from 1, and the operations use it to rotate through accounts or
  // tickets.
  auto& d = database(g, state.range(0));
  std::int64_t i = 0;
  for (auto _ : state) {
    ++i;
    op(d, i);
  }
  state.counters["rows"] = static_cast<double>(d.rows);
}

// Any error prints its text and aborts, so a failing operation stops the benchmark instead of
// timing the error path.
void check(const platform::error& err) {
  if (err) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    std::abort();
  }
}
template <class T>
void check(const platform::result<T>& r) {
  if (!r) check(r.error());
}

// ---- users and devices
void BM_User(benchmark::State& s) {
  // i % accounts + 1 cycles through 1 to accounts. For example, with 1,000 accounts, iteration
  // 1,000 reads account(1).
  run(s, group::users, [](benchDatabase& d, std::int64_t i) { check(d.store->user(ctx(), account(i % d.accounts + 1))); });
}
void BM_UsersPage(benchmark::State& s) {
  run(s, group::users, [](benchDatabase& d, std::int64_t) { check(d.store->users(ctx(), "", 0)); });
}
void BM_UsersSearchAllowListed(benchmark::State& s) {
  // No filled name or email contains this term, so the search matches no row.
  run(s, group::users, [](benchDatabase& d, std::int64_t) { check(d.store->users(ctx(), "nobody-has-this", 0)); });
}
void BM_UsersOffset100000(benchmark::State& s) {
  // Registered only at 1,000,000 rows. The 10,000-row database holds 1,000 users, fewer than the
  // offset.
  run(s, group::users, [](benchDatabase& d, std::int64_t) { check(d.store->users(ctx(), "", 100000)); });
}
void BM_DevicesOfAccount(benchmark::State& s) {
  run(s, group::users,
      [](benchDatabase& d, std::int64_t i) { check(d.store->devices(ctx(), account(i % d.accounts + 1), 0)); });
}
void BM_DevicesPage(benchmark::State& s) {
  run(s, group::users, [](benchDatabase& d, std::int64_t) { check(d.store->devices(ctx(), "", 0)); });
}
// Registers an existing account again with its first filled device, with a timestamp that differs
// on every iteration.
void BM_RegisterExisting(benchmark::State& s) {
  run(s, group::users, [](benchDatabase& d, std::int64_t i) {
    const std::int64_t a = i % d.accounts + 1;
    managementUser u{account(a), "Renamed", "r@example.com"};
    managementDevice dev{u.accountID, deviceOf((a - 1) * 10 + 1), "Device", "mac", "15", "2"};
    check(d.store->registerUser(ctx(), u, dev, platform::bytes(32, 0), "c", now + i));
  });
}
// Uses the account's second filled device, deviceOf((a - 1) * 10 + 2).
void BM_ObserveSignedDevice(benchmark::State& s) {
  run(s, group::users, [](benchDatabase& d, std::int64_t i) {
    const std::int64_t a = i % d.accounts + 1;
    control::accountProfile p;
    p.accountID = account(a);
    control::membershipCertificate c;
    c.claims.deviceID = deviceOf((a - 1) * 10 + 2);
    c.claims.deviceName = "Seen";
    c.claims.deviceSigningPublicKey = platform::bytes(32, 0);
    check(d.store->observeSignedDevice(ctx(), p, c, now + i));
  });
}
void BM_NewAccountCountAllowListed(benchmark::State& s) {
  // registerUser of a new account counts the users table.
  run(s, group::users, [](benchDatabase& d, std::int64_t i) {
    // Account numbers start at 10,000,001, above any filled account, so each iteration tries a new
    // account. An errManagementLimit refusal counts as a normal iteration; any other error aborts.
    managementUser u{account(10'000'000 + i), "New", "n@example.com"};
    managementDevice dev{u.accountID, deviceOf(1), "Device", "mac", "15", "2"};
    auto err = d.store->registerUser(ctx(), u, dev, platform::bytes(32, 0), "c", now);
    if (err && !err.is(errManagementLimit)) check(err);
  });
}

void BM_SummaryAllowListed(benchmark::State& s) {
  // The admin page's summary (asked every 30 s) counts every device and user.
  run(s, group::users, [](benchDatabase& d, std::int64_t) { check(d.store->summary(ctx())); });
}

// ---- pairings
void BM_PairingsOfAccount(benchmark::State& s) {
  run(s, group::pairings,
      [](benchDatabase& d, std::int64_t i) { check(d.store->pairings(ctx(), account(i % d.accounts + 1), 0, now)); });
}
void BM_PairingsPage(benchmark::State& s) {
  run(s, group::pairings, [](benchDatabase& d, std::int64_t) { check(d.store->pairings(ctx(), "", 0, now)); });
}
void BM_RecordPairing(benchmark::State& s) {
  run(s, group::pairings, [](benchDatabase& d, std::int64_t i) {
    control::delegatedControlAuthorization proof;
    proof.grant.claims.grantID = fresh("new-");
    proof.grant.claims.ownerAccountID = account(i % d.accounts + 1);
    proof.grant.claims.issuedAtMilliseconds = static_cast<std::uint64_t>(now);
    check(d.store->recordPairing(ctx(), proof));
  });
}
void BM_ReconcileAllowListed(benchmark::State& s) {
  run(s, group::pairings, [](benchDatabase& d, std::int64_t) { check(d.store->reconcileDeletedAccounts(ctx(), {})); });
}

// ---- tickets
void BM_TicketsOfAccount(benchmark::State& s) {
  run(s, group::tickets,
      [](benchDatabase& d, std::int64_t i) { check(d.store->tickets(ctx(), account(i % d.accounts + 1), "", 0)); });
}
void BM_TicketsOfStatus(benchmark::State& s) {
  run(s, group::tickets, [](benchDatabase& d, std::int64_t) { check(d.store->tickets(ctx(), "", "open", 0)); });
}
void BM_TicketsOfAccountAndStatus(benchmark::State& s) {
  run(s, group::tickets, [](benchDatabase& d, std::int64_t i) {
    check(d.store->tickets(ctx(), account(i % d.accounts + 1), "resolved", 0));
  });
}
void BM_TicketWithMessages(benchmark::State& s) {
  run(s, group::tickets, [](benchDatabase& d, std::int64_t i) {
    // The ticket number cycles through 1 to rows / 4, the filled tickets.
    check(d.store->ticket(ctx(), "t" + std::to_string(i % (d.rows / 4) + 1), ""));
  });
}
void BM_TicketReply(benchmark::State& s) {
  run(s, group::tickets, [](benchDatabase& d, std::int64_t i) {
    const std::int64_t t = i % (d.rows / 4) + 1;
    // The account is derived the same way as in the fill, (t - 1) / 10 + 1. fresh() makes the
    // request ID new on every iteration, so no request repeats.
    ticketWrite w{account((t - 1) / 10 + 1), "d", fresh("rb-"), "f",
                  "t" + std::to_string(t), "", "", "more", false, now};
    check(d.store->writeTicket(ctx(), w));
  });
}
void BM_StaffReply(benchmark::State& s) {
  run(s, group::tickets, [](benchDatabase& d, std::int64_t i) {
    const std::int64_t t = i % (d.rows / 4) + 1;
    check(d.store->staffReply(ctx(), "t" + std::to_string(t), fresh("sb-"),
                              "staff", "inProgress", now));
  });
}

// ---- connections
void BM_ConnectionsOfAccount(benchmark::State& s) {
  run(s, group::connections,
      [](benchDatabase& d, std::int64_t i) { check(d.store->connections(ctx(), account(i % d.accounts + 1), 0)); });
}
void BM_ConnectionsPage(benchmark::State& s) {
  run(s, group::connections, [](benchDatabase& d, std::int64_t) { check(d.store->connections(ctx(), "", 0)); });
}
void BM_ObserveConnectionOffer(benchmark::State& s) {
  run(s, group::connections, [](benchDatabase& d, std::int64_t i) {
    control::controlRequest r;
    r.account.accountID = account(i % d.accounts + 1);
    r.deviceCertificate.claims.deviceID = "c";
    r.hostDeviceID = "h";
    r.exchangeID = fresh("bench-");
    // The result is not checked, so failures here are timed like successes.
    d.store->observeConnection(ctx(), r, now);
  });
}
void BM_ExpireConnectionsNothingDue(benchmark::State& s) {
  run(s, group::connections, [](benchDatabase& d, std::int64_t) {
    check(d.store->expireConnections(ctx(), std::chrono::system_clock::time_point(std::chrono::milliseconds(now))));
  });
}

// ---- floors and holds
void BM_BareCommit(benchmark::State& s) {
  // Measured only on the 10,000-row connections database. Each exec is one single-row insert in
  // its own transaction.
  auto& d = database(group::connections, s.range(0));
  exec(*d.store, "CREATE TABLE IF NOT EXISTS bench_floor (v INTEGER)");
  for (auto _ : s) exec(*d.store, "INSERT INTO bench_floor VALUES (1)");
}
void BM_VacuumIntoHold(benchmark::State& s, group g) {
  auto& d = database(g, s.range(0));
  std::int64_t i = 0;
  for (auto _ : s) {
    const std::string path = d.dir + "/snapshot-" + std::to_string(++i);
    ::close(::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600));
    check(d.store->snapshotInto(ctx(), path));
    s.PauseTiming();
    std::filesystem::remove(path);
    s.ResumeTiming();
  }
}

// ---- control requests with the store attached
void BM_HeartbeatThroughControlStore(benchmark::State& s) {
  // range(0): 0 no store, 1 store with the device registered, 2 unregistered.
  control::controlStore store;
  auto& d = database(group::users, 10000);
  // The observer is attached only for arguments 1 and 2; argument 0 measures the control store
  // alone.
  if (s.range(0) != 0) store.setManagementObserver(d.store);
  control::controlRequest r;
  r.version = control::controlProtocolVersion;
  // account(1) and its deviceOf(1) exist in the 10,000-row database. Account 99,999,999 does not
  // exist there, so argument 2 pairs deviceOf(5) with an unregistered account.
  r.account.accountID = s.range(0) == 1 ? account(1) : account(99'999'999);
  auto& c = r.deviceCertificate.claims;
  c.version = 1;
  c.accountID = r.account.accountID;
  c.deviceID = s.range(0) == 1 ? deviceOf(1) : deviceOf(5);
  c.deviceName = "Bench Mac";
  c.deviceSigningPublicKey = platform::bytes(32, 0);
  c.capabilities = std::vector<std::string>{"controllable"};
  c.issuedAtMilliseconds = 1'700'000'000'000;
  c.serialNumber = platform::randomUUID();
  r.hostDeviceID = c.deviceID;
  r.signature.assign(64, 0);
  // A simulated clock that advances 1 ms per request.
  auto at = control::controlClock::time_point(std::chrono::milliseconds(1'760'000'000'000));
  std::uint64_t n = 0;
  auto send = [&](const std::string& op) {
    r.operation = op;
    r.issuedAtMilliseconds = static_cast<std::uint64_t>(control::unixMilliseconds(at));
    r.expiresAtMilliseconds = r.issuedAtMilliseconds + 60000;
    r.nonce.assign(32, 0);
    ++n;
    // The counter is copied into the nonce's first 8 bytes, so each request's nonce differs.
    std::memcpy(r.nonce.data(), &n, sizeof n);
    auto answer = store.process(r, at);
    if (!answer) {
      std::fprintf(stderr, "%s\n", answer.error().text().c_str());
      std::abort();
    }
    at += 1ms;
  };
  // One leaseUpsert runs before the timed loop, so only heartbeats are measured.
  send("leaseUpsert");
  for (auto _ : s) send("leaseHeartbeat");
}

}  // namespace

// Both table sizes, reported in microseconds of real time.
#define SIZES Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond)->UseRealTime()
BENCHMARK(BM_User)->SIZES;
BENCHMARK(BM_UsersPage)->SIZES;
BENCHMARK(BM_UsersSearchAllowListed)->SIZES;
BENCHMARK(BM_UsersOffset100000)->Arg(1000000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DevicesOfAccount)->SIZES;
BENCHMARK(BM_DevicesPage)->SIZES;
BENCHMARK(BM_RegisterExisting)->SIZES;
BENCHMARK(BM_ObserveSignedDevice)->SIZES;
// A fixed iteration count limits how many new accounts the benchmark adds.
BENCHMARK(BM_NewAccountCountAllowListed)->SIZES->Iterations(50);
BENCHMARK(BM_SummaryAllowListed)->SIZES->Iterations(20);
BENCHMARK(BM_PairingsOfAccount)->SIZES;
BENCHMARK(BM_PairingsPage)->SIZES;
BENCHMARK(BM_RecordPairing)->SIZES;
// Three iterations only, since the reconciliation walks the table.
BENCHMARK(BM_ReconcileAllowListed)->SIZES->Iterations(3);
BENCHMARK(BM_TicketsOfAccount)->SIZES;
BENCHMARK(BM_TicketsOfStatus)->SIZES;
BENCHMARK(BM_TicketsOfAccountAndStatus)->SIZES;
BENCHMARK(BM_TicketWithMessages)->SIZES;
BENCHMARK(BM_TicketReply)->SIZES;
BENCHMARK(BM_StaffReply)->SIZES;
BENCHMARK(BM_ConnectionsOfAccount)->SIZES;
BENCHMARK(BM_ConnectionsPage)->SIZES;
BENCHMARK(BM_ObserveConnectionOffer)->SIZES;
BENCHMARK(BM_ExpireConnectionsNothingDue)->SIZES;
// One size only: the commit floor does not depend on table size.
BENCHMARK(BM_BareCommit)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_VacuumIntoHold, users, group::users)->SIZES->Iterations(2);
BENCHMARK_CAPTURE(BM_VacuumIntoHold, connections, group::connections)->SIZES->Iterations(2);
BENCHMARK(BM_HeartbeatThroughControlStore)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
