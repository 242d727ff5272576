// Writes a usage ledger file of N measured client sessions that ended over
// the 7 days before now, in end-time order, alternating the two rollout
// cohorts: the ledger a metrics scrape reads in the load benchmarks.
// Usage: usage_ledger_seed PATH N
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "relay/usage/usage_record.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: usage_ledger_seed PATH N\n");
    return 2;
  }
  const std::string path = argv[1];
  const std::int64_t n = std::strtoll(argv[2], nullptr, 10);
  if (n <= 0) return 2;
  constexpr std::int64_t dayMs = 86400000;
  using std::chrono::duration_cast;
  const std::int64_t now =
      duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::int64_t i = 0; i < n; ++i) {
    usage::usageLedgerEvent e;
    e.version = 1;
    e.eventID = fmt::format("{:032x}{:032x}", 11, i);
    e.accountKey = fmt::format("{:032x}{:032x}", 13, i / 10);
    e.source = "clientSessionReport";
    e.endedAtMilliseconds = static_cast<std::uint64_t>(now - 7 * dayMs + 60000 + i * (7 * dayMs - 120000) / n);
    e.result = i % 13 ? "completed" : "failed";
    e.localDirectMilliseconds = 120000 + i % 5000;
    e.experienceMeasured = true;
    e.firstFrameMilliseconds = i % 13 ? static_cast<std::uint64_t>(200 + i % 900) : 0;
    e.rolloutCohort = i % 2 ? "included" : "excluded";
    if (i % 13) {
      e.recoveryAttemptCount = static_cast<std::uint16_t>(i % 4);
      for (std::int64_t r = 0; r < i % 3 && r < i % 4; ++r)
        e.recoveryDurationsMilliseconds.push_back(static_cast<std::uint64_t>(500 + 100 * r));
    }
    out << usage::encodeUsageLedgerLine(e);
  }
  out.close();
  ::chmod(path.c_str(), 0600);
  return out ? 0 : 1;
}
