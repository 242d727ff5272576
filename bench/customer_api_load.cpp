// Load driver for POST "/v1/customer" of a running registration service
// over keep-alive TLS, beside the bound its work has: every accepted request
// refreshes its device's sighting, one SQLite commit, so the physical bound
// is the rate of a bare one-row commit with the store's pragmas in the
// database's own directory, measured in the same run.
//
//   customer_api_load -port P -ca CERT -server-pid PID -audience SERVICE_ID
//                     -db-dir DIR [-connections N] [-devices N] [-pace R]
//
// Registers one account per device ("register"), then sends pre-signed
// "profile" and "tickets" requests alternately from `connections`
// connections, each bound to its own loopback source address and paced to R
// requests per second (burst 1), so that the per-peer limiter (60 burst,
// 10/s) and the per-device limiter (20 burst, 1/s) never refuse: each device
// signs at most 15 requests. Prints "name: value" lines; a 429 is reported.
#include <sqlite3.h>

#include "bench/control_api_load_support.hpp"
#include "relay/management/zellquarry_customer_codec.hpp"

namespace {

using namespace loadbench;

// Builds one complete HTTP/1.1 request. The envelope carries the device's account profile, its
// certificate, a fresh 32-byte nonce and the current wall-clock time in milliseconds. The device
// signs management::managementSigningBytes of the filled envelope, so every other field must be
// set before the signature is computed. The JSON body's byte length goes into Content-Length. No
// Connection header is sent, so the connection stays open under HTTP/1.1's default keep-alive.
std::string customerRequest(const device& d, const std::string& audience, const std::string& payload) {
  management::managementRequest r;
  r.version = 1;
  r.audience = audience;
  r.account = d.owner->profile;
  r.deviceCertificate = d.certificate;
  // The time is stamped when the request is signed, not when it is sent. main therefore signs the
  // load requests just before their phase, so they are still inside the server's window when they
  // arrive.
  r.issuedAt = static_cast<std::int64_t>(wallMilliseconds());
  r.nonce = platform::randomBytes(32);
  r.payload.assign(payload.begin(), payload.end());
  r.signature = signRequest(d, platform::asBytes(management::managementSigningBytes(r)));
  const std::string body = platform::json::encode(r);
  return fmt::format("POST /v1/customer HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                     "Content-Length: {}\r\n\r\n{}",
                     body.size(), body);
}

// `members` must be JSON object members that are already formatted and carry no braces; they are
// added after a comma. For example, payload("profile") gives
// {"operation":"profile","requestID":"<uuid>"}. Each call draws a new random requestID, so no two
// payloads are alike.
std::string payload(const std::string& operation, const std::string& members = "") {
  std::string out = R"({"operation":")" + operation + R"(","requestID":")" + platform::randomUUID() + "\"";
  if (!members.empty()) out += "," + members;
  return out + "}";
}

