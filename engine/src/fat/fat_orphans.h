// Orphan directory clusters of a FAT volume: the later clusters of deleted
// folders.  Deleting a folder clears its chain, so the walk reads only its
// first cluster; the rest still hold entries and are found here by one pass
// over the data area.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/cancel_flag.h"
#include "fat/fat_params.h"
#include "found/cluster_set.h"

namespace kd {

// What a cluster that reads as directory entries looks like at its edges.
struct FatDirClusterShape {
  bool has_end = false;          // holds the end-of-directory entry
  uint8_t lead_parts = 0;        // long-name parts before the first short entry
  uint8_t lead_checksum = 0;     // their checksum (when lead_parts)
  uint8_t tail_parts = 0;        // long-name parts after the last short entry, not ended
  uint8_t tail_checksum = 0;     // their checksum (when tail_parts)
};

// Tests the bytes of one cluster as a later cluster of a folder: every slot
// up to the end marker a valid long-name part or short entry (attributes,
// an 8.3 name of allowed characters, a first cluster on the volume, a size
// within it, a valid stamp), long-name parts whose checksum matches the short
// entry that follows (for a deleted entry, the checksum must give back an
// allowed first character), at least one short entry, nothing but zeros after
// the end marker, and no "." or ".." entry.  Cheap checks come first: most
// clusters fail on their first slot.
std::optional<FatDirClusterShape> classify_fat_dir_cluster(std::span<const uint8_t> cluster,
                                                           uint32_t max_cluster, uint64_t volume_bytes);

// The long-name parts that end bytes with no short entry after them: how
// many and their checksum (a name that goes on in the folder's next cluster).
FatDirClusterShape fat_dir_tail(std::span<const uint8_t> bytes);

// True when next can follow tail, the long-name parts that ended the
// folder's previous cluster: the name they begin goes on in next (the same
// checksum, or a short entry that fits it).  Any next follows an empty tail.
bool fat_dir_continues(std::span<const uint8_t> tail, std::span<const uint8_t> next, uint32_t max_cluster,
                       uint64_t volume_bytes);

// Consecutive orphan clusters that continue each other (each but the last
// holds no end marker, and a name cut at an edge goes on with the same
// checksum), with their bytes.
struct FatOrphanRun {
  uint32_t first = 0;
  uint32_t count = 0;
  FatDirClusterShape head;   // shape of the first cluster
  FatDirClusterShape last;   // shape of the last cluster
  std::vector<uint8_t> bytes;
  uint32_t last_cluster() const { return first + count - 1; }
};

// The orphan pass keeps at most this many bytes of orphan clusters; beyond
// it the rest are not collected.
inline constexpr size_t kMaxOrphanBytes = 64u << 20;
// A cluster larger than this is not looked at (no directory cluster is).
inline constexpr size_t kOrphanReadPiece = 4u << 20;

// The pieces of the pass that finds them (fat/fat_orphan_collector.h).

// The last cluster the pass looks at (the last one wholly on the device);
// below 2 when it looks at none.
uint32_t fat_orphan_last_cluster(const FatParams& p);
// The first-FAT entries of clusters [first, first + n), the FAT's bytes read
// into raw; false when the table cannot be read there (those clusters are
// not looked at).
bool read_fat_entries(const FatParams& p, uint32_t first, uint32_t n, std::vector<uint32_t>& out,
                      std::vector<uint8_t>& raw);
// True when the first slot's bytes (at least 12 of them) already rule the
// cluster out: the test the pass makes before it classifies a cluster.
inline bool fat_orphan_head_rejects(std::span<const uint8_t> head) {
  return head.size() >= 12 && (head[0] == 0 || (head[11] & 0xC0) != 0);
}
// A free cluster's bytes as the pass judges them: its quick test, then
// classify_fat_dir_cluster.
std::optional<FatDirClusterShape> classify_fat_orphan_cluster(const FatParams& p, std::span<const uint8_t> cluster);

// A cluster the pass kept, with its bytes.
struct FatOrphanCluster {
  uint32_t cluster = 0;
  FatDirClusterShape shape;
  std::vector<uint8_t> bytes;
};
// At most this many clusters fit under kMaxOrphanBytes.
inline size_t fat_orphan_cluster_cap(const FatParams& p) {
  return p.cluster_size() == 0 ? 0 : static_cast<size_t>(kMaxOrphanBytes / p.cluster_size());
}
// Joins kept clusters, in increasing order, into runs as the pass does
// (under the same cap); their bytes are moved out.
std::vector<FatOrphanRun> fat_orphan_runs(const FatParams& p, std::vector<FatOrphanCluster>& clusters);

}  // namespace kd
