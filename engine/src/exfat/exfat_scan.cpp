#include "exfat/exfat_scan.h"

#include <algorithm>
#include <optional>

#include "device/uncached_reads.h"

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
                                                    bool contiguous, uint64_t data_length,
                                                    const ByteReader* through) {
  const ByteReader& reader = through ? *through : *p.reader;
  std::vector<uint8_t> out;
  if (!p.is_heap_cluster(first_cluster)) return out;
  const uint64_t cluster_bytes = p.cluster_size();
  // Bytes the read may reach: the cap, the heap's end, and for a contiguous
  // folder its recorded length.
  uint64_t limit = std::min(kMaxExfatDirectoryBytes, p.heap_end() - exfat_cluster_offset(p, first_cluster));
  if (contiguous) limit = std::min(limit, data_length);

  uint64_t piece = std::min(cluster_bytes, kExfatDirectoryFirstPiece);
  ClusterSet chain;
  uint32_t c = first_cluster;
  while (out.size() < limit) {
    const size_t cluster_start = out.size();
    const size_t cluster_end = static_cast<size_t>(std::min<uint64_t>(cluster_start + cluster_bytes, limit));
    bool ended = false;
    while (!ended && out.size() < cluster_end) {
      const size_t from = out.size();
      const size_t n = static_cast<size_t>(std::min<uint64_t>(piece, cluster_end - from));
      out.resize(from + n);
      KD_TRY(reader.read_exact_at(exfat_cluster_offset(p, c) + (from - cluster_start),
                                  std::span<uint8_t>(out).subspan(from)));
      ended = has_end_marker(out, from);
      piece = std::min(piece * 2, cluster_bytes);
    }
    if (ended) break;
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

namespace {

// The walk's adapter: exFAT directory entry sets, and for each folder how
// its directory is stored (a folder without a FAT chain is read as its
// recorded length from its first cluster).
class ExfatDecoder final : public DirectoryDecoder {
 public:
  explicit ExfatDecoder(const ExfatParams& p) : p_(p), folders_(1) {
    if (auto* device = dynamic_cast<const CachedDeviceReader*>(p.reader)) uncached_.emplace(*device);
  }

  IoResult<std::vector<uint8_t>> read_directory(uint32_t folder, uint32_t first_cluster) override {
    const FolderRun run = folder < folders_.size() ? folders_[folder] : FolderRun{};
    return read_exfat_directory(p_, first_cluster, run.contiguous, run.data_length,
                                uncached_ ? &*uncached_ : nullptr);
  }

  void decode(std::span<const uint8_t> bytes, std::vector<WalkEntry>& out) override {
    for (ExfatDirEntry& e : decode_exfat_directory(bytes)) {
      const std::optional<uint64_t> data_start = run_start(e);
      out.push_back(WalkEntry{
          .modified = e.modified,
          .name = std::move(e.name),
          .size = e.data_length,
          .record_number = exfat_record_number(e.first_cluster, e.no_fat_chain),
          .first_cluster = e.first_cluster,
          .score = e.is_dir ? kFolderScore : (e.no_fat_chain ? kContiguousFileScore : kFileScore),
          .is_dir = e.is_dir,
          .deleted = e.deleted,
          .data_start = data_start,
      });
    }
  }

  void folder_added(uint32_t folder, const WalkEntry& e) override {
    if (folders_.size() <= folder) folders_.resize(size_t{folder} + 1);
    folders_[folder] = {(e.record_number & kExfatContiguousFlag) != 0, e.size};
  }

 private:
  // A file stored without a FAT chain is read back as one run from its
  // first cluster, when it fits in the heap.
  std::optional<uint64_t> run_start(const ExfatDirEntry& e) const {
    if (e.is_dir || !e.no_fat_chain || e.data_length == 0 || !p_.is_heap_cluster(e.first_cluster)) {
      return std::nullopt;
    }
    const uint64_t start = exfat_cluster_offset(p_, e.first_cluster);
    if (start >= p_.heap_end() || e.data_length > p_.heap_end() - start) return std::nullopt;
    return start;
  }

  struct FolderRun {
    bool contiguous = false;   // stored without a FAT chain
    uint64_t data_length = 0;  // the folder's DataLength
  };
  const ExfatParams& p_;
  // The directories' clusters are read past the device reader's block
  // cache, which keeps the allocation table's blocks for the chains.
  std::optional<UncachedReads> uncached_;
  std::vector<FolderRun> folders_;  // per folder of the tree; the root's chain is followed
};

}  // namespace

uint64_t scan_exfat_volume(EventSink& sink, const ExfatParams& p, const CancelFlag& cancel,
                           bool include_existing, ListedExtents* listed) {
  ExfatDecoder decoder(p);
  DirectoryWalk walk(sink, p.volume_bytes(), p.root_cluster, FileSource::ExfatDirectory, cancel, include_existing,
                     decoder);
  if (listed) walk.keep_listed();
  walk.walk();
  const uint64_t files = walk.finish();
  if (listed) *listed = walk.take_listed();
  return files;
}

}  // namespace kd
