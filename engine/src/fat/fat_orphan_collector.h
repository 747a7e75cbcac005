// The orphan pass of a deep scan: instead of reading the data area itself
// (find_fat_orphan_dir_clusters), it judges the free clusters in the bytes
// the carving pass reads, and after that pass reads only what the pass did
// not.  It keeps the same clusters as the pass that reads, whatever the
// order, the threads and the repeats of the reads it is shown.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/cancel_flag.h"
#include "fat/fat_orphans.h"
#include "fat/fat_params.h"
#include "found/cluster_set.h"

namespace kd {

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

  // After the reads: unless cancel is set, reads the candidates no read
  // showed whole, as the pass that reads does (large pieces, cluster by
  // cluster where a piece fails); then joins the kept clusters into runs.
  std::vector<FatOrphanRun> take_runs(const CancelFlag& cancel);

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
  // Judges candidate c from its whole bytes, once.
  void judge(uint32_t c, std::span<const uint8_t> bytes);
  // Bytes [from, from + part.size()) of candidate c, which part does not hold whole.
  void piece(uint32_t c, uint64_t from, std::span<const uint8_t> part);

  const FatParams& p_;
  uint64_t cs_ = 0;
  uint64_t data_ = 0;
  uint32_t last_ = 0;  // below 2: no candidates
  std::vector<Page> pages_;

  // A cluster seen only in parts so far: its bytes [0, head) and [tail, end).
  struct Partial {
    std::vector<uint8_t> bytes;
    uint64_t head = 0;
    uint64_t tail = 0;
  };
  static constexpr size_t kMaxPartialBytes = 16u << 20;
  std::mutex partial_mu_;
  std::unordered_map<uint32_t, Partial> partials_;

  size_t cap_ = 0;  // clusters kept at most
  std::mutex kept_mu_;
  std::map<uint32_t, FatOrphanCluster> kept_;  // the lowest clusters that classify, at most cap_
  // Once cap_ are kept, the highest of them: a cluster above it cannot be kept.
  std::atomic<uint64_t> kept_limit_{UINT64_MAX};
};

}  // namespace kd
