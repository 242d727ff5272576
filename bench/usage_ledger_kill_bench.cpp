// Robustness run of the usage ledger: 1,000 kill -9 trials (the crash test
// runs 100) in a directory on the build directory's disk, so every append's
// flush reaches a real device. Prints the acknowledged counts and the
// problems found; exits 1 on any lost, resurrected or unloadable outcome.
//
//   build/release/bench/usage_ledger_kill_bench [trials] [directory]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "relay/usage/usage_ledger_kill_trials.hpp"

int main(int argc, char** argv) {
  const std::uint64_t trials = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
  std::filesystem::path base = argc > 2 ? std::filesystem::path(argv[2])
                                        : std::filesystem::canonical("/proc/self/exe").parent_path();
  const std::filesystem::path dir = base / ("usage-ledger-kill-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const unsigned seed = std::random_device{}();
  usage::killTrials::trialRunner runner((dir / "state" / "usage.jsonl").string());
  const auto& r = runner.run(trials, seed);
  std::printf(
      "usage ledger kill -9: %llu trials (seed %u) in %s\n"
      "  acknowledged: %llu appends, %llu account deletions, %llu outbox removals\n"
      "  lost acknowledged records: %llu, resurrected records: %llu, unloadable starts: %llu\n",
      static_cast<unsigned long long>(r.trials), seed, dir.c_str(),
      static_cast<unsigned long long>(r.acknowledgedAppends), static_cast<unsigned long long>(r.acknowledgedDeletions),
      static_cast<unsigned long long>(r.acknowledgedDeliveries), static_cast<unsigned long long>(r.lost),
      static_cast<unsigned long long>(r.resurrected), static_cast<unsigned long long>(r.unloadable));
  if (!r.firstProblem.empty()) std::printf("  first problem: %s\n", r.firstProblem.c_str());
  std::filesystem::remove_all(dir);
  return r.lost || r.resurrected || r.unloadable ? 1 : 0;
}
