// adaptiveMutex: a std::mutex replacement for short critical sections that
// many pool threads enter (the control store, the rate limiters, the log).
//
// A contended std::mutex puts the waiter to sleep at once, and the holder then
// pays a futex wake on unlock; on a virtual machine that sleep/wake pair costs
// far more than the few microseconds the lock is held. This one spins for a
// bounded while first (about as long as such a section lasts) and sleeps on a
// futex only when the holder takes longer. Same Lockable interface, so
// std::lock_guard and std::unique_lock work unchanged; std::condition_variable
// does not (use std::condition_variable_any).
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace platform {

class adaptiveMutex {
 public:
  adaptiveMutex() = default;
  adaptiveMutex(const adaptiveMutex&) = delete;
  adaptiveMutex& operator=(const adaptiveMutex&) = delete;

  void lock() {
    if (try_lock()) return;
    for (int i = 0; i < spinLimit; ++i) {
      pause();
      if (state_.load(std::memory_order_relaxed) == unlocked && try_lock()) return;
    }
    // Marked contended, so the unlock that lets us in wakes a sleeper.
    while (state_.exchange(contended, std::memory_order_acquire) != unlocked) futex(FUTEX_WAIT_PRIVATE, contended);
  }

  bool try_lock() {
    int expected = unlocked;
    return state_.compare_exchange_strong(expected, locked, std::memory_order_acquire, std::memory_order_relaxed);
  }

  void unlock() {
    if (state_.exchange(unlocked, std::memory_order_release) == contended) futex(FUTEX_WAKE_PRIVATE, 1);
  }

 private:
  static constexpr int unlocked = 0, locked = 1, contended = 2;
  // Pause instructions before sleeping: some microseconds on current cores.
  static constexpr int spinLimit = 2000;

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  void futex(int op, int value) {
    ::syscall(SYS_futex, reinterpret_cast<int*>(&state_), op, value, nullptr, nullptr, 0);
  }

  std::atomic<int> state_{unlocked};
};

static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is the atomic itself");

}  // namespace platform
