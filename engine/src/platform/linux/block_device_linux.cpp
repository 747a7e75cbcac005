#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/block_device.h"

namespace kd::platform {
namespace {

class LinuxBlockDevice final : public BlockDevice {
 public:
  explicit LinuxBlockDevice(int fd) : fd_(fd) {}
  ~LinuxBlockDevice() override {
    ::close(fd_);
    if (direct_fd_ >= 0) ::close(direct_fd_);
  }
  LinuxBlockDevice(const LinuxBlockDevice&) = delete;
  LinuxBlockDevice& operator=(const LinuxBlockDevice&) = delete;

  IoResult<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done,
                                static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return unexpected(IoError::from_errno(errno));
      }
      if (n == 0) break;  // the device's end
      done += static_cast<size_t>(n);
    }
    return done;
  }

  IoResult<size_t> read_direct_at(uint64_t offset, std::span<uint8_t> buf) override {
    if (direct_fd_ < 0) {
      if (direct_refused_) return unexpected(IoError::from_errno(direct_refused_));
      // A second descriptor of the same open file, with O_DIRECT: the node
      // named by the first one, reopened through /proc so that a path
      // renamed meanwhile cannot give another device.
      const std::string self = "/proc/self/fd/" + std::to_string(fd_);
      int fd;
      do {
        fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) {
        direct_refused_ = (errno == EINVAL || errno == EOPNOTSUPP) ? errno : 0;
        return unexpected(IoError::from_errno(errno));
      }
      direct_fd_ = fd;
    }
    size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n = ::pread(direct_fd_, buf.data() + done, buf.size() - done,
                                static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return unexpected(IoError::from_errno(errno));
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  IoResult<uint64_t> size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return unexpected(IoError::from_errno(errno));
    if (S_ISBLK(st.st_mode)) {
      uint64_t bytes = 0;
      if (::ioctl(fd_, BLKGETSIZE64, &bytes) != 0) return unexpected(IoError::from_errno(errno));
      return bytes;
    }
    return static_cast<uint64_t>(st.st_size);
  }

  uint32_t logical_sector_size() override {
    int ss = 0;
    if (::ioctl(fd_, BLKSSZGET, &ss) == 0 && ss > 0) return static_cast<uint32_t>(ss);
    return 512;
  }

 private:
  int fd_;
  int direct_fd_ = -1;
  int direct_refused_ = 0;
};

}  // namespace

Result<std::unique_ptr<BlockDevice>> open_block_device(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return unexpected(
        EngineError::platform("open(" + path + ") failed: " + IoError::from_errno(errno).text()));
  }
  return std::unique_ptr<BlockDevice>(std::make_unique<LinuxBlockDevice>(fd));
}

}  // namespace kd::platform
