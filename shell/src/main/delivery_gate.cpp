#include "main/delivery_gate.h"

#include <algorithm>

namespace kd::shell {

void DeliveryGate::take(size_t bytes, bool may_wait) {
  std::unique_lock<std::mutex> lock(mu_);
  if (may_wait) cv_.wait(lock, [&] { return closed_ || !full(bytes); });
  bytes_ += bytes;
  ++events_;
  most_bytes_ = std::max(most_bytes_, bytes_);
}

void DeliveryGate::give_back(size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    bytes_ -= std::min(bytes_, bytes);
    if (events_ > 0) --events_;
  }
  cv_.notify_all();
}

void DeliveryGate::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

size_t DeliveryGate::bytes_waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_;
}

size_t DeliveryGate::events_waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

size_t DeliveryGate::most_bytes_waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return most_bytes_;
}

}  // namespace kd::shell
