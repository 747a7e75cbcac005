// File operations on POSIX descriptors, the one set every area uses: an
// owning descriptor, opening and reading with interrupted calls retried,
// whole writes, bounded whole reads, folder flushes, and replacing a file
// below a folder descriptor atomically (a temporary file in the same
// folder, written, flushed and renamed over the target, then the folder
// flushed).  Temporary files are created new (O_EXCL) and never through a
// symbolic link (O_NOFOLLOW).
//
// Failures are plain: the errno of the failed call, or a fault of this layer
// for what has no errno.  Callers give them their own texts.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.h"

namespace kd::platform {

// An owned file descriptor, closed when the owner goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes now and gives close's result (a failed close can mean lost data).
  int close_checked() {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

enum class FileFault : uint8_t {
  Os,          // `code` is the errno of the failed call
  WriteZero,   // a write took no bytes
  TooLarge,    // more bytes than the reader's cap
  NoFreeName,  // every temporary name tried was taken
};

struct FileError {
  FileFault fault = FileFault::Os;
  int code = 0;

  static FileError os(int code) { return FileError{FileFault::Os, code}; }
  static FileError last();  // from errno
  bool is_os(int c) const { return fault == FileFault::Os && code == c; }
};

template <class T>
using FileResult = Expected<T, FileError>;

// open(2) and openat(2), repeated while interrupted: the descriptor, or -1
// with errno set.
int open_retry(const char* path, int flags, mode_t mode = 0);
int openat_retry(int dirfd, const char* name, int flags, mode_t mode = 0);

// One read(2) or pread(2), repeated while interrupted.
ssize_t read_retry(int fd, void* buf, size_t n);
ssize_t pread_retry(int fd, void* buf, size_t n, uint64_t offset);

// Reads buf.size() bytes at offset, short only at the end of the file.
FileResult<size_t> pread_full(int fd, std::span<uint8_t> buf, uint64_t offset);

// Writes every byte, repeating short writes.
FileResult<void> write_all(int fd, std::span<const uint8_t> bytes);
FileResult<void> write_all(int fd, std::string_view bytes);

// Reads from the descriptor's offset to the end.  More than `cap` bytes fail
// with TooLarge: a regular file longer than the cap before anything is read,
// anything else as soon as the cap is passed (no more than the cap is held).
FileResult<std::string> read_all(int fd, uint64_t cap);
FileResult<std::vector<uint8_t>> read_all_bytes(int fd, uint64_t cap);

// Opens a folder (by path, links followed) for use as a folder descriptor.
FileResult<UniqueFd> open_folder(const std::filesystem::path& path);

// Flushes a folder's entries to disk.  A file system that cannot flush a
// folder (EINVAL, EROFS) is not a failure.
FileResult<void> sync_folder(int dirfd);

// True when fd's file lies on a file system kept in memory (tmpfs, ramfs):
// there is no disk under it to push data to or read it back from.
bool on_memory_file_system(int fd);

struct StageOptions {
  // The temporary name for try n (0, 1, ...): one component, unique enough.
  std::function<std::string(unsigned)> temp_name;
  unsigned attempts = 1;  // names tried while the name is taken (EEXIST)
  mode_t create_mode = 0644;  // subject to the umask
  std::optional<mode_t> set_mode;  // then set exactly this mode
  bool set_mode_must_succeed = false;
};

// A complete, flushed temporary file in a folder.  Removed when dropped,
// unless it was renamed over its target.
class StagedFile {
 public:
  StagedFile(int dirfd, std::string name) : dirfd_(dirfd), name_(std::move(name)) {}
  StagedFile(StagedFile&& o) noexcept : dirfd_(o.dirfd_), name_(std::exchange(o.name_, {})) {}
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();

  const std::string& name() const { return name_; }
  // renameat over `target` in the same folder (replacing it).
  FileResult<void> rename_over(std::string_view target);

 private:
  int dirfd_;
  std::string name_;
};

// Writes bytes to a new temporary file in the folder, flushes it (fsync) and
// closes it.  On failure nothing is left behind.
FileResult<StagedFile> stage_file_at(int dirfd, std::span<const uint8_t> bytes, const StageOptions& options);

enum class FolderFlush : uint8_t {
  Required,    // a failing folder flush is the result
  BestEffort,  // the rename is what counts; a failing folder flush is ignored
};

// Replaces `name` in the folder with bytes: stage_file_at, renamed over the
// name, then the folder flushed.  On failure before the rename the file is
// as it was.
FileResult<void> replace_file_at(int dirfd, std::string_view name, std::span<const uint8_t> bytes,
                                 const StageOptions& options, FolderFlush flush);
// The same for a path: its folder (the working folder for a bare name) is
// opened for the replace.
FileResult<void> replace_file(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                              const StageOptions& options, FolderFlush flush);

}  // namespace kd::platform
