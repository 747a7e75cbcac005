/*
 * Judges free clusters as later directory clusters in whatever bytes it is shown, then reads the
 * rest itself. The constructor marks candidates from the first FAT; observe sends whole clusters
 * to judge and cut ones to piece, which calls judge once the parts meet. take_runs must come after
 * the last observe: it reads the candidates still unjudged and joins the kept ones. Atomic judged
 * bits let one thread alone classify a cluster, while the kept clusters and the partial ones each
 * have their own mutex.
 */
#include "fat/fat_orphan_collector.h"

#include <algorithm>
#include <cstring>

#include "fat/fat_cluster_search.h"

namespace kd {

FatOrphanCollector::FatOrphanCollector(const FatParams& p, const ClusterSet& skip, const CancelFlag& cancel)
    : p_(p), cs_(p.cluster_size()), data_(p.data_offset()), last_(fat_orphan_last_cluster(p)),
      cap_(fat_orphan_cluster_cap(p)) {
  // A cluster too small for one slot never classifies.
  if (last_ < 2 || cs_ < 32) {
    // Zero turns off observe, bytes_to_read and take_runs. pages_ stays empty then, so candidate()
    // must not be reached.
    last_ = 0;
    return;
  }
  pages_.resize((size_t{last_} >> kPageBits) + 1);
  // At least 1, because fat_orphan_last_cluster gives 0 for clusters above kOrphanReadPiece; a
  // zero step would loop forever.
  const uint64_t per_piece = kOrphanReadPiece / cs_;
  std::vector<uint32_t> fat;
  std::vector<uint8_t> raw;
  for (uint64_t c0 = 2; c0 <= last_; c0 += per_piece) {
    if (is_cancelled(cancel)) break;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(per_piece, last_ - c0 + 1));
    if (!read_fat_entries(p, static_cast<uint32_t>(c0), n, fat, raw)) continue;
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t c = c0 + i;
      if (fat[i] != 0 || skip.contains(static_cast<uint32_t>(c))) continue;
      Page& pg = pages_[c >> kPageBits];
      // Both bitmaps are made together and zeroed, so judged() may use its own without a null
      // check once candidate() is true.
      if (!pg.candidates) {
        pg.candidates = std::make_unique<uint64_t[]>(kPageWords);
        pg.judged = std::make_unique<std::atomic<uint64_t>[]>(kPageWords);
      }
      // Cluster 262209 (2^18 + 65) is page 1, word 1, bit 1.
      pg.candidates[(c & ((1u << kPageBits) - 1)) >> 6] |= uint64_t{1} << (c & 63);
    }
  }
}

void FatOrphanCollector::observe(uint64_t offset, std::span<const uint8_t> bytes) {
  if (last_ < 2 || bytes.empty()) return;
  const uint64_t end = offset + bytes.size();
  if (end <= data_) return;
  const uint64_t rel = offset > data_ ? offset - data_ : 0;
  uint64_t c = 2 + rel / cs_;
  // With 4096-byte clusters, bytes starting 6144 past data_ begin at 2048 in cluster 3; cluster 4
  // then starts at 0.
  uint64_t in = rel % cs_;  // where the bytes begin in cluster c
  for (; c <= last_; ++c, in = 0) {
    const uint64_t at = data_ + (c - 2) * cs_ + in;
    if (at >= end) break;
    // candidate() goes first: a page without candidates has no judged bitmap.
    if (!candidate(c) || judged(c)) continue;
    const uint64_t n = std::min(cs_ - in, end - at);
    const auto part = bytes.subspan(static_cast<size_t>(at - offset), static_cast<size_t>(n));
    if (n == cs_) {
      judge(static_cast<uint32_t>(c), part);
    } else {
      piece(static_cast<uint32_t>(c), in, part);
    }
  }
}

void FatOrphanCollector::judge(uint32_t c, std::span<const uint8_t> bytes) {
  if (!mark_judged(c)) return;
  // A shortcut without the lock. The limit only falls, so a stale value lets a cluster through to
  // the locked test below but never drops one wrongly.
  if (c > kept_limit_.load(std::memory_order_relaxed)) return;
  const auto shape = classify_fat_orphan_cluster(p_, bytes);
  if (!shape) return;
  MutexLock lock(kept_mu_);
  if (cap_ == 0 || (kept_.size() >= cap_ && c > kept_.rbegin()->first)) return;
  kept_.emplace(c, FatOrphanCluster{c, *shape, std::vector<uint8_t>(bytes.begin(), bytes.end())});
  // With a cap of 2 and clusters 5 and 9 kept, 7 pushes out 9 and the limit becomes 7, so arrival
  // order does not matter.
  if (kept_.size() > cap_) kept_.erase(std::prev(kept_.end()));
  if (kept_.size() == cap_) kept_limit_.store(kept_.rbegin()->first, std::memory_order_relaxed);
}

