// A closable FIFO between two threads of a job's pipeline.  The number of
// items in flight is bounded by the caller (a fixed set of buffers cycles).
#pragma once

#include <deque>
#include <optional>
#include <utility>

#include "common/mutex.h"

namespace kd::forensics {

template <class T>
class Channel {
 public:
  // False when the channel was closed (the item is dropped).
  bool push(T v) {
    {
      MutexLock lock(mu_);
      if (closed_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }
  // Waits for an item; nothing once the channel is closed and drained.
  std::optional<T> pop() {
    MutexLock lock(mu_);
    while (q_.empty() && !closed_) cv_.wait(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  // Items already queued can still be taken; no new ones are accepted.
  void close() {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // Closes and drops what is queued.
  void abort() {
    {
      MutexLock lock(mu_);
      closed_ = true;
      q_.clear();
    }
    cv_.notify_all();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::deque<T> q_ KD_GUARDED_BY(mu_);
  bool closed_ KD_GUARDED_BY(mu_) = false;
};

}  // namespace kd::forensics
