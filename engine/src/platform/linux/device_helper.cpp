/*
 * Turns one text request into either an open descriptor or a refusal with an errno and a reason,
 * and runs that in a loop on a socket. A request passes its gates in a fixed order: verb, mode,
 * shape of the path, the storage enumeration, the open without links, and last the type of what
 * was opened. The first gate that fails decides the answer. The loop handles one request at a time
 * and keeps no state between them.
 */
#include "platform/linux/device_helper.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/device_helper_protocol.h"

namespace kd::platform::linux_broker {
namespace {

HelperAnswer refuse(int error, std::string text) { return HelperAnswer{UniqueFd(), error, std::move(text)}; }

// Whether the enumeration lists the node as a disk or a partition.
bool listed(Storage& storage, std::string_view path) {
  for (const DiskFacts& d : storage.disks()) {
    // The match is on the exact spelling, so "/dev/../dev/sda" does not match a listed "/dev/sda".
    if (d.node == path) return true;
    for (const PartitionFacts& p : d.partitions) {
      if (p.node == path) return true;
    }
  }
  return false;
}

// Opens without following any symbolic link on the way (nor /proc's magic
// links): openat2 with RESOLVE_NO_SYMLINKS.
int open_no_links(const std::string& path, int flags) {
  // openat2 refuses fields it does not expect to be set, so the struct starts zeroed; the mode
  // must stay 0 as no file is created.
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

}  // namespace

HelperAnswer answer_helper_request(std::string_view request, Storage& storage) {
  constexpr std::string_view kOpen = "OPEN ";
  if (request.substr(0, kOpen.size()) != kOpen) return refuse(EINVAL, "unknown request");
  std::string_view rest = request.substr(kOpen.size());
  const size_t blank = rest.find(' ');
  if (blank == std::string_view::npos) return refuse(EINVAL, "no path");
  const std::string_view mode = rest.substr(0, blank);
  // Only the first blank splits, so a path may hold blanks itself: "OPEN rd /dev/sda" gives mode
  // "rd" and path "/dev/sda".
  const std::string path(rest.substr(blank + 1));
  bool direct = false;
  if (mode == "rd") {
    direct = true;
  } else if (mode != "r") {
    return refuse(EPERM, "only reading is allowed");
  }
  // A NUL inside would let the listing compare one string and the open use a shorter one. The
  // length limit also keeps a refusal that repeats the path within kHelperMaxMessage.
  if (path.empty() || path[0] != '/' || path.size() > 4096 || path.find('\0') != std::string::npos) {
    return refuse(EINVAL, "not an absolute path");
  }
  if (!listed(storage, path)) return refuse(EPERM, path + " is not a disk or partition of this machine");

  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  if (direct) flags |= O_DIRECT;
  UniqueFd fd(open_no_links(path, flags));
  if (!fd) {
    // Saved first, since building the text below may change errno.
    const int e = errno;
    if (e == ELOOP || e == EXDEV) return refuse(e, path + " leads through a symbolic link");
    return refuse(e, path + ": " + std::strerror(e));
  }
  struct stat st {};
  // The check is on the open descriptor, not on the path, so it holds for the very node that is
  // handed out.
  if (::fstat(fd.get(), &st) != 0) return refuse(errno, path + ": " + std::strerror(errno));
  if (!S_ISBLK(st.st_mode)) return refuse(ENOTBLK, path + " is not a block device");
  return HelperAnswer{std::move(fd), 0, {}};
}

int serve_helper_socket(int sock, Storage& storage) {
  for (;;) {
    auto msg = receive_helper_message(sock);
    if (!msg) {
      if (msg.error().code == EPROTO) {
        // A malformed request: answered, the connection kept.
        if (!send_helper_message(sock, "ERR " + std::to_string(EPROTO) + " malformed request")) return 1;
        continue;
      }
      return 1;
    }
    if (msg->text.empty() && !msg->fd) return 0;  // the program ended
    // A descriptor sent to the helper is never used.
    msg->fd.reset();
    HelperAnswer a = answer_helper_request(msg->text, storage);
    // The kernel gives the peer its own reference to the open device; the helper's copy closes at
    // the end of this turn.
    FileResult<void> sent = a.fd ? send_helper_message(sock, "OK", a.fd.get())
                                 : send_helper_message(sock, "ERR " + std::to_string(a.error) + " " + a.text);
    if (!sent) return 1;
  }
}

}  // namespace kd::platform::linux_broker
