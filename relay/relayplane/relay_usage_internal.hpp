// Helpers the registry's translation units share.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace relayplane::usageDetail {

// Runs a blocking call (a coordinator request, a ledger append) on `pool`
// and resumes the awaiting coroutine on its own executor, so no connection
// or shared-pool thread blocks. The call writes its result into the
// awaiting frame, which outlives it.
inline boost::asio::awaitable<void> offload(boost::asio::thread_pool& pool, std::function<void()> call) {
  auto run = [call = std::move(call)]() -> boost::asio::awaitable<void> {
    call();
    co_return;
  };
  co_await boost::asio::co_spawn(pool.get_executor(), std::move(run), boost::asio::use_awaitable);
}

}  // namespace relayplane::usageDetail
