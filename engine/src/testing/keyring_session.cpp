/*
 * Starts a private bus and then a keyring daemon on it, both pointed at a temporary home through
 * this process's environment. The constructor saves the old variables before it sets new ones,
 * waits for the bus socket, hands the daemon its password through a pipe and polls the bus until
 * the secrets name has an owner. The early returns set error_ and leave a complete object, so the
 * destructor still stops what was started and restores the environment.
 */
#include "testing/keyring_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace kd::testing {
namespace {

// Gives the parent the child's pid, or -1 when the fork failed. A negative stdin_fd leaves the
// child's input as it is. A program that can't be executed shows only as exit status 127, so the
// constructor waits for its effect instead.
pid_t spawn(const std::vector<std::string>& argv, int stdin_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (stdin_fd >= 0) {
    ::dup2(stdin_fd, 0);
    ::close(stdin_fd);
  }
  const int devnull = ::open("/dev/null", O_WRONLY);
  if (devnull >= 0) {
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
  }
  ::execvp(args[0], args.data());
  ::_exit(127);
}

}  // namespace

KeyringSession& shared_keyring_session() {
  static KeyringSession session;
  return session;
}

std::string self_executable() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

KeyringSession::KeyringSession() {
  if (!have_tool("dbus-daemon") || !have_tool("gnome-keyring-daemon")) {
    error_ = "needs dbus-daemon and gnome-keyring-daemon";
    return;
  }
  const auto h = home();
  for (const auto& d : {h / ".config", h / ".local" / "share", h / "run"}) {
    std::filesystem::create_directories(d);
  }
  ::chmod((h / "run").c_str(), 0700);
  const std::string socket = (h / "run" / "bus").string();
  bus_address_ = "unix:path=" + socket;

  const std::map<std::string, std::string> env = {
      {"HOME", h.string()},
      {"XDG_CONFIG_HOME", (h / ".config").string()},
      {"XDG_DATA_HOME", (h / ".local" / "share").string()},
      {"XDG_RUNTIME_DIR", (h / "run").string()},
      {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
  };
  for (const auto& [k, v] : env) {
    const char* old = std::getenv(k.c_str());
    // An empty optional records that the variable was unset, so the destructor unsets it again
    // instead of leaving it empty.
    saved_env_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(k.c_str(), v.c_str(), 1);
  }

  bus_pid_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus_address_}, -1);
  for (int i = 0; i < 250 && !std::filesystem::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!std::filesystem::exists(socket)) {
    error_ = "the private session bus did not start";
    return;
  }
  int pipe_fds[2];
  // Close-on-exec keeps the daemon from inheriting the write end, which would hold its own input
  // open and hide the end of the password. The copy that dup2 makes on descriptor 0 doesn't carry
  // the flag and survives.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  keyring_pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, pipe_fds[0]);
  ::close(pipe_fds[0]);
  const std::string password = "kd-test-keyring";
  [[maybe_unused]] auto w = ::write(pipe_fds[1], password.data(), password.size());
  ::close(pipe_fds[1]);

  const std::string probe = env_prefix() +
                            " dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                            "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets";
  // A running daemon isn't enough, as clients find it by its name on the bus. The pauses alone add
  // up to 5 s (100 times 50 ms).
  for (int i = 0; i < 100; ++i) {
    if (run_command(probe, 10).output.find("boolean true") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "gnome-keyring-daemon did not register on the session bus";
}

std::string KeyringSession::env_prefix() const {
  const auto h = home();
  return "HOME=" + shell_quote(h.string()) + " XDG_CONFIG_HOME=" + shell_quote((h / ".config").string()) +
         " XDG_DATA_HOME=" + shell_quote((h / ".local" / "share").string()) +
         " XDG_RUNTIME_DIR=" + shell_quote((h / "run").string()) +
         " DBUS_SESSION_BUS_ADDRESS=" + shell_quote(bus_address_);
}

KeyringSession::~KeyringSession() {
  stop_child(keyring_pid_);
  stop_child(bus_pid_);
  for (const auto& [k, v] : saved_env_) {
    if (v) {
      ::setenv(k.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }
}

}  // namespace kd::testing
