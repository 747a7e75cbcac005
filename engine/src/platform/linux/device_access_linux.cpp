#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/device_access.h"
#include "platform/linux/device_helper_client.h"
#include "platform/linux/udisks_client.h"

namespace kd::platform {
namespace {

thread_local bool t_may_ask = false;

}  // namespace

DeviceAuthorizationScope::DeviceAuthorizationScope() : previous_(t_may_ask) { t_may_ask = true; }
DeviceAuthorizationScope::~DeviceAuthorizationScope() { t_may_ask = previous_; }

QuietDeviceOpens::QuietDeviceOpens() : previous_(t_may_ask) { t_may_ask = false; }
QuietDeviceOpens::~QuietDeviceOpens() { t_may_ask = previous_; }

bool device_authorization_allowed() { return t_may_ask; }

bool device_broker_available() {
  return linux_broker::udisks_available() || linux_broker::device_helper_available();
}

Result<UniqueFd> open_device_read_only(const std::string& path, DeviceIo io) {
  const bool direct = io == DeviceIo::Direct;
  UniqueFd fd(open_retry(path.c_str(), O_RDONLY | O_CLOEXEC | (direct ? O_DIRECT : 0)));
  if (fd) return fd;
  const int err = errno;
  const std::string own = IoError::from_errno(err).text();
  auto fail = [&](const std::string& why) {
    return unexpected(EngineError::platform("open(" + path + ") failed: " + why));
  };
  // Only a block device this process may not open itself goes to the
  // broker; a missing node or an image file fails here as it is.
  // Root refused is refused (a locked-down machine): no broker gives root more.
  struct stat st {};
  if ((err != EACCES && err != EPERM) || ::geteuid() == 0 || ::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
    return fail(own);
  }

  const bool may_ask = t_may_ask;
  if (linux_broker::udisks_available()) {
    auto got = linux_broker::udisks_open_device(path, direct, may_ask);
    if (got) return std::move(*got);
    // udisks2 said no (or the user did): that is the answer.  A device it
    // does not know may still be opened by the helper.
    if (!got.error().unavailable && !got.error().unknown_device) return fail(own + "; " + got.error().text);
  }
  auto got = linux_broker::device_helper_open(path, direct, may_ask);
  if (got) return std::move(*got);
  return fail(own + "; " + got.error());
}

}  // namespace kd::platform
