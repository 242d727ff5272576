/*
 * Adapts the control library's account-data lock calls to the pipeline's controlAccountLockHold:
 * each successful take is moved into a releaseHolder, which forwards release and holds to the
 * wrapped accountDataRelease. The awaiting form passes the lock error through unchanged; the
 * non-waiting form returns nothing when a lock is busy.
 */
#include "relay/service/control_http_pipeline_locks.hpp"

#include "relay/control/control_account_locks.hpp"

namespace service {
namespace {

class releaseHolder final : public controlAccountLockHold::holder {
 public:
  explicit releaseHolder(control::accountDataRelease r) : release_(std::move(r)) {}
  void release() override { release_(); }
  bool holds() const override { return release_.holds(); }

 private:
  control::accountDataRelease release_;
};

}  // namespace

boost::asio::awaitable<platform::result<controlAccountLockHold>> lockControlAccountData(
    control::accountDataLocks& locks, const control::controlRequest& request) {
  auto taken = co_await control::lockAccountData(locks, request);
  if (!taken) co_return taken.error();
  co_return controlAccountLockHold(std::make_unique<releaseHolder>(std::move(*taken)));
}

std::optional<controlAccountLockHold> tryLockControlAccountData(control::accountDataLocks& locks,
                                                                const control::controlRequest& request) {
  auto taken = control::tryLockAccountData(locks, request);
  if (!taken) return std::nullopt;
  return controlAccountLockHold(std::make_unique<releaseHolder>(std::move(*taken)));
}

}  // namespace service
