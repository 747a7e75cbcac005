// Fuzzes the LZNT1 decoder: the first two bytes give the expected length (up
// to 128 KiB), the rest is the stored unit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lznt1/lznt1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint64_t expected = (uint64_t{data[0]} | (uint64_t{data[1]} << 8)) * 2;
  auto r = kd::lznt1_decompress(std::span<const uint8_t>(data + 2, size - 2), expected);
  if (r && r->size() != expected) std::abort();
  return 0;
}
