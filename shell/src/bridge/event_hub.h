// The test bridge's page channel: every event goes to every open /events
// stream as one JSON line.  Answers wait until the streams have written the
// events delivered before them, so a job's last event reaches a client
// before its command's answer.  An event's delivery ticket is kept until
// every stream has written it (or gone), so a reader that takes its events
// slowly makes the jobs that emit them wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "main/app.h"

namespace kd::shell {

class EventHub final : public PageChannel {
 public:
  static constexpr size_t kMaxQueued = 200'000;  // a client that stops reading is dropped

  // One event as a stream writes it.
  struct Line {
    uint64_t seq = 0;
    std::shared_ptr<const std::string> text;
    std::shared_ptr<DeliveryTicket> ticket;  // shared by the streams
  };

  class Subscriber {
   public:
    // The next line to write (waits up to `wait`); nullopt on time-out or close.
    std::optional<Line> next(std::chrono::milliseconds wait);
    void written(uint64_t seq);
    bool closed() const;
    // The sequence number of the last event delivered before this stream opened.
    uint64_t base_seq() const { return base_; }

   private:
    friend class EventHub;
    // The hub's lock guards every subscriber's fields: the hub, holding
    // it, tells the analysis so for each subscriber it goes through.
    void hub_holds() const KD_ASSERT_CAPABILITY(hub_->mu_) {}

    EventHub* hub_ = nullptr;  // set before the subscriber is shared, not changed after
    uint64_t base_ = 0;        // likewise
    std::deque<Line> queue_ KD_GUARDED_BY(hub_->mu_);
    uint64_t enqueued_ KD_GUARDED_BY(hub_->mu_) = 0;
    uint64_t done_ KD_GUARDED_BY(hub_->mu_) = 0;
    bool closed_ KD_GUARDED_BY(hub_->mu_) = false;
  };

  std::shared_ptr<Subscriber> subscribe();
  void unsubscribe(const std::shared_ptr<Subscriber>& s);
  void close_all();

  // PageChannel, on the main loop.
  void deliver_event(const std::string& name, const std::string& payload_json, DeliveryTicket ticket) override;

  // The sequence number of the last event delivered so far.
  uint64_t current_seq();
  // Waits until every stream has written its events up to seq (or the time-out).
  void wait_flushed(uint64_t seq, std::chrono::milliseconds timeout);

 private:
  Mutex mu_;
  CondVar cv_;
  std::vector<std::shared_ptr<Subscriber>> subs_ KD_GUARDED_BY(mu_);
  uint64_t seq_ KD_GUARDED_BY(mu_) = 0;
};

}  // namespace kd::shell
