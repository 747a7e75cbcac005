/*
 * Creates, renames, replaces and checks entries of a destination folder through open directory
 * descriptors, so that a path changed meanwhile cannot redirect the work. A caller opens the
 * destination once and passes its descriptor on, and folders below it are entered one name at a
 * time. New files come from an exclusive create, and series of names are tried by attempting the
 * operation and moving on at EEXIST rather than by looking first. replace_file_at stages the new
 * content, optionally keeps the old, and only then renames. System failures travel as IoError with
 * the errno inside, which the retry loops read to tell a taken name from a real failure.
 */
#include "outfile/safe_write.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/crypto.h"
#include "outfile/file_error.h"
#include "outfile/name_fit.h"

namespace kd::outfile {
namespace {

IoError os_error(int code) { return IoError::from_errno(code); }
IoError last_os_error() { return os_error(errno); }

// Gate for names given to the *at calls. O_NOFOLLOW guards only the last component of a path, so a
// "/" would let a link in an earlier one be followed, and ".." would leave the folder. A NUL would
// end the C string early and make the call act on a shorter name than the one checked.
bool is_single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

IoError bad_component(std::string_view name) {
  return IoError::custom(IoKind::InvalidInput,
                         "not a single file name: \"" + std::string(name) + "\"");
}

IoError symlink_in_the_way(std::string_view name) {
  return IoError::custom(IoKind::PermissionDenied,
                         "\"" + std::string(name) + "\" is a symbolic link; nothing is written through one");
}

constexpr unsigned kMaxTempAttempts = 32;
constexpr unsigned kMaxKeptAttempts = 100;
constexpr size_t kCopyChunk = 1 << 20;

// The process id separates running processes and the atomic counter separates calls and threads
// within one. The longest result is 45 characters, so it fits the buffer.
std::string temp_name() {
  static std::atomic<uint32_t> counter{0};
  uint8_t rnd[4] = {};
  (void)random_bytes(rnd);
  char buf[64];
  std::snprintf(buf, sizeof buf, ".kd-repair-%d-%u-%02x%02x%02x%02x.tmp",
                static_cast<int>(::getpid()), counter.fetch_add(1) + 1, rnd[0], rnd[1], rnd[2], rnd[3]);
  return buf;
}

IoResult<void> fsync_fd(int fd) {
  if (::fsync(fd) != 0) return unexpected(last_os_error());
  return {};
}

// Copies the file `from` of the folder into the new open file `to`.
IoResult<void> copy_file_content(int dirfd, std::string_view from, int to) {
  // O_NOFOLLOW matters even though the caller has checked the type: the name could have become a
  // link since then.
  UniqueFd src(platform::openat_retry(dirfd, std::string(from).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!src) return unexpected(last_os_error());
  std::vector<uint8_t> buf(kCopyChunk);
  for (;;) {
    const ssize_t n = platform::read_retry(src.get(), buf.data(), buf.size());
    if (n < 0) return unexpected(last_os_error());
    if (n == 0) return {};
    KD_TRY(write_all(to, std::span<const uint8_t>(buf.data(), static_cast<size_t>(n))));
  }
}

// Keeps the content of `name` under a new name beside it; gives that name.
IoResult<std::string> keep_old_content(int dirfd, std::string_view name) {
  // A hard link is enough to keep the old content because the replacement arrives by rename: the
  // original inode is never written to, and the kept name goes on pointing at it. Writing the
  // target in place would change both names.
  const std::string from(name);
  for (unsigned attempt = 1; attempt <= kMaxKeptAttempts; ++attempt) {
    const std::string kept = kept_copy_name(name, attempt);
    if (::linkat(dirfd, from.c_str(), dirfd, kept.c_str(), 0) == 0) return kept;
    const int err = errno;
    if (err == EEXIST) continue;
    // The listed errors mean that this file cannot be linked here, so a copy may still work.
    // Anything else, such as a full disk or a missing source, ends the attempt.
    if (err != EPERM && err != EMLINK && err != EOPNOTSUPP && err != EXDEV && err != ENOSYS) {
      return unexpected(os_error(err));
    }
    // No hard links here (FAT, exFAT and many FUSE file systems): copy.
    auto out = create_new_file_at(dirfd, kept);
    if (!out) {
      // The name was free for neither way of keeping if it was taken after the link attempt, so
      // the next number is tried.
      if (out.error().kind == IoKind::Os && out.error().os_code == EEXIST) continue;
      return unexpected(std::move(out).error());
    }
    auto copied = copy_file_content(dirfd, from, out->get());
    if (copied) copied = fsync_fd(out->get());
    // Some file systems report a failed write only at close, so the copy counts as kept only after
    // that has succeeded too.
    if (copied && out->close_checked() != 0) copied = unexpected(last_os_error());
    // A partial copy must not stay under a name that promises the old content.
    if (!copied) {
      ::unlinkat(dirfd, kept.c_str(), 0);
      return unexpected(std::move(copied).error());
    }
    return kept;
  }
  return unexpected(IoError::custom(IoKind::Other, "no free name to keep the file as recovered"));
}

}  // namespace

IoResult<void> rename_no_replace_at(int dirfd, std::string_view from, std::string_view to) {
  if (!is_single_component(from)) return unexpected(bad_component(from));
  if (!is_single_component(to)) return unexpected(bad_component(to));
  const std::string f(from), t(to);
  // The kernel checks for the target and renames in one step, so an entry appearing at the last
  // moment is still not replaced.
  if (::renameat2(dirfd, f.c_str(), dirfd, t.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  // EINVAL and ENOSYS mean the flag or the call is not supported. Other errors, EEXIST among them,
  // are the real answer and go to the caller.
  if (err != EINVAL && err != ENOSYS) return unexpected(os_error(err));
  // No RENAME_NOREPLACE here (some FUSE file systems): a hard link refuses an
  // existing name the same way; without links, check and rename.
  if (::linkat(dirfd, f.c_str(), dirfd, t.c_str(), 0) == 0) {
    ::unlinkat(dirfd, f.c_str(), 0);
    return {};
  }
  // errno still comes from the failed linkat. Its other errors are taken to mean that links do not
  // work here.
  if (errno == EEXIST) return unexpected(os_error(EEXIST));
  if (entry_exists_at(dirfd, t)) return unexpected(os_error(EEXIST));
  if (::renameat(dirfd, f.c_str(), dirfd, t.c_str()) != 0) return unexpected(last_os_error());
  return {};
}

std::string incomplete_file_name(std::string_view name, unsigned attempt) {
  std::string_view stem, ext;
  split_extension(name, stem, ext);
  const std::string middle =
      attempt <= 1 ? std::string(" (incomplete)") : " (incomplete " + std::to_string(attempt) + ")";
  return fit_name(stem, middle, ext);
}

IoResult<std::string> rename_to_incomplete_at(int dirfd, std::string_view from, std::string_view name) {
  const std::string base(name);
  // Counting starts at 1 because the first name carries no number: "a.bin" becomes "a
  // (incomplete).bin", then "a (incomplete 2).bin".
  auto r = rename_to_free_name_at(
      dirfd, from, [&](uint64_t n) { return incomplete_file_name(base, static_cast<unsigned>(n)); }, 1,
      kMaxKeptAttempts);
  if (!r) {
    // EEXIST arrives here only once all 100 names are taken, so a plain message replaces an error
    // that would seem to concern a single file.
    if (r.error().kind == IoKind::Os && r.error().os_code == EEXIST) {
      return unexpected(IoError::custom(IoKind::Other, "no free name for the incomplete file"));
    }
    return unexpected(std::move(r).error());
  }
  return std::move(r->name);
}

std::string partial_file_name(std::string_view name, unsigned attempt) {
  const std::string suffix = attempt <= 1 ? std::string(".partial") : ".partial-" + std::to_string(attempt);
  // The whole name stays readable in front of the suffix, cut when too long.
  return fit_name(name, "", suffix);
}

IoResult<PartialFile> create_partial_file_at(int dirfd, std::string_view name) {
  for (unsigned attempt = 1; attempt <= kMaxKeptAttempts; ++attempt) {
    std::string temp = partial_file_name(name, attempt);
    // The exclusive create is itself the test for a free name, so two writers can never share one
    // partial file.
    auto fd = create_new_file_at(dirfd, temp);
    if (fd) return PartialFile{std::move(*fd), std::move(temp)};
    if (fd.error().kind == IoKind::Os && fd.error().os_code == EEXIST) continue;
    return unexpected(std::move(fd).error());
  }
  return unexpected(IoError::custom(IoKind::Other, "no free temporary name"));
}

IoResult<void> flush_file_at(int dirfd, std::string_view name) {
  if (!is_single_component(name)) return unexpected(bad_component(name));
  // A read-only descriptor is enough: the flush covers the file's cached data, whichever
  // descriptor wrote it.
  UniqueFd fd(platform::openat_retry(dirfd, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return unexpected(last_os_error());
  if (::fdatasync(fd.get()) != 0) return unexpected(last_os_error());
  return {};
}

IoResult<FreeName> rename_to_free_name_at(int dirfd, std::string_view from,
                                          const std::function<std::string(uint64_t)>& name_for, uint64_t first,
                                          uint64_t last) {
  // Each name is claimed by the rename itself. A range with first above last tries nothing and
  // also ends in EEXIST.
  for (uint64_t n = first; n <= last; ++n) {
    std::string to = name_for(n);
    auto r = rename_no_replace_at(dirfd, from, to);
    if (r) return FreeName{std::move(to), n};
    if (r.error().kind == IoKind::Os && r.error().os_code == EEXIST) continue;
    return unexpected(std::move(r).error());
  }
  return unexpected(os_error(EEXIST));
}

std::string path_failure_text(std::string_view path, const IoError& e) {
  std::string out(path);
  out += ": ";
  if (e.kind == IoKind::Os) {
    char buf[256];
    out += strerror_r(e.os_code, buf, sizeof buf);  // GNU: gives the message
  } else {
    out += e.text();
  }
  return out;
}

std::optional<std::string> relative_destination_refusal(std::string_view path) {
  // An empty path is refused like a relative one.
  if (!path.empty() && path.front() == '/') return std::nullopt;
  return "the destination folder must be an absolute path, not \"" + std::string(path) + "\"";
}

bool folder_removed(int dirfd) {
  struct stat st;
  // An open descriptor keeps a removed folder reachable, so fstat still succeeds and the link
  // count of 0 gives it away. A failing fstat counts as removed.
  return ::fstat(dirfd, &st) != 0 || st.st_nlink == 0;
}

std::optional<std::string> destination_gone(int dirfd, const std::string& path) {
  struct stat open_st, path_st;
  // Device and inode together identify a folder. The order matters: both stat calls must have
  // succeeded before their results are compared. stat follows links, as the user's own path may
  // contain them.
  if (folder_removed(dirfd) || ::fstat(dirfd, &open_st) != 0 || ::stat(path.c_str(), &path_st) != 0 ||
      open_st.st_dev != path_st.st_dev || open_st.st_ino != path_st.st_ino) {
    return "the destination folder \"" + path + "\" is gone (unmounted, moved or removed)";
  }
  return std::nullopt;
}

std::optional<std::string> destination_unusable(int dirfd, const std::string& path) {
  // Checked first, so that an unmounted or moved folder is reported as gone and not as unwritable.
  if (auto gone = destination_gone(dirfd, path)) return gone;
  struct statvfs vfs;
  // A read-only mount is found by its flag, and a failing fstatvfs alone refuses nothing.
  // AT_EACCESS tests with the effective user and group, which are the ones that count when files
  // are created.
  if ((::fstatvfs(dirfd, &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0) || ::faccessat(dirfd, ".", W_OK, AT_EACCESS) != 0) {
    return "the destination folder \"" + path + "\" is not writable";
  }
  return std::nullopt;
}

void split_path(const std::string& path, std::string& folder, std::string& leaf) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    folder = ".";
    leaf = path;
  } else {
    // "/a" gives "/" and "a", and "/a/b" gives "/a" and "b". A trailing slash leaves the last
    // component empty.
    folder = slash == 0 ? "/" : path.substr(0, slash);
    leaf = path.substr(slash + 1);
  }
}

IoResult<UniqueFd> create_destination_dir(const std::string& path, std::vector<MadeFolder>* made) {
  // The folders missing now, outermost first: those the call makes.
  std::vector<std::string> missing;
  // This has to run before the folders are created, as afterwards new and old ones look alike. For
  // "/mnt/a/b" with only "/mnt" present, the walk upwards collects "/mnt/a" and "/mnt/a/b", each
  // inserted at the front. symlink_status makes a dangling link count as existing.
  if (made) {
    made->clear();
    std::filesystem::path p(path);
    std::error_code ec;
    while (!p.empty() && p != p.root_path() && !std::filesystem::exists(std::filesystem::symlink_status(p, ec))) {
      missing.insert(missing.begin(), p.string());
      p = p.parent_path();
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (made) {
    // Recorded even when creation failed, since some of the parents may have been made by then.
    // Device and inode are noted so that a later removal can recognise the same folder.
    for (const std::string& m : missing) {
      struct stat st;
      if (::lstat(m.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) made->push_back({m, st.st_dev, st.st_ino});
    }
  }
  if (ec) {
    // A creation that stopped halfway takes back the folders it had already made.
    if (made) remove_made_folders(*made);
    return unexpected(os_error(ec.value()));
  }
  return open_dir(path);
}

void remove_made_folders(const std::vector<MadeFolder>& made) {
  // Innermost first, because rmdir takes only empty folders. Once one has to stay, its parents are
  // not empty either, so the walk ends there.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    struct stat st;
    if (::lstat(it->path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != it->device ||
        st.st_ino != it->inode) {
      return;  // not the folder made any more
    }
    if (::rmdir(it->path.c_str()) != 0) return;  // not empty
  }
}

IoResult<UniqueFd> open_dir(const std::string& path) {
  UniqueFd fd(platform::open_retry(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return unexpected(last_os_error());
  return fd;
}

IoResult<UniqueFd> make_subdir_at(int dirfd, std::string_view name, bool* made) {
  if (!is_single_component(name)) return unexpected(bad_component(name));
  // Creating first and sorting out EEXIST afterwards leaves no gap between a check and the
  // creation. What the existing entry is gets decided by open_subdir_at, which accepts only a real
  // folder.
  const bool new_folder = ::mkdirat(dirfd, std::string(name).c_str(), 0777) == 0;
  if (!new_folder && errno != EEXIST) return unexpected(last_os_error());
  if (made) *made = new_folder;
  return open_subdir_at(dirfd, name);
}

bool remove_empty_subdir_at(int dirfd, std::string_view name) {
  if (!is_single_component(name)) return false;
  // unlinkat refuses a link under the name (ENOTDIR) and a folder that
  // holds anything (ENOTEMPTY).
  return ::unlinkat(dirfd, std::string(name).c_str(), AT_REMOVEDIR) == 0;
}

IoResult<UniqueFd> open_subdir_at(int dirfd, std::string_view name) {
  if (!is_single_component(name)) return unexpected(bad_component(name));
  const std::string n(name);
  // O_NOFOLLOW refuses a link planted under this name (ELOOP); O_DIRECTORY a file.
  UniqueFd fd(platform::openat_retry(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // Saved before fstatat can overwrite it. The entry is then looked at without following it, so
    // that a link gets its own message and other failures keep the code of the open.
    const int err = errno;
    struct stat st;
    if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return unexpected(symlink_in_the_way(name));
    }
    return unexpected(os_error(err));
  }
  return fd;
}

IoResult<UniqueFd> create_new_file_at(int dirfd, std::string_view name) {
  if (!is_single_component(name)) return unexpected(bad_component(name));
  // O_CREAT with O_EXCL makes the check and the creation one step and fails on any existing entry,
  // links included. The umask narrows 0666.
  UniqueFd fd(platform::openat_retry(dirfd, std::string(name).c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return unexpected(last_os_error());
  return fd;
}

bool entry_exists_at(int dirfd, std::string_view name) {
  struct stat st;
  // False stands for every failure of the lookup, not only for a missing entry.
  return ::fstatat(dirfd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

IoResult<void> write_all(int fd, std::span<const uint8_t> bytes) {
  return io_result(platform::write_all(fd, bytes));
}

IoResult<std::vector<uint8_t>> read_file_at(int dirfd, std::string_view name, uint64_t max_bytes) {
  UniqueFd fd(platform::openat_retry(dirfd, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return unexpected(last_os_error());
  struct stat st;
  // The type is read from the open descriptor, so it belongs to the very file that is read next,
  // even if the name changes hands.
  if (::fstat(fd.get(), &st) != 0) return unexpected(last_os_error());
  if (!S_ISREG(st.st_mode)) return unexpected(IoError::custom(IoKind::InvalidInput, "not a regular file"));
  return io_result(platform::read_all_bytes(fd.get(), max_bytes));
}

std::string kept_copy_name(std::string_view name, unsigned attempt) {
  std::string_view stem, ext;
  split_extension(name, stem, ext);
  const std::string middle =
      attempt <= 1 ? std::string(" (as recovered)") : " (as recovered " + std::to_string(attempt) + ")";
  return fit_name(stem, middle, ext);
}

IoResult<ReplaceResult> replace_file_at(int dirfd, std::string_view name,
                                        std::span<const uint8_t> bytes, bool keep_old) {
  if (!is_single_component(name)) return unexpected(bad_component(name));
  const std::string target(name);
  struct stat old_st;
  // The target must already exist: a missing name fails here, before anything is written.
  if (::fstatat(dirfd, target.c_str(), &old_st, AT_SYMLINK_NOFOLLOW) != 0) {
    return unexpected(last_os_error());
  }
  if (!S_ISREG(old_st.st_mode)) return unexpected(IoError::custom(IoKind::InvalidInput, "not a regular file"));

  // The new content is staged in the same folder so that the rename stays within one file system,
  // where it swaps the file in one step.
  platform::StageOptions stage;
  stage.temp_name = [](unsigned) { return temp_name(); };
  stage.attempts = kMaxTempAttempts;
  stage.create_mode = 0666;
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so the new file
  // takes over the mode of the old one.
  stage.set_mode = old_st.st_mode & 07777;
  KD_TRY_ASSIGN(platform::StagedFile staged, io_result(platform::stage_file_at(dirfd, bytes, stage)));

  ReplaceResult result;
  // Placed between staging and rename: a failed staging then leaves no needless copy behind, and
  // after the rename the old content would no longer be reachable by name.
  if (keep_old) {
    KD_TRY_ASSIGN(result.kept_name, keep_old_content(dirfd, target));
  }
  if (auto renamed = staged.rename_over(target); !renamed) {
    // The target still holds its old content at this point, so the kept copy is redundant and is
    // removed.
    if (result.kept_name) ::unlinkat(dirfd, result.kept_name->c_str(), 0);
    return unexpected(io_error_of(renamed.error()));
  }
  // The rename is done; a failing folder flush changes nothing.
  (void)platform::sync_folder(dirfd);
  return result;
}

}  // namespace kd::outfile
