// Counting the free clusters of an allocation bitmap (exFAT's, NTFS's
// $Bitmap) for the free space of a volume that is not mounted.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "found/file_system.h"

namespace kd {

// Zero bits among the first `bits` bits of a bitmap (least significant bit
// first), read in chunks of at most 1 MiB by read_chunk(at, dst), which gives
// false when it cannot fill dst; nothing when a read fails or the bitmap is
// larger than kMaxUsageRead.
template <class ReadChunk>
std::optional<uint64_t> count_clear_bits(uint64_t bits, ReadChunk&& read_chunk) {
  constexpr uint64_t kChunk = 1 << 20;
  const uint64_t bytes = (bits + 7) / 8;
  if (bytes > kMaxUsageRead) return std::nullopt;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(bytes, kChunk)));
  uint64_t set = 0;
  for (uint64_t at = 0; at < bytes;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - at));
    if (!read_chunk(at, std::span<uint8_t>(buf.data(), n))) return std::nullopt;
    for (size_t i = 0; i < n; ++i) {
      uint8_t b = buf[i];
      const uint64_t first_bit = (at + i) * 8;
      if (first_bit + 8 > bits) b &= static_cast<uint8_t>((1u << (bits - first_bit)) - 1);  // past the last cluster
      set += static_cast<uint64_t>(std::popcount(b));
    }
    at += n;
  }
  return bits - set;
}

// count times unit bytes, or nothing when count is unknown or the product
// does not fit.
inline std::optional<uint64_t> clusters_to_bytes(std::optional<uint64_t> count, uint64_t unit) {
  if (!count) return std::nullopt;
  uint64_t r = 0;
  if (__builtin_mul_overflow(*count, unit, &r)) return std::nullopt;
  return r;
}

}  // namespace kd
