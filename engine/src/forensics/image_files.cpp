#include "forensics/image_files.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "forensics/channel.h"
#include "forensics/durable_file.h"
#include "outfile/file_error.h"
#include "platform/file_io.h"

namespace kd::forensics {
namespace {

constexpr size_t kReadBackChunk = 1 << 20;
constexpr size_t kReadBackBuffers = 4;
// Written data is pushed to the disk in windows of this size while the copy
// runs, so the final flush is short and the page cache is not flooded.
constexpr uint64_t kWriteBehindWindow = 32ull << 20;

IoError last_os_error() { return IoError::from_errno(errno); }

struct AlignedFree {
  void operator()(uint8_t* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<uint8_t, AlignedFree>;

AlignedBuffer aligned_buffer(size_t n) {
  void* p = std::aligned_alloc(4096, n);
  return AlignedBuffer(static_cast<uint8_t*>(p));
}

class PosixImageWriter final : public ImageWriter {
 public:
  explicit PosixImageWriter(platform::UniqueFd fd) : fd_(std::move(fd)) {}

  IoResult<void> write(std::span<const uint8_t> data) override {
    KD_TRY(outfile::io_result(platform::write_all(fd_.get(), data)));
    written_ += data.size();
    write_behind();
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

  IoResult<void> replace_file(const std::filesystem::path& path, std::string_view data) override {
    return write_file_atomically(path, data);
  }
};

IoResult<platform::UniqueFd> open_for_read_back(const std::filesystem::path& path, bool direct) {
  platform::UniqueFd fd(platform::open_retry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (direct ? O_DIRECT : 0)));
  if (!fd) return unexpected(last_os_error());
  return fd;
}

ssize_t pread_blocks(int fd, uint8_t* buf, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = platform::pread_retry(fd, buf + done, n - done, offset + done);
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
    // Direct reads come in whole blocks; a short one is the file's end.
    if (done % 512 != 0) break;
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

ImageFiles& system_image_files() {
  static SystemImageFiles files;
  return files;
}

IoResult<ReadBack> hash_image_file(const std::filesystem::path& path) {
  bool direct = true;
  auto opened = open_for_read_back(path, true);
  if (!opened && opened.error().os_code == EINVAL) {
    direct = false;
    opened = open_for_read_back(path, false);
  }
  if (!opened) return unexpected(opened.error());
  platform::UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(last_os_error());
  if (S_ISDIR(st.st_mode)) return unexpected(IoError::from_errno(EISDIR));

  std::vector<AlignedBuffer> buffers;
  for (size_t i = 0; i < kReadBackBuffers; ++i) {
    buffers.push_back(aligned_buffer(kReadBackChunk));
    if (!buffers.back()) return unexpected(IoError::from_errno(ENOMEM));
  }
  // Direct reads on a file system that accepts the flag at open but not at
  // read: fall back to cached reads of pages dropped just now.
  if (direct) {
    const ssize_t probe = platform::pread_retry(fd.get(), buffers[0].get(), 4096, 0);
    if (probe < 0 && errno == EINVAL) {
      fd.reset();
      direct = false;
      KD_TRY_ASSIGN(fd, open_for_read_back(path, false));
    }
  }
  if (!direct) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);

  struct Filled {
    size_t slot;
    size_t len;
  };
  Channel<size_t> free_slots;
  Channel<Filled> filled;
  for (size_t i = 0; i < kReadBackBuffers; ++i) free_slots.push(i);
  IoError read_error;
  bool failed = false;

  // One thread reads ahead while this one hashes.
  std::thread reader([&] {
    ::pthread_setname_np(::pthread_self(), "kd-verify-read");
    uint64_t offset = 0;
    for (;;) {
      auto slot = free_slots.pop();
      if (!slot) break;
      const ssize_t n = pread_blocks(fd.get(), buffers[*slot].get(), kReadBackChunk, offset);
      if (n < 0) {
        read_error = last_os_error();
        failed = true;
        break;
      }
      if (n == 0) break;
      offset += static_cast<uint64_t>(n);
      if (!filled.push({*slot, static_cast<size_t>(n)})) break;
    }
    filled.close();
  });
  Sha256 sha;
  ReadBack out;
  out.from_disk = direct;
  while (auto f = filled.pop()) {
    sha.update(std::span<const uint8_t>(buffers[f->slot].get(), f->len));
    out.length += f->len;
    free_slots.push(f->slot);
  }
  free_slots.abort();
  reader.join();
  if (failed) return unexpected(read_error);
  const Sha256Digest d = sha.finish();
  out.sha256 = to_hex(d);
  return out;
}

}  // namespace kd::forensics
