// Usage ledger append throughput against the fsync bound, in one run and one
// directory on the build directory's disk (not tmpfs).
//
// The bound: one thread writing a line of the ledger's line length and
// flushing it, in a loop, on one open file: what one flush per record allows
// at most. The ledger holds its lock through each append's write and flush
// (no grouping of flushes), so appends from 1, 8 and 64 threads are measured
// against that serial bound, alternating with it, each the median of three
// runs (each of eight alternating slices of both). Prints appends per second, the ratio to the bound (goal: at least
// 0.8) and the p50/p99 latency of one append as its caller sees it.
//
//   build/release/bench/usage_ledger_append_bench [seconds per run] [directory]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/usage/usage_ledger.hpp"

namespace {

using steady = std::chrono::steady_clock;

std::string hexKey(const std::string& label) {
  return platform::encodeHex(platform::sha256(platform::asBytes(label)));
}

usage::usageLedgerEvent recordNumber(std::uint64_t n) {
  usage::usageLedgerEvent e;
  e.version = 1;
  e.eventID = hexKey(fmt::format("bench {}", n));
  e.source = std::string(usage::usageSourceClientSessionReport);
  e.accountKey = hexKey(fmt::format("account {}", n % 1000));
  e.endedAtMilliseconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  e.result = "completed";
  e.localDirectMilliseconds = 60000 + n % 1000;
  e.udpRelayMilliseconds = 30000;
  e.clientReportedRelayBytes = 123456789;
  return e;
}

double fsyncBound(const std::filesystem::path& dir, std::size_t lineLength, double seconds) {
  const std::string path = (dir / "bound.jsonl").string();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  const std::string line(lineLength - 1, 'x');
  const std::string text = line + "\n";
  std::uint64_t n = 0;
  const auto start = steady::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (steady::now() < end) {
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0) std::abort();
    ++n;
  }
  const double elapsed = std::chrono::duration<double>(steady::now() - start).count();
  ::close(fd);
  std::filesystem::remove(path);
  return n / elapsed;
}

struct appendRun {
  double perSecond = 0;
  std::vector<double> latenciesMicroseconds;
};

// Appends of distinct records from `threads` threads for `seconds`.
appendRun ledgerAppends(usage::usageLedger& ledger, unsigned threads, double seconds,
                        std::atomic<std::uint64_t>& ids) {
  std::mutex mu;
  appendRun run;
  std::atomic<std::uint64_t> done{0};
  const auto start = steady::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      std::vector<double> mine;
      while (steady::now() < end) {
        auto e = recordNumber(ids++);
        const auto before = steady::now();
        if (ledger.record(e)) std::abort();
        mine.push_back(std::chrono::duration<double, std::micro>(steady::now() - before).count());
        ++done;
      }
      std::lock_guard lock(mu);
      run.latenciesMicroseconds.insert(run.latenciesMicroseconds.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : pool) t.join();
  run.perSecond = done / std::chrono::duration<double>(steady::now() - start).count();
  return run;
}

// One measurement: the bound and the ledger in eight alternating slices, so
// that both see the same disk (other work on the machine moves flush times a
// lot); the rates are totals over the slices.
struct pairedRun {
  double bound = 0;
  double ledger = 0;
  std::vector<double> latenciesMicroseconds;
};

pairedRun measure(const std::filesystem::path& dir, unsigned threads, double seconds, std::size_t lineLength,
                  std::atomic<std::uint64_t>& ids) {
  constexpr int slices = 8;
  const std::filesystem::path file = dir / "ledger" / "usage.jsonl";
  std::filesystem::remove_all(dir / "ledger");
  auto built = usage::newUsageLedger(file.string(), std::chrono::milliseconds(0), nullptr, {});
  if (!built || !*built) std::abort();
  // The first append of a day rewrites the (empty) file; keep it out of the figures.
  if ((*built)->record(recordNumber(ids++))) std::abort();
  pairedRun out;
  for (int i = 0; i < slices; ++i) {
    out.bound += fsyncBound(dir, lineLength, seconds / slices) / slices;
    appendRun run = ledgerAppends(**built, threads, seconds / slices, ids);
    out.ledger += run.perSecond / slices;
    out.latenciesMicroseconds.insert(out.latenciesMicroseconds.end(), run.latenciesMicroseconds.begin(),
                                     run.latenciesMicroseconds.end());
  }
  return out;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

double median3(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  std::filesystem::path base = argc > 2 ? std::filesystem::path(argv[2])
                                        : std::filesystem::canonical("/proc/self/exe").parent_path();
  const std::filesystem::path dir = base / ("usage-ledger-append-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  const std::size_t lineLength = usage::encodeUsageLedgerLine(recordNumber(0)).size();
  std::atomic<std::uint64_t> ids{1};
  std::printf("usage ledger appends against the fsync bound (%zu-byte lines, %.1f s runs, median of 3) in %s\n",
              lineLength, seconds, dir.c_str());
  int belowGoal = 0;
  for (unsigned threads : {1u, 8u, 64u}) {
    std::vector<double> bounds, rates, ratios;
    std::vector<double> latencies;
    for (int i = 0; i < 3; ++i) {
      pairedRun run = measure(dir, threads, seconds, lineLength, ids);
      bounds.push_back(run.bound);
      rates.push_back(run.ledger);
      ratios.push_back(run.ledger / run.bound);
      latencies.insert(latencies.end(), run.latenciesMicroseconds.begin(), run.latenciesMicroseconds.end());
    }
    const double ratio = median3(ratios);
    if (ratio < 0.8) ++belowGoal;
    std::printf("  %2u threads: bound %8.0f/s  ledger %8.0f/s  ratio %.2f  append p50 %8.0f us  p99 %8.0f us\n",
                threads, median3(bounds), median3(rates), ratio, percentile(latencies, 0.50),
                percentile(latencies, 0.99));
  }
  std::filesystem::remove_all(dir);
  return belowGoal ? 1 : 0;
}
