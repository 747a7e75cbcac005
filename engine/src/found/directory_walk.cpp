#include "found/directory_walk.h"

#include <algorithm>

#include "found/scan_entry.h"

namespace kd {

uint32_t FolderTree::add_root(uint32_t first_cluster) {
  folders_.push_back(Folder{kNoParent, first_cluster, 0, false, 0, {}});
  return static_cast<uint32_t>(folders_.size() - 1);
}

uint32_t FolderTree::add(uint32_t parent, std::string name, uint32_t first_cluster,
                         uint64_t data_length, bool contiguous) {
  const size_t bytes = size_t{folders_[parent].path_bytes} + 1 + name.size();
  if (bytes > kMaxFolderPathBytes || folders_.size() >= kNoParent) return kNoParent;
  folders_.push_back(Folder{parent, first_cluster, data_length, contiguous,
                            static_cast<uint32_t>(bytes), std::move(name)});
  return static_cast<uint32_t>(folders_.size() - 1);
}

std::string FolderTree::path(uint32_t i) const {
  std::string out(folders_[i].path_bytes, '\0');
  size_t end = out.size();
  for (uint32_t k = i; k != kNoParent && folders_[k].parent != kNoParent; k = folders_[k].parent) {
    const std::string& n = folders_[k].name;
    end -= n.size();
    std::copy(n.begin(), n.end(), out.begin() + static_cast<ptrdiff_t>(end));
    out[--end] = '\\';
  }
  return out;
}

DirectoryWalkProgress::DirectoryWalkProgress(EventSink& sink, uint64_t total_bytes)
    : sink_(sink), total_bytes_(total_bytes) {
  emit_scan_event(sink_, ScanStarted{"filesystem", total_bytes_});
  start_ = std::chrono::steady_clock::now();
}

void DirectoryWalkProgress::directory_done() {
  ++done_;
  partly_done(0);
}

void DirectoryWalkProgress::partly_done(double part) {
  part = std::clamp(part, 0.0, 1.0);
  const double share = static_cast<double>(total_bytes_) * (static_cast<double>(done_) + part) /
                       static_cast<double>(std::max<uint64_t>(known_, 1));
  const uint64_t bytes =
      share >= static_cast<double>(total_bytes_) ? total_bytes_ : static_cast<uint64_t>(share);
  emit_scan_event(sink_, ScanProgress{bytes, files_, scan_mb_per_sec(bytes, start_)});
}

}  // namespace kd
