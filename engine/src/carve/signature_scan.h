// Finds the positions where some carver's signature may start: a table of
// the first two bytes gives the carvers to try there, and a vectorised
// nibble filter skips the bytes that cannot start any signature.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kd {

class SignatureFinder {
 public:
  // magics[k] is the signature of carver k (at least two bytes; at most 32 carvers).
  explicit SignatureFinder(const std::vector<std::span<const uint8_t>>& magics);

  // The first index i < n whose two bytes data[i], data[i + 1] begin some
  // magic, with the bit set of the carvers they begin; n when there is none.
  // data[n] must be readable (the second byte of the last position).
  size_t next(const uint8_t* data, size_t n, uint32_t& mask) const;

  uint32_t mask_at(const uint8_t* p) const { return pairs_[p[0] | (static_cast<size_t>(p[1]) << 8)]; }

 private:
  size_t next_scalar(const uint8_t* data, size_t from, size_t n, uint32_t& mask) const;
  size_t next_avx2(const uint8_t* data, size_t n, uint32_t& mask) const;

  std::vector<uint32_t> pairs_;  // 65,536 entries: carvers whose magic begins with the pair
  // Nibble tables: byte b can start a pair when lo1[b & 15] & hi1[b >> 4]
  // and the next byte c can follow when lo2[c & 15] & hi2[c >> 4] share a bit.
  alignas(32) uint8_t lo1_[32]{}, hi1_[32]{}, lo2_[32]{}, hi2_[32]{};
  bool avx2_ = false;
};

}  // namespace kd
