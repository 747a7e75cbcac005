#include "recovery/output_placement.h"

#include <fcntl.h>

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

Expected<PlacedFile, PlacementError> place_output_file(const platform::UniqueFd& dest, const std::string& dest_path,
                                                       UsedNameRegistry& registry, const OutputLocation& loc) {
  PlacedFile placed;
  // Walk down from the destination, one folder at a time.
  const int dest_fd = dest.get();
  for (const std::string& folder : loc.folders) {
    auto sub = outfile::make_subdir_at(placed.dir ? placed.dir.get() : dest_fd, folder);
    if (!sub) return unexpected(PlacementError{loc.name, sub.error().text()});
    placed.dir = std::move(*sub);
  }
  if (!placed.dir) {
    // The destination itself: an own handle on it for the repair step.
    placed.dir = platform::UniqueFd(::fcntl(dest_fd, F_DUPFD_CLOEXEC, 0));
    if (!placed.dir) return unexpected(PlacementError{loc.name, IoError::from_errno(errno).text()});
  }
  const int dir_fd = placed.dir.get();
  const std::string rel = loc.relative_folder();
  const std::string folder_path = rel.empty() ? dest_path : join(dest_path, rel);
  FolderNames& names = registry.for_folder(folder_key(folder_path));

  for (unsigned attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    std::string candidate = unique_file_name(names, loc.name);
    if (outfile::entry_exists_at(dir_fd, candidate)) continue;
    const std::string shown = rel.empty() ? candidate : rel + "/" + candidate;
    auto file = outfile::create_new_file_at(dir_fd, candidate);
    if (!file) {
      // Created by someone else since the check: take the next name.
      if (file.error().kind == IoKind::Os && file.error().os_code == EEXIST) continue;
      return unexpected(PlacementError{shown, file.error().text()});
    }
    placed.file = std::move(*file);
    placed.name = std::move(candidate);
    placed.shown_name = shown;
    placed.full_path = join(folder_path, placed.name);
    return placed;
  }
  return unexpected(PlacementError{loc.name, "no free name for \"" + loc.name + "\" after " +
                                                 std::to_string(kMaxNameAttempts) + " tries"});
}

}  // namespace kd
