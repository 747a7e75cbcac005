/*
 * Attaches a disk image as a loop device through udisks2 and detaches it again. The image is
 * opened and checked here, and the broker gets the descriptor, not the path, so the file checked
 * is the file attached.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/device_access.h"
#include "platform/disk_image.h"
#include "platform/file_io.h"
#include "platform/linux/udisks_client.h"

namespace kd::platform {

Result<std::string> attach_disk_image(const std::string& image_path) {
  auto fail = [&](const std::string& why) {
    return unexpected(EngineError::platform("cannot attach " + image_path + ": " + why));
  };
  if (image_path.empty() || image_path[0] != '/') return fail("not an absolute path");
  // The broker reads the image through this descriptor: read-only, the file
  // itself (never a device or a folder).
  UniqueFd fd(open_retry(image_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return fail(IoError::from_errno(errno).text());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(IoError::from_errno(errno).text());
  // O_NONBLOCK lets the open of a FIFO return at once, so that it is refused here instead of
  // hanging.
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_size < 512) return fail("too small to be a disk image");
  if (!linux_broker::udisks_available()) {
    return fail("udisks2 is not running; attach it read-only with: sudo losetup -f --show -r IMAGE");
  }
  // The user may be asked only if this thread is inside a DeviceAuthorizationScope. The descriptor
  // is still ours and closes on return.
  auto node = linux_broker::udisks_loop_setup(fd.get(), device_authorization_allowed());
  if (!node) return fail(node.error().text);
  return std::move(*node);
}

Result<void> detach_disk_image(const std::string& node) {
  auto done = linux_broker::udisks_loop_delete(node);
  if (!done) return unexpected(EngineError::platform("cannot detach " + node + ": " + done.error().text));
  return {};
}

}  // namespace kd::platform
