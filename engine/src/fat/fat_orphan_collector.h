// The orphan pass: the free clusters of the first FAT are its candidates.
// In a deep scan it judges them in the bytes the carving pass reads, and
// after that pass reads only what the pass did not show it; in a quick scan
// it is shown nothing and reads them all (find_fat_orphan_dir_clusters).
// It keeps the same clusters whatever the order, the threads and the
// repeats of the reads it is shown.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"
#include "common/cancel_flag.h"
#include "fat/fat_cluster_search.h"
#include "fat/fat_orphans.h"
#include "fat/fat_params.h"
#include "found/cluster_set.h"

namespace kd {

// One pass over the data area: every cluster free in the first FAT, not in
// skip, whose bytes classify as a later directory cluster, read as a
// FatOrphanCollector shown no bytes reads them.  Stops early on a cancel.
std::vector<FatOrphanRun> find_fat_orphan_dir_clusters(const FatParams& p, const ClusterSet& skip,
                                                       const CancelFlag& cancel,
                                                       const std::function<void(uint64_t done, uint64_t total)>& progress);

class FatOrphanCollector {
 public:
  // Reads the first FAT once: the candidates are the clusters free in it and
  // not in skip (a slice of the table that cannot be read, or one not read
  // because of a cancel, gives none).  p and its reader outlive the collector.
  FatOrphanCollector(const FatParams& p, const ClusterSet& skip, const CancelFlag& cancel);

  // Bytes of the volume at offset: every candidate cluster they hold whole
  // is judged (once, whatever the repeats); one they cut is pieced together
  // from the reads that hold its parts, within a bounded store.  Safe to call
  // from several threads at once.
  void observe(uint64_t offset, std::span<const uint8_t> bytes);

  // The bytes take_runs will read: the candidates no read showed whole
  // (and the short gaps between them read through).
  uint64_t bytes_to_read() const;
  // After the reads: reads the candidates no read showed whole (large
  // pieces straight from the device, cluster by cluster where a piece
  // fails), until stop is set; then joins the kept clusters into runs.
  // progress is told the bytes read of bytes_to_read() as the reads go.
  using SearchProgress = std::function<void(uint64_t done, uint64_t total)>;
  std::vector<FatOrphanRun> take_runs(const CancelFlag& stop, const SearchProgress& progress = {});
  // Candidates whose bytes could not be read (passed over).
  uint64_t unreadable_clusters() const { return unreadable_clusters_; }

 private:
  // The candidates and the judged clusters, as bitmaps in pages of 2^18
  // clusters made only where the table has a candidate.
  static constexpr unsigned kPageBits = 18;
  static constexpr size_t kPageWords = (size_t{1} << kPageBits) / 64;
  struct Page {
    std::unique_ptr<uint64_t[]> candidates;
    std::unique_ptr<std::atomic<uint64_t>[]> judged;
  };
  bool candidate(uint64_t c) const {
    const Page& pg = pages_[c >> kPageBits];
    return pg.candidates && (pg.candidates[(c & ((1u << kPageBits) - 1)) >> 6] >> (c & 63)) & 1;
  }
  // Only for candidates.
  bool judged(uint64_t c) const {
    return (pages_[c >> kPageBits].judged[(c & ((1u << kPageBits) - 1)) >> 6].load(std::memory_order_relaxed) >>
            (c & 63)) & 1;
  }
  // Marks a candidate judged; false when it already was.
  bool mark_judged(uint64_t c) {
    const uint64_t bit = uint64_t{1} << (c & 63);
    auto& word = pages_[c >> kPageBits].judged[(c & ((1u << kPageBits) - 1)) >> 6];
    return (word.fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
  }
  FatClusterSearch remainder_search() const;
  // Judges candidate c from its whole bytes, once.
  void judge(uint32_t c, std::span<const uint8_t> bytes);
  // Bytes [from, from + part.size()) of candidate c, which part does not hold whole.
  void piece(uint32_t c, uint64_t from, std::span<const uint8_t> part);

  const FatParams& p_;
  const uint64_t cs_;
  const uint64_t data_;
  // Set by the constructor, read only after (the judged bits are atomic).
  uint32_t last_ = 0;  // below 2: no candidates
  std::vector<Page> pages_;

  // A cluster seen only in parts so far: its bytes [0, head) and [tail, end).
  struct Partial {
    std::vector<uint8_t> bytes;
    uint64_t head = 0;
    uint64_t tail = 0;
  };
  static constexpr size_t kMaxPartialBytes = 16u << 20;
  Mutex partial_mu_;
  std::unordered_map<uint32_t, Partial> partials_ KD_GUARDED_BY(partial_mu_);

  const size_t cap_;  // clusters kept at most
  Mutex kept_mu_;
  // the lowest clusters that classify, at most cap_
  std::map<uint32_t, FatOrphanCluster> kept_ KD_GUARDED_BY(kept_mu_);
  // Once cap_ are kept, the highest of them: a cluster above it cannot be kept.
  std::atomic<uint64_t> kept_limit_{UINT64_MAX};
  uint64_t unreadable_clusters_ = 0;  // take_runs' (after the reads, on one thread)
};

}  // namespace kd
