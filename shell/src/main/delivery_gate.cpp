/*
 * Counts waiting bytes and events under one mutex; taking a share may block on the condition
 * variable until shares come back or the gate closes.
 */
#include "main/delivery_gate.h"

#include <algorithm>

namespace kd::shell {

void DeliveryGate::take(size_t bytes, bool may_wait) {
  MutexLock lock(mu_);
  while (may_wait && !closed_ && full(bytes)) cv_.wait(mu_);
  bytes_ += bytes;
  ++events_;
  most_bytes_ = std::max(most_bytes_, bytes_);
}

void DeliveryGate::give_back(size_t bytes) {
  {
    MutexLock lock(mu_);
    // Clamped, so a surplus return cannot wrap the unsigned count.
    bytes_ -= std::min(bytes_, bytes);
    if (events_ > 0) --events_;
  }
  // Waiters need different sizes, and one return may admit several.
  cv_.notify_all();
}

void DeliveryGate::close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

size_t DeliveryGate::bytes_waiting() const {
  MutexLock lock(mu_);
  return bytes_;
}

size_t DeliveryGate::events_waiting() const {
  MutexLock lock(mu_);
  return events_;
}

size_t DeliveryGate::most_bytes_waiting() const {
  MutexLock lock(mu_);
  return most_bytes_;
}

}  // namespace kd::shell
