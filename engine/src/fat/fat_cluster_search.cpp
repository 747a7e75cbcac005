#include "fat/fat_cluster_search.h"

#include <algorithm>

#include "device/device_reader.h"
#include "device/direct_reads.h"

namespace kd {
namespace {

// A piece of the search: whole clusters, about this many bytes.
constexpr size_t kPieceBytes = 8u << 20;
// A range is cut here, so that a volume of free clusters is not one range.
constexpr uint64_t kMaxRangeBytes = 1ull << 30;

}  // namespace

FatClusterSearch::FatClusterSearch(const FatParams& p, uint32_t last, std::function<bool(uint32_t)> chosen)
    : p_(p), last_(last), cs_(p.cluster_size()), chosen_(std::move(chosen)) {
  if (cs_ == 0) last_ = 0;
}

uint32_t FatClusterSearch::cluster_at(uint64_t offset) const {
  return static_cast<uint32_t>(2 + (offset - p_.data_offset()) / cs_);
}

std::optional<ReadRange> FatClusterSearch::next_range(uint64_t& next) const {
  uint64_t c = std::max<uint64_t>(next, 2);
  while (c <= last_ && !chosen_(static_cast<uint32_t>(c))) ++c;
  if (c > last_) {
    next = c;
    return std::nullopt;
  }
  const uint64_t first = c;
  uint64_t end = c + 1;  // past the last chosen cluster of the range
  const uint64_t gap = std::max<uint64_t>(kJoinGapBytes / cs_, 1);
  const uint64_t max_clusters = std::max<uint64_t>(kMaxRangeBytes / cs_, 1);
  for (;;) {
    const uint64_t limit = std::min<uint64_t>(uint64_t{last_} + 1, end + gap);
    uint64_t k = end;
    while (k < limit && !chosen_(static_cast<uint32_t>(k))) ++k;
    if (k >= limit) {
      next = k;  // the clusters up to here are not chosen
      break;
    }
    end = k + 1;
    if (end - first >= max_clusters) {
      next = end;
      break;
    }
  }
  return ReadRange{fat_cluster_offset(p_, static_cast<uint32_t>(first)), (end - first) * cs_};
}

uint64_t FatClusterSearch::bytes_to_read() const {
  uint64_t total = 0, next = 2;
  while (auto r = next_range(next)) total += r->length;
  return total;
}

FatClusterSearch::Totals FatClusterSearch::run(const std::function<bool(uint32_t, std::span<const uint8_t>)>& judge,
                                               const CancelFlag& stop,
                                               const std::function<void(uint64_t, uint64_t)>& progress) {
  Totals t;
  if (last_ < 2) return t;
  const uint64_t total = bytes_to_read();
  // On a device, the pieces go past the page cache; over any other reader
  // (one in memory, in tests) they are read as they are.
  std::optional<DirectReads> direct;
  if (const auto* device = dynamic_cast<const CachedDeviceReader*>(p_.reader)) direct.emplace(*device);
  const ByteReader& reader = direct ? static_cast<const ByteReader&>(*direct) : *p_.reader;
  uint64_t next = 2;
  ReadRangeSource ranges = [this, next]() mutable { return next_range(next); };
  const SequentialReads::Options options{.piece_bytes = kPieceBytes, .unit = cs_};
  std::optional<SequentialReads> ahead;
  if (direct) {
    ahead.emplace(*direct, std::move(ranges), options);
  } else {
    ahead.emplace(reader, std::move(ranges), options);
  }
  AlignedBuffer one(static_cast<size_t>(cs_));
  while (!t.stopped) {
    if (is_cancelled(stop)) {
      t.stopped = true;
      break;
    }
    auto piece = ahead->next();
    if (!piece) break;
    const uint32_t c0 = cluster_at(piece->offset);
    const uint64_t n = piece->length / cs_;
    for (uint64_t i = 0; i < n && !t.stopped; ++i) {
      const uint32_t c = c0 + static_cast<uint32_t>(i);
      if (!chosen_(c)) continue;
      std::span<const uint8_t> bytes;
      if ((i + 1) * cs_ <= piece->bytes.size()) {
        bytes = piece->bytes.subspan(static_cast<size_t>(i * cs_), static_cast<size_t>(cs_));
      } else if (!one.empty() &&
                 reader.read_exact_at(fat_cluster_offset(p_, c), one.span().first(static_cast<size_t>(cs_)))) {
        // The piece failed (or ended early): this cluster on its own.
        bytes = one.span().first(static_cast<size_t>(cs_));
      } else {
        ++t.unreadable_clusters;
        continue;
      }
      if (!judge(c, bytes)) t.stopped = true;
    }
    t.read += piece->length;
    if (progress) progress(std::min(t.read, total), total);
  }
  if (!t.stopped && progress && t.read < total) progress(total, total);
  return t;
}

}  // namespace kd
