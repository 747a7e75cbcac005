// The LZNT1 decoder: NTFS stores a compressed stream as compression units,
// each a sequence of LZNT1 chunks of at most 4,096 decoded bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/expected.h"

namespace kd {

enum class Lznt1Error : uint8_t {
  BadChunkSignature,  // a non-zero chunk header whose signature bits are not 3
  Truncated,          // a back-reference token cut by the end of its chunk
  BadDisplacement,    // a back-reference before the first byte of its chunk
};

// "BadChunkSignature", "Truncated", "BadDisplacement".
std::string_view lznt1_error_name(Lznt1Error e);

// The largest expected length lznt1_decompress accepts.  Callers pass one
// compression unit (64 KiB on a volume with 4 KiB clusters); the bound keeps
// a length taken from a damaged volume from becoming a huge allocation.
inline constexpr uint64_t kLznt1MaxOutput = 64ull * 1024 * 1024;

// Decodes one compression unit into exactly `expected` bytes: the end of the
// input or a zero chunk header ends the data and the rest is zeros; output
// past `expected` is cut.  Pure: no reading, no state.  An expected length
// above kLznt1MaxOutput gives Truncated without allocating.
Expected<std::vector<uint8_t>, Lznt1Error> lznt1_decompress(std::span<const uint8_t> input,
                                                            uint64_t expected);

}  // namespace kd
