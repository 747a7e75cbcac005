#include "forensics/image_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "forensics/durable_file.h"
#include "outfile/file_error.h"
#include "platform/file_io.h"

namespace kd::forensics {
namespace {

// Written data is pushed to the disk in windows of this size while the copy
// runs, so the final flush is short and the page cache is not flooded.
constexpr uint64_t kWriteBehindWindow = 32ull << 20;

IoError last_os_error() { return IoError::from_errno(errno); }

class PosixImageWriter final : public ImageWriter {
 public:
  explicit PosixImageWriter(platform::UniqueFd fd)
      : fd_(std::move(fd)), in_memory_(platform::on_memory_file_system(fd_.get())) {}

  IoResult<void> write(std::span<const uint8_t> data) override {
    KD_TRY(outfile::io_result(platform::write_all(fd_.get(), data)));
    written_ += data.size();
    // Asking a memory file system to let pages go makes the kernel drain
    // every CPU's page lists each time, for nothing.
    if (!in_memory_) write_behind();
    return {};
  }

  IoResult<void> flush() override {
    if (::fsync(fd_.get()) != 0) return unexpected(last_os_error());
    ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_DONTNEED);
    return {};
  }

  IoResult<void> close() override {
    if (fd_.close_checked() != 0) return unexpected(last_os_error());
    return {};
  }

 private:
  // Starts write-back of the window just filled, and waits for the one
  // before it to be on disk so its pages can be dropped.  Failures here are
  // only hints; the final flush reports any real error.
  void write_behind() {
    while (written_ - started_ >= kWriteBehindWindow) {
      ::sync_file_range(fd_.get(), static_cast<off_t>(started_), static_cast<off_t>(kWriteBehindWindow),
                        SYNC_FILE_RANGE_WRITE);
      if (started_ >= kWriteBehindWindow) {
        const uint64_t prev = started_ - kWriteBehindWindow;
        ::sync_file_range(fd_.get(), static_cast<off_t>(prev), static_cast<off_t>(kWriteBehindWindow),
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        ::posix_fadvise(fd_.get(), static_cast<off_t>(prev), static_cast<off_t>(kWriteBehindWindow),
                        POSIX_FADV_DONTNEED);
      }
      started_ += kWriteBehindWindow;
    }
  }

  platform::UniqueFd fd_;
  bool in_memory_;
  uint64_t written_ = 0;
  uint64_t started_ = 0;
};

class SystemImageFiles final : public ImageFiles {
 public:
  IoResult<void> create_folders(const std::filesystem::path& dir) override {
    return create_folders_durably(dir);
  }

  IoResult<std::unique_ptr<ImageWriter>> create_new(const std::filesystem::path& path) override {
    platform::UniqueFd fd(platform::open_retry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) return unexpected(last_os_error());
    auto w = std::make_unique<PosixImageWriter>(std::move(fd));
    KD_TRY(sync_parent_folder(path));
    return std::unique_ptr<ImageWriter>(std::move(w));
  }

  IoResult<ReadBack> read_back(const std::filesystem::path& path) override { return hash_image_file(path); }
  std::unique_ptr<ImageFollower> follow(const std::filesystem::path& path) override {
    return follow_image_file(path);
  }

  IoResult<void> replace_file(const std::filesystem::path& path, std::string_view data) override {
    return write_file_atomically(path, data);
  }
};

// Reads nothing while the image is written; at the end, the whole of it.
class ReadAtFinish final : public ImageFollower {
 public:
  ReadAtFinish(ImageFiles& files, std::filesystem::path path) : files_(files), path_(std::move(path)) {}
  void written(uint64_t) override {}
  IoResult<ReadBack> finish() override { return files_.read_back(path_); }

 private:
  ImageFiles& files_;
  std::filesystem::path path_;
};

}  // namespace

std::unique_ptr<ImageFollower> ImageFiles::follow(const std::filesystem::path& path) {
  return std::make_unique<ReadAtFinish>(*this, path);
}

ImageFiles& system_image_files() {
  static SystemImageFiles files;
  return files;
}

}  // namespace kd::forensics
