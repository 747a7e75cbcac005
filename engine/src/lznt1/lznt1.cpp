/*
 * Decodes a sequence of LZNT1 chunks into a buffer of exactly the expected length. The outer loop
 * takes one chunk per turn; the inner loops read a flag byte and then up to eight items, each a
 * literal or a back-reference whose field widths depend on how much of the chunk is already
 * decoded. Input that ends early is made up with zeros, while a bad signature, token or
 * displacement fails the whole call.
 */
#include "lznt1/lznt1.h"

#include <algorithm>

namespace kd {

std::string_view lznt1_error_name(Lznt1Error e) {
  switch (e) {
    case Lznt1Error::BadChunkSignature: return "BadChunkSignature";
    case Lznt1Error::Truncated: return "Truncated";
    case Lznt1Error::BadDisplacement: return "BadDisplacement";
  }
  return "Truncated";
}

namespace {

constexpr size_t kChunkOutput = 4096;

// Bits of the displacement field for a token met after q bytes of the chunk.
unsigned displacement_bits(size_t q) {
  // The width is at least 4 and grows once q passes a power of two: 16 gives 4, 17 gives 5.
  unsigned d = 4;
  while ((size_t{1} << d) < q) ++d;
  return d;
}

}  // namespace

Expected<std::vector<uint8_t>, Lznt1Error> lznt1_decompress(std::span<const uint8_t> input,
                                                            uint64_t expected) {
  if (expected > kLznt1MaxOutput) return unexpected(Lznt1Error::Truncated);
  const size_t want = static_cast<size_t>(expected);
  std::vector<uint8_t> out;
  out.reserve(want);
  size_t p = 0;
  for (;;) {
    // Tested before the next header is read, so bytes after a complete output are never checked
    // and an expected length of 0 succeeds on bad input.
    if (out.size() >= want) {
      out.resize(want);
      return out;
    }
    if (input.size() - p < 2) break;
    const uint16_t header = static_cast<uint16_t>(input[p] | (input[p + 1] << 8));
    if (header == 0) break;
    if (((header >> 12) & 7) != 3) return unexpected(Lznt1Error::BadChunkSignature);
    const size_t data_begin = p + 2;
    // The low 12 bits hold the chunk's size, header included, less 3: 0xB005 means 8 bytes, 6 of
    // them data.
    const size_t data_end = std::min(p + 3 + (header & 0x0FFFu), input.size());
    const std::span<const uint8_t> data = input.subspan(data_begin, data_end - data_begin);
    const size_t n = data.size();
    if ((header & 0x8000u) == 0) {
      const size_t k = std::min(n, kChunkOutput);
      out.insert(out.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(k));
    } else if (n > 0) {
      const size_t s = out.size();
      const size_t limit = s + kChunkOutput;
      size_t i = 0;
      while (i < n && out.size() < limit) {
        const uint8_t flags = data[i++];
        for (int bit = 0; bit < 8 && i < n && out.size() < limit; ++bit) {
          if ((flags & (1u << bit)) == 0) {
            out.push_back(data[i++]);
            continue;
          }
          if (i + 2 > n) return unexpected(Lznt1Error::Truncated);
          const uint16_t token = static_cast<uint16_t>(data[i] | (data[i + 1] << 8));
          i += 2;
          const size_t q = out.size() - s;
          const unsigned d = displacement_bits(q);
          const size_t field = token >> (16 - d);
          // The displacement is field + 1 and may be at most q; this also refuses a token at q =
          // 0.
          if (field >= q) return unexpected(Lznt1Error::BadDisplacement);
          const size_t displacement = field + 1;
          // Token 0x2003 after 3 bytes has 4 displacement bits: field 2, so 3 back, and length 3 +
          // 3 = 6.
          size_t length = (token & ((1u << (16 - d)) - 1)) + 3;
          length = std::min(length, limit - out.size());
          const size_t from = out.size() - displacement;
          // Copying byte by byte lets the source run into bytes just written, which is how "abc"
          // becomes "abcabcabc".
          for (size_t k = 0; k < length; ++k) out.push_back(out[from + k]);
        }
      }
    }
    p = data_end;
  }
  out.resize(want, 0);
  return out;
}

}  // namespace kd
