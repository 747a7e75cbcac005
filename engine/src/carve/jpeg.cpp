#include "carve/jpeg.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "carve/format_bytes.h"

namespace kd {

namespace {

constexpr uint16_t kFastBad = 0x1000;

// The first match of a code read bit by bit from `code_at(l)` (the first l
// bits), following the per-length rule: a length without codes, or a code
// above its largest or below its smallest code, does not match.
struct Match {
  uint32_t length = 0;  // 0: none
  bool bad_index = false;
  uint8_t symbol = 0;
};

template <class CodeAt>
Match match_code(const HuffmanTable& t, uint32_t from, uint32_t to, CodeAt code_at) {
  for (uint32_t l = from; l <= to; ++l) {
    if (t.counts[l] == 0) continue;
    const int64_t c = code_at(l);
    if (c > t.max_code[l] || c < t.min_code[l]) continue;
    const int64_t idx = t.first_index[l] + c - t.min_code[l];
    Match m;
    m.length = l;
    if (idx >= t.value_count) {
      m.bad_index = true;
    } else {
      m.symbol = t.values[static_cast<size_t>(idx)];
    }
    return m;
  }
  return {};
}

void build_table(HuffmanTable& t) {
  int64_t code = 0;
  uint32_t k = 0;
  for (uint32_t l = 1; l <= 16; ++l) {
    t.first_index[l] = static_cast<uint16_t>(k);
    t.min_code[l] = code;
    t.max_code[l] = t.counts[l] ? code + t.counts[l] - 1 : -1;
    code += t.counts[l];
    k += t.counts[l];
    code <<= 1;
  }
  for (uint32_t x = 0; x < 512; ++x) {
    Match m = match_code(t, 1, 9, [x](uint32_t l) { return static_cast<int64_t>(x >> (9 - l)); });
    if (m.length == 0) {
      t.fast[x] = HuffmanTable::kNoShortCode;
    } else {
      t.fast[x] = static_cast<uint16_t>((m.length << 8) | (m.bad_index ? kFastBad : m.symbol));
    }
  }
  for (uint32_t x = 0; x < (1u << HuffmanTable::kAcBits); ++x) {
    constexpr uint32_t n = HuffmanTable::kAcBits;
    const Match m = match_code(t, 1, n, [x](uint32_t l) { return static_cast<int64_t>(x >> (n - l)); });
    uint16_t e = 0;
    if (m.length != 0 && !m.bad_index) {
      const uint32_t size = m.symbol & 0x0F;
      const uint32_t run = m.symbol >> 4;
      if (size == 0) {
        e = static_cast<uint16_t>((run == 15 ? HuffmanTable::kAcSkip : HuffmanTable::kAcEnd) | m.length);
      } else if (m.length + size <= n) {
        e = static_cast<uint16_t>(HuffmanTable::kAcValue | run << 5 | (m.length + size));
      }
    }
    t.ac_fast[x] = e;
  }
  t.present = true;
}

bool parse_scan_header(std::span<const uint8_t> p, JpegHeader& h) {
  if (p.empty()) return false;
  const uint32_t ns = p[0];
  if (ns < 1 || ns > h.component_count || p.size() < 2 * ns + 4) return false;
  for (uint32_t k = 0; k < ns; ++k) {
    const uint8_t sel = p[1 + 2 * k];
    const uint8_t tb = p[2 + 2 * k];
    int found = -1;
    for (int c = 0; c < h.component_count; ++c) {
      if (h.components[static_cast<size_t>(c)].id == sel) {
        found = c;
        break;
      }
    }
    if (found < 0 || tb >= 0x40 || (tb & 0x0F) > 3) return false;
    h.scan[k] = JpegScanComponent{static_cast<uint8_t>(found), static_cast<uint8_t>(tb >> 4),
                                  static_cast<uint8_t>(tb & 0x0F)};
  }
  h.scan_count = static_cast<uint8_t>(ns);
  return true;
}

}  // namespace

bool parse_huffman_tables(std::span<const uint8_t> p, std::array<HuffmanTable, 8>& slots) {
  size_t pos = 0;
  while (pos < p.size()) {
    const uint8_t b = p[pos];
    if (b >= 0x20 || (b & 0x0F) >= 4) return false;
    const size_t remaining = p.size() - pos;
    if (remaining < 17) return false;
    uint32_t sum = 0;
    for (size_t l = 1; l <= 16; ++l) sum += p[pos + l];
    if (sum > 256 || remaining < 17 + sum) return false;
    HuffmanTable& t = slots[(b >> 4) == 0 ? (b & 0x0F) : 4 + (b & 0x0F)];
    t = HuffmanTable{};
    for (size_t l = 1; l <= 16; ++l) t.counts[l] = p[pos + l];
    t.value_count = static_cast<uint16_t>(sum);
    std::copy_n(p.data() + pos + 17, sum, t.values.begin());
    build_table(t);
    pos += 17 + sum;
  }
  return true;
}

HeaderVerdict parse_jpeg_header(std::span<const uint8_t> b, bool complete, JpegHeader& h) {
  using carve_bytes::be16;
  const HeaderVerdict out_of_bytes = complete ? HeaderVerdict::Fail : HeaderVerdict::NeedMore;
  const uint64_t n = b.size();
  if (n < 4) return out_of_bytes;
  if (b[0] != 0xFF || b[1] != 0xD8) return HeaderVerdict::Fail;
  h = JpegHeader{};
  bool have_frame = false;
  uint64_t i = 2;
  for (;;) {
    if (i >= n) return out_of_bytes;
    if (b[i] != 0xFF) return HeaderVerdict::Fail;
    if (i + 1 >= n) return out_of_bytes;
    const uint8_t c = b[i + 1];
    if (c == 0xFF) {
      i += 1;
      continue;
    }
    if (c == 0x01 || (c >= 0xD0 && c <= 0xD7)) {
      i += 2;
      continue;
    }
    if (c == 0xD8 || c == 0xD9) return HeaderVerdict::Fail;
    if (i + 3 >= n) return out_of_bytes;
    const uint64_t s = be16(b, i + 2);
    if (s < 2) return HeaderVerdict::Fail;
    const uint64_t payload_at = i + 4;
    i = i + 2 + s;
    if (i > n) return out_of_bytes;
    const std::span<const uint8_t> p = b.subspan(static_cast<size_t>(payload_at),
                                                 static_cast<size_t>(s - 2));
    switch (c) {
      case 0xC0:
      case 0xC1: {
        if (p.size() < 6 || p[0] != 8) return HeaderVerdict::Fail;
        const uint16_t y = static_cast<uint16_t>(be16(p, 1));
        const uint16_t x = static_cast<uint16_t>(be16(p, 3));
        const uint8_t nf = p[5];
        if (y == 0 || x == 0 || nf < 1 || nf > 4 || p.size() < 3u * nf + 6) {
          return HeaderVerdict::Fail;
        }
        for (uint8_t k = 0; k < nf; ++k) {
          const uint8_t id = p[6 + 3 * k];
          const uint8_t hv = p[7 + 3 * k];
          const uint8_t hf = hv >> 4;
          const uint8_t vf = hv & 0x0F;
          if (hf < 1 || hf > 4 || vf < 1 || vf > 4) return HeaderVerdict::Fail;
          h.components[k] = JpegFrameComponent{id, hf, vf};
        }
        h.width = x;
        h.height = y;
        h.component_count = nf;
        have_frame = true;
        break;
      }
      case 0xC2: case 0xC3: case 0xC5: case 0xC6: case 0xC7:
      case 0xC9: case 0xCA: case 0xCB: case 0xCD: case 0xCE: case 0xCF:
        return HeaderVerdict::Fail;
      case 0xC4:
        if (!parse_huffman_tables(p, h.tables)) return HeaderVerdict::Fail;
        break;
      case 0xDD:
        if (p.size() < 2) return HeaderVerdict::Fail;
        h.restart_interval = static_cast<uint16_t>(be16(p, 0));
        break;
      case 0xDA:
        if (!have_frame || !parse_scan_header(p, h)) return HeaderVerdict::Fail;
        h.data_start = i;
        return HeaderVerdict::Ok;
      default:
        break;
    }
  }
}

uint64_t mcu_count(const JpegHeader& h) {
  uint64_t hmax = 1;
  uint64_t vmax = 1;
  for (uint8_t k = 0; k < h.component_count; ++k) {
    hmax = std::max<uint64_t>(hmax, h.components[k].h);
    vmax = std::max<uint64_t>(vmax, h.components[k].v);
  }
  const uint64_t x = h.width;
  const uint64_t y = h.height;
  if (h.scan_count == 1) {
    const JpegFrameComponent& c = h.components[h.scan[0].frame_index];
    const uint64_t cx = (x * c.h + hmax - 1) / hmax;
    const uint64_t cy = (y * c.v + vmax - 1) / vmax;
    return ((cx + 7) / 8) * ((cy + 7) / 8);
  }
  return ((x + 8 * hmax - 1) / (8 * hmax)) * ((y + 8 * vmax - 1) / (8 * vmax));
}

// ---------------------------------------------------------------- decoder

McuDecoder::McuDecoder(const JpegHeader& header, std::span<const uint8_t> data,
                       uint64_t start_index, uint64_t total_mcus)
    : h_(header), data_(data.data()), len_(data.size()), pos_(start_index), total_(total_mcus) {}

void McuDecoder::restore(const DecoderCheckpoint& cp, std::span<const uint8_t> data) {
  data_ = data.data();
  len_ = data.size();
  pos_ = 0;
  nbits_ = cp.bits_left;
  acc_ = cp.bits_left ? static_cast<uint64_t>(cp.current_bits) << (64 - cp.bits_left) : 0;
  stuffed_ = 0;
  blocked_ = false;
  hit_end_ = false;
  pred_ = cp.predictors;
  counter_ = cp.counter;
}

void McuDecoder::fill() {
  // Fast path: eight bytes without an FF load as many whole bytes as fit.
  if (nbits_ <= 56 && !blocked_ && pos_ + 8 <= len_) {
    uint64_t w;
    std::memcpy(&w, data_ + pos_, 8);
    w = __builtin_bswap64(w);
    const uint64_t x = ~w;
    if (((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) == 0) {
      const uint32_t k = (64 - nbits_) / 8;
      const uint64_t top = k == 8 ? w : w & ~((1ull << (64 - 8 * k)) - 1);
      acc_ |= top >> nbits_;
      nbits_ += 8 * k;
      pos_ += k;
      stuffed_ = k == 8 ? 0 : stuffed_ << k;
      return;
    }
  }
  while (nbits_ <= 56 && !blocked_) {
    if (pos_ >= len_) {
      blocked_ = true;
      hit_end_ = true;
      break;
    }
    const uint8_t b = data_[pos_];
    if (b == 0xFF) {
      if (pos_ + 1 >= len_) {
        blocked_ = true;
        hit_end_ = true;
        break;
      }
      if (data_[pos_ + 1] != 0) {
        blocked_ = true;
        break;
      }
      pos_ += 2;
      stuffed_ = (stuffed_ << 1) | 1;
    } else {
      pos_ += 1;
      stuffed_ <<= 1;
    }
    acc_ |= static_cast<uint64_t>(b) << (56 - nbits_);
    nbits_ += 8;
  }
}

void McuDecoder::consume(uint32_t n) {
  acc_ = n >= 64 ? 0 : acc_ << n;
  nbits_ -= n;
}

uint64_t McuDecoder::byte_index() const {
  const uint32_t k = nbits_ / 8;
  const uint64_t mask = k >= 64 ? ~0ull : ((1ull << k) - 1);
  return pos_ - k - static_cast<uint64_t>(std::popcount(stuffed_ & mask));
}

DecoderCheckpoint McuDecoder::checkpoint() const {
  DecoderCheckpoint cp;
  cp.byte_index = byte_index();
  cp.bits_left = static_cast<uint8_t>(nbits_ % 8);
  cp.current_bits = cp.bits_left ? static_cast<uint8_t>(acc_ >> (64 - cp.bits_left)) : 0;
  cp.predictors = pred_;
  cp.counter = counter_;
  return cp;
}

bool McuDecoder::decode_symbol(const HuffmanTable& t, uint32_t& sym) {
  if (nbits_ < 16) fill();
  const uint16_t e = t.fast[acc_ >> 55];
  if (e != HuffmanTable::kNoShortCode) {
    const uint32_t l = (e >> 8) & 0x0F;
    if (l > nbits_) {
      consume_all();
      return false;
    }
    consume(l);
    if (e & kFastBad) return false;
    sym = e & 0xFF;
    return true;
  }
  const uint64_t acc = acc_;
  const uint32_t avail = nbits_;
  Match m = match_code(t, 10, std::min<uint32_t>(16, avail),
                       [acc](uint32_t l) { return static_cast<int64_t>(acc >> (64 - l)); });
  if (m.length == 0) {
    consume(std::min<uint32_t>(16, avail));
    return false;
  }
  consume(m.length);
  if (m.bad_index) return false;
  sym = m.symbol;
  return true;
}

bool McuDecoder::receive(uint32_t s, uint32_t& bits) {
  if (s == 0) {
    bits = 0;
    return true;
  }
  if (nbits_ < s) fill();
  if (nbits_ < s) {
    consume_all();
    return false;
  }
  bits = static_cast<uint32_t>(acc_ >> (64 - s));
  consume(s);
  return true;
}

bool McuDecoder::decode_block(const JpegScanComponent& sc) {
  const HuffmanTable& dc = h_.tables[sc.dc];
  const HuffmanTable& ac = h_.tables[4 + sc.ac];
  if (!dc.present || !ac.present) return false;
  uint32_t s = 0;
  uint32_t bits = 0;
  if (nbits_ < 16) fill();
  // The DC code and its magnitude bits at once when both are in hand (the
  // same bits the long way below takes).
  const uint16_t de = dc.fast[acc_ >> 55];
  const uint32_t dl = (de >> 8) & 0x0F;
  s = de & 0xFF;
  if (de != HuffmanTable::kNoShortCode && !(de & kFastBad) && s <= 11 && dl + s <= nbits_) {
    const uint64_t a = acc_ << dl;
    bits = s ? static_cast<uint32_t>(a >> (64 - s)) : 0;
    consume(dl + s);
  } else {
    if (!decode_symbol(dc, s)) return false;
    if (s > 11) return false;
    if (!receive(s, bits)) return false;
  }
  if (s > 0) {
    int32_t diff = static_cast<int32_t>(bits);
    if (bits < (1u << (s - 1))) diff = static_cast<int32_t>(bits) - (1 << s) + 1;
    pred_[sc.frame_index] = static_cast<int32_t>(static_cast<uint32_t>(pred_[sc.frame_index]) +
                                                 static_cast<uint32_t>(diff));
  }
  const uint16_t* fast = ac.ac_fast.data();
  // The bits are kept in locals here (the byte loads of fill() could alias
  // the members, which would keep them in memory), and written back before
  // anything else reads them.
  uint64_t acc = acc_;
  uint32_t nbits = nbits_;
  for (uint32_t p = 1; p < 64;) {
    // Most coefficients: one look-up of the next bits gives the code and its
    // magnitude's length together.  The rest, and every case that fails,
    // take the long way below, which the short one agrees with bit for bit.
    if (nbits < 16) {
      acc_ = acc;
      nbits_ = nbits;
      fill();
      acc = acc_;
      nbits = nbits_;
    }
    const uint16_t e = fast[acc >> (64 - HuffmanTable::kAcBits)];
    const uint32_t len = e & 0x1F;
    if (e != 0 && len <= nbits) {
      if (e < HuffmanTable::kAcEnd) {
        const uint32_t to = p + ((e >> 5) & 0x0F);
        if (to <= 63) {
          acc <<= len;
          nbits -= len;
          p = to + 1;
          continue;
        }
      } else {
        acc <<= len;
        nbits -= len;
        if (e < HuffmanTable::kAcSkip) break;
        p += 16;
        continue;
      }
    }
    acc_ = acc;
    nbits_ = nbits;
    uint32_t rs = 0;
    if (!decode_symbol(ac, rs)) return false;
    const uint32_t sz = rs & 0x0F;
    const uint32_t run = rs >> 4;
    if (sz == 0) {
      if (run == 15) {
        p += 16;
        acc = acc_;
        nbits = nbits_;
        continue;
      }
      return true;
    }
    p += run;
    if (p > 63) return false;
    if (!receive(sz, bits)) return false;
    p += 1;
    acc = acc_;
    nbits = nbits_;
  }
  acc_ = acc;
  nbits_ = nbits;
  return true;
}

bool McuDecoder::decode_mcu() {
  if (counter_ >= total_) return false;
  const uint64_t ri = h_.restart_interval;
  if (ri != 0 && counter_ != 0 && counter_ % ri == 0) {
    const uint64_t i = byte_index();
    acc_ = 0;
    nbits_ = 0;
    stuffed_ = 0;
    blocked_ = false;
    pos_ = i;
    if (i + 2 > len_) {
      hit_end_ = true;
      return false;
    }
    if (data_[i] != 0xFF || data_[i + 1] < 0xD0 || data_[i + 1] > 0xD7) return false;
    pos_ = i + 2;
    pred_ = {};
  }
  if (h_.scan_count == 1) {
    if (!decode_block(h_.scan[0])) return false;
  } else {
    for (uint8_t k = 0; k < h_.scan_count; ++k) {
      const JpegScanComponent& sc = h_.scan[k];
      const JpegFrameComponent& fc = h_.components[sc.frame_index];
      const uint32_t blocks = static_cast<uint32_t>(fc.h) * fc.v;
      for (uint32_t j = 0; j < blocks; ++j) {
        if (!decode_block(sc)) return false;
      }
    }
  }
  ++counter_;
  return true;
}

// ---------------------------------------------------------------- checks

uint64_t first_foreign_bytes(std::span<const uint8_t> bytes, uint64_t from) {
  const uint64_t n = bytes.size();
  const uint8_t* b = bytes.data();
  // Bytes text is made of: printable ASCII, tab, line ends, and the zeros
  // that pad a cluster after it.
  static constexpr auto kTextByte = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x7F; ++c) t[static_cast<size_t>(c)] = true;
    t[0x00] = t['\t'] = t['\n'] = t['\r'] = true;
    return t;
  }();
  for (uint64_t z = (from + 511) / 512 * 512; z + 512 <= n; z += 512) {
    // Most sectors of coded data end this at their first bytes.
    std::array<bool, 256> seen{};
    uint32_t kinds = 0;
    uint64_t k = 0;
    for (; k < 512; ++k) {
      const uint8_t c = b[z + k];
      if (!kTextByte[c]) break;
      if (!seen[c]) {
        seen[c] = true;
        ++kinds;
      }
    }
    if (k < 512) continue;
    // Zeros, or text. A flat area of a photo codes as a short pattern of a
    // few 7-bit values repeated (50 01 40 05 ...): control bytes, and never
    // the variety of text.
    if (kinds == 1 && seen[0]) return z;
    if (kinds >= 16) return z;
  }
  return n;
}

