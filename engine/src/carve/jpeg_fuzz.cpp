// Fuzzes the JPEG checks: header parse, MCU walk, completeness and the
// two-fragment search over arbitrary bytes (as a tiny volume); the decoding
// with DC predictors and the one without must stop in the same state.
#include <cstddef>
#include <cstdint>
#include <span>

#include "carve/jpeg.h"
#include "carve/jpeg_frag.h"
#include "common/byte_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  (void)kd::inspect_jpeg_scan(bytes);
  kd::JpegHeader h;
  if (kd::parse_jpeg_header(bytes, false, h) == kd::HeaderVerdict::Ok) {
    // The decoding with predictors and the one without stop in the same state.
    const uint64_t n = kd::mcu_count(h);
    kd::McuDecoder kept(h, bytes, h.data_start, n);
    kd::McuDecoder plain(h, bytes, h.data_start, n);
    while (kept.counter() < n && kept.decode_mcu()) {
    }
    (void)plain.run_to(n);
    const kd::DecoderCheckpoint a = kept.checkpoint();
    const kd::DecoderCheckpoint b = plain.checkpoint();
    if (a.byte_index != b.byte_index || a.bits_left != b.bits_left || a.current_bits != b.current_bits ||
        a.counter != b.counter || kept.hit_end() != plain.hit_end()) {
      __builtin_trap();
    }
  }
  kd::MemoryReader volume(std::vector<uint8_t>(data, data + size));
  if (auto f = kd::reassemble_bifragment_jpeg(volume, 0, size)) {
    if (f->first_len > size || f->second_offset > size || f->second_len > size - f->second_offset) __builtin_trap();
  }
  return 0;
}
