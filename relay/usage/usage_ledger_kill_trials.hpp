// kill -9 trials of the usage ledger, shared by its crash test (a bounded
// number of trials) and the robustness benchmark (more of them).
//
// Each trial forks a child that opens the ledger in `directory` (left by the
// trials before it), appends records, deletes accounts, removes delivered
// outbox records and crosses UTC days (its clock moves 7 h a step, so daily
// rewrites happen), writing one acknowledgement line to a pipe after each
// step that returned success (and an announcement before each removal, which
// a kill may leave done but unacknowledged). The parent kills it after a random number of
// acknowledgements and a random delay, opens the ledger afresh as the next
// start would, and checks: it loads; it holds every acknowledged record
// (unless expired, or removed by a later acknowledged deletion or by an
// acknowledged outbox removal); it holds no record that an acknowledged
// deletion or outbox removal removed, and nothing nobody wrote.
//
// Plain C++ with POSIX fork/pipe/kill; no test framework. Call from a
// process that runs no other threads.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/usage/usage_ledger.hpp"

namespace usage::killTrials {

inline constexpr std::int64_t startMilliseconds = 1767225600000;  // 2026-01-01
inline constexpr std::int64_t stepMilliseconds = 7LL * 3600 * 1000;
inline constexpr std::uint64_t stepsPerTrial = 48;
inline constexpr std::chrono::milliseconds retention{std::chrono::hours(24 * 400)};

struct outcome {
  std::uint64_t trials = 0;
  std::uint64_t acknowledgedAppends = 0;
  std::uint64_t acknowledgedDeletions = 0;
  std::uint64_t acknowledgedDeliveries = 0;
  std::uint64_t lost = 0;          // acknowledged records missing
  std::uint64_t resurrected = 0;   // removed records back, or records nobody wrote
  std::uint64_t unloadable = 0;    // a start (child or parent) that could not load
  std::string firstProblem;
};

inline std::int64_t clockAt(std::uint64_t trial, std::uint64_t step) {
  return startMilliseconds + static_cast<std::int64_t>(trial * stepsPerTrial + step) * stepMilliseconds;
}

inline std::string hexKey(const std::string& label) {
  return platform::encodeHex(platform::sha256(platform::asBytes(label)));
}

inline std::string accountOf(std::uint64_t step) {
  static const char* const names[] = {"alice", "bob", "carol"};
  return hexKey(names[step % 3]);
}

// The record step `step` of trial `trial` appends (deterministic, so the
// parent knows what the child tried without being told).
inline usageLedgerEvent recordOf(std::uint64_t trial, std::uint64_t step) {
  usageLedgerEvent e;
  e.version = 1;
  e.eventID = hexKey(fmt::format("trial {} step {}", trial, step));
  e.accountKey = accountOf(step);
  e.endedAtMilliseconds = static_cast<std::uint64_t>(clockAt(trial, step));
  if (step % 2) {
    e.source = std::string(usageSourceRelayDataPlane);
    e.authoritativeRelayMilliseconds = 1000 * (step + 1);
    e.authoritativeUDPRelayBytes = 4096 * (trial + 1);
  } else {
    e.source = std::string(usageSourceClientSessionReport);
    e.result = "completed";
    e.localDirectMilliseconds = 1000 * (step + 1);
  }
  return e;
}

enum class stepKind { append, deletion, delivery };
inline stepKind kindOf(std::uint64_t step) {
  if (step % 9 == 8) return stepKind::deletion;
  if (step % 7 == 6) return stepKind::delivery;
  return stepKind::append;
}

inline void send(int fd, const std::string& line) {
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
}

[[noreturn]] inline void runChild(const std::string& path, std::uint64_t trial, int ackFD) {
  send(ackFD, "S\n");
  std::int64_t now = clockAt(trial, 0);
  usageClock clock = [&now] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(now)); };
  auto built = newUsageLedger(path, retention, clock, {});
  if (!built || !*built) {
    send(ackFD, "E " + (built ? std::string("no ledger") : built.error().text()) + "\n");
    ::_exit(3);
  }
  usageLedger& ledger = **built;
  send(ackFD, "U\n");
  for (std::uint64_t step = 0; step < stepsPerTrial; ++step) {
    now = clockAt(trial, step);
    switch (kindOf(step)) {
      case stepKind::append:
        if (!ledger.record(recordOf(trial, step))) send(ackFD, fmt::format("A {} {}\n", trial, step));
        break;
      case stepKind::deletion:
        // Announced first: a kill after the removal but before its
        // acknowledgement may leave it done without being acknowledged.
        send(ackFD, fmt::format("X {} {}\n", trial, step));
        if (!ledger.deleteAccount(accountOf(step))) send(ackFD, fmt::format("D {} {}\n", trial, step));
        break;
      case stepKind::delivery: {
        auto snapshot = ledger.relayEventsSnapshot();
        if (snapshot.size() > 2) snapshot.resize(2);
        std::string ids;
        for (const auto& e : snapshot) ids += " " + e.eventID;
        send(ackFD, fmt::format("P {} {}{}\n", trial, step, ids));
        if (!ledger.removeDeliveredRelayEvents(snapshot)) send(ackFD, fmt::format("O {} {}{}\n", trial, step, ids));
        break;
      }
    }
  }
  ::_exit(0);
}