void FatOrphanCollector::piece(uint32_t c, uint64_t from, std::span<const uint8_t> part) {
  const uint64_t to = from + part.size();
  // Only a piece at either edge, or one that joins a piece kept, adds to what is known.
  if (from == 0 && fat_orphan_head_rejects(part)) {
    mark_judged(c);
    return;
  }
  std::vector<uint8_t> whole;
  {
    MutexLock lock(partial_mu_);
    auto it = partials_.find(c);
    if (it == partials_.end()) {
      if (from != 0 && to != cs_) return;
      if ((partials_.size() + 1) * cs_ > kMaxPartialBytes) {
        // Parts of clusters judged since are of no more use.
        std::erase_if(partials_, [&](const auto& kv) { return judged(kv.first); });
        // Past the store's room a cut cluster is read again after the reads.
        if ((partials_.size() + 1) * cs_ > kMaxPartialBytes) return;
      }
      it = partials_.emplace(c, Partial{std::vector<uint8_t>(static_cast<size_t>(cs_)), 0, cs_}).first;
    }
    Partial& q = it->second;
    // In a 4096-byte cluster, parts [0, 1024) and [3072, 4096) leave head 1024 and tail 3072;
    // [1024, 3072) then touches both and completes it.
    const bool at_head = from <= q.head, at_tail = to >= q.tail;
    if (!at_head && !at_tail) return;
    std::memcpy(q.bytes.data() + from, part.data(), part.size());
    if (at_head) q.head = std::max(q.head, to);
    if (at_tail) q.tail = std::min(q.tail, from);
    if (q.head >= q.tail) {
      whole = std::move(q.bytes);
      partials_.erase(it);
    } else if (fat_orphan_head_rejects(std::span<const uint8_t>(q.bytes).first(static_cast<size_t>(q.head)))) {
      partials_.erase(it);
      mark_judged(c);
      return;
    }
  }
  // Called after partial_mu_ is released, so the two mutexes are never held together.
  if (!whole.empty()) judge(c, whole);
}

FatClusterSearch FatOrphanCollector::remainder_search() const {
  return FatClusterSearch(p_, last_, [this](uint32_t c) {
    return c <= kept_limit_.load(std::memory_order_relaxed) && candidate(c) && !judged(c);
  });
}

uint64_t FatOrphanCollector::bytes_to_read() const { return last_ < 2 ? 0 : remainder_search().bytes_to_read(); }

std::vector<FatOrphanRun> FatOrphanCollector::take_runs(const CancelFlag& stop, const SearchProgress& progress) {
  {
    MutexLock lock(partial_mu_);
    // Clusters still incomplete stay unjudged, so the search below reads them whole.
    partials_.clear();
  }
  if (last_ >= 2) {
    FatClusterSearch search = remainder_search();
    const auto totals = search.run(
        [this](uint32_t c, std::span<const uint8_t> bytes) {
          judge(c, bytes);
          return true;
        },
        stop, progress);
    unreadable_clusters_ += totals.unreadable_clusters;
  }
  std::vector<FatOrphanCluster> kept;
  {
    MutexLock lock(kept_mu_);
    kept.reserve(kept_.size());
    // The map yields increasing cluster numbers, which fat_orphan_runs needs to see neighbours.
    // The judged bits remain set, so a second call would not find these clusters again.
    for (auto& [c, k] : kept_) kept.push_back(std::move(k));
    kept_.clear();
  }
  return fat_orphan_runs(p_, kept);
}

std::vector<FatOrphanRun> find_fat_orphan_dir_clusters(const FatParams& p, const ClusterSet& skip,
                                                       const CancelFlag& cancel,
                                                       const std::function<void(uint64_t, uint64_t)>& progress) {
  FatOrphanCollector collector(p, skip, cancel);
  return collector.take_runs(cancel, progress);
}

}  // namespace kd
