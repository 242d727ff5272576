// Waiter bookkeeping shared by the async primitives of this directory; not for
// use elsewhere (include it only from .cpp files, it pulls in Asio's type
// erasure).
//
// A primitive keeps its waiters in a waiterQueue under its own std::mutex. A
// waiter holds the type-erased completion handler of a suspended coroutine and
// that coroutine's executor, tracked, so io_context::run() does not return
// while somebody waits. Completing a waiter always posts to that executor: the
// continuation never runs inside the notifier's call stack or under the
// primitive's lock. Records taken out of a queue must be completed or dropped
// after the lock is released, because dropping a handler may destroy a
// coroutine frame whose destructors call back into the primitive.
//
// GCC 12 destroys an initiation object that is created inside a co_await
// operand twice, so `co_await async_initiate(lambda, ...)` is always split:
// build the awaitable in one statement, co_await it in the next.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "relay/platform/adaptive_mutex.hpp"

namespace platform::asyncDetail {

// A primitive whose queued waiters can leave when their operation is
// cancelled. abandon() runs on whatever thread emitted the cancellation: it
// removes waiter `id` when still queued and completes it with
// operation_aborted (posted); when the waiter has already been completed it
// does nothing.
class abandonable {
 public:
  virtual void abandon(std::uint64_t id) = 0;

 protected:
  ~abandonable() = default;
};

template <class... Args>
class waiter {
 public:
  using handlerType =
      boost::asio::any_completion_handler<void(boost::system::error_code, Args...)>;

  template <class Handler>
  explicit waiter(Handler&& handler)
      : executor_(boost::asio::prefer(
            boost::asio::any_io_executor(boost::asio::get_associated_executor(handler)),
            boost::asio::execution::outstanding_work.tracked)),
        handler_(std::forward<Handler>(handler)) {}

  waiter(waiter&&) noexcept = default;
  waiter& operator=(waiter&&) noexcept = default;

  boost::asio::cancellation_slot slot() const { return handler_.get_cancellation_slot(); }

  // Posts handler(ec, args...) to the waiter's executor; consumes the waiter.
  void complete(boost::system::error_code ec, Args... args) && {
    auto executor = executor_;
    boost::asio::post(executor, [handler = std::move(handler_), work = std::move(executor_), ec,
                                 values = std::tuple<Args...>(std::move(args)...)]() mutable {
      std::apply(
          [&](Args&... v) { std::move(handler)(ec, std::move(v)...); }, values);
    });
  }

 private:
  boost::asio::any_io_executor executor_;  // tracked: keeps the context's work count up
  handlerType handler_;
};

// Waiters in arrival order. Identifiers grow, so the smallest one is the
// longest waiter; removal by identifier is what lets a cancelled waiter leave
// from the middle of the queue.
template <class Record>
class waiterQueue {
 public:
  std::uint64_t newId() { return nextId_++; }

  std::uint64_t push(Record record) {
    const std::uint64_t id = newId();
    records_.emplace(id, std::move(record));
    return id;
  }
  void insert(std::uint64_t id, Record record) { records_.emplace(id, std::move(record)); }

  Record* find(std::uint64_t id) {
    auto it = records_.find(id);
    return it == records_.end() ? nullptr : &it->second;
  }

  std::optional<Record> take(std::uint64_t id) {
    auto it = records_.find(id);
    if (it == records_.end()) return std::nullopt;
    std::optional<Record> out(std::move(it->second));
    records_.erase(it);
    return out;
  }

  std::optional<std::pair<std::uint64_t, Record>> takeFront() {
    if (records_.empty()) return std::nullopt;
    auto it = records_.begin();
    std::optional<std::pair<std::uint64_t, Record>> out(std::in_place, it->first,
                                                        std::move(it->second));
    records_.erase(it);
    return out;
  }

  std::vector<Record> takeAll() {
    std::vector<Record> out;
    out.reserve(records_.size());
    for (auto& [id, record] : records_) out.push_back(std::move(record));
    records_.clear();
    return out;
  }

  bool empty() const { return records_.empty(); }
  std::size_t size() const { return records_.size(); }

 private:
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, Record> records_;
};

// The handler a waiter leaves in its operation's cancellation slot. It keeps
// the primitive's state alive, so a late signal never touches freed memory;
// the coroutine clears the slot when it resumes.
// The waiters of a primitive where every waiter waits for the same thing (an
// event, a task group): a waiter leaves on cancellation, and all are aborted
// when the owning object goes away.
class plainWaiters : public abandonable {
 public:
  void abandon(std::uint64_t id) override {
    std::optional<waiter<>> w;
    {
      std::lock_guard lock(mu);
      w = waiters.take(id);
    }
    if (w) std::move(*w).complete(boost::asio::error::operation_aborted);
  }

  void abortAll() {
    std::vector<waiter<>> all;
    {
      std::lock_guard lock(mu);
      closed = true;
      all = waiters.takeAll();
    }
    for (auto& w : all) std::move(w).complete(boost::asio::error::operation_aborted);
  }

  mutable platform::adaptiveMutex mu;
  waiterQueue<waiter<>> waiters;  // guarded by mu
  bool closed = false;            // guarded by mu: the owning object is gone

 protected:
  ~plainWaiters() = default;
};

class abandonOnCancel {
 public:
  abandonOnCancel(std::shared_ptr<abandonable> owner, std::uint64_t id)
      : owner_(std::move(owner)), id_(id) {}

  void operator()(boost::asio::cancellation_type_t type) const {
    using boost::asio::cancellation_type;
    // Leaving the queue undoes everything, so every kind of cancellation is honoured.
    if ((type & (cancellation_type::terminal | cancellation_type::partial |
                 cancellation_type::total)) != cancellation_type::none)
      owner_->abandon(id_);
  }

 private:
  std::shared_ptr<abandonable> owner_;
  std::uint64_t id_;
};

// Call with the primitive's lock held, after the waiter is queued: then no
// completion can resume the coroutine (and reuse the slot) before the handler
// is in place.
inline void watchCancellation(boost::asio::cancellation_slot slot,
                              std::shared_ptr<abandonable> owner, std::uint64_t id) {
  if (slot.is_connected()) slot.template emplace<abandonOnCancel>(std::move(owner), id);
}

}  // namespace platform::asyncDetail