inline std::string readLines(int fd, std::size_t n) {
  std::string out;
  char c = 0;
  while (n > 0) {
    ssize_t r = ::read(fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out += c;
    if (c == '\n') --n;
  }
  return out;
}

inline std::string readRest(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

class trialRunner {
 public:
  explicit trialRunner(std::string path) : path_(std::move(path)) {}

  // Runs `trials` more trials with `seed`; the outcome accumulates.
  const outcome& run(std::uint64_t trials, unsigned seed) {
    std::mt19937 random(seed);
    for (std::uint64_t i = 0; i < trials; ++i) runOne(random);
    return outcome_;
  }
  const outcome& result() const { return outcome_; }

 private:
  struct position {
    std::uint64_t trial = 0, step = 0;
    friend auto operator<=>(const position&, const position&) = default;
  };

  void problem(std::uint64_t& counter, const std::string& what) {
    ++counter;
    if (outcome_.firstProblem.empty()) outcome_.firstProblem = fmt::format("trial {}: {}", trial_, what);
  }

  void runOne(std::mt19937& random) {
    ++trial_;
    ++outcome_.trials;
    for (std::uint64_t step = 0; step < stepsPerTrial; ++step)
      if (kindOf(step) == stepKind::append) tried_[recordOf(trial_, step).eventID] = {trial_, step};
    int fds[2];
    if (::pipe(fds) != 0) return problem(outcome_.unloadable, "pipe");
    const pid_t pid = ::fork();
    if (pid < 0) return problem(outcome_.unloadable, "fork");
    if (pid == 0) {
      ::close(fds[0]);
      runChild(path_, trial_, fds[1]);
    }
    ::close(fds[1]);
    std::string lines = readLines(fds[0], 1);  // "S"
    // One kill in five during start-up; the others after 0 to 24 steps.
    if (random() % 5 != 0) lines += readLines(fds[0], 1 + random() % 25);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    ::kill(pid, SIGKILL);
    lines += readRest(fds[0]);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    absorb(lines);
    check();
  }

  void absorb(const std::string& lines) {
    std::istringstream in(lines);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string kind;
      position at;
      words >> kind;
      if (kind == "E") {
        problem(outcome_.unloadable, "child could not load: " + line.substr(2));
        continue;
      }
      words >> at.trial >> at.step;
      std::string id;
      if (kind == "A") {
        ++outcome_.acknowledgedAppends;
        acknowledged_[recordOf(at.trial, at.step).eventID] = at;
      } else if (kind == "X") {
        lastDeletionTried_[accountOf(at.step)] = at;
      } else if (kind == "D") {
        ++outcome_.acknowledgedDeletions;
        lastDeletion_[accountOf(at.step)] = at;
      } else if (kind == "P") {
        while (words >> id) mayBeDelivered_.insert(id);
      } else if (kind == "O") {
        ++outcome_.acknowledgedDeliveries;
        while (words >> id) delivered_.insert(id);
      }
    }
  }

  // `deletions`: the acknowledged ones (the record must be gone) or the
  // tried ones (it may be gone).
  static bool removedBy(const std::map<std::string, position>& deletions, const std::string& account, position at) {
    auto it = deletions.find(account);
    return it != deletions.end() && it->second > at;
  }

  void check() {
    const std::int64_t now = clockAt(trial_, stepsPerTrial);
    usageClock clock = [now] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(now)); };
    auto built = newUsageLedger(path_, retention, clock, {});
    if (!built || !*built) return problem(outcome_.unloadable, built ? "no ledger" : built.error().text());
    std::map<std::string, usageLedgerEvent> held;
    {
      auto lock = (*built)->lockLedger();
      (*built)->forEachEndedLocked(0, UINT64_MAX, [&](const usageLedgerEvent& e) { held[e.eventID] = e; });
    }
    const std::int64_t cutoff = now - retention.count();
    for (const auto& [id, at] : acknowledged_) {
      const usageLedgerEvent expected = recordOf(at.trial, at.step);
      if (static_cast<std::int64_t>(expected.endedAtMilliseconds) < cutoff) continue;
      if (removedBy(lastDeletionTried_, expected.accountKey, at) || mayBeDelivered_.contains(id)) continue;
      auto it = held.find(id);
      if (it == held.end() || !(it->second == expected))
        problem(outcome_.lost, fmt::format("acknowledged record of trial {} step {} missing", at.trial, at.step));
    }
    for (const auto& [id, e] : held) {
      auto tried = tried_.find(id);
      if (tried == tried_.end()) {
        problem(outcome_.resurrected, "a record nobody wrote");
      } else if (delivered_.contains(id)) {
        problem(outcome_.resurrected, "a delivered outbox record came back");
      } else if (removedBy(lastDeletion_, e.accountKey, tried->second)) {
        problem(outcome_.resurrected, "a deleted account's record came back");
      }
    }
  }

  const std::string path_;
  std::uint64_t trial_ = 0;
  outcome outcome_;
  std::map<std::string, position> tried_;         // every record a child may have appended
  std::map<std::string, position> acknowledged_;  // appends acknowledged
  std::map<std::string, position> lastDeletion_;       // account key -> last acknowledged deletion
  std::map<std::string, position> lastDeletionTried_;  // account key -> last deletion begun
  std::set<std::string> delivered_;                    // outbox removals acknowledged
  std::set<std::string> mayBeDelivered_;               // outbox removals begun
};

}  // namespace usage::killTrials
