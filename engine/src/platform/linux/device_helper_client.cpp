/*
 * Gets device descriptors from a helper process over one socket shared by the whole process. The
 * first call adopts an inherited socket if there is one; otherwise an interactive open starts the
 * helper through pkexec. Each open then sends one request and waits for one reply, all under the
 * mutex, so requests of several threads never mix. When the socket fails or ends, the connection
 * is dropped and the child reaped, and a later interactive open starts afresh.
 */
#include "platform/linux/device_helper_client.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/mutex.h"
#include "platform/linux/device_helper_protocol.h"
#include "platform/linux/udisks_client.h"

extern char** environ;

namespace kd::platform::linux_broker {
namespace {

constexpr const char* kPkexec = "/usr/bin/pkexec";
constexpr const char* kHelperName = "kelvadrome-device-helper";

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The helper beside the program (a build folder) or in its installed place.
std::string helper_path() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const auto dir = exe.parent_path();
  // The first match wins: for a program in /opt/x/bin that folder is tried first, then
  // /opt/x/libexec/kelvadrome.
  for (const auto& p : {dir / kHelperName, dir / ".." / "libexec" / "kelvadrome" / kHelperName}) {
    if (is_executable_file(p)) return std::filesystem::weakly_canonical(p, ec).string();
  }
  return {};
}

// A descriptor handed over by whoever started the process, when it is a
// socket of the helper's kind.
int inherited_helper_fd() {
  const char* v = std::getenv("KD_DEVICE_HELPER_FD");
  if (!v || !*v) return -1;
  int fd = -1;
  const char* end = v + std::strlen(v);
  // The whole value must be a number: "7x" stops before the end and is refused. A number too large
  // for int leaves fd at -1, which the range test refuses; 0 to 2 are the standard streams.
  if (std::from_chars(v, end, fd).ptr != end || fd < 3) return -1;
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) return -1;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

// One connection to the helper. sock_ is set exactly while a helper is believed to be there;
// child_ is above 0 only when this process started it, so an inherited helper is never waited for.
class HelperConnection {
 public:
  bool available() KD_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    take_inherited();
    if (sock_) return true;
    // Says only that a start could be tried; whether the user gets authorized shows at the first
    // open.
    return is_executable_file(kPkexec) && !helper_path().empty() &&
           system_service_available("org.freedesktop.PolicyKit1");
  }

  Expected<UniqueFd, std::string> open(const std::string& path, bool direct, bool interactive) KD_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    take_inherited();
    if (!sock_) {
      if (!interactive) return unexpected(std::string("the device helper is not running"));
      if (auto started = start(); !started) return unexpected(started.error());
    }
    if (!send_helper_message(sock_.get(), helper_open_request(path, direct))) return unexpected(lost());
    // Right after start() this waits while pkexec asks the user: the request already lies in the
    // socket, and a refusal arrives here as the peer's end.
    auto reply = receive_helper_message(sock_.get());
    if (!reply || (reply->text.empty() && !reply->fd)) return unexpected(lost());
    if (reply->text == "OK" && reply->fd) {
      // The reply is not taken on its word: the access mode is read from the descriptor itself,
      // and anything but read-only is closed and refused.
      const int fl = ::fcntl(reply->fd.get(), F_GETFL);
      if (fl < 0 || (fl & O_ACCMODE) != O_RDONLY) {
        return unexpected(std::string("the device helper gave a descriptor open for writing"));
      }
      return std::move(reply->fd);
    }
    // "ERR ERRNO TEXT"
    std::string text = reply->text;
    // "ERR 1 only reading is allowed" becomes "only reading is allowed"; with no blank after the
    // number, the number itself is kept.
    if (text.rfind("ERR ", 0) == 0) {
      const size_t blank = text.find(' ', 4);
      text = blank == std::string::npos ? text.substr(4) : text.substr(blank + 1);
    }
    return unexpected("the device helper refused: " + text);
  }

 private:
  void take_inherited() KD_REQUIRES(mu_) {
    if (inherited_taken_) return;
    // Set even when nothing is found and never cleared, so a number closed by lost() is not
    // adopted again after the system has reused it for another file.
    inherited_taken_ = true;
    if (int fd = inherited_helper_fd(); fd >= 0) sock_ = UniqueFd(fd);
  }

  Expected<void, std::string> start() KD_REQUIRES(mu_) {
    const std::string helper = helper_path();
    if (helper.empty()) return unexpected(std::string("the device helper is not installed"));
    if (!is_executable_file(kPkexec)) return unexpected(std::string("pkexec is not installed"));
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      return unexpected("socketpair: " + std::string(std::strerror(errno)));
    }
    // Both ends close on exec, so the child keeps only the copy made on its descriptor 0. Our copy
    // of its end closes on return; otherwise the helper's exit would never show as the end of the
    // socket.
    UniqueFd mine(pair[0]), theirs(pair[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(kPkexec), const_cast<char*>(helper.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, kPkexec, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error instead of setting errno.
    if (rc != 0) return unexpected("cannot start pkexec: " + std::string(std::strerror(rc)));
    child_ = pid;
    sock_ = std::move(mine);
    return {};
  }

  // The helper went away (refused authorization, or it ended): why, and
  // the next interactive open starts it again.
  std::string lost() KD_REQUIRES(mu_) {
    // Closed before the wait below: a helper still reading sees the end and exits, while waiting
    // first could block forever.
    sock_.reset();
    std::string why = "the device helper ended";
    if (child_ > 0) {
      int status = 0;
      // A child ended by a signal has no exit code, so the general text stays.
      if (::waitpid(child_, &status, 0) == child_ && WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        if (code == 126) why = "the authorization was dismissed";
        else if (code == 127) why = "not authorized (pkexec: no authorization, or no authentication agent)";
        else why += " with code " + std::to_string(code);
      }
      child_ = -1;
    }
    return why;
  }

  Mutex mu_;
  UniqueFd sock_ KD_GUARDED_BY(mu_);
  pid_t child_ KD_GUARDED_BY(mu_) = -1;
  bool inherited_taken_ KD_GUARDED_BY(mu_) = false;
};

HelperConnection& connection() {
  static HelperConnection c;
  return c;
}

}  // namespace

bool device_helper_available() { return connection().available(); }

Expected<UniqueFd, std::string> device_helper_open(const std::string& path, bool direct, bool interactive) {
  return connection().open(path, direct, interactive);
}

}  // namespace kd::platform::linux_broker
