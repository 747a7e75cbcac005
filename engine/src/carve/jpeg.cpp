#include "carve/jpeg.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "carve/format_bytes.h"

namespace kd {

namespace {

constexpr uint16_t kFastBad = 0x1000;

constexpr uint32_t kShortBits = HuffmanTable::kRunBits;
using ShortCodes = std::array<uint16_t, 1u << kShortBits>;

// The first match of every code of up to kShortBits bits by the bits that
// begin with it, (length << 8) | symbol (or kFastBad), 0 where none matches:
// the codes of each length fill their ranges in order of length, and a range
// already filled by a shorter code keeps it (as the bit-by-bit match does).
// Needs the table's codes (max_code, min_code, first_index) built.
void short_codes(const HuffmanTable& t, ShortCodes& first) {
  constexpr uint32_t n = kShortBits;
  first.fill(0);
  for (uint32_t l = 1; l <= n; ++l) {
    if (t.counts[l] == 0) continue;
    for (int64_t c = t.min_code[l]; c <= t.max_code[l] && c < (int64_t{1} << l); ++c) {
      const int64_t idx = t.first_index[l] + c - t.min_code[l];
      const uint16_t e = static_cast<uint16_t>(
          (l << 8) | (idx >= t.value_count ? kFastBad : t.values[static_cast<size_t>(idx)]));
      const uint32_t from = static_cast<uint32_t>(c) << (n - l);
      const uint32_t to = static_cast<uint32_t>(c + 1) << (n - l);
      for (uint32_t x = from; x < to; ++x) {
        if (first[x] == 0) first[x] = e;
      }
    }
  }
}

// AC coefficients one after another from bit `used` of x while they fit in
// the kShortBits bits, up to and including an end of block; `advance` counts
// the positions they take, at most `room` (an end of block needs one more).
// Gives the ac_run entry of what was taken, or 0 when nothing was.
uint16_t ac_run_entry(const ShortCodes& ac, uint32_t x, uint32_t used, uint32_t inner, bool any,
                      uint32_t room) {
  constexpr uint32_t n = kShortBits;
  uint32_t advance = 0;
  bool end = false;
  while (used < n) {
    const uint16_t f = ac[(x << used) & ((1u << n) - 1)];
    const uint32_t length = (f >> 8) & 0x0F;
    if (f == 0 || (f & kFastBad) || used + length > n) break;
    const uint32_t size = f & 0x0F;
    const uint32_t run = (f >> 4) & 0x0F;
    if (size == 0 && run != 15) {
      if (advance + 1 > room) break;
      inner = used;
      used += length;
      end = any = true;
      break;
    }
    const uint32_t step = size == 0 ? 16 : run + 1;
    if (used + length + size > n || advance + step > room) break;
    inner = used;
    used += length + size;
    advance += step;
    any = true;
  }
  return any ? static_cast<uint16_t>(used | inner << 4 | advance << 8 | (end ? 0x8000u : 0u)) : 0;
}

void build_table(HuffmanTable& t, bool ac) {
  int64_t code = 0;
  uint32_t k = 0;
  for (uint32_t l = 1; l <= 16; ++l) {
    t.first_index[l] = static_cast<uint16_t>(k);
    t.min_code[l] = code;
    t.max_code[l] = t.counts[l] ? code + t.counts[l] - 1 : -1;
    code += t.counts[l];
    k += t.counts[l];
    t.code_floor[l] = static_cast<uint32_t>(t.min_code[l] << (16 - l));
    if (l == 16) t.code_floor[17] = static_cast<uint32_t>(code);
    code <<= 1;
  }
  constexpr uint32_t n = HuffmanTable::kRunBits;
  ShortCodes first;
  short_codes(t, first);
  for (uint32_t x = 0; x < 512; ++x) {
    const uint16_t e = first[x << (n - 9)];
    t.fast[x] = ((e >> 8) & 0x0F) <= 9 ? e : HuffmanTable::kNoShortCode;
  }
  if (ac) {
    // The decoder checks the room at the position it is at (an end of
    // block needs one more than the coefficients before it).
    for (uint32_t x = 0; x < (1u << n); ++x) {
      t.ac_run[x] = ac_run_entry(first, x, 0, 0, false, 64);
      // Where not one whole coefficient fits, the code alone when it does:
      // its length (bits 4 to 7, the low four left 0) and symbol (high byte).
      const uint16_t f = first[x];
      if (t.ac_run[x] == 0 && f != 0 && !(f & kFastBad)) {
        t.ac_run[x] = static_cast<uint16_t>(((f >> 8) & 0x0F) << 4 | (f & 0xFF) << 8);
      }
    }
  }
  t.present = true;
}

// What a code table is built from: its class, the counts of each length
// and the values.  Photos of one camera or encoder share their tables, so
// the tables built last are kept (per thread) and copied when they come again.
struct TableSource {
  uint16_t size = 0;
  std::array<uint8_t, 1 + 16 + 256> bytes{};

