/*
 * Fans each event out as one JSON line to the queues of all current subscribers. A stream takes a
 * line with next, writes it out, then reports it with written; wait_flushed relies on that report.
 * One mutex guards the sequence number, the subscriber list and the queues, and one condition
 * variable wakes both the streams and the flush waiters.
 */
#include "bridge/event_hub.h"

#include <algorithm>
#include <cstdio>

namespace kd::shell {

std::shared_ptr<EventHub::Subscriber> EventHub::subscribe() {
  auto s = std::make_shared<Subscriber>();
  s->hub_ = this;
  MutexLock lock(mu_);
  s->hub_holds();
  // A new subscriber owes nothing for earlier events: joining at seq_ 7, it already counts as
  // flushed up to 7.
  s->base_ = s->enqueued_ = s->done_ = seq_;
  subs_.push_back(s);
  return s;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscriber>& s) {
  MutexLock lock(mu_);
  s->hub_holds();
  s->closed_ = true;
  s->queue_.clear();  // its lines' tickets: the stream takes no more
  subs_.erase(std::remove(subs_.begin(), subs_.end(), s), subs_.end());
  cv_.notify_all();
}

void EventHub::close_all() {
  MutexLock lock(mu_);
  for (auto& s : subs_) {
    s->hub_holds();
    s->closed_ = true;
    s->queue_.clear();
  }
  subs_.clear();
  cv_.notify_all();
}

void EventHub::deliver_event(const std::string& name, const std::string& payload_json, DeliveryTicket ticket) {
  // payload_json is one JSON value in text form; names need no escaping.
  auto line = std::make_shared<const std::string>("{\"event\":\"" + name + "\",\"payload\":" + payload_json + "}\n");
  // The queued lines share one ticket, which is destroyed when the last of them is dropped.
  auto shared_ticket = std::make_shared<DeliveryTicket>(std::move(ticket));
  MutexLock lock(mu_);
  ++seq_;
  for (auto it = subs_.begin(); it != subs_.end();) {
    Subscriber& s = **it;
    s.hub_holds();
    // Checked before the push, so a queue never exceeds kMaxQueued. Removing the stalled stream
    // also stops it holding up wait_flushed.
    if (s.queue_.size() >= kMaxQueued) {
      std::fprintf(stderr, "[testbridge] an event stream stopped reading; closing it\n");
      s.closed_ = true;
      s.queue_.clear();
      it = subs_.erase(it);
      continue;
    }
    s.queue_.push_back(Line{seq_, line, shared_ticket});
    s.enqueued_ = seq_;
    ++it;
  }
  cv_.notify_all();
}

uint64_t EventHub::current_seq() {
  MutexLock lock(mu_);
  return seq_;
}

void EventHub::wait_flushed(uint64_t seq, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mu_);
  for (;;) {
    const bool flushed = std::all_of(subs_.begin(), subs_.end(), [seq](const std::shared_ptr<Subscriber>& s) {
      s->hub_holds();
      // A line taken by next but not yet written still counts as pending. The min keeps a seq not
      // yet delivered from blocking: asked for 9 with 7 enqueued, 7 done is enough.
      return s->done_ >= std::min(seq, s->enqueued_);
    });
    if (flushed || !cv_.wait_until(mu_, deadline)) return;
  }
}

std::optional<EventHub::Line> EventHub::Subscriber::next(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  MutexLock lock(hub_->mu_);
  while (!closed_ && queue_.empty()) {
    if (!hub_->cv_.wait_until(hub_->mu_, deadline)) break;
  }
  // Nothing means either a timeout or a closed stream; closed() tells them apart.
  if (closed_ || queue_.empty()) return std::nullopt;
  auto item = std::move(queue_.front());
  queue_.pop_front();
  return item;
}

void EventHub::Subscriber::written(uint64_t seq) {
  MutexLock lock(hub_->mu_);
  // Assigned as given, so lines must be reported in the order next gave them.
  done_ = seq;
  hub_->cv_.notify_all();
}

bool EventHub::Subscriber::closed() const {
  MutexLock lock(hub_->mu_);
  return closed_;
}

}  // namespace kd::shell