JpegScanCheck inspect_jpeg_scan(std::span<const uint8_t> bytes) {
  JpegScanCheck out;
  if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) return out;
  JpegHeader h;
  if (parse_jpeg_header(bytes, true, h) != HeaderVerdict::Ok) return out;
  out.completeness = JpegCompleteness::Incomplete;
  out.only_scan = h.scan_count == h.component_count;
  const uint64_t n = mcu_count(h);
  McuDecoder d(h, bytes.first(static_cast<size_t>(first_foreign_bytes(bytes, h.data_start))), h.data_start, n);
  while (d.counter() < n) {
    if (!d.decode_mcu()) return out;
  }
  out.first_scan_whole = true;
  const uint64_t i = d.byte_index();
  if (i + 2 <= bytes.size() && bytes[i] == 0xFF && bytes[i + 1] == 0xD9) {
    out.completeness = JpegCompleteness::Complete;
  }
  return out;
}

JpegCompleteness jpeg_completeness(std::span<const uint8_t> bytes) { return inspect_jpeg_scan(bytes).completeness; }

JpegCompleteness is_complete_jpeg_in(ExactSource& src, uint64_t start, uint64_t length) {
  const uint64_t total = src.total();
  const uint64_t len = start >= total ? 0 : std::min(total - start, length);
  auto bytes = src.view(start, len);
  if (!bytes) return JpegCompleteness::Undecided;
  return jpeg_completeness(*bytes);
}

JpegCompleteness is_complete_jpeg(ReadSeek& reader, uint64_t start, uint64_t length,
                                  uint64_t total) {
  WindowedReader w(reader, total);
  return is_complete_jpeg_in(w, start, length);
}

}  // namespace kd
