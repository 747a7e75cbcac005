#include "exfat/exfat_scan.h"

#include <algorithm>

#include "exfat/exfat_directory.h"
#include "exfat/exfat_file.h"
#include "found/cluster_set.h"
#include "found/directory_walk.h"
#include "found/scan_entry.h"

namespace kd {
namespace {

constexpr uint8_t kFolderScore = 65;
constexpr uint8_t kContiguousFileScore = 80;
constexpr uint8_t kFileScore = 65;

bool has_end_marker(const std::vector<uint8_t>& bytes, size_t from) {
  for (size_t pos = from; pos + 32 <= bytes.size(); pos += 32) {
    if (exfat_dir_end_marker(bytes.data() + pos)) return true;
  }
  return false;
}

}  // namespace

IoResult<std::vector<uint8_t>> read_exfat_directory(const ExfatParams& p, uint32_t first_cluster,
                                                    bool contiguous, uint64_t data_length) {
  std::vector<uint8_t> out;
  if (!p.is_heap_cluster(first_cluster)) return out;
  const uint64_t cluster_bytes = p.cluster_size();
  // Bytes the read may reach: the cap, the heap's end, and for a contiguous
  // folder its recorded length.
  uint64_t limit = std::min(kMaxExfatDirectoryBytes, p.heap_end() - exfat_cluster_offset(p, first_cluster));
  if (contiguous) limit = std::min(limit, data_length);

  ClusterSet chain;
  uint32_t c = first_cluster;
  while (out.size() < limit) {
    const size_t from = out.size();
    const size_t n = static_cast<size_t>(std::min<uint64_t>(cluster_bytes, limit - from));
    out.resize(from + n);
    KD_TRY(p.reader->read_exact_at(exfat_cluster_offset(p, c), std::span<uint8_t>(out).subspan(from)));
    if (has_end_marker(out, from)) break;
    if (contiguous) {
      ++c;
      continue;
    }
    chain.insert(c);
    KD_TRY_ASSIGN(const uint32_t next, exfat_fat_entry(p, c));
    if (!exfat_continues_chain(next) || !p.is_heap_cluster(next) || chain.contains(next) ||
        chain.size() >= kMaxChainClusters) {
      break;
    }
    c = next;
  }
  return out;
}

uint64_t scan_exfat_volume(EventSink& sink, const ExfatParams& p, const CancelFlag& cancel,
                           bool include_existing) {
  DirectoryWalkProgress progress(sink, p.volume_bytes());
  ScanBatch batch(sink);
  FolderTree tree;
  std::vector<uint32_t> work{tree.add_root(p.root_cluster)};
  std::vector<bool> live{true};  // per folder: reached through existing entries only
  ClusterSet taken;

  while (!work.empty()) {
    if (is_cancelled(cancel)) break;
    const uint32_t dir = work.back();
    work.pop_back();
    const FolderTree::Folder& f = tree[dir];
    if (!taken.insert(f.first_cluster)) continue;

    auto bytes = read_exfat_directory(p, f.first_cluster, f.contiguous, f.data_length);
    if (!bytes) {
      progress.directory_done();
      continue;
    }
    const std::string parent_path = tree.path(dir);
    const bool dir_live = live[dir];
    for (ExfatDirEntry& e : decode_exfat_directory(*bytes)) {
      if (e.is_dir && e.first_cluster >= 2 && !taken.contains(e.first_cluster)) {
        const uint32_t sub = tree.add(dir, e.name, e.first_cluster, e.data_length, e.no_fat_chain);
        if (sub != FolderTree::kNoParent) {
          live.resize(size_t{sub} + 1, false);
          live[sub] = dir_live && !e.deleted;
          work.push_back(sub);
          progress.folder_found();
        }
      }
      const bool existing = !e.deleted && include_existing && dir_live;
      if (!e.deleted && !existing) continue;
      if (existing && e.is_dir && e.first_cluster < 2) continue;
      if (!e.is_dir && (e.data_length == 0 || e.first_cluster < 2)) continue;
      ScanEntry s;
      s.record_number = exfat_record_number(e.first_cluster, e.no_fat_chain);
      s.path = parent_path + "\\" + e.name;
      s.name = std::move(e.name);
      s.size = e.data_length;
      s.is_dir = e.is_dir;
      s.deleted = e.deleted;
      s.modified = e.modified;
      s.recoverability_score =
          existing ? kScoreExistingEntry
                   : (e.is_dir ? kFolderScore : (e.no_fat_chain ? kContiguousFileScore : kFileScore));
      s.source = FileSource::ExfatDirectory;
      if (!e.is_dir) progress.file_reported();
      batch.push(std::move(s));
    }
    progress.directory_done();
  }
  batch.finish();
  return progress.files();
}

}  // namespace kd
