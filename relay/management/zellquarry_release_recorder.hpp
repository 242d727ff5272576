// The release recorder: a background task of a registration service that
// records the running server build once at start, then polls the Mac update
// feed the control host publishes ("https://" host
// "/updates/macos/stable.json") and records each new Mac build. Its records
// are console records (source "admin") that the database keeps once per
// platform and version.
//
// Contract: one task on the shared context. It ends when cancelled (its
// waits are cancellable) or at the next round once `stop` is requested; a
// failure while stopping is not logged. Its store calls run on `worker`,
// never on the task's thread. The store and the worker must outlive it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "relay/management/zellquarry_console_worker.hpp"
#include "relay/management/zellquarry_management_store.hpp"
#include "relay/management/zellquarry_release_feed_codec.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/http/client.hpp"

namespace management {

inline constexpr std::chrono::minutes releaseFeedInterval{10};
inline constexpr std::string_view releaseFeedPath = "/updates/macos/stable.json";

extern const platform::error errUpdateFeedUnavailable;  // "update feed unavailable"

// 15 s overall, no redirect followed, at most 65536 body bytes, the system's
// trust roots.
platform::http::clientOptions releaseFeedClientOptions();

struct releaseRecorderSettings {
  std::shared_ptr<managementStore> store;
  consoleWorker* worker = nullptr;
  std::string controlURL;
  std::string revision;  // the build's revision
  // Tests point these at a local server (dial address, trust roots).
  platform::http::clientOptions client = releaseFeedClientOptions();
  // The first poll comes after `firstDelay` plus a uniform draw below
  // `firstDelaySpread`, then one every `interval`.
  std::chrono::steady_clock::duration firstDelay = std::chrono::seconds(60);
  std::chrono::steady_clock::duration firstDelaySpread = std::chrono::seconds(30);
  std::chrono::steady_clock::duration interval = releaseFeedInterval;
  std::stop_token stop;
  std::function<std::chrono::system_clock::time_point()> now;  // the system clock when empty
};

boost::asio::awaitable<void> runReleaseRecorder(releaseRecorderSettings settings);

// The feed's bytes: a transport failure as it comes; an answer other than
// 200, or a body above 65536 bytes, is errUpdateFeedUnavailable.
boost::asio::awaitable<platform::result<std::string>> fetchMacUpdateFeed(const platform::http::client& client,
                                                                          std::string url);

}  // namespace management
