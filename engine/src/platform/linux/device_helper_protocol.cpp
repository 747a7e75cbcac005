/*
 * Packs and unpacks the single messages that the program and its helper exchange, with at most one
 * descriptor riding along. Both sides use the same send and receive, so the limits on size and
 * descriptors hold in both directions.
 */
#include "platform/linux/device_helper_protocol.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kd::platform::linux_broker {

std::string helper_open_request(std::string_view path, bool direct) {
  std::string r = direct ? "OPEN rd " : "OPEN r ";
  r.append(path);
  return r;
}

FileResult<void> send_helper_message(int sock, std::string_view text, int fd) {
  if (text.size() > kHelperMaxMessage) return unexpected(FileError::os(EMSGSIZE));
  msghdr msg{};
  iovec iov{const_cast<char*>(text.data()), text.size()};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // The kernel and the CMSG macros read this buffer as a cmsghdr, hence the alignment.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  for (;;) {
    // With MSG_NOSIGNAL a closed peer gives EPIPE instead of killing the process by SIGPIPE. A
    // SOCK_SEQPACKET message goes out whole, so no partial send needs handling.
    const ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n >= 0) return {};
    if (errno != EINTR) return unexpected(FileError::last());
  }
}

FileResult<HelperMessage> receive_helper_message(int sock) {
  std::vector<char> buf(kHelperMaxMessage + 1);
  msghdr msg{};
  iovec iov{buf.data(), buf.size()};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = -1;
  for (;;) {
    n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (n >= 0 || errno != EINTR) break;
  }
  if (n < 0) return unexpected(FileError::last());
  HelperMessage out;
  bool extra = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The payload length in descriptors: with a 16-byte header, a cmsg_len of 20 gives (20 - 16) /
    // 4 = 1.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (!out.fd) {
        out.fd = UniqueFd(fd);
      } else {
        // Received descriptors are already open in this process, so each surplus one must be owned
        // to be closed.
        UniqueFd drop(fd);
        extra = true;
      }
    }
  }
  // The loop above runs first, so that on this failure too the descriptors that did arrive are
  // closed, the first one along with out.
  if (extra || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) return unexpected(FileError::os(EPROTO));
  out.text.assign(buf.data(), static_cast<size_t>(n));
  return out;
}

}  // namespace kd::platform::linux_broker
