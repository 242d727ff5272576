// The account data locks as the control request pipeline holds them.
//
// `controlAccountLockHold` is a move-only right to one request's account
// locks: given back by `release()` or when destroyed, whichever comes first
// (later calls do nothing). It keeps the lock table's types out of the
// pipeline's interfaces, so test doubles can hand out holds of their own.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "relay/control/control_protocol.hpp"
#include "relay/platform/error.hpp"

namespace control {
class accountDataLocks;
}

namespace service {

class controlAccountLockHold {
 public:
  // What a lock implementation hands over; `release` is called once.
  class holder {
   public:
    virtual ~holder() = default;
    virtual void release() = 0;
    virtual bool holds() const = 0;
  };

  controlAccountLockHold() = default;
  explicit controlAccountLockHold(std::unique_ptr<holder> h) : holder_(std::move(h)) {}
  controlAccountLockHold(controlAccountLockHold&&) noexcept = default;
  controlAccountLockHold& operator=(controlAccountLockHold&& other) noexcept {
    if (this != &other) {
      release();
      holder_ = std::move(other.holder_);
    }
    return *this;
  }
  controlAccountLockHold(const controlAccountLockHold&) = delete;
  controlAccountLockHold& operator=(const controlAccountLockHold&) = delete;
  ~controlAccountLockHold() { release(); }

  void release() {
    if (auto h = std::move(holder_)) h->release();
  }
  // Whether at least one account lock is held.
  bool holds() const { return holder_ && holder_->holds(); }

 private:
  std::unique_ptr<holder> holder_;
};

// The store's account data locks behind the hold above: nothing for
// operations that take no lock, else each account of the request once in
// ascending account ID order. Fails with "account operation queue full",
// "account operation capacity reached" or "account operation cancelled" (the
// calling coroutine was cancelled while waiting), holding nothing.
boost::asio::awaitable<platform::result<controlAccountLockHold>> lockControlAccountData(
    control::accountDataLocks& locks, const control::controlRequest& request);

// The same when every lock is free now, without waiting; nothing otherwise.
std::optional<controlAccountLockHold> tryLockControlAccountData(control::accountDataLocks& locks,
                                                                const control::controlRequest& request);

}  // namespace service
