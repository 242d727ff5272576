// Load driver for POST "/v2/control" of a running relay over keep-alive TLS.
//
//   control_api_load -mode throughput -operation heartbeat|pairs|allocate ...
//     Pre-signs every request, then sends them from many connections, each
//     bound to its own loopback source address, and reports requests per
//     second, latency percentiles and the server's CPU time (from
//     /proc/<pid>/stat) beside the Ed25519 verification rate of one core
//     measured in the same run: in short bursts during the load (the figure
//     the ratio uses) and quietly before and after it. "allocate": each
//     controller alternates "allocateRelay" and the "reportSession" that
//     closes it, so no account holds more than one slot; with
//     -session-store (the relay's -commercial-session-store file) the rate is
//     also set beside the rewrite bound of that file measured after the load
//     (three rewrites per pair: reserve, bind, release).
//   control_api_load -mode longpoll ...
//     Holds N long-polling "fetchDescriptions" (each device polls its own
//     mailbox), samples the server's resident memory, then wakes each poll
//     with one "publishDescription" and reports the wake latency percentiles.
//   control_api_load -mode churn ...
//     A few busy connections, each replaced after N answers (or when its
//     address's per-peer bucket runs low) by one from another loopback source
//     address, over a mix of leases, heartbeats and mailbox exchanges; prints
//     a per-second timeline (bench/control_api_load_churn.cpp).
//
// The service limits requests per peer address (60 burst, 20/s) and per
// signing device (20 burst, 4/s), and holds at most 10000 buckets of each.
// The driver stays inside them: every connection has its own source address
// and paces itself with a bucket a little below the server's, and no device
// signs more requests than its burst. Output is "name: value" lines.
#include "bench/control_api_load_support.hpp"
#include "bench/control_api_load_churn.hpp"

