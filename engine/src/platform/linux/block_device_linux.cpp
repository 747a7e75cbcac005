#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "common/mutex.h"
#include "platform/block_device.h"
#include "platform/device_access.h"
#include "platform/file_io.h"

namespace kd::platform {
namespace {

class LinuxBlockDevice final : public BlockDevice {
 public:
  LinuxBlockDevice(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  IoResult<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) override {
    return read_full(fd_.get(), offset, buf);  // short only at the device's end
  }

  void advise_willneed(uint64_t offset, uint64_t length) override {
    if (length == 0 || offset > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX)) return;
    (void)::posix_fadvise(fd_.get(), static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
  }

  IoResult<size_t> read_direct_at(uint64_t offset, std::span<uint8_t> buf) override {
    // Direct reads may come from several threads at once (the scan's
    // read-ahead threads); the descriptor is opened once, under the lock.
    int fd = -1;
    {
      MutexLock lock(direct_mutex_);
      auto opened = direct_fd();
      if (!opened) return unexpected(std::move(opened).error());
      fd = *opened;
    }
    return read_full(fd, offset, buf);
  }

  IoResult<uint64_t> size() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return unexpected(IoError::from_errno(errno));
    if (S_ISBLK(st.st_mode)) {
      uint64_t bytes = 0;
      if (::ioctl(fd_.get(), BLKGETSIZE64, &bytes) != 0) return unexpected(IoError::from_errno(errno));
      return bytes;
    }
    return static_cast<uint64_t>(st.st_size);
  }

  uint32_t logical_sector_size() override {
    int ss = 0;
    if (::ioctl(fd_.get(), BLKSSZGET, &ss) == 0 && ss > 0) return static_cast<uint32_t>(ss);
    return 512;
  }

 private:
  // The O_DIRECT descriptor, opened at the first direct read (the caller
  // holds direct_mutex_).
  IoResult<int> direct_fd() KD_REQUIRES(direct_mutex_) {
    if (!direct_fd_) {
      if (direct_refused_) return unexpected(IoError::from_errno(direct_refused_));
      // A second descriptor of the same open file, with O_DIRECT: the node
      // named by the first one, reopened through /proc so that a path
      // renamed meanwhile cannot give another device.
      const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
      UniqueFd fd(open_retry(self.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT));
      if (!fd && (errno == EACCES || errno == EPERM)) {
        // A descriptor the broker opened: the broker opens it again, and
        // it must be the same device.
        auto again = open_device_read_only(path_, DeviceIo::Direct);
        struct stat a {}, b {};
        if (again && ::fstat(again->get(), &a) == 0 && ::fstat(fd_.get(), &b) == 0 && a.st_rdev == b.st_rdev &&
            S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode)) {
          fd = std::move(*again);
        } else {
          errno = EACCES;
        }
      }
      if (!fd) {
        direct_refused_ = (errno == EINVAL || errno == EOPNOTSUPP) ? errno : 0;
        return unexpected(IoError::from_errno(errno));
      }
      direct_fd_ = std::move(fd);
    }
    return direct_fd_.get();
  }

  static IoResult<size_t> read_full(int fd, uint64_t offset, std::span<uint8_t> buf) {
    auto got = pread_full(fd, buf, offset);
    if (!got) return unexpected(IoError::from_errno(got.error().code));
    return *got;
  }

  const UniqueFd fd_;
  const std::string path_;
  Mutex direct_mutex_;
  UniqueFd direct_fd_ KD_GUARDED_BY(direct_mutex_);
  int direct_refused_ KD_GUARDED_BY(direct_mutex_) = 0;
};

}  // namespace

Result<std::unique_ptr<BlockDevice>> open_block_device(const std::string& path) {
  KD_TRY_ASSIGN(UniqueFd fd, open_device_read_only(path));
  return std::unique_ptr<BlockDevice>(std::make_unique<LinuxBlockDevice>(std::move(fd), path));
}

}  // namespace kd::platform
