// Where long jobs send their named events ("scan-event", "recovery-event",
// "forensic-progress").  The shell delivers them to the page in the order one
// thread emitted them.  A failed delivery is dropped silently.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kd {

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
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back({std::string(event), std::move(payload_json)});
  }
  std::vector<Event> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace kd
