// A real, headless desktop keyring for tests: a private D-Bus session bus and
// gnome-keyring-daemon (secrets component, unlocked) under a temporary home.
// While it lives, this process's HOME, XDG_CONFIG_HOME, XDG_DATA_HOME,
// XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS point into that home.  Make it
// before anything in the process talks to the session bus.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "testing/test_support.h"

namespace kd::testing {

class KeyringSession {
 public:
  KeyringSession();
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  // Empty when the keyring is up; else why it is not (the test should skip or fail).
  const std::string& error() const { return error_; }
  const std::filesystem::path& home() const { return home_.path(); }
  // The application folder the program uses under this home.
  std::filesystem::path app_dir() const { return home() / ".config" / "kelvadrome"; }
  // "VAR=value ..." to give a child process the same session.
  std::string env_prefix() const;

 private:
  TempDir home_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  std::string bus_address_;
  std::string error_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

// The session of this process, started on first use and kept until exit:
// the keyring client keeps its bus connection for the life of the process,
// so every suite of one process must use the same session.  Another
// KeyringSession may still be made for child processes to use.
KeyringSession& shared_keyring_session();

// The path of the running test executable (for tests that re-run one of
// their own cases in a child process).
std::string self_executable();

}  // namespace kd::testing
