// What a carve knows of the volume it reads, beyond its bytes: the cluster
// size (where files may be split) and the byte ranges that hold the file
// system's own structures, inside which no carved file starts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace kd {

// The step of the two-fragment JPEG search: the volume's cluster size where
// it is a power of two from 512 below 4,096, else 4,096; 0 when no cluster
// size is known (a range no file system recognises), where the search
// tries the 4 KiB bounds and then the 512-byte ones.
inline uint64_t fragment_step(uint64_t cluster_size) {
  if (cluster_size == 0) return 0;
  if (cluster_size >= 512 && cluster_size < 4'096 && (cluster_size & (cluster_size - 1)) == 0) {
    return cluster_size;
  }
  return 4'096;
}

class CarveLayout {
 public:
  CarveLayout() = default;
  explicit CarveLayout(uint64_t cluster_size) : cluster_size_(cluster_size) {}

  uint64_t cluster_size() const { return cluster_size_; }
  uint64_t fragment_step() const { return kd::fragment_step(cluster_size_); }

  // No carve starts in [begin, end).  Ranges may overlap and come in any order.
  void exclude(uint64_t begin, uint64_t end) {
    if (begin >= end) return;
    excluded_.emplace_back(begin, end);
    std::sort(excluded_.begin(), excluded_.end());
    std::vector<std::pair<uint64_t, uint64_t>> merged;
    for (const auto& r : excluded_) {
      if (!merged.empty() && r.first <= merged.back().second) {
        merged.back().second = std::max(merged.back().second, r.second);
      } else {
        merged.push_back(r);
      }
    }
    excluded_ = std::move(merged);
  }
  bool excludes(uint64_t offset) const {
    auto it = std::upper_bound(excluded_.begin(), excluded_.end(), offset,
                               [](uint64_t o, const auto& r) { return o < r.first; });
    return it != excluded_.begin() && offset < std::prev(it)->second;
  }
  const std::vector<std::pair<uint64_t, uint64_t>>& excluded() const { return excluded_; }

 private:
  uint64_t cluster_size_ = 0;  // 0: not known
  std::vector<std::pair<uint64_t, uint64_t>> excluded_;  // sorted, disjoint
};

}  // namespace kd
