// Where long jobs send their named events ("scan-event", "recovery-event",
// "forensic-progress").  The shell delivers them to the page in the order one
// thread emitted them.  A failed delivery is dropped silently.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/mutex.h"

namespace kd {

// emit() may be called from any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // payload_json is one complete JSON value in text form.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

// An EventSink that keeps every event, for tests.
class RecordingEventSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };
  void emit(std::string_view event, std::string payload_json) override {
    MutexLock lock(mu_);
    events_.push_back({std::string(event), std::move(payload_json)});
  }
  std::vector<Event> events() const {
    MutexLock lock(mu_);
    return events_;
  }

 private:
  mutable Mutex mu_;
  std::vector<Event> events_ KD_GUARDED_BY(mu_);
};

}  // namespace kd
