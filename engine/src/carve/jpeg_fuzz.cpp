// Fuzzes the JPEG checks: header parse, MCU walk, completeness and the
// two-fragment search over arbitrary bytes (as a tiny volume).  The walk
// (run_to, whole blocks and runs of coefficients by its tables) must stop
// in the state of the decoding with DC predictors (decode_mcu) and of the
// long way (a header with the shortcut tables emptied), MCU by MCU and in
// one run.  Inputs whose first byte is odd are also decoded as the
// entropy-coded data of a built header (one or three components, a
// subsampling, a restart interval and code tables chosen by the next bytes),
// so that most of them reach deep into the decoder.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "carve/jpeg.h"
#include "carve/jpeg_frag.h"
#include "common/byte_reader.h"

namespace {

bool same_stop(const kd::McuDecoder& a, const kd::McuDecoder& b) {
  const kd::DecoderCheckpoint x = a.checkpoint();
  const kd::DecoderCheckpoint y = b.checkpoint();
  return x.byte_index == y.byte_index && x.bits_left == y.bits_left && x.current_bits == y.current_bits &&
         x.counter == y.counter && a.hit_end() == b.hit_end();
}

void compare_walks(const kd::JpegHeader& h, std::span<const uint8_t> bytes) {
  const uint64_t n = kd::mcu_count(h);
  kd::JpegHeader slow = h;
  for (auto& t : slow.tables) t.ac_run.fill(0);
  for (auto& r : slow.block_chains) r.fill(0);
  // MCU by MCU: the walk, the decoding with predictors and the long way.
  kd::McuDecoder kept(h, bytes, h.data_start, n);
  kd::McuDecoder plain(h, bytes, h.data_start, n);
  kd::McuDecoder longway(slow, bytes, h.data_start, n);
  for (uint64_t k = 0; k < n; ++k) {
    const bool a = kept.decode_mcu();
    const bool b = plain.run_to(k + 1);
    const bool c = longway.decode_mcu();
    if (a != b || a != c || !same_stop(kept, plain) || !same_stop(kept, longway)) __builtin_trap();
    if (!a) break;
  }
  // One run over every MCU, and one to the middle then on to the end.
  kd::McuDecoder whole(h, bytes, h.data_start, n);
  const bool all = whole.run_to(n);
  if (all != (kept.counter() == n) || !same_stop(whole, kept)) __builtin_trap();
  kd::McuDecoder halves(h, bytes, h.data_start, n);
  if (halves.run_to(n / 2)) (void)halves.run_to(n);
  if (!same_stop(halves, kept)) __builtin_trap();
}

void put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// A code table segment: counts of each length, then the symbols.  AC
// symbols are every (run, size) pair in an order the byte `order` turns.
void put_table(std::vector<uint8_t>& b, uint8_t slot, const std::array<uint8_t, 16>& counts, bool ac,
               uint8_t order) {
  std::vector<uint8_t> symbols;
  if (ac) {
    symbols = {0x00, 0xF0};
    for (uint32_t sum = 1; sum <= 25; ++sum) {
      for (uint32_t run = 0; run < 16; ++run) {
        const uint32_t size = sum - run;
        if (size >= 1 && size <= 10 && run + size == sum) symbols.push_back(static_cast<uint8_t>(run << 4 | size));
      }
    }
    for (size_t i = 0; i + 1 < symbols.size(); ++i) {
      if ((order >> (i % 8)) & 1) std::swap(symbols[i], symbols[i + 1]);
    }
  } else {
    for (uint8_t v = 0; v <= 11; ++v) symbols.push_back(static_cast<uint8_t>((v + order) % 12));
  }
  uint32_t total = 0;
  for (uint8_t c : counts) total += c;
  symbols.resize(total, 0x01);
  put16(b, 0xFFC4);
  put16(b, 2 + 1 + 16 + total);
  b.push_back(slot);
  b.insert(b.end(), counts.begin(), counts.end());
  b.insert(b.end(), symbols.begin(), symbols.end());
}

// A header from the first bytes of the input, then the rest as its data.
std::vector<uint8_t> built_jpeg(std::span<const uint8_t> in) {
  if (in.size() < 8) return {};
  const uint8_t layout = in[1] % 4;  // grey, 4:2:0, 4:4:4, 4:2:2
  const uint32_t w = 8 + in[2] % 120;
  const uint32_t h = 8 + in[3] % 120;
  const uint32_t restart = in[4] % 4 == 0 ? in[4] / 4 % 9 : 0;
  const uint8_t order = in[5];
  const bool long_codes = in[6] & 1;
  std::vector<uint8_t> b = {0xFF, 0xD8};
  const uint32_t nc = layout == 0 ? 1 : 3;
  put16(b, 0xFFC0);
  put16(b, 8 + 3 * nc);
  b.push_back(8);
  put16(b, h);
  put16(b, w);
  b.push_back(static_cast<uint8_t>(nc));
  const uint8_t luma = layout == 1 ? 0x22 : layout == 3 ? 0x21 : 0x11;
  for (uint32_t c = 0; c < nc; ++c) {
    b.push_back(static_cast<uint8_t>(c + 1));
    b.push_back(c == 0 ? luma : 0x11);
    b.push_back(0);
  }
  // Short codes, or the lengths of the usual luminance tables (codes of
  // up to 16 bits); the chroma tables are those long ones.  The flat AC set
  // is sometimes one with more codes than its lengths have room for.
  const std::array<uint8_t, 16> dc_short = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  const std::array<uint8_t, 16> dc_long = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
  const std::array<uint8_t, 16> ac_long = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 125};
  const std::array<uint8_t, 16> ac_flat = {0, 1, 1, 2, 2, 4, 8, 16, 32, 48, 48, 0, 0, 0, 0, 0};
  const std::array<uint8_t, 16> ac_over = {0, 1, 2, 4, 8, 16, 32, 50, 49, 0, 0, 0, 0, 0, 0, 0};
  put_table(b, 0x00, long_codes ? dc_long : dc_short, false, order);
  put_table(b, 0x10, long_codes ? ac_long : (in[6] & 2) ? ac_over : ac_flat, true, order);
  put_table(b, 0x01, dc_long, false, static_cast<uint8_t>(order >> 3));
  put_table(b, 0x11, ac_long, true, static_cast<uint8_t>(order >> 1));
  if (restart) {
    put16(b, 0xFFDD);
    put16(b, 4);
    put16(b, restart);
  }
  put16(b, 0xFFDA);
  put16(b, 6 + 2 * nc);
  b.push_back(static_cast<uint8_t>(nc));
  for (uint32_t c = 0; c < nc; ++c) {
    b.push_back(static_cast<uint8_t>(c + 1));
    b.push_back(c == 0 ? 0x00 : 0x11);
  }
  b.push_back(0);
  b.push_back(63);
  b.push_back(0);
  b.insert(b.end(), in.begin() + 7, in.end());
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  (void)kd::inspect_jpeg_scan(bytes);
  kd::JpegHeader h;
  if (kd::parse_jpeg_header(bytes, false, h) == kd::HeaderVerdict::Ok) compare_walks(h, bytes);
  if (size > 0 && (data[0] & 1)) {
    const std::vector<uint8_t> built = built_jpeg(bytes);
    kd::JpegHeader bh;
    if (!built.empty()) {
      if (kd::parse_jpeg_header(built, true, bh) != kd::HeaderVerdict::Ok) __builtin_trap();
      compare_walks(bh, built);
      (void)kd::inspect_jpeg_scan(built);
    }
  }
  kd::MemoryReader volume(std::vector<uint8_t>(data, data + size));
  if (auto f = kd::reassemble_bifragment_jpeg(volume, 0, size)) {
    if (f->first_len > size || f->second_offset > size || f->second_len > size - f->second_offset) __builtin_trap();
  }
  return 0;
}
