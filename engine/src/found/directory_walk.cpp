/*
 * Walks a volume's folders from the root with a work list instead of recursion. walk() takes the
 * folder added last, has the decoder read and decode its directory, queues the subfolders found
 * there and passes entries to the batch. The tree rebuilds paths from parent links, taken_ keeps a
 * first cluster from being walked twice, and live_ is indexed like the tree. finish() comes after
 * walk(), to send the last batch.
 */
#include "found/directory_walk.h"

#include <algorithm>

#include "found/scan_entry.h"

namespace kd {

uint32_t FolderTree::add_root(uint32_t first_cluster) {
  folders_.push_back(Folder{kNoParent, first_cluster, 0, 0, false, {}});
  return static_cast<uint32_t>(folders_.size() - 1);
}

uint32_t FolderTree::add(uint32_t parent, std::string name, uint32_t first_cluster) {
  if (folders_.size() >= kNoParent) return kNoParent;
  // up points into folders_, so it may be used only before the push_back below, which can move the
  // storage.
  const Folder& up = folders_[parent];
  Folder f{parent, first_cluster, 0, up.depth + 1, up.cut, {}};
  const size_t bytes = size_t{up.path_bytes} + 1 + name.size();
  // A cut parent makes its subfolders cut too, so a folder that is not cut has the names of all
  // its ancestors, which path() relies on.
  if (f.cut || f.depth > kMaxPathFolders || bytes > kMaxPathBytes) {
    f.cut = true;
    f.path_bytes = static_cast<uint32_t>(kDeepFolders.size());
  } else {
    f.path_bytes = static_cast<uint32_t>(bytes);
    f.name = std::move(name);
  }
  folders_.push_back(std::move(f));
  return static_cast<uint32_t>(folders_.size() - 1);
}

std::string FolderTree::path(uint32_t i) const {
  if (folders_[i].cut) return std::string(kDeepFolders);
  std::string out(folders_[i].path_bytes, '\0');
  size_t end = out.size();
  // Fills the buffer from the back, ending at the root, which adds nothing. For "\a\b" path_bytes
  // is 4: b goes to index 3, its separator to 2, a to 1 and the last separator to 0.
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
  if (muted_) return;
  part = std::clamp(part, 0.0, 1.0);
  // With 1,000 total bytes, 4 known directories, 1 done and half of the next, this gives 375. The
  // share can fall when a directory names many new folders, as known_ grows.
  const double share = static_cast<double>(total_bytes_) * (static_cast<double>(done_) + part) /
                       static_cast<double>(std::max<uint64_t>(known_, 1));
  const uint64_t bytes =
      share >= static_cast<double>(total_bytes_) ? total_bytes_ : static_cast<uint64_t>(share);
  emit_scan_event(sink_, ScanProgress{bytes, files_, scan_mb_per_sec(read_, start_)});
}

DirectoryWalk::DirectoryWalk(EventSink& sink, uint64_t total_bytes, uint32_t root_cluster, FileSource source,
                             const CancelFlag& cancel, bool include_existing, DirectoryDecoder& decoder)
    : decoder_(decoder), cancel_(&cancel), source_(source), include_existing_(include_existing),
      progress_(sink, total_bytes), batch_(sink) {
  work_.push_back(tree_.add_root(root_cluster));
  live_.push_back(true);
}

uint32_t DirectoryWalk::add_folder(uint32_t parent, std::string name, uint32_t first_cluster, bool live) {
  const uint32_t sub = tree_.add(parent, std::move(name), first_cluster);
  if (sub == FolderTree::kNoParent) return sub;
  live_.resize(size_t{sub} + 1, false);
  live_[sub] = live;
  return sub;
}

void DirectoryWalk::add_subfolder(uint32_t parent, const WalkEntry& e, bool live) {
  const uint32_t sub = add_folder(parent, e.name, e.first_cluster, live);
  if (sub == FolderTree::kNoParent) return;
  decoder_.folder_added(sub, e);
  work_.push_back(sub);
  progress_.folder_found();
}

void DirectoryWalk::report(WalkEntry& e, const std::string& parent_path, uint8_t score) {
  ScanEntry s;
  s.record_number = e.record_number;
  s.path = parent_path + "\\" + e.name;
  s.name = std::move(e.name);
  s.size = e.size;
  s.is_dir = e.is_dir;
  s.deleted = e.deleted;
  s.first_letter_unknown = e.first_letter_unknown;
  s.modified = e.modified;
  s.recoverability_score = score;
  s.data_start = e.data_start;
  s.source = source_;
  path_bound_.apply(s);
  if (!e.is_dir) progress_.file_reported();
  batch_.push(std::move(s));
}

void DirectoryWalk::walk() {
  while (!work_.empty()) {
    if (cancelled()) return;
    const uint32_t dir = work_.back();
    work_.pop_back();
    const uint32_t first_cluster = tree_[dir].first_cluster;
    // Two entries can queue the same first cluster before either is walked, so the check is made
    // again here; it also ends loops in a damaged tree.
    if (!taken_.insert(first_cluster)) continue;

    auto bytes = decoder_.read_directory(dir, first_cluster);
    if (!bytes) {
      progress_.directory_done();
      continue;
    }
    progress_.bytes_read(bytes->size());
    const bool live = live_[dir];
    decoder_.directory_read(dir, live, *bytes);
    // A copy, made before the loop adds subfolders to the tree.
    const std::string parent_path = tree_.path(dir);
    entries_.clear();
    decoder_.decode(*bytes, entries_);
    for (WalkEntry& e : entries_) {
      // Cluster numbers start at 2 in FAT and exFAT, so a lower one names no directory to read.
      // This step must come before report(), which moves the name out of e.
      if (e.is_dir && e.first_cluster >= 2 && !taken_.contains(e.first_cluster)) {
        add_subfolder(dir, e, live && !e.deleted);
      }
      if (e.name.empty()) continue;
      if (!e.is_dir && (e.size == 0 || e.first_cluster < 2)) continue;
      if (e.deleted) {
        report(e, parent_path, e.score);
      } else if (include_existing_ && live && !(e.is_dir && e.first_cluster < 2)) {
        report(e, parent_path, kScoreExistingEntry);
      }
    }
    progress_.directory_done();
  }
}

uint64_t DirectoryWalk::finish() {
  batch_.finish();
  return progress_.files();
}

}  // namespace kd
