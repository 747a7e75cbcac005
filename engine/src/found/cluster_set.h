// A set of cluster numbers kept as a bitmap in pages allocated on first use:
// memory grows with the parts of the volume a chain visits, never with the
// length of a chain that repeats.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace kd {

class ClusterSet {
 public:
  // Inserts c; false when it was already there.
  bool insert(uint32_t c) {
    const uint32_t page = c >> kPageBits;
    if (page >= pages_.size()) pages_.resize(size_t{page} + 1);
    auto& p = pages_[page];
    if (!p) p = std::make_unique<uint64_t[]>(kWordsPerPage);
    const uint32_t bit = c & ((1u << kPageBits) - 1);
    uint64_t& word = p[bit >> 6];
    const uint64_t mask = uint64_t{1} << (bit & 63);
    if (word & mask) return false;
    word |= mask;
    ++size_;
    return true;
  }
  bool contains(uint32_t c) const {
    const uint32_t page = c >> kPageBits;
    if (page >= pages_.size() || !pages_[page]) return false;
    const uint32_t bit = c & ((1u << kPageBits) - 1);
    return (pages_[page][bit >> 6] >> (bit & 63)) & 1;
  }
  uint64_t size() const { return size_; }

 private:
  static constexpr unsigned kPageBits = 18;  // 32 KiB per page
  static constexpr size_t kWordsPerPage = (size_t{1} << kPageBits) / 64;
  std::vector<std::unique_ptr<uint64_t[]>> pages_;
  uint64_t size_ = 0;
};

}  // namespace kd
