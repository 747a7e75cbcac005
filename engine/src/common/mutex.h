// A mutex, its scoped lock and a condition variable that clang's
// thread-safety analysis understands (the standard ones carry no
// annotations), and ThreadRole: the capability of the one thread that owns
// some fields.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/thread_annotations.h"

namespace kd {

class KD_CAPABILITY("mutex") Mutex {
 public:
  void lock() KD_ACQUIRE() { mu_.lock(); }
  void unlock() KD_RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

class KD_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) KD_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() KD_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Waits release the mutex while they wait and hold it again when they
// return.  Write the condition as a loop around wait() where it reads
// guarded fields, so that the analysis sees each read under the mutex.
class CondVar {
 public:
  void wait(Mutex& mu) KD_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False when the time ran out.
  template <class Rep, class Period>
  bool wait_for(Mutex& mu, std::chrono::duration<Rep, Period> d) KD_REQUIRES(mu) {
    return wait_until(mu, std::chrono::steady_clock::now() + d);
  }
  // False when the time ran out.
  template <class Clock, class Duration>
  bool wait_until(Mutex& mu, std::chrono::time_point<Clock, Duration> t) KD_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(lock, t) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// The capability of one thread: the fields only that thread uses are
// KD_GUARDED_BY its role, and the functions that run on it KD_REQUIRES it.
// A thread's entry point (or whoever takes the fields over once the thread
// was joined) claims the role with assume().
class KD_CAPABILITY("role") ThreadRole {
 public:
  void assume() const KD_ASSERT_CAPABILITY(this) {}
};

}  // namespace kd
