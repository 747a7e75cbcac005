#include "fat/fat_scan.h"

#include "scan/cluster_set.h"

#include "fat/fat_directory.h"
#include "scan/directory_walk.h"
#include "scan/scan_entry.h"

namespace kd {
namespace {

constexpr uint8_t kFolderScore = 60;
constexpr uint8_t kFileScore = 65;

// True when the bytes of a directory read so far contain its end marker in
// the piece that starts at from.
bool has_end_marker(const std::vector<uint8_t>& bytes, size_t from) {
  for (size_t pos = from; pos + 32 <= bytes.size(); pos += 32) {
    if (fat_dir_end_marker(bytes.data() + pos)) return true;
  }
  return false;
}

}  // namespace

IoResult<std::vector<uint8_t>> read_fat_directory(const FatParams& p, uint32_t first_cluster) {
  std::vector<uint8_t> out;
  if (first_cluster == 0 && p.fat_type != FatType::Fat32) {
    out.resize(static_cast<size_t>(std::min<uint64_t>(p.root_dir_bytes(), kMaxFatDirectoryBytes)));
    KD_TRY(p.reader->read_exact_at(p.root_dir_offset(), out));
    return out;
  }
  const uint64_t cluster_bytes = p.cluster_size();
  ClusterSet chain;
  uint32_t c = first_cluster;
  while (p.is_data_cluster(c) && out.size() < kMaxFatDirectoryBytes) {
    if (!chain.insert(c) || chain.size() > kMaxChainClusters) break;
    const size_t from = out.size();
    const size_t n = static_cast<size_t>(std::min<uint64_t>(cluster_bytes, kMaxFatDirectoryBytes - from));
    out.resize(from + n);
    KD_TRY(p.reader->read_exact_at(fat_cluster_offset(p, c), std::span<uint8_t>(out).subspan(from)));
    if (has_end_marker(out, from)) break;
    KD_TRY_ASSIGN(c, fat_entry(p, c));
  }
  return out;
}

uint64_t scan_fat_volume(EventSink& sink, const FatParams& p, const CancelFlag& cancel) {
  DirectoryWalkProgress progress(sink, p.volume_bytes());
  ScanBatch batch(sink);
  FolderTree tree;
  std::vector<uint32_t> work{tree.add_root(p.root_cluster)};
  ClusterSet taken;

  while (!work.empty()) {
    if (is_cancelled(cancel)) break;
    const uint32_t dir = work.back();
    work.pop_back();
    if (!taken.insert(tree[dir].first_cluster)) continue;

    auto bytes = read_fat_directory(p, tree[dir].first_cluster);
    if (!bytes) {
      progress.directory_done();
      continue;
    }
    const std::string parent_path = tree.path(dir);
    for (FatDirEntry& e : walk_fat_directory(*bytes)) {
      if (e.name == "." || e.name == "..") continue;
      if (e.is_dir && e.first_cluster >= 2 && !taken.contains(e.first_cluster)) {
        const uint32_t sub = tree.add(dir, e.name, e.first_cluster);
        if (sub != FolderTree::kNoParent) {
          work.push_back(sub);
          progress.folder_found();
        }
      }
      if (!e.deleted || e.name.empty()) continue;
      if (!e.is_dir && (e.size == 0 || e.first_cluster < 2)) continue;
      ScanEntry s;
      s.record_number = e.first_cluster;
      s.path = parent_path + "\\" + e.name;
      s.name = std::move(e.name);
      s.size = e.size;
      s.is_dir = e.is_dir;
      s.deleted = true;
      s.modified = e.modified;
      s.recoverability_score = e.is_dir ? kFolderScore : kFileScore;
      s.source = FileSource::FatDirectory;
      if (!e.is_dir) progress.file_reported();
      batch.push(std::move(s));
    }
    progress.directory_done();
  }
  batch.finish();
  return progress.files();
}

}  // namespace kd
