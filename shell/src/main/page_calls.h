// Every call from the page enters here, on the main loop: the shell's own
// facility names ("plugin:event|listen", "plugin:event|unlisten",
// "plugin:event|emit", "plugin:dialog|open", "plugin:opener|open_url",
// "plugin:opener|open_path") are handled here, every other name goes to the
// command dispatcher.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "main/app.h"
#include "main/invocation.h"

namespace kd::shell {

// What the window and the test bridge each provide.
class ShellFacilities {
 public:
  virtual ~ShellFacilities() = default;
  // A folder picker: answers the chosen path, or null when cancelled.
  // options holds `title` and `defaultPath` when the page gave them.
  virtual void pick_folder(const Json& options, Responder r) = 0;
  // A file picker (one existing file), answered the same way.
  virtual void pick_file(const Json& options, Responder r) { (void)options, r.reject("file selection is not available"); }
  // Opens an https address outside the program (already checked); answers null.
  virtual void open_url(const std::string& url, Responder r) = 0;
  // Opens a folder in the desktop's file manager, or a file with its
  // default application (already checked by openable_path); answers null.
  virtual void open_path(const std::string& path, Responder r) = 0;
};

// True for an address that may be opened outside the program: https only,
// with a host, and no blanks or control characters.
bool is_openable_url(std::string_view url);

// The path that may be opened outside the program, or the refusal (its text
// and code): an absolute path, with links resolved, to an existing folder or
// to a regular file with no execute bit (nothing is ever started as a
// program this way).  The resolved path is the one to open.
Expected<std::string, EngineError> openable_path(std::string_view path);

class PageCalls {
 public:
  PageCalls(App& app, ShellFacilities& facilities) : app_(app), facilities_(facilities) {}

  // The facility names handled here, in the table's order.
  static std::span<const std::string_view> facility_names();

  // Answers every invocation exactly once.
  void handle(Invocation inv);

  // Event names the page listens to, by listener id.
  bool has_listener(std::string_view event) const;

 private:
  struct Table;
  void listen(Invocation& inv);
  void unlisten(Invocation& inv);
  void emit(Invocation& inv);
  void open_dialog(Invocation& inv);
  void open_url(Invocation& inv);
  void open_path(Invocation& inv);

  App& app_;
  ShellFacilities& facilities_;
  std::map<uint64_t, std::string> listeners_;
  uint64_t next_listener_ = 1;
};

}  // namespace kd::shell
