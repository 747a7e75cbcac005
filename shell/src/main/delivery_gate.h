// How much of what long jobs emit may wait for the page at once.  An event
// takes its share of the gate when it is emitted and gives it back when the
// page has taken it (the window's script has run with it, the test bridge
// has written it to every stream); a job that emits while the gate is full
// waits there, so a slow reader slows the scan or the recovery down instead
// of letting the queue, and the memory it holds, grow without end.
#pragma once

#include <cstddef>
#include <memory>

#include "common/mutex.h"

namespace kd::shell {

struct DeliveryBounds {
  size_t bytes = size_t{16} << 20;  // payload bytes waiting for the page
  size_t events = 4096;             // events waiting for the page
};

class DeliveryGate {
 public:
  explicit DeliveryGate(DeliveryBounds bounds) : bounds_(bounds) {}

  // Takes an event's share; with may_wait, first waits while the gate is
  // full (an event larger than the whole bound passes once nothing else
  // waits).  Never waits once closed.
  void take(size_t bytes, bool may_wait);
  void give_back(size_t bytes);
  // Lets every waiting job on and none wait again (the program is ending).
  void close();

  // What waits for the page now.
  size_t bytes_waiting() const;
  size_t events_waiting() const;
  // The most bytes that ever waited at once.
  size_t most_bytes_waiting() const;

 private:
  bool full(size_t bytes) const KD_REQUIRES(mu_) {
    return events_ >= bounds_.events || (bytes_ > 0 && bytes_ + bytes > bounds_.bytes);
  }

  const DeliveryBounds bounds_;
  mutable Mutex mu_;
  CondVar cv_;
  size_t bytes_ KD_GUARDED_BY(mu_) = 0;
  size_t events_ KD_GUARDED_BY(mu_) = 0;
  size_t most_bytes_ KD_GUARDED_BY(mu_) = 0;
  bool closed_ KD_GUARDED_BY(mu_) = false;
};

// One event's share of the gate, given back when the ticket goes.  A page
// channel keeps it for as long as the event waits for the page.
// Each ticket is its holder's (one thread at a time).
class DeliveryTicket {
 public:
  DeliveryTicket() = default;
  DeliveryTicket(std::shared_ptr<DeliveryGate> gate, size_t bytes) : gate_(std::move(gate)), bytes_(bytes) {}
  DeliveryTicket(DeliveryTicket&& o) noexcept : gate_(std::move(o.gate_)), bytes_(o.bytes_) {}
  DeliveryTicket& operator=(DeliveryTicket&& o) noexcept {
    if (this != &o) {
      release();
      gate_ = std::move(o.gate_);
      bytes_ = o.bytes_;
    }
    return *this;
  }
  DeliveryTicket(const DeliveryTicket&) = delete;
  DeliveryTicket& operator=(const DeliveryTicket&) = delete;
  ~DeliveryTicket() { release(); }

  void release() {
    if (gate_) gate_->give_back(bytes_);
    gate_.reset();
  }

 private:
  std::shared_ptr<DeliveryGate> gate_;
  size_t bytes_ = 0;
};

}  // namespace kd::shell
