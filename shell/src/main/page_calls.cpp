/*
 * Takes each call from the page, refuses texts that hold a NUL, and routes the rest by name: first
 * through the facility table, then to the command dispatcher. Handlers read their arguments
 * through CommandArgs and reject on the first bad one. Event calls are answered here, while dialog
 * and opener calls hand their responder to ShellFacilities after checking, which then owes the
 * answer. The listener map is kept without a lock, so these methods belong on the main loop.
 */
#include "main/page_calls.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <optional>

#include "common/engine_error.h"

#include "common/json_read.h"
#include "main/command_args.h"
#include "main/dispatcher.h"

namespace kd::shell {

namespace {

// Passed to CommandArgs as the reader for "event", so listen, unlisten and emit apply the same
// name rule before they act.
ReadResult<std::string> read_event_name(const Json& v) {
  auto name = read_text(v);
  if (!name) return name;
  if (!is_valid_event_name(*name)) {
    return unexpected(std::string("invalid event name: use ASCII letters, digits and - / : _"));
  }
  return name;
}

using Handler = void (PageCalls::*)(Invocation&);

struct Facility {
  std::string_view name;
  Handler handler;
};

// The place of the first text in v that holds a NUL character ("destDir",
// "request.destDir", "files[3].name"), with `at` the place of v.
std::optional<std::string> nul_place(const Json& v, const std::string& at) {
  switch (v.type()) {
    case Json::value_t::string:
      if (v.get_ref<const std::string&>().find('\0') != std::string::npos) return at;
      return std::nullopt;
    case Json::value_t::array:
      for (size_t i = 0; i < v.size(); ++i) {
        // Depth first, with the place growing on the way down: from "request", key "files" and
        // then index 3 give "request.files[3]". The first hit ends the search.
        if (auto p = nul_place(v[i], at + "[" + std::to_string(i) + "]")) return p;
      }
      return std::nullopt;
    case Json::value_t::object:
      for (const auto& [k, e] : v.items()) {
        if (auto p = nul_place(e, at + "." + k)) return p;
      }
      return std::nullopt;
    default: return std::nullopt;
  }
}

// A text cut at a NUL character would name another path or file than the one
// given (the system calls end it there): such a call is refused before it
// reaches its command, whatever the argument.  The page's own events are
// passed on as they are.
std::optional<std::string> nul_refusal(const Invocation& inv) {
  if (inv.args.is_object()) {
    for (const auto& [key, value] : inv.args.items()) {
      // Just the payload of emit is exempt; its other arguments, such as the event name, are still
      // searched.
      if (inv.name == "plugin:event|emit" && key == "payload") continue;
      if (auto place = nul_place(value, key)) {
        return invalid_args_text(key, inv.name, "`" + *place + "` holds a NUL character, which no path or name may hold");
      }
    }
  }
  // Deferred arrays are not part of args, so the walk above does not reach them. A NUL in the
  // third element of "paths" is reported as `paths[2]`.
  if (inv.deferred) {
    for (const auto& [key, array] : inv.deferred->arrays) {
      if (auto i = array.first_nul()) {
        return invalid_args_text(key, inv.name, "`" + key + "[" + std::to_string(*i) +
                                                    "]` holds a NUL character, which no path or name may hold");
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// One row per facility; every other name goes to the dispatcher.
struct PageCalls::Table {
  static constexpr std::array<Facility, 6> rows = {{
      {"plugin:event|listen", &PageCalls::listen},
      {"plugin:event|unlisten", &PageCalls::unlisten},
      {"plugin:event|emit", &PageCalls::emit},
      {"plugin:dialog|open", &PageCalls::open_dialog},
      {"plugin:opener|open_url", &PageCalls::open_url},
      {"plugin:opener|open_path", &PageCalls::open_path},
  }};
  // Derived from rows at compile time, so a new row shows up in facility_names() by itself. Static
  // storage keeps the returned span valid.
  static constexpr std::array<std::string_view, rows.size()> names = [] {
    std::array<std::string_view, rows.size()> out{};
    for (size_t i = 0; i < rows.size(); ++i) out[i] = rows[i].name;
    return out;
  }();
};

std::span<const std::string_view> PageCalls::facility_names() { return Table::names; }

bool is_openable_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size() || url.size() > 8192) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  for (unsigned char c : url) {
    // As unsigned char, bytes from 0x80 up count as large values and pass; as a signed char they
    // would be negative and be taken for control characters.
    if (c <= 0x20 || c == 0x7F) return false;
  }
  char first = url[kScheme.size()];
  return first != '/' && first != '?' && first != '#' && first != '@' && first != ':';
}

Expected<std::string, EngineError> openable_path(std::string_view path) {
  const auto invalid = [](const char* why) { return unexpected(EngineError(why, ErrorCode::InvalidArgument)); };
  if (path.empty() || path.front() != '/') return invalid("only an absolute path can be opened");
  if (path.size() > 4096) return invalid("the path is too long to open");
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F) return invalid("the path holds a control character");
  }
  char resolved[PATH_MAX];
  const std::string given(path);
  // Reads errno, so it must run directly after the failed call, before anything else can change
  // it. The message names the path as given, not the resolved one.
  const auto os_failure = [&given] {
    const IoError e = IoError::from_errno(errno);
    return unexpected(EngineError(given + ": " + e.text(), e.code()));
  };
  // Also fails for a path that does not exist, so what follows deals with an existing target whose
  // links are already resolved.
  if (!::realpath(given.c_str(), resolved)) return os_failure();
  struct stat st {};
  if (::stat(resolved, &st) != 0) return os_failure();
  // Folders return before the execute test, because on a folder those bits mean permission to
  // enter and are normally set.
  if (S_ISDIR(st.st_mode)) return std::string(resolved);
  const auto refused = [&given](const char* why) { return unexpected(EngineError(given + why, ErrorCode::Refused)); };
  if (!S_ISREG(st.st_mode)) return refused(": only a folder or a regular file can be opened");
  // One execute bit for owner, group or others is enough to refuse: mode 0644 passes, 0744 does
  // not.
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return refused(": a file that can be run as a program is not opened");
  return std::string(resolved);
}

void PageCalls::handle(Invocation inv) {
  const std::string& n = inv.name;
  // A name that is neither a facility nor a known command skips the search, so it is not answered
  // with a complaint about its arguments.
  if (n.starts_with("plugin:") || command_kind(n)) {
    if (auto refusal = nul_refusal(inv)) return inv.responder.reject(std::move(*refusal));
  }
  for (const Facility& f : Table::rows) {
    if (f.name == inv.name) return (this->*f.handler)(inv);
  }
  // A false result leaves the responder to this line, which gives the call its answer.
  if (!dispatch_command(inv)) inv.responder.reject({command_not_found_text(inv.name), ErrorCode::NotFound});
}

bool PageCalls::has_listener(std::string_view event) const {
  // The map is keyed by id, so names are searched one by one. Several ids may share an event,
  // which counts as listened to until the last of them is erased.
  for (const auto& [id, name] : listeners_) {
    if (name == event) return true;
  }
  return false;
}

void PageCalls::listen(Invocation& inv) {
  CommandArgs a(inv.name, inv.args);
  auto event = a.get("event", read_event_name);
  if (!event) return inv.responder.reject(event.error());
  constexpr size_t kMaxListeners = 10'000;  // a page that never unlistens cannot grow this forever
  // Counts current listeners, not past ones: with 9,999 held one more is accepted, with 10,000 it
  // is refused until one is erased.
  if (listeners_.size() >= kMaxListeners) return inv.responder.reject("too many event listeners");
  // Ids start at 1 and are not reused after unlisten, so a late unlisten for an old id cannot
  // remove a newer listener. The page gets this id as its answer and hands it back as "eventId".
  uint64_t id = next_listener_++;
  listeners_.emplace(id, *event);
  inv.responder.resolve(id);
}

void PageCalls::unlisten(Invocation& inv) {
  CommandArgs a(inv.name, inv.args);
  auto event = a.get("event", read_event_name);
  if (!event) return inv.responder.reject(event.error());
  auto id = a.u64("eventId");
  if (!id) return inv.responder.reject(id.error());
  // An id that is no longer in the map erases nothing and is still answered with null, so
  // repeating an unlisten does no harm.
  listeners_.erase(*id);
  inv.responder.resolve(nullptr);
}

void PageCalls::emit(Invocation& inv) {
  CommandArgs a(inv.name, inv.args);
  auto event = a.get("event", read_event_name);
  if (!event) return inv.responder.reject(event.error());
  // A missing payload is emitted as the text "null", the same as a payload given as null.
  const Json* payload = inv.args.is_object() && inv.args.contains("payload") ? &inv.args["payload"] : nullptr;
  auto r = app_.emit_event(*event, payload ? json_dump(*payload) : "null");
  if (!r) return inv.responder.reject(r.error());
  inv.responder.resolve(nullptr);
}

void PageCalls::open_dialog(Invocation& inv) {
  CommandArgs a(inv.name, inv.args);
  auto options = a.optional("options", [](const Json& v) -> ReadResult<Json> {
    if (!v.is_object()) return unexpected(invalid_type_reason(v, "struct OpenDialogOptions"));
    return v;
  });
  if (!options) return inv.responder.reject(options.error());
  // Without options this is an empty object, which passes the checks below and ends at the folder
  // picker.
  Json opts = options->value_or(Json::object());
  // One folder, or one file (a disk image) when `directory` is false.
  if (opts.contains("multiple") && opts["multiple"] == true) {
    return inv.responder.reject({"only one folder or file can be selected", ErrorCode::InvalidArgument});
  }
  // false must be taken out first, since the next test refuses whatever is not true. An absent
  // "directory" and true both go on to the folder picker.
  if (opts.contains("directory") && opts["directory"] == false) return facilities_.pick_file(opts, std::move(inv.responder));
  if (opts.contains("directory") && opts["directory"] != true) {
    return inv.responder.reject({"directory must be true or false", ErrorCode::InvalidArgument});
  }
  facilities_.pick_folder(opts, std::move(inv.responder));
}

void PageCalls::open_url(Invocation& inv) {
  CommandArgs a(inv.name, inv.args);
  auto url = a.text("url");
  if (!url) return inv.responder.reject(url.error());
  if (!is_openable_url(*url)) return inv.responder.reject({"only https addresses can be opened", ErrorCode::InvalidArgument});
  facilities_.open_url(*url, std::move(inv.responder));
}

void PageCalls::open_path(Invocation& inv) {
  CommandArgs a(inv.name, inv.args);
  auto path = a.text("path");
  if (!path) return inv.responder.reject(path.error());
  auto checked = openable_path(*path);
  if (!checked) return inv.responder.reject(checked.error());
  // Hands over the resolved path, not the page's text, so what is opened is the target that was
  // checked and not a link to it.
  facilities_.open_path(*checked, std::move(inv.responder));
}

}  // namespace kd::shell