// Commits per second of a bare one-row update with the store's pragmas, in
// `directory`, over `seconds`.
double bareCommitRate(const std::string& directory, double seconds) {
  // The scratch file sits in the database's own directory, so the commit measures the same
  // filesystem. Leftover WAL and shared-memory files from an earlier run are removed first.
  const std::string path = directory + "/bench-commit.sqlite";
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  sqlite3* db = nullptr;
  // When the file cannot be opened the rate is 0. main then uses the other measurement as the
  // bound, or prints a ratio of 0 if both are 0.
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 0;
  sqlite3_exec(db,
               "PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; "
               "PRAGMA synchronous = FULL; PRAGMA secure_delete = ON; PRAGMA max_page_count = 262144;"
               "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER NOT NULL); INSERT INTO t VALUES (1, 0);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* update = nullptr;
  // Each step runs outside any explicit transaction, so it is its own autocommit transaction: one
  // step is one commit.
  sqlite3_prepare_v2(db, "UPDATE t SET v = v + 1 WHERE id = 1", -1, &update, nullptr);
  std::uint64_t commits = 0;
  const auto start = steady::now();
  double took = 0;
  // `took` is refreshed on every check, so the division below uses the real elapsed time. The loop
  // also ends at the first step that does not return SQLITE_DONE.
  while ((took = std::chrono::duration<double>(steady::now() - start).count()) < seconds) {
    if (sqlite3_step(update) != SQLITE_DONE) break;
    sqlite3_reset(update);
    ++commits;
  }
  sqlite3_finalize(update);
  sqlite3_close(db);
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  // Example: 1,500 commits over 3.0 s gives 500 commits per second.
  return static_cast<double>(commits) / took;
}

// Totals of one runPhase across every connection. It holds counts keyed by HTTP status, every
// latency in milliseconds, transport failures, the first non-200 text found in connection order,
// and the phase's wall time in seconds.
struct phase {
  std::map<int, std::size_t> statuses;
  std::vector<double> latencies;
  std::size_t failures = 0;
  std::string refusal;
  double wall = 0;
};

phase runPhase(clientPool& pool, std::vector<client>& clients, std::vector<std::vector<std::string>>& perConnection,
               double pace, bool busy) {
  std::vector<connectionJob> jobs(clients.size());
  for (std::size_t c = 0; c < clients.size(); ++c)
    for (const auto& r : perConnection[c]) {
      jobs[c].requests.push_back(&r);
      // Every request gets kind 0, so the latencies are not split by operation.
      jobs[c].kinds.push_back(0);
    }
  const auto start = steady::now();
  for (std::size_t c = 0; c < clients.size(); ++c)
    if (clients[c].stream) asio::co_spawn(pool.context(c), runJob(jobs[c], clients[c], 1, pace), asio::detached);
  pool.run(busy);
  phase out;
  // Wall time runs from before the first spawn until pool.run returns, so it covers the slowest
  // connection.
  out.wall = std::chrono::duration<double>(steady::now() - start).count();
  for (auto& j : jobs) {
    for (auto [s, n] : j.result.statuses) out.statuses[s] += n;
    out.failures += j.result.failures;
    // The refusal kept is the first in connection order, not the earliest in time.
    if (out.refusal.empty()) out.refusal = j.result.firstRefusal;
    for (auto [kind, ms] : j.result.latencies) out.latencies.push_back(ms);
  }
  return out;
}

// `p` is not const because statuses[200] uses operator[], which adds a zero entry when no 200 was
// seen. The printed rate counts successes only.
void printPhase(const char* name, phase& p) {
  std::string st;
  for (auto [s, n] : p.statuses) st += fmt::format(" {}:{}", s, n);
  std::printf("%s_statuses:%s  failures: %zu\n", name, st.c_str(), p.failures);
  // %.300s prints at most 300 characters of the refused response.
  if (!p.refusal.empty()) std::printf("%s_first_non_200: %.300s\n", name, p.refusal.c_str());
  std::printf("%s_wall_seconds: %.3f\n", name, p.wall);
  std::printf("%s_requests_per_second: %.0f\n", name, static_cast<double>(p.statuses[200]) / p.wall);
  printLatencies(name, p.latencies);
}

}  // namespace

