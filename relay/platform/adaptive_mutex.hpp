// adaptiveMutex: a std::mutex replacement for short critical sections that
// many pool threads enter (the control store, the rate limiters, the log).
//
// A contended std::mutex puts the waiter to sleep at once, and the holder then
// pays a futex wake on unlock; on a virtual machine that sleep/wake pair costs
// far more than the few microseconds the lock is held. glibc's adaptive kind
// spins for a bounded while first and sleeps only when the holder takes
// longer. Same Lockable interface, so std::lock_guard and std::unique_lock
// work unchanged; std::condition_variable does not (use
// std::condition_variable_any).
#pragma once

#include <pthread.h>

namespace platform {

class adaptiveMutex {
 public:
  adaptiveMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
#if defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
    pthread_mutex_init(&m_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~adaptiveMutex() { pthread_mutex_destroy(&m_); }
  adaptiveMutex(const adaptiveMutex&) = delete;
  adaptiveMutex& operator=(const adaptiveMutex&) = delete;

  void lock() { pthread_mutex_lock(&m_); }
  bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};

}  // namespace platform
