#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/block_device.h"

namespace kd::platform {
namespace {

// The alignment of O_DIRECT buffers: a page covers every sector size in use.
constexpr size_t kDirectAlign = 4096;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

class LinuxBlockDevice final : public BlockDevice {
 public:
  LinuxBlockDevice(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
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

  // O_DIRECT through an aligned bounce buffer; where the file or device
  // refuses direct I/O (open or read gives EINVAL), the buffered read.
  IoResult<size_t> read_uncached_at(uint64_t offset, std::span<uint8_t> buf) override {
    const uint32_t sector = logical_sector_size();
    if (!open_direct() || sector == 0 || offset % sector != 0 || buf.size() % sector != 0 || buf.size() > kMaxBounce) {
      return read_at(offset, buf);
    }
    if (!bounce_) {
      void* p = nullptr;
      if (::posix_memalign(&p, kDirectAlign, kMaxBounce) != 0) return read_at(offset, buf);
      bounce_.reset(p);
    }
    size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n = ::pread(direct_fd_, bounce_.get(), buf.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EINVAL && done == 0) {
          direct_refused_ = true;
          return read_at(offset, buf);
        }
        return unexpected(IoError::from_errno(errno));
      }
      if (n == 0) break;
      std::memcpy(buf.data() + done, bounce_.get(), static_cast<size_t>(n));
      done += static_cast<size_t>(n);
      if (static_cast<size_t>(n) % sector != 0) break;  // a partial sector is the end
    }
    return done;
  }

 private:
  static constexpr size_t kMaxBounce = 65'536;

  // The same device opened again for direct reads (read-only, and only when
  // the path still names the file first opened).
  bool open_direct() {
    if (direct_refused_) return false;
    if (direct_fd_ >= 0) return true;
    int fd;
    do {
      fd = ::open(path_.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    struct stat a {}, b {};
    if (fd < 0 || ::fstat(fd, &a) != 0 || ::fstat(fd_, &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino ||
        a.st_rdev != b.st_rdev) {
      if (fd >= 0) ::close(fd);
      direct_refused_ = true;
      return false;
    }
    direct_fd_ = fd;
    return true;
  }

  int fd_;
  std::string path_;
  int direct_fd_ = -1;
  bool direct_refused_ = false;
  std::unique_ptr<void, FreeDeleter> bounce_;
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
  return std::unique_ptr<BlockDevice>(std::make_unique<LinuxBlockDevice>(fd, path));
}

}  // namespace kd::platform
