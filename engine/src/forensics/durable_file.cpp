#include "forensics/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "common/crypto.h"

namespace kd::forensics {
namespace {

IoError last_os_error() { return IoError::from_errno(errno); }

IoResult<void> write_all(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_os_error());
    }
    if (n == 0) return unexpected(IoError::custom(IoKind::WriteZero, "failed to write whole buffer"));
    done += static_cast<size_t>(n);
  }
  return {};
}

std::filesystem::path parent_or_dot(const std::filesystem::path& p) {
  std::filesystem::path parent = p.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

IoResult<void> sync_folder(const std::filesystem::path& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(last_os_error());
  const int rc = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  // Some file systems cannot flush a folder; that is not a failure of ours.
  if (rc != 0 && e != EINVAL && e != EROFS) return unexpected(IoError::from_errno(e));
  return {};
}

IoResult<void> sync_parent_folder(const std::filesystem::path& path) {
  return sync_folder(parent_or_dot(path));
}

IoResult<void> create_folders_durably(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  // Walk down from the first existing ancestor, making and flushing each.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path p = dir;
  for (int guard = 0; guard < 4096; ++guard) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return unexpected(IoError::from_errno(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return unexpected(last_os_error());
    missing.push_back(p);
    std::filesystem::path parent = p.parent_path();
    if (parent.empty() || parent == p) break;
    p = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0) {
      if (errno != EEXIST) return unexpected(last_os_error());
      struct stat st {};
      if (::stat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return unexpected(IoError::from_errno(ENOTDIR));
      }
      continue;
    }
    KD_TRY(sync_parent_folder(*it));
  }
  return {};
}

IoResult<void> write_file_atomically(const std::filesystem::path& path, std::string_view data) {
  std::array<uint8_t, 6> rnd{};
  if (!random_bytes(rnd)) rnd = {1, 2, 3, 4, 5, 6};
  std::filesystem::path tmp = path;
  tmp += ".tmp-" + to_hex(rnd);
  int fd;
  do {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(last_os_error());
  auto fail = [&](IoError e) -> IoResult<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return unexpected(std::move(e));
  };
  if (auto w = write_all(fd, data); !w) return fail(std::move(w).error());
  if (::fsync(fd) != 0) return fail(last_os_error());
  const int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(last_os_error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(last_os_error());
  return sync_parent_folder(path);
}

}  // namespace kd::forensics
