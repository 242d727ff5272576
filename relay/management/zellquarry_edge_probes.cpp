/*
 * Probes each listed entry point on a fixed interval and keeps a rolling window of samples per
 * name for status snapshots. newEdgeProbeMonitor loads the private list and the control URL's
 * host, then builds the monitor with a probe made by makeProbe. run waits a first delay, then in
 * each cycle probes all targets at once, records their outcomes under mu_, and sleeps. snapshot
 * reads the samples under the same lock to derive availability, median latency and a state.
 * newEdgeHTTPProbe builds a probe that makes one HTTPS GET of /healthz and classes its result.
 */
#include "relay/management/zellquarry_edge_probes.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "relay/management/zellquarry_owner_file.hpp"
#include "relay/management/zellquarry_random_delay.hpp"
#include "relay/management/zellquarry_time.hpp"
#include "relay/platform/async/timers.hpp"
#include "relay/platform/http/client.hpp"
#include "relay/platform/log.hpp"

namespace management {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

bool operationAborted(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

}  // namespace

// Empty clock, sleeper or first-delay functions fall back to the system clock, platform::sleepFor
// and a uniform delay below edgeProbeFirstDelayBound.
edgeProbeMonitor::edgeProbeMonitor(std::vector<edgeProbeTarget> targets, bool configError, edgeProbeFunction probe,
                                   clock now, sleeper sleep,
                                   std::function<std::chrono::steady_clock::duration()> firstDelay)
    : targets_(std::move(targets)), configError_(configError), probe_(std::move(probe)),
      now_(now ? std::move(now) : clock([] { return std::chrono::system_clock::now(); })),
      sleep_(sleep ? std::move(sleep) : sleeper(&platform::sleepFor)),
      firstDelay_(firstDelay ? std::move(firstDelay)
                             : std::function<std::chrono::steady_clock::duration()>(
                                   [] { return uniformDelayBelow(edgeProbeFirstDelayBound); })) {}

asio::awaitable<void> edgeProbeMonitor::run(std::stop_token stop) {
  // A monitor built after a config error has no targets and no probe, so its run ends at once and
  // records nothing.
  if (targets_.empty() || !probe_) co_return;
  try {
    co_await sleep_(firstDelay_());
    // The stop token is read only between steps, so a stop during a sleep takes effect when the
    // sleep ends, unless the wait itself is cancelled and lands in the catch below.
    while (!stop.stop_requested()) {
      co_await probeAll(stop);
      if (stop.stop_requested()) break;
      co_await sleep_(edgeProbeInterval);
    }
  } catch (const boost::system::system_error& e) {
    if (!operationAborted(e)) throw;  // a cancelled wait is the end of the task
  }
}

asio::awaitable<void> edgeProbeMonitor::probeAll(std::stop_token stop) {
  auto executor = co_await asio::this_coro::executor;
  using task = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<task> tasks;
  tasks.reserve(targets_.size());
  for (const edgeProbeTarget& target : targets_) {
    tasks.push_back(asio::co_spawn(executor, probeOne(target, stop), asio::deferred));
  }
  // Cancelling this cycle reaches every probe of it; each ends before this returns.
  auto [order, exceptions] = co_await asio::experimental::make_parallel_group(std::move(tasks))
                                 .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  // Exceptions are rethrown only after every probe has ended, the first in target order, because
  // the group lists results in launch order.
  for (const auto& e : exceptions)
    if (e) std::rethrow_exception(e);
}

asio::awaitable<void> edgeProbeMonitor::probeOne(const edgeProbeTarget& target, std::stop_token stop) {
  edgeProbeOutcome outcome = co_await probe_(target);
  // An outcome that arrives after a stop is dropped, so a stopping monitor records no new samples.
  if (!stop.stop_requested()) record(target.name, outcome.elapsed, outcome.failure);
}

void edgeProbeMonitor::record(std::string_view name, std::chrono::steady_clock::duration elapsed,
                              std::string_view failure) {
  const auto now = now_();
  edgeProbeSample sample;
  sample.at = unixMilliseconds(now);
  sample.ok = failure.empty();
  if (sample.ok)
    sample.ms = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  sample.error = std::string(failure);
  const std::int64_t windowStart = unixMilliseconds(now - edgeProbeWindow);
  std::lock_guard lock(mu_);
  auto& list = samples_[std::string(name)];
  list.push_back(std::move(sample));
  // Removes the leading samples older than the window, stopping at the first one inside it, which
  // keeps each list within the window.
  const auto firstKept = std::find_if(list.begin(), list.end(), [&](const edgeProbeSample& s) { return s.at >= windowStart; });
  list.erase(list.begin(), firstKept);
}

edgeProbeSnapshot edgeProbeMonitor::snapshot() const {
  edgeProbeSnapshot out;
  out.configError = configError_;
  out.configured = !targets_.empty();
  const std::int64_t windowStart = unixMilliseconds(now_() - edgeProbeWindow);
  std::lock_guard lock(mu_);
  for (const edgeProbeTarget& target : targets_) {
    edgeProbeStatus status;
    status.name = target.name;
    std::vector<edgeProbeSample>& recent = *status.recent;
    std::vector<std::int64_t> latencies;
    if (auto it = samples_.find(target.name); it != samples_.end()) {
      for (const edgeProbeSample& s : it->second) {
        // Samples age out between record calls, so the window is applied again here against the
        // current time.
        if (s.at < windowStart) continue;
        ++status.samples;
        status.lastCheckedAt = s.at;
        if (s.ok) {
          latencies.push_back(s.ms);
          status.lastOkAt = s.at;
          status.latencyMs = s.ms;
        } else {
          status.lastError = s.error;
          status.lastErrorAt = s.at;
        }
        recent.push_back(s);
      }
    }
    // recent keeps only the newest edgeProbeRecentSamples, while samples, availability and
    // latencies use the whole window.
    if (recent.size() > edgeProbeRecentSamples)
      recent.erase(recent.begin(), recent.end() - static_cast<std::ptrdiff_t>(edgeProbeRecentSamples));
    if (status.samples > 0) {
      // Successes over samples: 9 passing out of 12 in the window gives 0.75.
      status.availability = static_cast<double>(latencies.size()) / static_cast<double>(status.samples);
      std::size_t trailingFailures = 0;
      for (auto it = recent.rbegin(); it != recent.rend() && !it->ok; ++it) ++trailingFailures;
      const std::size_t lastTen = std::min<std::size_t>(10, recent.size());
      const bool recentFailure =
          std::any_of(recent.end() - static_cast<std::ptrdiff_t>(lastTen), recent.end(), [](const auto& s) { return !s.ok; });
      // Counting back from the newest, three or more failures in a row is "down", any failure
      // among the last ten is "unstable", and anything else is "ok"; pass, fail, fail gives
      // "unstable".
      status.state = trailingFailures >= 3 ? "down" : recentFailure ? "unstable" : "ok";
    }
    if (!latencies.empty()) {
      std::sort(latencies.begin(), latencies.end());
      // For an even count this takes the upper middle: [10, 20, 30, 40] gives 30.
      status.medianMs = latencies[latencies.size() / 2];
    }
    out.edges->push_back(std::move(status));
  }
  return out;
}

std::string edgeProbeMonitor::snapshotJSON() { return edgeProbeSnapshotJSON(snapshot()); }

edgeProbeSnapshot edgeProbeSnapshotOf(const edgeProbeMonitor* monitor) {
  return monitor ? monitor->snapshot() : edgeProbeSnapshot{};
}

std::string edgeProbeSnapshotJSON(const edgeProbeSnapshot& snapshot) { return platform::json::encodeLine(snapshot); }

platform::result<std::vector<edgeProbeTarget>> loadEdgeProbeTargets(const std::string& path) {
  struct ::stat st {};
  // lstat describes the path itself, so a symlink is judged as a link and not as its target.
  if (::lstat(path.c_str(), &st) != 0 || !privateRegularFile(st, edgeProbeMaximumFile)) return errEdgeProbeListFile;
  // A file that grew after its status was read is held to the same bound.
  auto data = readBoundedFile(path, edgeProbeMaximumFile, errEdgeProbeListFile);
  if (!data) return data.error();
  return decodeEdgeProbeTargets(*data);
}

std::shared_ptr<edgeProbeMonitor> newEdgeProbeMonitor(const std::string& path, std::string_view controlURL,
                                                      const std::function<edgeProbeFunction(const std::string&)>& makeProbe) {
  // An empty path means probes are off and no monitor exists, unlike a bad list, which gives a
  // monitor with configError set.
  if (path.empty()) return nullptr;
  auto targets = loadEdgeProbeTargets(path);
  auto host = parseControlURL(controlURL);
  if (!targets || !host) {
    // The specific fault stays out of the log: the list is private.
    platform::logLine("edge probes disabled: invalid private entry list or control URL");
    return std::make_shared<edgeProbeMonitor>(std::vector<edgeProbeTarget>{}, true, edgeProbeFunction{});
  }
  // The control URL's host becomes the probe's server name; each probe dials the target's address
  // but requests this host.
  return std::make_shared<edgeProbeMonitor>(std::move(*targets), false, makeProbe(*host));
}

std::string edgeProbeFailure(const platform::error& err) {
  if (err.is(platform::http::errClientTimeout)) return "timeout";
  if (err.is(platform::http::errClientTls)) return "tls";
  return "connect";
}

edgeProbeFunction newEdgeHTTPProbe(asio::any_io_executor executor, std::string serverName, std::string caFile,
                                   std::chrono::steady_clock::duration timeout) {
  // Each call makes its own client with these options, so no two probes share a connection.
  return [executor, serverName = std::move(serverName), caFile = std::move(caFile),
          timeout](const edgeProbeTarget& target) -> asio::awaitable<edgeProbeOutcome> {
    platform::http::clientOptions options;
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    options.caFile = caFile;
    options.dialAddress = target.address;
    options.minimumTls = platform::http::tlsVersion::tls12;
    options.idleConnections = 0;
    // Only the bytes the answer check reads are kept, which is why a very long body still passes.
    options.keepBodyBytes = edgeProbeAnswerBytes;
    auto client = platform::http::client::create(executor, std::move(options));
    // A client that cannot be created counts as "connect" with zero elapsed time.
    if (!client) co_return edgeProbeOutcome{{}, "connect"};
    // parseControlURL returns an IPv6 host without brackets, and the URL needs them back.
    const std::string host = serverName.find(':') != std::string::npos ? "[" + serverName + "]" : serverName;
    platform::http::clientRequest request{"GET", "https://" + host + "/healthz"};
    const auto start = std::chrono::steady_clock::now();
    auto answer = co_await client->send(std::move(request));
    if (!answer) co_return edgeProbeOutcome{std::chrono::steady_clock::now() - start, edgeProbeFailure(answer.error())};
    // Any status other than 200 is classed "http" before the body is looked at.
    if (answer->status != 200) co_return edgeProbeOutcome{std::chrono::steady_clock::now() - start, "http"};
    if (!registrationHealthAnswer(answer->body))
      co_return edgeProbeOutcome{std::chrono::steady_clock::now() - start, "response"};
    co_return edgeProbeOutcome{std::chrono::steady_clock::now() - start, ""};
  };
}

}  // namespace management
