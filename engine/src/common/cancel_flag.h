// A shared cancel flag: set by a cancel command, read by a job's loops.
#pragma once

#include <atomic>
#include <memory>

namespace kd {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }
inline bool is_cancelled(const CancelFlag& f) {
  return f && f->load(std::memory_order_relaxed);
}

}  // namespace kd
