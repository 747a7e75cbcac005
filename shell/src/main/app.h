// The application handle: what every command reaches through its invocation
// (the main loop, the task run time, the event channel to the page, and the
// two cancel flags).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/cancel_flag.h"
#include "common/event_sink.h"
#include "common/expected.h"
#include "main/attached_images.h"
#include "main/delivery_gate.h"
#include "main/main_loop.h"
#include "main/task_runtime.h"

namespace kd::shell {

// Where events go: the window's web view or the test bridge's streams.
class PageChannel {
 public:
  virtual ~PageChannel() = default;
  // Called on the main loop with a valid event name and a JSON payload text
  // that is valid UTF-8.  The ticket is the event's share of what may wait
  // for the page: a channel that hands the event on to be taken later keeps
  // it until then (dropping it says the page has the event).
  virtual void deliver_event(const std::string& name, const std::string& payload_json, DeliveryTicket ticket) = 0;
};

// Event names are ASCII letters, digits and "-", "/", ":", "_".
bool is_valid_event_name(std::string_view name);

class App {
 public:
  // workers 0: one task worker per logical processor.  bounds: how much
  // may wait for the page before an emitting job waits.
  App(MainLoop& loop, PageChannel& page, size_t workers = 0, DeliveryBounds bounds = {});
  ~App();  // lets waiting emitters on, then waits for running tasks and jobs
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  MainLoop& main_loop() { return loop_; }
  TaskRuntime& runtime() { return *runtime_; }

  // The sink handed to engine jobs.  Thread-safe; the events of one thread
  // reach the page in the order emitted, and before any answer that thread
  // gives afterwards.  An emit off the main loop waits while the page has
  // the bounds' worth of events still to take.  A refused event is dropped
  // with a line on stderr.
  EventSink& events() { return sink_; }
  // The same with the refusal as a value (an invalid name).
  Expected<void, std::string> emit_event(std::string_view name, std::string payload_json);
  // What waits for the page (for tests).
  const DeliveryGate& delivery() const { return *gate_; }

  // Cleared by scan_disk and scan_lost_volume before their worker starts, set
  // by cancel_scan, read by the scan loops.
  const CancelFlag& scan_cancel() const { return scan_cancel_; }
  // Cleared by recover_files before its worker starts, set by
  // cancel_recovery, read by the recovery worker before each file.
  const CancelFlag& recovery_cancel() const { return recovery_cancel_; }

  // Disk images attached by this process (detached at its end).
  AttachedImages& attached_images() { return attached_images_; }

 private:
  class Sink final : public EventSink {
   public:
    explicit Sink(App& app) : app_(app) {}
    void emit(std::string_view event, std::string payload_json) override;

   private:
    App& app_;
  };

  MainLoop& loop_;
  PageChannel& page_;
  std::shared_ptr<DeliveryGate> gate_;
  Sink sink_{*this};
  // Two flags, never the same one.  Loads and stores are relaxed: nothing
  // else is synchronised through them.
  const CancelFlag scan_cancel_ = make_cancel_flag();
  const CancelFlag recovery_cancel_ = make_cancel_flag();
  AttachedImages attached_images_;
  std::unique_ptr<TaskRuntime> runtime_;  // last: destroyed first, while the rest still stands
};

}  // namespace kd::shell
