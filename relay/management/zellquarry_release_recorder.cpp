/*
 * Runs the release recorder as one coroutine. It checks its settings, stores the server build's
 * record, then polls the Mac feed in a loop after a jittered first delay. Each poll fetches over
 * HTTPS, parses the body into a record, and hands the store write to the console worker through
 * onWorker, so no store call runs on the coroutine's executor. Failures are logged once per round
 * unless a stop was requested.
 */
#include "relay/management/zellquarry_release_recorder.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "relay/management/zellquarry_edge_probe_codec.hpp"
#include "relay/management/zellquarry_management_http.hpp"
#include "relay/management/zellquarry_random_delay.hpp"
#include "relay/management/zellquarry_time.hpp"
#include "relay/platform/async/timers.hpp"
#include "relay/platform/log.hpp"

namespace management {

namespace asio = boost::asio;

const platform::error errUpdateFeedUnavailable = platform::namedError("update feed unavailable");

namespace {

// A store call on the worker, under a context that ends with the task.
asio::awaitable<platform::error> onWorker(const releaseRecorderSettings& s,
                                          const std::function<platform::error(const managementContext&)>& call) {
  platform::error out;
  const managementContext ctx = managementContext::within(managementRequestTimeLimit, s.stop);
  // `out` and `ctx` are captured by reference and live in this coroutine frame. An error from run
  // itself is returned in place of the call's result.
  if (platform::error busy = co_await s.worker->run([&] { out = call(ctx); })) co_return busy;
  co_return out;
}

// One poll: fetch, parse and record, each with the clock read anew.
asio::awaitable<platform::error> pollOnce(const releaseRecorderSettings& s, const platform::result<platform::http::client>& client,
                                          const std::string& url) {
  // A client that could not be created fails every round, so that failure is logged each round
  // rather than ending the task.
  if (!client) co_return client.error();
  auto feed = co_await fetchMacUpdateFeed(*client, url);
  if (!feed) co_return feed.error();
  auto release = parseMacUpdateFeed(*feed, unixMilliseconds(s.now()));
  if (!release) co_return release.error();
  co_return co_await onWorker(s, [&](const managementContext& ctx) {
    // The clock is read again here, so the store sees the time of the write, not the time of the
    // parse.
    return s.store->recordAutomaticRelease(ctx, unixMilliseconds(s.now()), *release);
  });
}

}  // namespace

platform::http::clientOptions releaseFeedClientOptions() {
  platform::http::clientOptions o;
  o.timeout = std::chrono::seconds(15);
  o.maxBodyBytes = releaseFeedMaxBytes;
  // No idle connection is kept between polls that run ten minutes apart.
  o.idleConnections = 0;
  return o;
}

asio::awaitable<platform::result<std::string>> fetchMacUpdateFeed(const platform::http::client& client,
                                                                   std::string url) {
  // A named request: GCC 12 mishandles a braced temporary inside co_await.
  platform::http::clientRequest request{"GET", std::move(url)};
  auto answer = co_await client.send(std::move(request));
  if (!answer) {
    // A body the client cut off for size maps to the same error as a non-200 answer.
    if (answer.error().is(platform::http::errResponseTooLarge)) co_return errUpdateFeedUnavailable;
    co_return answer.error();
  }
  // A redirect also ends here, as a 3xx status, since the client follows none.
  if (answer->status != 200 || answer->body.size() > releaseFeedMaxBytes) co_return errUpdateFeedUnavailable;
  co_return std::move(answer->body);
}

asio::awaitable<void> runReleaseRecorder(releaseRecorderSettings s) {
  if (!s.now) s.now = [] { return std::chrono::system_clock::now(); };
  auto host = parseControlURL(s.controlURL);
  // Without a host, store or worker, the task returns at once, recording and polling nothing.
  if (!host || !s.store || !s.worker) {
    platform::logLine("release recorder disabled: invalid control URL");
    co_return;
  }
  const platform::error server = co_await onWorker(s, [&](const managementContext& ctx) {
    return s.store->recordServerRelease(ctx, s.revision, unixMilliseconds(s.now()));
  });
  // The server record is written before any polling; its failure is logged only when no stop was
  // requested.
  if (server && !s.stop.stop_requested()) platform::logLine("server release record not stored");

  const auto client = platform::http::client::create(co_await asio::this_coro::executor, s.client);
  const std::string url =
      "https://" + (host->find(':') != std::string::npos ? "[" + *host + "]" : *host) + std::string(releaseFeedPath);
  try {
    // With the defaults, the first poll comes between 60 and 90 seconds after start.
    co_await platform::sleepFor(s.firstDelay + uniformDelayBelow(s.firstDelaySpread));
    while (!s.stop.stop_requested()) {
      const platform::error failed = co_await pollOnce(s, client, url);
      if (failed && !s.stop.stop_requested()) platform::logLine("Mac release record not refreshed");
      co_await platform::sleepFor(s.interval);
    }
  } catch (const boost::system::system_error& e) {
    // Cancelling a sleepFor wait surfaces as operation_aborted; any other error propagates out of
    // the task.
    if (e.code() != asio::error::operation_aborted) throw;  // a cancelled wait ends the task
  }
}

}  // namespace management