namespace {

using namespace loadbench;

// ------------------------------------------------------------ throughput

// A session usage report of one relayed minute that ended just now.
std::string sessionReportPayload() {
  const std::uint64_t now = wallMilliseconds();
  return fmt::format(
      R"({{"version":1,"startedAtMilliseconds":{},"endedAtMilliseconds":{},"result":"completed",)"
      R"("pathSwitchCount":0,"segments":[{{"path":"veltHarrowRelay","relayRegion":"local",)"
      R"("durationMilliseconds":59000,"bytesSent":1000,"bytesReceived":1000,)"
      R"("averageBitrateBitsPerSecond":1000,"p95BitrateBitsPerSecond":2000}}]}})",
      now - 60000, now - 1000);
}

// Seconds per writePrivateStateFile of `bytes` bytes in `directory`, the
// median of `rounds`.
double rewriteSeconds(const std::string& directory, std::size_t bytes, int rounds) {
  const std::string path = directory + "/.control-api-load-rewrite.json";
  const platform::bytes data(bytes, 'x');
  std::vector<double> took;
  for (int i = 0; i < rounds; ++i) {
    const auto start = steady::now();
    if (platform::writePrivateStateFile(path, data, ".control-api-load-rewrite-*")) return 0;
    took.push_back(std::chrono::duration<double>(steady::now() - start).count());
  }
  std::remove(path.c_str());
  std::sort(took.begin(), took.end());
  return took[took.size() / 2];
}

int runThroughput(const commonOptions& o, const std::string& operation, std::uint64_t connections,
                  std::uint64_t devicesPerConnection, std::uint64_t requestsPerDevice, double verifySeconds,
                  const std::string& sessionStore, double paceBurst, double paceRate) {
  const bool pairs = operation == "pairs";
  const bool allocating = operation == "allocate";
  if (!pairs && !allocating && operation != "heartbeat") {
    std::fprintf(stderr, "-operation must be heartbeat, pairs or allocate\n");
    return 2;
  }
  // Lease, allocation and session report operations take the account locks
  // and validate twice; mailbox operations validate once. A validation
  // checks two signatures: the account's over the membership claims and the
  // device's over the request.
  const int verificationsPerRequest = pairs ? 2 : 4;
  const bool twoDevices = pairs || allocating;

  // Identities: heartbeat, one host per account; pairs, a host and a
  // controller per account.
  const std::size_t units = connections * devicesPerConnection;
  std::vector<account> accounts(units);
  std::vector<device> hosts(units), controllers(twoDevices ? units : 0);
  parallelFor(units, o.signThreads, [&](std::size_t i) {
    accounts[i] = newAccount();
    hosts[i] = newDevice(accounts[i], "controllable", "Studio Mac");
    if (twoDevices) controllers[i] = newDevice(accounts[i], "controller", "Travel iPad");
  });

  auto tls = clientTLS(o);
  clientPool pool(static_cast<unsigned>(o.threads));
  std::vector<client> clients(connections);
  std::size_t connectFailures = 0;
  connectAll(clients, pool, *tls, o, [&](std::size_t i) { return sourceAddress(o.sourceBase, i); },
             connectFailures);
  if (connectFailures) {
    std::fprintf(stderr, "%zu connections failed\n", connectFailures);
    return 1;
  }

  // Warm-up: every host takes its lease (one device token each).
  {
    std::vector<requestSpec> specs;
    // An allocation needs the host's lease for the whole load: the longest one.
    for (auto& h : hosts) specs.push_back({&h, "leaseUpsert", h.id(), {}, {}, {}, {}, allocating ? 90000u : 60000u});
    auto bodies = buildAll(specs, o.signThreads);
    std::vector<connectionJob> jobs(connections);
    for (std::size_t i = 0; i < units; ++i) {
      jobs[i / devicesPerConnection].requests.push_back(&bodies[i]);
      jobs[i / devicesPerConnection].kinds.push_back(0);
    }
    for (std::size_t c = 0; c < connections; ++c)
      asio::co_spawn(pool.context(c), runJob(jobs[c], clients[c], 50, 18), asio::detached);
    pool.run();
    std::size_t ok = 0;
    for (auto& j : jobs) ok += j.result.statuses[200];
    if (ok != units) {
      for (auto& j : jobs)
        if (!j.result.firstRefusal.empty()) {
          std::fprintf(stderr, "warm-up refusal: %s\n", j.result.firstRefusal.c_str());
          break;
        }
      std::fprintf(stderr, "warm-up: %zu of %zu leases\n", ok, units);
      return 1;
    }
  }

  const verifyRate verify = measureVerification(verifySeconds);

  // Pre-signed load: per connection, round r sends every device's r-th
  // request (pairs: the controller's offer, then the host's fetch of that
  // exchange), so a device's requests are spread over the run.
  std::vector<requestSpec> specs;
  std::vector<int> kinds;
  std::vector<std::size_t> owner;
  for (std::size_t c = 0; c < connections; ++c) {
    for (std::uint64_t r = 0; r < requestsPerDevice; ++r) {
      for (std::uint64_t d = 0; d < devicesPerConnection; ++d) {
        const std::size_t u = c * devicesPerConnection + d;
        const device& h = hosts[u];
        if (allocating) {
          // One request in two: the allocation, then the report closing it.
          if (r % 2) continue;
          const device& k = controllers[u];
          const std::string exchange = platform::randomUUID();
          requestSpec allocate{&k, "allocateRelay", h.id(), {}, exchange, {}, {}, 110000};
          allocate.directProbeCount = 1;
          allocate.directProbeElapsedMilliseconds = 2000;
          specs.push_back(std::move(allocate));
          kinds.push_back(3);
          owner.push_back(c);
          specs.push_back({&k, "reportSession", h.id(), {}, exchange, {}, sessionReportPayload(), 110000});
          kinds.push_back(4);
          owner.push_back(c);
        } else if (pairs) {
          const device& k = controllers[u];
          const std::string exchange = platform::randomUUID();
          specs.push_back({&k, "publishDescription", h.id(), h.id(), exchange, platform::randomUUID(),
                           std::string(600, 'o'), 110000});
          kinds.push_back(1);
          owner.push_back(c);
          specs.push_back({&h, "fetchDescriptions", h.id(), h.id(), exchange, {}, {}, 110000});
          kinds.push_back(2);
          owner.push_back(c);
        } else {
          specs.push_back({&h, "leaseHeartbeat", h.id(), {}, {}, {}, {}, 60000});
          kinds.push_back(0);
          owner.push_back(c);
        }
      }
    }
  }
  const auto signStart = steady::now();
  auto bodies = buildAll(specs, o.signThreads);
  const double signSeconds = std::chrono::duration<double>(steady::now() - signStart).count();
  std::vector<connectionJob> jobs(connections);
  for (std::size_t i = 0; i < specs.size(); ++i) {
    jobs[owner[i]].requests.push_back(&bodies[i]);
    jobs[owner[i]].kinds.push_back(kinds[i]);
  }
  // Let the server's peer and device buckets refill after the warm-up.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  // The session store's size, sampled while the load runs: the rewrite
  // bound is measured for the mean of what the relay rewrote.
  std::atomic<bool> loading{true};
  std::vector<std::uintmax_t> storeSizes;
  std::thread storeSampler;
  if (allocating && !sessionStore.empty()) {
    storeSampler = std::thread([&] {
      while (loading.load()) {
        std::error_code ec;
        if (const auto n = std::filesystem::file_size(sessionStore, ec); !ec) storeSizes.push_back(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  const double serverCPU0 = processCPUSeconds(static_cast<int>(o.serverPID));
  const double selfCPU0 = selfCPUSeconds();
  const auto start = steady::now();
  interleavedVerification verifyDuring;
  for (std::size_t c = 0; c < connections; ++c)
    asio::co_spawn(pool.context(c), runJob(jobs[c], clients[c], paceBurst, paceRate), asio::detached);
  pool.run(o.busyPoll);
  const verifyRate during = verifyDuring.finish();
  const double wall = std::chrono::duration<double>(steady::now() - start).count();
  const double serverCPU = processCPUSeconds(static_cast<int>(o.serverPID)) - serverCPU0;
  const double selfCPU = selfCPUSeconds() - selfCPU0;
  loading = false;
  if (storeSampler.joinable()) storeSampler.join();

  std::map<int, std::size_t> statuses;
  std::size_t failures = 0;
  double paced = 0;
  std::vector<double> all, publish, fetch, allocations, reports;
  std::string refusal;
  for (auto& j : jobs) {
    for (auto [s, n] : j.result.statuses) statuses[s] += n;
    failures += j.result.failures;
    paced += j.result.pacedSeconds;
    if (refusal.empty()) refusal = j.result.firstRefusal;
    for (auto [kind, ms] : j.result.latencies) {
      all.push_back(ms);
      if (kind == 1) publish.push_back(ms);
      if (kind == 2) fetch.push_back(ms);
      if (kind == 3) allocations.push_back(ms);
      if (kind == 4) reports.push_back(ms);
    }
  }
  const verifyRate verifyAfter = measureVerification(verifySeconds);
  const double ok = static_cast<double>(statuses[200]);
  const double rps = ok / wall;
  const double serverCores = serverCPU / wall;

  std::printf("operation: %s\n", pairs        ? "publishDescription + fetchDescriptions pairs"
                                : allocating ? "allocateRelay + reportSession pairs"
                                             : "leaseHeartbeat");
  std::printf("connections: %llu (one loopback source address each), devices: %zu, accounts: %zu\n",
              static_cast<unsigned long long>(connections), units * (twoDevices ? 2 : 1), units);
  std::printf("requests: %zu pre-signed in %.2f s on %llu threads\n", specs.size(), signSeconds,
              static_cast<unsigned long long>(o.signThreads));
  std::string st;
  for (auto [s, n] : statuses) st += fmt::format(" {}:{}", s, n);
  std::printf("statuses:%s  failures: %zu\n", st.c_str(), failures);
  if (!refusal.empty()) std::printf("first non-200: %.300s\n", refusal.c_str());
  std::printf("wall_seconds: %.3f\n", wall);
  std::printf("requests_per_second: %.0f\n", rps);
  printLatencies("all", all);
  if (pairs) {
    printLatencies("publish", publish);
    printLatencies("fetch", fetch);
  }
  if (allocating) {
    printLatencies("allocateRelay", allocations);
    printLatencies("reportSession", reports);
    std::printf("allocations_per_second: %.0f\n", static_cast<double>(allocations.size()) / wall);
  }
  std::printf("client_pacing_wait_seconds_total: %.2f (summed over connections)\n", paced);
  std::printf("server_cpu_seconds: %.2f  server_cores_used: %.2f\n", serverCPU, serverCores);
  std::printf("client_cpu_seconds: %.2f  client_cores_used: %.2f\n", selfCPU, selfCPU / wall);
  printVerificationSummary(static_cast<std::size_t>(ok), serverCPU, verify, during, verifyAfter,
                           verificationsPerRequest, "goal >= 70%; ");
  if (allocating && !sessionStore.empty()) {
    std::uintmax_t total = 0, largest = 0;
    for (auto n : storeSizes) total += n, largest = std::max(largest, n);
    const auto bytes = storeSizes.empty() ? std::size_t{0} : static_cast<std::size_t>(total / storeSizes.size());
    const std::string directory = std::filesystem::path(sessionStore).parent_path().string();
    const double rewrite = bytes ? rewriteSeconds(directory, bytes, 50) : 0;
    if (rewrite > 0) {
      const double bound = 1 / (3 * rewrite);  // pairs per second
      const double pairRate = static_cast<double>(allocations.size()) / wall;
      std::printf("session_store_bytes_during_load: mean %zu, largest %ju (%zu samples)  rewrite_seconds_median: %.6f\n",
                  bytes, largest, storeSizes.size(), rewrite);
      std::printf("rewrite_bound_pairs_per_second: %.0f (three rewrites per pair)\n", bound);
      std::printf("ratio_to_rewrite_bound: %.1f%% (goal >= 70%%)\n", 100.0 * pairRate / bound);
    } else {
      std::printf("session store %s: not measured\n", sessionStore.c_str());
    }
  }
  return (failures == 0 && statuses.size() == 1) ? 0 : 1;
}

// ------------------------------------------------------------ long poll

int runLongPoll(const commonOptions& o, std::uint64_t polls, std::uint64_t pollsPerAddress,
                std::uint64_t publishers, double publishRate, std::uint64_t waitMilliseconds) {
  if (polls % 2) ++polls;
  const std::size_t pairsCount = polls / 2;
  std::vector<account> accounts(pairsCount);
  std::vector<device> hosts(pairsCount), controllers(pairsCount);
  parallelFor(pairsCount, o.signThreads, [&](std::size_t i) {
    accounts[i] = newAccount();
    hosts[i] = newDevice(accounts[i], "controllable", "Studio Mac");
    controllers[i] = newDevice(accounts[i], "controller", "Travel iPad");
  });
  const int pid = static_cast<int>(o.serverPID);
  const long rssStart = residentKiB(pid);

  auto tls = clientTLS(o);
  clientPool pool(static_cast<unsigned>(o.threads));
  std::size_t failed = 0;
  // Publishers first, on their own addresses after the pollers' range.
  const std::size_t pollAddresses = (polls + pollsPerAddress - 1) / pollsPerAddress;
  std::vector<client> pubs(publishers);
  connectAll(pubs, pool, *tls, o, [&](std::size_t i) { return sourceAddress(o.sourceBase, pollAddresses + i); },
             failed);
  if (failed) return 1;

  // Warm-up: hosts take their leases, so the controllers' offers find them.
  {
    std::vector<requestSpec> specs;
    for (auto& h : hosts) specs.push_back({&h, "leaseUpsert", h.id(), {}, {}, {}, {}, 90000});
    auto bodies = buildAll(specs, o.signThreads);
    std::vector<connectionJob> jobs(publishers);
    for (std::size_t i = 0; i < specs.size(); ++i) {
      jobs[i % publishers].requests.push_back(&bodies[i]);
      jobs[i % publishers].kinds.push_back(0);
    }
    for (std::size_t c = 0; c < publishers; ++c)
      asio::co_spawn(pool.context(c), runJob(jobs[c], pubs[c], 50, 18), asio::detached);
    pool.run();
    std::size_t ok = 0;
    for (auto& j : jobs) ok += j.result.statuses[200];
    if (ok != specs.size()) {
      std::fprintf(stderr, "warm-up: %zu of %zu leases\n", ok, specs.size());
      return 1;
    }
  }

  // Poll i: even i the host's own mailbox, odd i the controller's. Publish i
  // wakes poll i: the controller's offer to the host, the host's answer to
  // the controller.
  std::vector<requestSpec> pollSpecs, pubSpecs;
  const std::string waitHeader = fmt::format("X-VeltHarrow-Control-Wait-Milliseconds: {}\r\n", waitMilliseconds);
  for (std::size_t p = 0; p < pairsCount; ++p) {
    const device& h = hosts[p];
    const device& k = controllers[p];
    const std::string exchange = platform::randomUUID();
    pollSpecs.push_back({&h, "fetchDescriptions", h.id(), h.id(), {}, {}, {}, 115000, waitHeader});
    pollSpecs.push_back({&k, "fetchDescriptions", h.id(), k.id(), {}, {}, {}, 115000, waitHeader});
    pubSpecs.push_back({&k, "publishDescription", h.id(), h.id(), exchange, platform::randomUUID(),
                        std::string(600, 'o'), 115000});
    pubSpecs.push_back({&h, "publishDescription", h.id(), k.id(), exchange, platform::randomUUID(),
                        std::string(600, 'a'), 115000});
  }

  std::vector<client> pollers(polls);
  connectAll(pollers, pool, *tls, o, [&](std::size_t i) { return sourceAddress(o.sourceBase, i / pollsPerAddress); },
             failed);
  if (failed) {
    std::fprintf(stderr, "%zu poll connections failed\n", failed);
    return 1;
  }
  auto pollBodies = buildAll(pollSpecs, o.signThreads);
  auto pubBodies = buildAll(pubSpecs, o.signThreads);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long rssConnected = residentKiB(pid);

  // The polls: each writes its request and waits for the answer on its own.
  std::vector<steady::time_point> answeredAt(polls);
  std::vector<std::atomic<int>> pollStatus(polls);  // the watchdog reads them too
  std::vector<char> pollWoken(polls, 0);
  std::atomic<std::size_t> early{0};
  std::atomic<bool> publishing{false};
  std::vector<std::thread> runners;
  for (std::size_t i = 0; i < polls; ++i) {
    asio::co_spawn(
        pool.context(i),
        [&, i]() -> asio::awaitable<void> {
          try {
            co_await asio::async_write(*pollers[i].stream, asio::buffer(pollBodies[i]), use_awaitable);
            httpAnswer a = co_await readAnswer(pollers[i]);
            answeredAt[i] = steady::now();
            pollStatus[i] = a.status;
            if (!publishing.load()) ++early;
            pollWoken[i] = a.body.find("\"message\":\"mailbox\"") != std::string::npos &&
                           a.body.find("\"descriptions\":[{") != std::string::npos;
          } catch (const std::exception&) {
            pollStatus[i] = -1;
          }
        },
        asio::detached);
  }
  const double serverCPUBefore = processCPUSeconds(pid);
  // The publishers' streams belong to the pool's contexts while their
  // coroutines run on pubContext: a pool context must keep running after its
  // last poll is answered, or a publisher's read completion queued on it is
  // never delivered.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  for (std::size_t t = 0; t < o.threads; ++t) keepRunning.emplace_back(pool.context(t).get_executor());
  for (std::size_t t = 0; t < o.threads; ++t) runners.emplace_back([&, t] { pool.context(t).run(); });
  const auto pollStart = steady::now();
  // The polls are in once the server's CPU time stops moving.
  double last = processCPUSeconds(pid);
  for (int quiet = 0, rounds = 0; quiet < 3 && rounds < 50; ++rounds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double now = processCPUSeconds(pid);
    quiet = (now - last < 0.02) ? quiet + 1 : 0;
    last = now;
  }
  const double pollSetupSeconds = std::chrono::duration<double>(steady::now() - pollStart).count();
  const double pollCPU = last - serverCPUBefore;
  const long rssWaiting = residentKiB(pid);

  // Wake every poll with one publish, paced to `publishRate` in total.
  publishing = true;
  std::vector<steady::time_point> sentAt(polls), publishedAt(polls);
  std::vector<std::atomic<int>> pubStatus(polls);
  const auto publishStart = steady::now();
  asio::io_context pubContext(1);
  // Per publisher, for the watchdog: 1 writing, 2 reading the answer.
  std::vector<std::atomic<int>> pubPhase(publishers);
  for (std::size_t c = 0; c < publishers; ++c) {
    asio::co_spawn(
        pubContext,
        [&, c]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor);
          for (std::size_t i = c; i < polls; i += publishers) {
            timer.expires_at(publishStart + std::chrono::duration_cast<steady::duration>(
                                                std::chrono::duration<double>(static_cast<double>(i) / publishRate)));
            co_await timer.async_wait(use_awaitable);
            sentAt[i] = steady::now();
            try {
              pubPhase[c] = 1;
              co_await asio::async_write(*pubs[c].stream, asio::buffer(pubBodies[i]), use_awaitable);
              pubPhase[c] = 2;
              httpAnswer a = co_await readAnswer(pubs[c]);
              pubPhase[c] = 0;
              publishedAt[i] = steady::now();
              pubStatus[i] = a.status;
            } catch (const std::exception&) {
              pubStatus[i] = -1;
              co_return;
            }
          }
        },
        asio::detached);
  }
  // A run that does not end says which requests still have no answer.
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    for (int waited = 0; waited < 1200 && !finished.load(); ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (waited % 300 != 299) continue;
      std::size_t polling = 0, unpublished = 0;
      std::string first;
      for (std::size_t i = 0; i < polls; ++i) {
        if (pollStatus[i] == 0 && polling++ < 3) first += fmt::format(" poll {}", i);
        if (pubStatus[i] == 0 && unpublished++ < 3)
          first += fmt::format(" publish {} (its connection {})", i, pubPhase[i % publishers] == 1 ? "writing" : "reading");
      }
      std::fprintf(stderr, "still waiting: %zu polls, %zu publishes without an answer:%s\n", polling, unpublished,
                   first.c_str());
    }
  });
  pubContext.run();
  const double publishSeconds = std::chrono::duration<double>(steady::now() - publishStart).count();
  keepRunning.clear();
  for (auto& t : runners) t.join();
  finished = true;
  watchdog.join();
  const long rssAfter = residentKiB(pid);

  std::map<int, std::size_t> pollStatuses, pubStatuses;
  std::vector<double> wakeFromSend, wakeFromAnswer;
  std::size_t woken = 0;
  for (std::size_t i = 0; i < polls; ++i) {
    ++pollStatuses[pollStatus[i]];
    ++pubStatuses[pubStatus[i]];
    if (pollStatus[i] == 200 && pollWoken[i] && pubStatus[i] == 200) {
      ++woken;
      wakeFromSend.push_back(std::chrono::duration<double, std::milli>(answeredAt[i] - sentAt[i]).count());
      wakeFromAnswer.push_back(std::chrono::duration<double, std::milli>(answeredAt[i] - publishedAt[i]).count());
    }
  }
  auto statusText = [](const std::map<int, std::size_t>& m) {
    std::string s;
    for (auto [k, n] : m) s += fmt::format(" {}:{}", k, n);
    return s;
  };
  std::printf("long_polls: %zu (%zu accounts, each a host and a controller polling its own mailbox), wait header %llu ms\n",
              static_cast<std::size_t>(polls), pairsCount, static_cast<unsigned long long>(waitMilliseconds));
  std::printf("poll source addresses: %zu (%llu polls each); publisher connections: %llu\n", pollAddresses,
              static_cast<unsigned long long>(pollsPerAddress), static_cast<unsigned long long>(publishers));
  std::printf("server_rss_kib: start %ld, %zu connections idle %ld, polls waiting %ld, after %ld\n", rssStart,
              static_cast<std::size_t>(polls + publishers), rssConnected, rssWaiting, rssAfter);
  std::printf("rss_per_idle_tls_connection_bytes: %.0f\n",
              (rssConnected - rssStart) * 1024.0 / static_cast<double>(polls + publishers));
  std::printf("rss_per_waiting_request_bytes: %.0f (on top of its idle connection)\n",
              (rssWaiting - rssConnected) * 1024.0 / static_cast<double>(polls));
  std::printf("rss_per_waiting_request_with_connection_bytes: %.0f\n",
              (rssWaiting - rssStart) * 1024.0 / static_cast<double>(polls));
  std::printf("polls_in_seconds: %.2f  server_cpu_for_polls_seconds: %.2f\n", pollSetupSeconds, pollCPU);
  std::printf("answered_before_publishing: %zu\n", early.load());
  std::printf("publish: %.0f/s target, %.2f s  statuses:%s\n", publishRate, publishSeconds,
              statusText(pubStatuses).c_str());
  std::printf("poll statuses:%s  woken with the description: %zu\n", statusText(pollStatuses).c_str(), woken);
  printLatencies("wake_from_publish_sent", wakeFromSend);
  printLatencies("wake_from_publish_answered", wakeFromAnswer);
  return (woken == polls && early.load() == 0) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  commonOptions o;
  std::string mode, operation;
  std::uint64_t connections = 0, devicesPerConnection = 0, requestsPerDevice = 0, polls = 0, pollsPerAddress = 0,
                publishers = 0, wait = 0;
  double verifySeconds = 0, publishRate = 0;
  platform::flagSet fs("control_api_load");
  fs.text("mode", &mode, "throughput", "throughput, longpoll or churn");
  fs.text("host", &o.host, "127.0.0.1", "server address");
  fs.unsignedInteger("port", &o.port, 0, "server port");
  fs.text("ca", &o.caFile, "", "PEM certificate that signs the server's");
  fs.unsignedInteger("server-pid", &o.serverPID, 0, "server process, for /proc CPU time and memory");
  fs.unsignedInteger("threads", &o.threads, 3, "client I/O threads");
  fs.unsignedInteger("sign-threads", &o.signThreads, 8, "threads that pre-sign requests");
  fs.unsignedInteger("source-base", &o.sourceBase, 10, "second octet of the first loopback source address");
  fs.boolean("busy-poll", &o.busyPoll, true, "throughput: the client threads poll rather than sleep while the load runs");
  fs.text("operation", &operation, "heartbeat", "throughput: heartbeat, pairs or allocate");
  std::string sessionStore;
  fs.text("session-store", &sessionStore, "", "throughput, allocate: the relay's -commercial-session-store file");
  fs.unsignedInteger("connections", &connections, 1000, "throughput: connections (one source address each)");
  fs.unsignedInteger("devices-per-connection", &devicesPerConnection, 7, "throughput: accounts per connection");
  fs.unsignedInteger("requests-per-device", &requestsPerDevice, 18,
                     "throughput: requests each device signs (the device burst is 20)");
  double paceBurst = 0, paceRate = 0;
  fs.number("pace-burst", &paceBurst, 55, "throughput: requests a connection may send at once (the peer burst is 60)");
  fs.number("pace-rate", &paceRate, 19, "throughput: requests per second per connection after its burst");
  fs.number("verify-seconds", &verifySeconds, 2, "seconds of the one-core verification measurement");
  fs.unsignedInteger("polls", &polls, 10000, "longpoll: waiting requests");
  fs.unsignedInteger("polls-per-address", &pollsPerAddress, 20, "longpoll: poll connections per source address");
  fs.unsignedInteger("publishers", &publishers, 250, "longpoll: publisher connections");
  fs.number("publish-rate", &publishRate, 2000, "longpoll: publishes per second in total");
  fs.unsignedInteger("wait", &wait, 20000, "longpoll: X-VeltHarrow-Control-Wait-Milliseconds");
  churnOptions churn;
  fs.unsignedInteger("churn-connections", &churn.connections, 64, "churn: connections in flight");
  fs.unsignedInteger("churn-accounts", &churn.accounts, 3000, "churn: accounts, each a host and two controllers");
  fs.unsignedInteger("churn-presigned", &churn.presigned, 100000, "churn: requests signed before the load");
  fs.number("churn-seconds", &churn.seconds, 60, "churn: length of the load");
  fs.unsignedInteger("churn-after", &churn.answersPerConnection, 50,
                     "churn: answers after which a connection is replaced (0: never for that)");
  fs.number("churn-low-tokens", &churn.lowTokens, 0,
            "churn: also replace a connection when its address's bucket has fewer tokens (0: never for that)");
  fs.boolean("churn-resume", &churn.resume, true, "churn: new connections resume the TLS session of the old");
  fs.unsignedInteger("churn-addresses", &churn.addresses, 4096, "churn: source addresses, reused least recent first");
  fs.parseOrExit(argc, argv);
  churn.verifySeconds = verifySeconds;
  if (!o.port || o.caFile.empty() || !o.serverPID) {
    std::fprintf(stderr, "-port, -ca and -server-pid are required\n");
    return 2;
  }
  if (mode == "throughput")
    return runThroughput(o, operation, connections, devicesPerConnection, requestsPerDevice, verifySeconds,
                         sessionStore, paceBurst, paceRate);
  if (mode == "longpoll") return runLongPoll(o, polls, pollsPerAddress, publishers, publishRate, wait);
  if (mode == "churn") return runChurn(o, churn);
  std::fprintf(stderr, "-mode must be throughput, longpoll or churn\n");
  return 2;
}
