// Fuzzes the JPEG checks: header parse, MCU walk, completeness and the
// two-fragment search over arbitrary bytes (as a tiny volume).
#include <cstddef>
#include <cstdint>
#include <span>

#include "carve/jpeg.h"
#include "carve/jpeg_frag.h"
#include "common/read_seek.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  (void)kd::inspect_jpeg_scan(bytes);
  kd::JpegHeader h;
  (void)kd::parse_jpeg_header(bytes, false, h);
  kd::MemoryReadSeek volume(std::vector<uint8_t>(data, data + size));
  if (auto f = kd::reassemble_bifragment_jpeg(volume, 0, size)) {
    if (f->first_len > size || f->second_offset > size || f->second_len > size - f->second_offset) __builtin_trap();
  }
  return 0;
}
