/*
 * Turns an emitted event into a delivery on the main loop: the name is checked, bad UTF-8 in the
 * payload is repaired, a share of the gate is taken, and the page channel then gets the event with
 * the ticket that returns that share. Jobs come in through the sink, which prints a refusal
 * instead of returning it.
 */
#include "main/app.h"

#include <cstdio>

#include "common/utf.h"

namespace kd::shell {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

App::App(MainLoop& loop, PageChannel& page, size_t workers, DeliveryBounds bounds)
    : loop_(loop),
      page_(page),
      gate_(std::make_shared<DeliveryGate>(bounds)),
      runtime_(std::make_unique<TaskRuntime>(workers)) {}

App::~App() {
  gate_->close();  // a job waiting for the page would keep the run time from stopping
  runtime_.reset();
}

Expected<void, std::string> App::emit_event(std::string_view name, std::string payload_json) {
  if (!is_valid_event_name(name)) {
    return unexpected("invalid event name `" + sanitize_utf8(name) +
                      "`: use ASCII letters, digits and - / : _");
  }
  if (!is_valid_utf8(payload_json)) payload_json = sanitize_utf8(payload_json);
  // The main loop itself never waits: it is what lets the page take events.
  const size_t bytes = payload_json.size() + name.size();
  // Taken before posting, so the share also covers the time in the loop's queue.
  gate_->take(bytes, !loop_.on_loop_thread());
  // The ticket shares ownership of the gate, which therefore outlives App while a delivery is
  // still queued.
  loop_.post([page = &page_, n = std::string(name), p = std::move(payload_json),
              ticket = DeliveryTicket(gate_, bytes)]() mutable { page->deliver_event(n, p, std::move(ticket)); });
  return {};
}

void App::Sink::emit(std::string_view event, std::string payload_json) {
  auto r = app_.emit_event(event, std::move(payload_json));
  if (!r) std::fprintf(stderr, "[events] %s\n", r.error().c_str());
}

}  // namespace kd::shell
