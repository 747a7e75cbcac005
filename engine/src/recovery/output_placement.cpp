/*
 * Turns an output location into an open folder below the destination and gives a finished
 * temporary file its final name there. A file starts with enter, which reuses a held folder or has
 * walk open the chain level by level. The file is then written through the returned handle, and
 * name_written_file renames it. If the file fails instead, remove_if_empty undoes the folders made
 * for it and drops held entries that went with them. The held list and the made list in each
 * OutputDir must stay in step with the disk for this to work.
 */
#include "recovery/output_placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "outfile/name_fit.h"
#include "outfile/safe_write.h"

namespace kd {
namespace {

// An empty first part adds no slash, so rel starts as "Docs" and then becomes "Docs/sub"; a
// destination of "/" gives "/Docs", not "//Docs".
std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

// The text of a failure at a folder: the system's message after its path.
std::string folder_failure(const std::string& path, const IoError& e) {
  return e.kind == IoKind::Os ? outfile::path_failure_text(path, e) : e.text();
}

}  // namespace

Expected<std::shared_ptr<OutputDir>, PlacementError> OutputFolders::walk(const OutputLocation& loc) const {
  auto out = std::make_shared<OutputDir>();
  out->folder_path = dest_path_;
  platform::UniqueFd dir;
  for (const std::string& folder : loc.folders) {
    out->rel = join(out->rel, folder);
    out->folder_path = join(out->folder_path, folder);
    bool made = false;
    auto sub = outfile::make_subdir_at(dir ? dir.get() : dest_.get(), folder, &made);
    if (!sub) {
      PlacementError e{loc.name, folder_failure(out->folder_path, sub.error())};
      remove_made(*out);
      return unexpected(std::move(e));
    }
    // Only levels created here are recorded, so cleanup can't touch older folders: with "Was"
    // present, "Was/new/deeper" records "Was/new" and "Was/new/deeper".
    if (made) out->made.push_back(out->rel);
    dir = std::move(*sub);
  }
  if (!dir) {
    // The destination itself: an own handle on it.
    dir = platform::UniqueFd(::fcntl(dest_.get(), F_DUPFD_CLOEXEC, 0));
    if (!dir) return unexpected(PlacementError{loc.name, folder_failure(dest_path_, IoError::from_errno(errno))});
  }
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) {
    // The text is built before remove_made, whose system calls could overwrite errno.
    PlacementError e{loc.name, folder_failure(out->folder_path, IoError::from_errno(errno))};
    remove_made(*out);
    return unexpected(std::move(e));
  }
  out->fd = std::move(dir);
  out->device = st.st_dev;
  out->inode = st.st_ino;
  return out;
}

bool OutputFolders::still_in_place(const platform::UniqueFd& dest, const OutputDir& dir) {
  if (dir.rel.empty()) return true;  // the destination, checked on its own
  struct stat st;
  // A link as the last component fails S_ISDIR, and another folder at the path differs in device
  // or inode. The open handle keeps the inode number from being reused meanwhile.
  return ::fstatat(dest.get(), dir.rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
         st.st_dev == dir.device && st.st_ino == dir.inode;
}

Expected<std::shared_ptr<OutputDir>, PlacementError> OutputFolders::enter(const OutputLocation& loc) {
  const std::string rel = loc.relative_folder();
  ++uses_;
  auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.dir->rel == rel; });
  if (it != held_.end()) {
    // The destination itself is the folder opened at the start, as for
    // every file; a folder below it must still be the one at its path.
    if (still_in_place(*it->dir)) {
      it->last_use = uses_;
      // The same object is shared, made list included, so a later file that fails can still remove
      // levels an earlier one created.
      return it->dir;
    }
    held_.erase(it);
  }
  KD_TRY_ASSIGN(std::shared_ptr<OutputDir> dir, walk(loc));
  if (held_.size() >= kMaxHeld) {
    held_.erase(std::min_element(held_.begin(), held_.end(),
                                 [](const Held& a, const Held& b) { return a.last_use < b.last_use; }));
  }
  held_.push_back(Held{dir, uses_});
  return dir;
}

void OutputFolders::remove_made(OutputDir& dir) const {
  while (!dir.made.empty()) {
    const std::string rel = dir.made.back();
    const size_t slash = rel.rfind('/');
    // The parent, entered again from the destination without following a link.
    platform::UniqueFd parent;
    if (slash != std::string::npos) {
      size_t start = 0;
      while (start < slash) {
        // For "Was/new/deeper" the last slash is at 7: this opens "Was", then "new", and stops,
        // leaving "deeper" as the leaf.
        const size_t next = std::min(rel.find('/', start), slash);
        auto sub = outfile::open_subdir_at(parent ? parent.get() : dest_.get(), rel.substr(start, next - start));
        if (!sub) return;
        parent = std::move(*sub);
        start = next + 1;
      }
    }
    const std::string leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (!outfile::remove_empty_subdir_at(parent ? parent.get() : dest_.get(), leaf)) return;
    // Dropped only after the removal succeeded, so made keeps listing what was not removed;
    // remove_if_empty relies on its size.
    dir.made.pop_back();
  }
}

void OutputFolders::remove_if_empty(const std::shared_ptr<OutputDir>& dir) {
  const size_t kept_before = dir->made.size();
  if (kept_before == 0) return;
  // Copied because remove_made shortens the list: if two levels shrink to one, made[1] is the
  // outermost one removed.
  const std::vector<std::string> made = dir->made;
  remove_made(*dir);
  if (dir->made.size() == kept_before) return;
  // The outermost folder removed: every folder held at or below it is gone.
  const std::string& gone = made[dir->made.size()];
  std::erase_if(held_, [&](const Held& h) { return h.dir->rel == gone || h.dir->rel.starts_with(gone + "/"); });
}

uint64_t NameNumbers::first_to_try(const std::string& folder, const std::string& name) const {
  const auto it = last_.find(folder + '\0' + name);
  return it == last_.end() ? 1 : it->second + 1;
}

void NameNumbers::used(const std::string& folder, const std::string& name, uint64_t n) {
  // Clearing restarts numbering at 1, which costs extra tries but can't reuse a taken name.
  if (last_.size() >= kMaxKept) last_.clear();  // only a shortcut: the disk decides
  last_[folder + '\0' + name] = n;
}

IoResult<std::string> name_written_file(OutputDir& dir, const std::string& temp, const std::string& name,
                                        NameNumbers& numbers) {
  // The range is inclusive: after number 3 was used, 4 to 10003 are tried.
  const uint64_t first = numbers.first_to_try(dir.rel, name);
  auto r = outfile::rename_to_free_name_at(
      dir.fd.get(), temp, [&](uint64_t n) { return n <= 1 ? name : outfile::numbered_name(name, n); }, first,
      first + kMaxNameAttempts - 1);
  if (!r) {
    if (r.error().kind == IoKind::Os && r.error().os_code == EEXIST) {
      return unexpected(IoError::custom(IoKind::Other, "no free name for \"" + name + "\" after " +
                                                           std::to_string(kMaxNameAttempts) + " tries"));
    }
    return unexpected(std::move(r).error());
  }
  numbers.used(dir.rel, name, r->n);
  return std::move(r->name);
}

}  // namespace kd
