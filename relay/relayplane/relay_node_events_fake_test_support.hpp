// A scripted stand-in for the relay node client, for the tests of its callers
// (the node health reporter and the usage forwarder): it records every call
// and answers from per-call scripts. Thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "relay/relayplane/relay_node_client.hpp"

namespace relayplane::testing {

class fakeNodeEvents final : public relayNodeEvents {
 public:
  using timePoint = std::chrono::system_clock::time_point;

  // ---- health reports
  std::vector<std::pair<service::relayNodeHealthSnapshot, timePoint>> healthReports() const {
    std::lock_guard lock(mu_);
    return health_;
  }
  // Answers for the next reports, in order; success once they run out.
  void scriptHealth(std::vector<platform::error> answers) {
    std::lock_guard lock(mu_);
    healthAnswers_.assign(answers.begin(), answers.end());
  }
  // Runs inside each report, before its answer (e.g. to hold it).
  std::function<boost::asio::awaitable<void>()> duringReport;

  // ---- usage submissions
  std::vector<usage::usageLedgerEvent> submitted() const {
    std::lock_guard lock(mu_);
    return submitted_;
  }
  // The answer to each submission; success when unset.
  std::function<platform::error(const usage::usageLedgerEvent&)> answerUsage;

  boost::asio::awaitable<platform::error> reportHealth(service::relayNodeHealthSnapshot snapshot,
                                                       timePoint now) override {
    {
      std::lock_guard lock(mu_);
      health_.emplace_back(snapshot, now);
    }
    if (duringReport) co_await duringReport();
    std::lock_guard lock(mu_);
    if (healthAnswers_.empty()) co_return platform::error{};
    platform::error answer = healthAnswers_.front();
    healthAnswers_.pop_front();
    co_return answer;
  }

  boost::asio::awaitable<platform::error> submitUsageWithContext(timePoint, usage::usageLedgerEvent event) override {
    {
      std::lock_guard lock(mu_);
      submitted_.push_back(event);
    }
    co_return answerUsage ? answerUsage(event) : platform::error{};
  }

  // Session events are not what these tests look at.
  static platform::error sessionEventsUnused() {
    static const platform::error unused = platform::namedError("session events are not scripted");
    return unused;
  }
  platform::result<timePoint> admitSession(std::string_view, std::string_view, timePoint) override {
    return sessionEventsUnused();
  }
  platform::error endSession(std::string_view, std::string_view, timePoint) override {
    return sessionEventsUnused();
  }
  platform::result<timePoint> heartbeatSession(std::string_view, std::string_view, timePoint) override {
    return sessionEventsUnused();
  }
  boost::asio::awaitable<platform::result<timePoint>> admitSessionAsync(std::string, std::string,
                                                                       timePoint) override {
    co_return sessionEventsUnused();
  }
  boost::asio::awaitable<platform::result<timePoint>> heartbeatSessionAsync(std::string, std::string,
                                                                           timePoint) override {
    co_return sessionEventsUnused();
  }
  boost::asio::awaitable<platform::error> endSessionAsync(std::string, std::string, timePoint) override {
    co_return sessionEventsUnused();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<service::relayNodeHealthSnapshot, timePoint>> health_;  // guarded by mu_
  std::deque<platform::error> healthAnswers_;                                    // guarded by mu_
  std::vector<usage::usageLedgerEvent> submitted_;                               // guarded by mu_
};

}  // namespace relayplane::testing
