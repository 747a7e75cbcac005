#include "recovery/output_placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "outfile/safe_write.h"

namespace kd {
namespace {

std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

}  // namespace

Expected<platform::UniqueFd, PlacementError> OutputFolders::walk(const OutputLocation& loc) const {
  platform::UniqueFd dir;
  for (const std::string& folder : loc.folders) {
    auto sub = outfile::make_subdir_at(dir ? dir.get() : dest_.get(), folder);
    if (!sub) return unexpected(PlacementError{loc.name, sub.error().text()});
    dir = std::move(*sub);
  }
  if (!dir) {
    // The destination itself: an own handle on it.
    dir = platform::UniqueFd(::fcntl(dest_.get(), F_DUPFD_CLOEXEC, 0));
    if (!dir) return unexpected(PlacementError{loc.name, IoError::from_errno(errno).text()});
  }
  return dir;
}

Expected<OutputFolders::Folder, PlacementError> OutputFolders::enter(const OutputLocation& loc,
                                                                     UsedNameRegistry& registry) {
  const std::string rel = loc.relative_folder();
  ++uses_;
  auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.rel == rel; });
  if (it != held_.end()) {
    // The destination itself is the folder opened at the start, as for
    // every file; a folder below it must still be the one at its path.
    bool same = rel.empty();
    struct stat st;
    if (!same && ::fstatat(dest_.get(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      same = S_ISDIR(st.st_mode) && st.st_dev == it->device && st.st_ino == it->inode;
    }
    if (same) {
      it->last_use = uses_;
      return Folder{it->fd.get(), it->device, it->names, it->folder_path};
    }
    held_.erase(it);
  }
  KD_TRY_ASSIGN(platform::UniqueFd fd, walk(loc));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return unexpected(PlacementError{loc.name, IoError::from_errno(errno).text()});
  if (held_.size() >= kMaxHeld) {
    held_.erase(std::min_element(held_.begin(), held_.end(),
                                 [](const Held& a, const Held& b) { return a.last_use < b.last_use; }));
  }
  Held h;
  h.rel = rel;
  h.fd = std::move(fd);
  h.device = st.st_dev;
  h.inode = st.st_ino;
  h.folder_path = rel.empty() ? dest_path_ : join(dest_path_, rel);
  h.names = &registry.for_folder(folder_key(h.folder_path));
  h.last_use = uses_;
  held_.push_back(std::move(h));
  const Held& b = held_.back();
  return Folder{b.fd.get(), b.device, b.names, b.folder_path};
}

Expected<PlacedFile, PlacementError> place_output_file(OutputFolders& folders, UsedNameRegistry& registry,
                                                       const OutputLocation& loc) {
  KD_TRY_ASSIGN(const OutputFolders::Folder folder, folders.enter(loc, registry));
  const std::string rel = loc.relative_folder();
  FolderNames& names = *folder.names;

  for (unsigned attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    std::string candidate = unique_file_name(names, loc.name);
    // The file is created new: a name taken on disk (a file, a folder, a
    // link, even a dangling one) refuses the creation, and the next name is
    // tried.
    auto file = outfile::create_new_file_at(folder.fd, candidate);
    if (!file) {
      if (file.error().kind == IoKind::Os && file.error().os_code == EEXIST) continue;
      return unexpected(PlacementError{rel.empty() ? candidate : rel + "/" + candidate, file.error().text()});
    }
    PlacedFile placed;
    placed.dir = folder.fd;
    placed.dir_device = folder.device;
    placed.file = std::move(*file);
    placed.shown_name = rel.empty() ? candidate : rel + "/" + candidate;
    placed.full_path = join(folder.folder_path, candidate);
    placed.name = std::move(candidate);
    return placed;
  }
  return unexpected(PlacementError{loc.name, "no free name for \"" + loc.name + "\" after " +
                                                 std::to_string(kMaxNameAttempts) + " tries"});
}

Expected<PlacedFile, PlacementError> place_output_file(const platform::UniqueFd& dest, const std::string& dest_path,
                                                       UsedNameRegistry& registry, const OutputLocation& loc) {
  OutputFolders folders(dest, dest_path);
  KD_TRY_ASSIGN(PlacedFile placed, place_output_file(folders, registry, loc));
  placed.owned_dir = platform::UniqueFd(::fcntl(placed.dir, F_DUPFD_CLOEXEC, 0));
  if (!placed.owned_dir) {
    const int err = errno;
    ::unlinkat(placed.dir, placed.name.c_str(), 0);
    return unexpected(PlacementError{placed.shown_name, IoError::from_errno(err).text()});
  }
  placed.dir = placed.owned_dir.get();
  return placed;
}

}  // namespace kd
