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

App::App(MainLoop& loop, PageChannel& page, size_t workers)
    : loop_(loop), page_(page), runtime_(std::make_unique<TaskRuntime>(workers)) {}

App::~App() { runtime_.reset(); }

Expected<void, std::string> App::emit_event(std::string_view name, std::string payload_json) {
  if (!is_valid_event_name(name)) {
    return unexpected("invalid event name `" + sanitize_utf8(name) +
                      "`: use ASCII letters, digits and - / : _");
  }
  if (!is_valid_utf8(payload_json)) payload_json = sanitize_utf8(payload_json);
  loop_.post([page = &page_, n = std::string(name), p = std::move(payload_json)] {
    page->deliver_event(n, p);
  });
  return {};
}

void App::Sink::emit(std::string_view event, std::string payload_json) {
  auto r = app_.emit_event(event, std::move(payload_json));
  if (!r) std::fprintf(stderr, "[events] %s\n", r.error().c_str());
}

}  // namespace kd::shell
