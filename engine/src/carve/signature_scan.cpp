/*
 * Turns the first two bytes of each magic into an exact pair table and four coarse nibble tables,
 * which stay unchanged after construction. A search takes the AVX2 filter when the processor has
 * it: 32 positions are tested at once and each hit is confirmed in the pair table. Otherwise a
 * scalar loop looks up every position directly; it also finishes the tail of the vector search.
 * Both paths give the same first index and mask.
 */
#include "carve/signature_scan.h"

#include <array>

#include "carve/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kd {

SignatureFinder::SignatureFinder(const std::vector<std::span<const uint8_t>>& magics) : pairs_(65'536, 0) {
  // One bucket per distinct high nibble of a first byte (merged past eight).
  std::array<int, 16> bucket_of_hi;
  bucket_of_hi.fill(-1);
  int buckets = 0;
  for (size_t k = 0; k < magics.size(); ++k) {
    const uint8_t a = magics[k][0];
    const uint8_t b = magics[k][1];
    // The second byte is the high half of the index: bytes 0x12, 0x34 select entry 0x3412. Magics
    // that share a pair add their bits to one entry.
    pairs_[a | (static_cast<size_t>(b) << 8)] |= 1u << k;
    int& bucket = bucket_of_hi[a >> 4];
    // A ninth distinct high nibble shares bucket 0 with the first. Sharing only lets more false
    // positions through the filter, and the pair table rejects them.
    if (bucket < 0) bucket = buckets++ % 8;
    const uint8_t bit = static_cast<uint8_t>(1u << bucket);
    lo1_[a & 15] |= bit;
    hi1_[a >> 4] |= bit;
    lo2_[b & 15] |= bit;
    hi2_[b >> 4] |= bit;
  }
  for (int i = 0; i < 16; ++i) {  // both lanes of a 256-bit shuffle
    lo1_[16 + i] = lo1_[i];
    hi1_[16 + i] = hi1_[i];
    lo2_[16 + i] = lo2_[i];
    hi2_[16 + i] = hi2_[i];
  }
#if defined(__x86_64__)
  avx2_ = cpu_has_avx2();
#endif
}

size_t SignatureFinder::next_scalar(const uint8_t* data, size_t from, size_t n, uint32_t& mask) const {
  const uint32_t* table = pairs_.data();
  for (size_t i = from; i < n; ++i) {
    const uint32_t m = table[data[i] | (static_cast<size_t>(data[i + 1]) << 8)];
    if (m) {
      mask = m;
      return i;
    }
  }
  return n;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) size_t SignatureFinder::next_avx2(const uint8_t* data, size_t n,
                                                                  uint32_t& mask) const {
  const __m256i lo1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo1_));
  const __m256i hi1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi1_));
  const __m256i lo2 = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo2_));
  const __m256i hi2 = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi2_));
  const __m256i nib = _mm256_set1_epi8(0x0F);
  const __m256i zero = _mm256_setzero_si256();
  size_t i = 0;
  // Each step reads 33 bytes: positions i..i+31 and their second bytes.
  for (; i + 32 <= n; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 1));
    // There is no 8-bit shift, so the 16-bit one drags in bits of the neighbouring byte; the
    // nibble mask removes them before the lookup.
    const __m256i ca = _mm256_and_si256(_mm256_shuffle_epi8(lo1, _mm256_and_si256(a, nib)),
                                        _mm256_shuffle_epi8(hi1, _mm256_and_si256(_mm256_srli_epi16(a, 4), nib)));
    const __m256i cb = _mm256_and_si256(_mm256_shuffle_epi8(lo2, _mm256_and_si256(b, nib)),
                                        _mm256_shuffle_epi8(hi2, _mm256_and_si256(_mm256_srli_epi16(b, 4), nib)));
    // A zero byte means that no bucket accepts both bytes, so after the inversion a set bit marks
    // a possible start.
    uint32_t bits = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(ca, cb), zero)));
    while (bits) {
      const size_t k = i + static_cast<size_t>(__builtin_ctz(bits));
      bits &= bits - 1;
      const uint32_t m = mask_at(data + k);
      if (m) {
        mask = m;
        return k;
      }
    }
  }
  // Fewer than 32 positions remain here, too few for a full vector step.
  return next_scalar(data, i, n, mask);
}
#else
size_t SignatureFinder::next_avx2(const uint8_t* data, size_t n, uint32_t& mask) const {
  return next_scalar(data, 0, n, mask);
}
#endif

size_t SignatureFinder::next(const uint8_t* data, size_t n, uint32_t& mask) const {
  if (avx2_) return next_avx2(data, n, mask);
  return next_scalar(data, 0, n, mask);
}

}  // namespace kd
