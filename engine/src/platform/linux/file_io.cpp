/*
 * Wraps the POSIX file calls so that interrupted calls are repeated and failures come back as
 * values. On top of that it replaces files whole: the bytes go to a temporary file in the target's
 * folder, are flushed and closed, and only then is that file renamed over the target. A reader
 * thus finds the old content or the new, never a part. A failure before the rename leaves the
 * target untouched.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>

namespace kd::platform {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

// Keeps a name inside its folder: "a/b" or ".." would lead elsewhere, and a NUL would cut the name
// short in the system call.
bool is_single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

template <class Buffer>
FileResult<Buffer> read_all_into(int fd, uint64_t cap) {
  Buffer out;
  struct stat st {};
  // The size is only a first guess and an early refusal; a file can grow while it is read, and
  // pipes or devices report no useful size.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > cap) return unexpected(FileError{FileFault::TooLarge, 0});
    out.reserve(static_cast<size_t>(st.st_size));
  }
  for (;;) {
    // Room for what the file is said to hold, and one chunk to see its end.
    const size_t have = out.size();
    const uint64_t room = cap - have;  // out never holds more than the cap
    // Asks for one byte more than the cap allows, to tell a full file from one too large. With a
    // cap of 10, a file of 12 bytes yields 11 and fails, while one of 10 yields 10 and then 0. At
    // UINT64_MAX the sum would wrap to 0 and the file would look empty.
    const uint64_t past_cap = room == UINT64_MAX ? room : room + 1;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(past_cap, std::max(out.capacity() - have, kReadChunk)));
    out.resize(have + want);
    const ssize_t n = read_retry(fd, out.data() + have, want);
    if (n < 0) return unexpected(FileError::last());
    // Trims the unread room before the end is tested, so the result never carries padding.
    out.resize(have + static_cast<size_t>(n));
    if (n == 0) return out;
    if (out.size() > cap) return unexpected(FileError{FileFault::TooLarge, 0});
  }
}

}  // namespace

FileError FileError::last() { return os(errno); }

int open_retry(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int openat_retry(int dirfd, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t read_retry(int fd, void* buf, size_t n) {
  ssize_t got;
  do {
    got = ::read(fd, buf, n);
  } while (got < 0 && errno == EINTR);
  return got;
}

ssize_t pread_retry(int fd, void* buf, size_t n, uint64_t offset) {
  ssize_t got;
  do {
    got = ::pread(fd, buf, n, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  return got;
}

// A short count is no error: with 60 bytes left after the offset, a buffer of 100 gives 60, and
// the caller has to compare.
FileResult<size_t> pread_full(int fd, std::span<uint8_t> buf, uint64_t offset) {
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = pread_retry(fd, buf.data() + done, buf.size() - done, offset + done);
    if (n < 0) return unexpected(FileError::last());
    if (n == 0) break;  // the end of the file
    done += static_cast<size_t>(n);
  }
  return done;
}

FileResult<void> write_all(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(FileError::last());
    }
    // Without this, a write that takes nothing would repeat forever.
    if (n == 0) return unexpected(FileError{FileFault::WriteZero, 0});
    done += static_cast<size_t>(n);
  }
  return {};
}

FileResult<void> write_all(int fd, std::string_view bytes) {
  return write_all(fd, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

FileResult<std::string> read_all(int fd, uint64_t cap) { return read_all_into<std::string>(fd, cap); }

FileResult<std::vector<uint8_t>> read_all_bytes(int fd, uint64_t cap) {
  return read_all_into<std::vector<uint8_t>>(fd, cap);
}

FileResult<UniqueFd> open_folder(const std::filesystem::path& path) {
  UniqueFd fd(open_retry(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return unexpected(FileError::last());
  return fd;
}

FileResult<void> sync_folder(int dirfd) {
  // EINVAL and EROFS mean that the file system cannot sync this folder, which counts as success.
  if (::fsync(dirfd) != 0 && errno != EINVAL && errno != EROFS) return unexpected(FileError::last());
  return {};
}

bool on_memory_file_system(int fd) {
  struct statfs st {};
  return ::fstatfs(fd, &st) == 0 && (st.f_type == TMPFS_MAGIC || st.f_type == RAMFS_MAGIC);
}

StagedFile::~StagedFile() {
  // An empty name means that the file was renamed or never staged, so nothing is removed.
  if (!name_.empty()) ::unlinkat(dirfd_, name_.c_str(), 0);
}

FileResult<void> StagedFile::rename_over(std::string_view target) {
  if (::renameat(dirfd_, name_.c_str(), dirfd_, std::string(target).c_str()) != 0) {
    return unexpected(FileError::last());
  }
  // Gives up the temporary name, so the destructor will not try to unlink it.
  name_.clear();
  return {};
}

FileResult<StagedFile> stage_file_at(int dirfd, std::span<const uint8_t> bytes, const StageOptions& options) {
  UniqueFd out;
  std::string name;
  for (unsigned attempt = 0; attempt < options.attempts && !out; ++attempt) {
    name = options.temp_name(attempt);
    if (!is_single_component(name)) return unexpected(FileError::os(EINVAL));
    out = UniqueFd(openat_retry(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                options.create_mode));
    // Only a name already taken leads to another try. O_EXCL ensures that an existing file is
    // never opened or overwritten.
    if (!out && errno != EEXIST) return unexpected(FileError::last());
  }
  if (!out) return unexpected(FileError{FileFault::NoFreeName, EEXIST});
  // From here on each early return removes the temporary file through the destructor.
  StagedFile staged(dirfd, std::move(name));
  // fchmod sets the exact mode, while create_mode is narrowed by the umask.
  if (options.set_mode && ::fchmod(out.get(), *options.set_mode) != 0 && options.set_mode_must_succeed) {
    return unexpected(FileError::last());
  }
  KD_TRY(write_all(out.get(), bytes));
  if (::fsync(out.get()) != 0) return unexpected(FileError::last());
  // Some file systems report a failed write only at close, so its result counts too.
  if (out.close_checked() != 0) return unexpected(FileError::last());
  return staged;
}

FileResult<void> replace_file_at(int dirfd, std::string_view name, std::span<const uint8_t> bytes,
                                 const StageOptions& options, FolderFlush flush) {
  if (!is_single_component(name)) return unexpected(FileError::os(EINVAL));
  KD_TRY_ASSIGN(StagedFile staged, stage_file_at(dirfd, bytes, options));
  KD_TRY(staged.rename_over(name));
  // The rename has already happened: an error returned from here means that the new content is in
  // place but may not survive a power loss.
  auto synced = sync_folder(dirfd);
  if (flush == FolderFlush::BestEffort) return {};
  return synced;
}

FileResult<void> replace_file(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                              const StageOptions& options, FolderFlush flush) {
  const std::filesystem::path parent = path.parent_path();
  // A bare "name" has an empty parent and means the current folder. A path ending in "/" has an
  // empty file name, which replace_file_at refuses with EINVAL.
  KD_TRY_ASSIGN(UniqueFd dir, open_folder(parent.empty() ? std::filesystem::path(".") : parent));
  return replace_file_at(dir.get(), path.filename().string(), bytes, options, flush);
}

}  // namespace kd::platform