int main(int argc, char** argv) {
  commonOptions o;
  std::string audience, dbDir;
  std::uint64_t connections = 0, devices = 0, requestsPerDevice = 0;
  double pace = 0, commitSeconds = 0;
  platform::flagSet fs("customer_api_load");
  fs.text("host", &o.host, "127.0.0.1", "server address");
  fs.unsignedInteger("port", &o.port, 0, "server port");
  fs.text("ca", &o.caFile, "", "PEM certificate that signs the server's");
  fs.unsignedInteger("server-pid", &o.serverPID, 0, "server process, for /proc CPU time");
  fs.unsignedInteger("threads", &o.threads, 3, "client I/O threads");
  fs.unsignedInteger("sign-threads", &o.signThreads, 8, "threads that pre-sign requests");
  fs.unsignedInteger("source-base", &o.sourceBase, 40, "second octet of the first loopback source address");
  fs.text("audience", &audience, "", "the service ID the envelopes are addressed to");
  fs.text("db-dir", &dbDir, "", "directory of the management database (for the bare commit rate)");
  fs.unsignedInteger("connections", &connections, 400, "connections (one source address each)");
  fs.unsignedInteger("devices", &devices, 2000, "devices, one account each");
  fs.unsignedInteger("requests-per-device", &requestsPerDevice, 15, "load requests each device signs");
  fs.number("pace", &pace, 9, "requests per second per connection (the per-peer refill is 10)");
  fs.number("commit-seconds", &commitSeconds, 3, "seconds of each bare-commit measurement");
  fs.parseOrExit(argc, argv);
  // These five flags have no usable default. A missing one ends the run with exit code 2.
  if (!o.port || o.caFile.empty() || !o.serverPID || audience.empty() || dbDir.empty()) {
    std::fprintf(stderr, "-port, -ca, -server-pid, -audience and -db-dir are required\n");
    return 2;
  }
  // Accounts and devices, one device each.
  std::vector<account> accounts(devices);
  std::vector<device> signers(devices);
  // Key generation and certificate signing run in parallel. Each index writes only its own slots,
  // so no lock is needed.
  parallelFor(devices, static_cast<unsigned>(o.signThreads), [&](std::size_t i) {
    accounts[i] = newAccount();
    signers[i] = newDevice(accounts[i], "controllable", "Bench " + std::to_string(i));
  });
  auto tls = clientTLS(o);
  clientPool pool(static_cast<unsigned>(o.threads));
  std::vector<client> clients(connections);
  std::size_t failed = 0;
  // Connection i is bound to sourceAddress(sourceBase, i), so every connection reaches the server
  // from its own loopback peer address.
  connectAll(clients, pool, *tls, o, [&](std::size_t i) { return sourceAddress(static_cast<unsigned>(o.sourceBase), i); },
             failed);
  std::printf("connections: %llu (one loopback source address each, %zu failed), devices: %llu\n",
              static_cast<unsigned long long>(connections), failed, static_cast<unsigned long long>(devices));

  // Registration: one request per device.
  std::vector<std::vector<std::string>> registration(connections), load(connections);
  const std::string members =
      R"("name":"Bench","email":"bench@example.com","consentRevision":"2026-10-20","platform":"macOS",)"
      R"("osVersion":"15.1","appVersion":"2.0")";
  // Device i goes to connection i % connections. With the defaults, 2,000 devices over 400
  // connections gives 5 registrations per connection.
  for (std::size_t i = 0; i < devices; ++i)
    registration[i % connections].push_back(customerRequest(signers[i], audience, payload("register", members)));
  phase reg = runPhase(pool, clients, registration, pace, false);
  printPhase("register", reg);

  // The first bare-commit measurement is taken after registration and before the load.
  const double commitsBefore = bareCommitRate(dbDir, commitSeconds);
  // The load: "profile" and "tickets" in turn, signed now (120 s window).
  std::vector<std::pair<std::size_t, std::size_t>> slots;
  // Slots are ordered by k first, so a device's k-th request comes before any device's (k+1)-th.
  // With the defaults, 2,000 × 15 = 30,000 requests, 75 per connection, which take about 8.3 s at
  // 9 per second.
  for (std::size_t k = 0; k < requestsPerDevice; ++k)
    for (std::size_t i = 0; i < devices; ++i) slots.push_back({i, k});
  std::vector<std::string> bodies(slots.size());
  const auto signStart = steady::now();
  parallelFor(slots.size(), static_cast<unsigned>(o.signThreads), [&](std::size_t n) {
    const auto [i, k] = slots[n];
    // Even k sends "profile" and odd k sends "tickets", so each device alternates, starting with
    // "profile".
    bodies[n] = customerRequest(signers[i], audience, k % 2 == 0 ? payload("profile") : payload("tickets"));
  });
  const double signSeconds = std::chrono::duration<double>(steady::now() - signStart).count();
  // This uses the same i % connections mapping as registration, so each device's requests leave
  // from the same source address it registered from.
  for (std::size_t n = 0; n < slots.size(); ++n) load[slots[n].first % connections].push_back(std::move(bodies[n]));
  // The device buckets refill one token a second after the registration.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Server CPU is read before and after the load phase only, so the figure excludes registration
  // and the commit measurements.
  const double serverCPU0 = processCPUSeconds(static_cast<int>(o.serverPID));
  phase run = runPhase(pool, clients, load, pace, o.busyPoll);
  const double serverCPU = processCPUSeconds(static_cast<int>(o.serverPID)) - serverCPU0;
  const double commitsAfter = bareCommitRate(dbDir, commitSeconds);

  // The offered rate is pace × connections, for example 9 × 400 = 3,600 per second; it is not the
  // achieved rate.
  std::printf("load_requests: %zu pre-signed in %.2f s, offered %.0f/s (%llu connections at %.1f/s)\n", slots.size(),
              signSeconds, pace * static_cast<double>(connections), static_cast<unsigned long long>(connections), pace);
  printPhase("customer", run);
  std::printf("rate_limited_429: %zu\n", run.statuses[429] + reg.statuses[429]);
  const double rps = static_cast<double>(run.statuses[200]) / run.wall;
  const double bound = std::max(commitsBefore, commitsAfter);
  std::printf("bare_commit_per_second: before %.0f  after %.0f  (bound: the larger)\n", commitsBefore, commitsAfter);
  // Example: 2,800 successful requests per second against a bound of 4,000 commits per second
  // gives 0.70.
  std::printf("customer_to_commit_ratio: %.2f (goal at least 0.70)\n", bound > 0 ? rps / bound : 0.0);
  // Cores used is server CPU seconds divided by the load phase's wall seconds.
  std::printf("server_cpu_seconds: %.2f  server_cores_used: %.2f\n", serverCPU, serverCPU / run.wall);
  // Exits 0 only if no 429 came back in either phase and the load phase had no transport failures.
  // Other non-200 statuses and registration failures do not change the exit code.
  return run.statuses[429] + reg.statuses[429] == 0 && run.failures == 0 ? 0 : 1;
}
