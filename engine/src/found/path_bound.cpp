/*
 * Replaces paths that are too deep or too long, and keeps a running total of path bytes that
 * tightens the rule for later entries.
 */
#include "found/path_bound.h"

#include <algorithm>

namespace kd {

bool path_too_deep(std::string_view path) {
  if (path.size() > kMaxPathBytes) return true;
  // The name's own backslash and one per folder.
  return static_cast<size_t>(std::count(path.begin(), path.end(), '\\')) > kMaxPathFolders + 1;
}

void PathBound::apply(ScanEntry& e) {
  // The total does not yet hold this path, so the path that crosses the limit is not cut for it.
  const bool over_total = bytes_ >= kMaxScanPathBytes && e.path.size() > kShortPathBytes;
  if (over_total || path_too_deep(e.path)) {
    e.path.assign(kDeepFolders);
    e.path += '\\';
    e.path += e.name;
  }
  bytes_ += e.path.size();
}

}  // namespace kd
