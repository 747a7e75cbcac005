// kelvadrome-device-helper: opens disks read-only for the program when it
// runs without the rights to, and udisks2 is not there to do it.  Started
// by the program through pkexec with its standard input connected to the
// program's socket; answers until the program closes it.  It opens nothing
// but the block devices the enumeration lists, read-only, by paths without
// symbolic links.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "platform/linux/device_helper.h"

int main() {
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(0, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) {
    std::fprintf(stderr, "kelvadrome-device-helper: standard input must be the program's socket; "
                         "Kelvadrome starts this helper itself\n");
    return 2;
  }
  // Nothing else inherited stays open.
  for (int fd = 3; fd < 1024; ++fd) ::close(fd);
  return kd::platform::linux_broker::serve_helper_socket(0, kd::platform::system_storage());
}