  TableSource() = default;
  TableSource(const HuffmanTable& t, bool ac) {
    bytes[0] = ac ? 1 : 0;
    std::copy(t.counts.begin() + 1, t.counts.end(), bytes.begin() + 1);
    std::copy_n(t.values.begin(), t.value_count, bytes.begin() + 17);
    size = static_cast<uint16_t>(17 + t.value_count);
  }
  bool operator==(const TableSource& o) const {
    return size == o.size && std::memcmp(bytes.data(), o.bytes.data(), size) == 0;
  }
};

template <class Key, class Value, size_t N>
struct RecentCache {
  std::array<Key, N> keys{};
  std::array<Value, N> values{};
  std::array<bool, N> held{};
  size_t next = 0;

  const Value* find(const Key& k) const {
    for (size_t i = 0; i < N; ++i) {
      if (held[i] && keys[i] == k) return &values[i];
    }
    return nullptr;
  }
  Value& put(const Key& k) {
    const size_t i = next;
    next = (next + 1) % N;
    keys[i] = k;
    held[i] = true;
    return values[i];
  }
};

struct TablePair {
  TableSource dc;
  TableSource ac;
  bool operator==(const TablePair& o) const { return dc == o.dc && ac == o.ac; }
};
struct BlockRuns {
  std::array<uint16_t, 1u << kShortBits> runs{};
  std::array<uint8_t, 1u << kShortBits> dc{};
  std::array<uint32_t, 1u << kShortBits> chains{};
};

// Each entry of runs with the whole blocks after a block it ends, read by
// the entries of runs for the bits left (zeros past them do not count:
// each block must end within the kShortBits bits).
void block_chains_of(BlockRuns& out) {
  constexpr uint32_t mask = (1u << kShortBits) - 1;
  for (uint32_t x = 0; x <= mask; ++x) {
    const uint32_t first = out.runs[x];
    uint32_t more = 0;
    uint32_t used = first & 0x0F;
    for (uint32_t n = 0; n < 2 && (first >> 15); ++n) {
      const uint16_t r = out.runs[(x << used) & mask];
      const uint32_t len = r & 0x0F;
      if (r == 0 || !(r >> 15) || used + len > kShortBits) break;
      more |= ((used + len) | (used + ((r >> 4) & 0x0F)) << 4) << (8 * n);
      used += len;
    }
    out.chains[x] = first | more << 16;
  }
}

void block_runs_of(const HuffmanTable& dt, const HuffmanTable& at, BlockRuns& out) {
  ShortCodes dc;
  ShortCodes ac;
  short_codes(dt, dc);
  short_codes(at, ac);
  out.runs.fill(0);
  out.dc.fill(0);
  for (uint32_t x = 0; x < (1u << kShortBits); ++x) {
    const uint16_t f = dc[x];
    const uint32_t length = (f >> 8) & 0x0F;
    const uint32_t size = f & 0xFF;
    if (f == 0 || (f & kFastBad) || size > 11 || length + size > kShortBits) continue;
    // From position 1: the coefficients may advance 63 positions, an end
    // of block included.
    out.runs[x] = ac_run_entry(ac, x, length + size, 0, true, 63);
    out.dc[x] = static_cast<uint8_t>(length << 4 | size);
  }
  block_chains_of(out);
}

void build_block_runs(JpegHeader& h) {
  static thread_local RecentCache<TablePair, BlockRuns, 4> cache;
  BlockRuns made;
  for (uint8_t k = 0; k < h.scan_count; ++k) {
    const HuffmanTable& dt = h.tables[h.scan[k].dc];
    const HuffmanTable& at = h.tables[4 + h.scan[k].ac];
    if (!dt.present || !at.present) {
      h.block_dc[k].fill(0);
      h.block_chains[k].fill(0);
      continue;
    }
    const TablePair key{TableSource(dt, false), TableSource(at, true)};
    const BlockRuns* kept = cache.find(key);
    if (!kept) {
      block_runs_of(dt, at, made);
      cache.put(key) = made;
      kept = &made;
    }
    h.block_dc[k] = kept->dc;
    h.block_chains[k] = kept->chains;
  }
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
    const bool ac = (b >> 4) == 1;
    const TableSource key(t, ac);
    static thread_local RecentCache<TableSource, HuffmanTable, 4> cache;
    if (const HuffmanTable* kept = cache.find(key)) {
      t = *kept;
    } else {
      build_table(t, ac);
      cache.put(key) = t;
    }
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
        build_block_runs(h);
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
    : h_(header), data_(data.data()), len_(data.size()), pos_(start_index), total_(total_mcus) {
  // One block per MCU in a scan of one component; otherwise each component
  // of the scan, in scan order, with its H x V blocks.
  const uint8_t scans = std::min<uint8_t>(header.scan_count, 4);
  for (uint8_t k = 0; k < scans; ++k) {
    const JpegScanComponent& sc = header.scan[k];
    BlockCoding& bc = coding_[k];
    bc.dc = &header.tables[sc.dc & 3];
    bc.ac = &header.tables[4 + (sc.ac & 3)];
    bc.block_chains = header.block_chains[k].data();
    bc.block_dc = header.block_dc[k].data();
    bc.predictor = sc.frame_index & 3;
    bc.usable = bc.dc->present && bc.ac->present;
    const JpegFrameComponent& fc = header.components[bc.predictor];
    const uint32_t blocks = scans == 1 ? 1 : uint32_t{fc.h} * fc.v;
    for (uint32_t j = 0; j < blocks; ++j) order_[block_count_++] = &bc;
  }
  all_usable_ = block_count_ > 0;
  for (uint8_t j = 0; j < block_count_; ++j) all_usable_ = all_usable_ && order_[j]->usable;
  for (uint8_t j = 0; j < block_count_; ++j) {
    const BlockCoding* bc = order_[j];
    Segment* last = segment_count_ ? &segments_[segment_count_ - 1] : nullptr;
    if (last && last->coding->dc == bc->dc && last->coding->ac == bc->ac) {
      ++last->blocks;
    } else {
      segments_[segment_count_++] = Segment{bc, header.block_chains[static_cast<size_t>(bc - coding_.data())].data(), 1};
    }
  }
  const uint64_t ri = header.restart_interval;
  next_restart_ = ri == 0 ? std::numeric_limits<uint64_t>::max() : ri;
}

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
  const uint64_t ri = h_.restart_interval;
  next_restart_ = ri == 0 ? std::numeric_limits<uint64_t>::max()
                          : counter_ == 0 ? ri : (counter_ + ri - 1) / ri * ri;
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

// fill() on bits held in locals: its eight-byte step inline, the rest through fill().
__attribute__((always_inline)) inline void McuDecoder::refill(uint64_t& acc, uint32_t& nbits) {
  if (nbits <= 56 && !blocked_ && pos_ + 8 <= len_) {
    uint64_t w;
    std::memcpy(&w, data_ + pos_, 8);
    w = __builtin_bswap64(w);
    const uint64_t x = ~w;
    if (((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) == 0) {
      const uint32_t k = (64 - nbits) / 8;
      const uint64_t top = k == 8 ? w : w & ~((1ull << (64 - 8 * k)) - 1);
      acc |= top >> nbits;
      nbits += 8 * k;
      pos_ += k;
      stuffed_ = k == 8 ? 0 : stuffed_ << k;
      return;
    }
  }
  acc_ = acc;
  nbits_ = nbits;
  fill();
  acc = acc_;
  nbits = nbits_;
}

void McuDecoder::consume(uint32_t n) {
  acc_ = n >= 64 ? 0 : acc_ << n;
  nbits_ -= n;
}

uint64_t McuDecoder::byte_index() const {
  // At most eight bytes are held: the stuffed ones among them by a table.
  static constexpr auto kOnes = [] {
    std::array<uint8_t, 256> t{};
    for (uint32_t v = 0; v < 256; ++v) t[v] = static_cast<uint8_t>(std::popcount(v));
    return t;
  }();
  const uint32_t k = nbits_ / 8;
  const uint64_t mask = (1ull << k) - 1;
  return pos_ - k - kOnes[stuffed_ & mask & 0xFF];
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
  // No code of up to 9 bits matches: the first length from 10 whose codes
  // hold the next 16 bits (the bits past nbits_ are zeros, so a length
  // found beyond them matches no code of the bits there are).
  const uint32_t avail = nbits_;
  const uint32_t top = static_cast<uint32_t>(acc_ >> 48);
  uint32_t l = 10;
  while (l <= 16 && top >= t.code_floor[l + 1]) ++l;
  if (l > 16 || l > avail || top < t.code_floor[10]) {
    consume(std::min<uint32_t>(16, avail));
    return false;
  }
  const int64_t idx = t.first_index[l] + static_cast<int64_t>(top >> (16 - l)) - t.min_code[l];
  consume(l);
  if (idx >= t.value_count) return false;
  sym = t.values[static_cast<size_t>(idx)];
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

// Decodes one block from the bits in acc and nbits.  On success they hold
// the decoder's bits; on failure the members do.
// Adds a DC difference of s bits to a predictor: bits below half of 2^s
// are negative, bits - 2^s + 1 (and s = 0 leaves the predictor).
__attribute__((always_inline)) inline void McuDecoder::add_dc(uint32_t k, uint32_t s, uint32_t bits) {
  const uint32_t top = (1u << s) >> 1;
  const uint32_t diff = bits - ((bits & top) == 0 ? (1u << s) - 1 : 0);
  pred_[k] = static_cast<int32_t>(static_cast<uint32_t>(pred_[k]) + diff);
}

// The DC code and its magnitude of a block, the long way's bits.
template <bool KeepDc>
__attribute__((always_inline)) inline bool McuDecoder::decode_dc(const BlockCoding& bc, uint64_t& acc,
                                                                 uint32_t& nbits) {
  const HuffmanTable& dc = *bc.dc;
  // The DC code and its magnitude bits at once when both are in hand (the
  // same bits the long way below takes).
  uint32_t bits = 0;
  const uint16_t de = dc.fast[acc >> 55];
  const uint32_t dl = (de >> 8) & 0x0F;
  uint32_t s = de & 0xFF;
  if (de != HuffmanTable::kNoShortCode && !(de & kFastBad) && s <= 11 && dl + s <= nbits) {
    bits = static_cast<uint32_t>(((acc << dl) >> (63 - s)) >> 1);  // 0 when s is 0
    acc <<= dl + s;
    nbits -= dl + s;
  } else {
    acc_ = acc;
    nbits_ = nbits;
    if (!decode_symbol(dc, s)) return false;
    if (s > 11) return false;
    if (!receive(s, bits)) return false;
    acc = acc_;
    nbits = nbits_;
  }
  if constexpr (KeepDc) add_dc(bc.predictor, s, bits);
  return true;
}

// The AC coefficients of a block from position p.
__attribute__((always_inline)) inline bool McuDecoder::decode_ac(const HuffmanTable& ac, uint64_t& acc,
                                                                 uint32_t& nbits, uint32_t p) {
  const uint16_t* runs = ac.ac_run.data();
  while (p < 64) {
    if (nbits < 16) refill(acc, nbits);
    // Several whole coefficients at once, when they leave the block open
    // (or end it with its end of block) and no refill falls between them:
    // the long way refills where fewer than 16 bits are left, so a run is
    // taken only when at least 16 are left before its last code.
    const uint32_t r = runs[acc >> (64 - HuffmanTable::kRunBits)];
    const uint32_t end = r >> 15;
    const uint32_t advance = (r >> 8) & 0x7F;
    if ((r & 0x0F) != 0 && nbits >= 16 + ((r >> 4) & 0x0F) && p + advance + end <= 64) {
      const uint32_t len = r & 0x0F;
      acc <<= len;
      nbits -= len;
      p += advance;
      if (end) break;
      continue;
    }
    // With 16 bits in hand the code is decoded here as decode_symbol would
    // (it refills only below 16): a code the run's entry names (one of up to
    // kRunBits bits whose magnitude does not fit), one of up to 9 bits by its
    // look-up, a longer one by the ranges of its length; then its magnitude
    // as receive takes it, refilling when the bits left are fewer.
    if (nbits >= 16) {
      uint32_t cl = 0;
      uint32_t rs = 0;
      const uint16_t c = ac.fast[acc >> 55];
      if (r != 0 && (r & 0x0F) == 0) {
        cl = (r >> 4) & 0x0F;
        rs = r >> 8;
      } else if (c != HuffmanTable::kNoShortCode && !(c & kFastBad)) {
        cl = (c >> 8) & 0x0F;
        rs = c & 0xFF;
      } else if (c == HuffmanTable::kNoShortCode) {
        const uint32_t top = static_cast<uint32_t>(acc >> 48);
        uint32_t l = 10;
        while (l <= 16 && top >= ac.code_floor[l + 1]) ++l;
        if (l <= 16 && top >= ac.code_floor[10]) {
          const int64_t idx = ac.first_index[l] + static_cast<int64_t>(top >> (16 - l)) - ac.min_code[l];
          if (idx < ac.value_count) {
            cl = l;
            rs = ac.values[static_cast<size_t>(idx)];
          }
        }
      }
      if (cl != 0) {
        acc <<= cl;
        nbits -= cl;
        const uint32_t sz = rs & 0x0F;
        const uint32_t run = rs >> 4;
        if (sz == 0) {
          if (run != 15) return true;
          p += 16;
          continue;
        }
        p += run;
        if (p > 63 || (nbits < sz && (refill(acc, nbits), nbits < sz))) {
          acc_ = acc;
          nbits_ = nbits;
          if (p <= 63) consume_all();
          return false;
        }
        acc <<= sz;
        nbits -= sz;
        p += 1;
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
      acc = acc_;
      nbits = nbits_;
      if (run == 15) {
        p += 16;
        continue;
      }
      return true;
    }
    p += run;
    if (p > 63) return false;
    uint32_t bits = 0;
    if (!receive(sz, bits)) return false;
    p += 1;
    acc = acc_;
    nbits = nbits_;
  }
  return true;
}


template <bool KeepDc, bool Usable>
__attribute__((always_inline)) inline bool McuDecoder::decode_block(const BlockCoding& bc, uint64_t& acc,
                                                                    uint32_t& nbits) {
  if (!Usable && !bc.usable) {
    acc_ = acc;
    nbits_ = nbits;
    return false;
  }
  uint32_t p = 1;
  if (nbits < 16) refill(acc, nbits);
  // A sparse block is often one look-up: its DC code and magnitude and its
  // coefficients up to the end of block (on the same condition as a run of
  // coefficients below).
  const uint32_t x = static_cast<uint32_t>(acc >> (64 - HuffmanTable::kRunBits));
  const uint32_t r = bc.block_chains[x] & 0xFFFF;
  if (r != 0 && nbits >= 16 + ((r >> 4) & 0x0F)) {
    if constexpr (KeepDc) {
      const uint32_t d = bc.block_dc[x];
      const uint32_t dl = d >> 4;
      const uint32_t s = d & 0x0F;
      const uint32_t bits = static_cast<uint32_t>(((acc << dl) >> (63 - s)) >> 1);
      add_dc(bc.predictor, s, bits);
    }
    const uint32_t len = r & 0x0F;
    acc <<= len;
    nbits -= len;
    if (r >> 15) return true;
    p += (r >> 8) & 0x7F;
  } else if (!decode_dc<KeepDc>(bc, acc, nbits)) {
    return false;
  }
  return decode_ac(*bc.ac, acc, nbits, p);
}

template <bool KeepDc>
__attribute__((always_inline)) inline bool McuDecoder::decode_one() {
  if (counter_ >= total_) return false;
  if (counter_ == next_restart_) {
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
  uint64_t acc = acc_;
  uint32_t nbits = nbits_;
  if (all_usable_) {
    for (uint32_t j = 0; j < block_count_; ++j) {
      if (!decode_block<KeepDc, true>(*order_[j], acc, nbits)) return false;
    }
  } else {
    for (uint32_t j = 0; j < block_count_; ++j) {
      if (!decode_block<KeepDc, false>(*order_[j], acc, nbits)) return false;
    }
  }
  acc_ = acc;
  nbits_ = nbits;
  ++counter_;
  if (counter_ > next_restart_) next_restart_ += h_.restart_interval;
  return true;
}

bool McuDecoder::decode_mcu() { return decode_one<true>(); }

// One MCU as decode_one<false> decodes it, from the bits in acc and nbits,
// with every block's tables present.  A block starts as in decode_block, by
// the low half of its block_chains entry, and when that ends the block the
// next blocks of the segment the entry holds are taken with it, each on the
// same condition: at least 16 bits left before its last code, as the long
// way refills where fewer are left.
__attribute__((always_inline)) inline bool McuDecoder::walk_one(uint64_t& acc, uint32_t& nbits) {
  for (uint32_t s = 0; s < segment_count_; ++s) {
    const Segment& sg = segments_[s];
    uint32_t m = sg.blocks;
    do {
      if (nbits < 16) refill(acc, nbits);
      const uint32_t e = sg.chains[acc >> (64 - HuffmanTable::kRunBits)];
      const int32_t room = static_cast<int32_t>(nbits) - 16;
      uint32_t p = 1;
      if (e != 0 && static_cast<int32_t>((e >> 4) & 0x0F) <= room) {
        if (e & 0x8000) {
          uint32_t used = e & 0x0F;
          uint32_t taken = 1;
          if (m >= 2 && (e & 0xF0000) && static_cast<int32_t>((e >> 20) & 0x0F) <= room) {
            used = (e >> 16) & 0x0F;
            taken = 2;
            if (m >= 3 && (e & 0xF000000) && static_cast<int32_t>(e >> 28) <= room) {
              used = (e >> 24) & 0x0F;
              taken = 3;
            }
          }
          acc <<= used;
          nbits -= used;
          m -= taken;
          continue;
        }
        const uint32_t len = e & 0x0F;
        acc <<= len;
        nbits -= len;
        p += (e >> 8) & 0x7F;
      } else if (!decode_dc<false>(*sg.coding, acc, nbits)) {
        return false;
      }
      if (!decode_ac(*sg.coding->ac, acc, nbits, p)) return false;
      --m;
    } while (m != 0);
  }
  return true;
}

bool McuDecoder::run_to(uint64_t target) {
  target = std::min(target, total_);
  if (!all_usable_) {
    while (counter_ < target) {
      if (!decode_one<false>()) return false;
    }
    return true;
  }
  while (counter_ < target) {
    // The MCU a restart marker comes before, as decode_one takes it; then
    // the MCUs up to the next one with the bits held in locals.
    if (counter_ == next_restart_) {
      if (!decode_one<false>()) return false;
      continue;
    }
    const uint64_t stop = std::min(target, next_restart_);
    uint64_t acc = acc_;
    uint32_t nbits = nbits_;
    uint64_t c = counter_;
    for (; c < stop; ++c) {
      if (!walk_one(acc, nbits)) {
        counter_ = c;
        return false;
      }
    }
    acc_ = acc;
    nbits_ = nbits;
    counter_ = c;
  }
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
  if (!d.run_to(n)) return out;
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

JpegCompleteness is_complete_jpeg(const ByteReader& reader, uint64_t start, uint64_t length,
                                  uint64_t total) {
  WindowedReader w(reader, total);
  return is_complete_jpeg_in(w, start, length);
}

}  // namespace kd
