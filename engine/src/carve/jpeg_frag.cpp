#include "carve/jpeg_frag.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>
#include <limits>
#include <vector>

#include "found/carve_layout.h"
#include "carve/jpeg.h"

namespace kd {

namespace {

constexpr uint64_t kFirstBufferMax = 16'777'216;
// Split points are tried at every step back from the break over this span.
constexpr uint64_t kReachBack = 262'144;
// The second piece is looked for over this span after each split point.
constexpr uint64_t kSecondSearch = 4'194'304;
constexpr uint64_t kProbeRead = 16'384;
constexpr uint64_t kProbeFirstRead = 2'048;
constexpr uint64_t kSecondMax = 67'108'864;
constexpr uint64_t kProbeMcus = 4;
// A probe that passes the first test must decode this many MCUs more (or to
// the last one) before its full decode is tried.
constexpr uint64_t kConfirmMcus = 64;
constexpr uint64_t kConfirmRead = 262'144;
constexpr uint64_t kInitialRead = 1'048'576;
constexpr uint64_t kFullFirstRead = 65'536;
// Bounds on the work of one call, so that a photo no piece completes costs
// a bounded time: first tests, and bytes decoded by full decodes.
constexpr uint64_t kProbeBudget = 32'768;
constexpr uint64_t kFullDecodeBudget = 4'194'304;
// The MCUs after a split point that its plausibility is judged on, and the
// MCUs the picture must have had before it.
constexpr size_t kScoredMcus = 32;
constexpr uint64_t kRangeMcus = 256;

// The range of DC predictor values seen in a run of MCUs, per component.
struct DcRange {
  std::array<int32_t, 4> lo{};
  std::array<int32_t, 4> hi{};
  bool empty = true;

  void add(const std::array<int32_t, 4>& p) {
    for (size_t k = 0; k < 4; ++k) {
      lo[k] = empty ? p[k] : std::min(lo[k], p[k]);
      hi[k] = empty ? p[k] : std::max(hi[k], p[k]);
    }
    empty = false;
  }
  void add(const DcRange& r) {
    if (r.empty) return;
    add(r.lo);
    add(r.hi);
  }
  // Outside the range by more than a quarter of its width (at least 16).
  bool leaves(const std::array<int32_t, 4>& p) const {
    if (empty) return false;
    for (size_t k = 0; k < 4; ++k) {
      const int64_t margin = std::max<int64_t>(16, (int64_t{hi[k]} - lo[k]) / 4);
      if (p[k] < lo[k] - margin || p[k] > hi[k] + margin) return true;
    }
    return false;
  }
};

// Result of the forward decode of the first piece.
struct ForwardDecode {
  bool all_decoded = false;
  uint64_t break_index = 0;
  std::deque<DecoderCheckpoint> checkpoints;
  DcRange older;              // the predictors of the MCUs before the oldest checkpoint kept
  std::vector<uint8_t> head;  // the bytes decoded so far, up to the break
};

// Decodes from the header's data start, keeping the checkpoints of the last
// `span` bytes.  Reads grow from 1 MiB to at most `cap` bytes, and only when
// the decoder stopped at the end of what it had; the outcome equals a decode
// over the first `cap` bytes at once.  Foreign bytes (zeros, text) end the decoding.
std::optional<ForwardDecode> decode_forward(ExactSource& src, uint64_t start, uint64_t cap,
                                            const JpegHeader& h, uint64_t n, uint64_t span) {
  uint64_t have = std::min(cap, std::max<uint64_t>(kInitialRead, h.data_start));
  for (;;) {
    auto bytes = src.view(start, have);
    if (!bytes) return std::nullopt;
    const uint64_t zeros = first_foreign_bytes(*bytes, h.data_start);
    ForwardDecode out;
    McuDecoder d(h, bytes->first(static_cast<size_t>(zeros)), h.data_start, n);
    bool failed = false;
    while (d.counter() < n) {
      out.checkpoints.push_back(d.checkpoint());
      const uint64_t now = out.checkpoints.back().byte_index;
      while (out.checkpoints.front().byte_index + span < now) {
        out.older.add(out.checkpoints.front().predictors);
        out.checkpoints.pop_front();
      }
      if (!d.decode_mcu()) {
        failed = true;
        break;
      }
    }
    if (failed && d.hit_end() && zeros == bytes->size() && have < cap) {
      have = std::min(cap, have * 4);
      continue;
    }
    if (!failed) {
      // The only scan must end with the end marker; where it does not, the
      // bytes after a split decoded through, and the break is at its end.
      const uint64_t i = d.byte_index();
      if (h.scan_count == h.component_count && i + 2 > bytes->size() && have < cap) {
        have = std::min(cap, have * 4);
        continue;
      }
      const bool marker = i + 2 <= bytes->size() && (*bytes)[i] == 0xFF && (*bytes)[i + 1] == 0xD9;
      if (marker || h.scan_count != h.component_count) {
        out.all_decoded = true;
        return out;
      }
    }
    out.break_index = d.byte_index();
    out.head.assign(bytes->begin(),
                    bytes->begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(out.break_index,
                                                                               bytes->size())));
    return out;
  }
}

struct Continuation {
  bool ok = false;
  uint64_t index = 0;  // the decoder's byte index in the joined bytes
};

// Decodes prefix + source bytes from q on, from checkpoint cp, until the MCU
// counter reaches target; reads grow from `initial` up to `cap` bytes at q.
// Foreign bytes in the source bytes end the decoding.  On success the joined
// bytes are kept in `joined`.
Continuation decode_continuation(ExactSource& src, const JpegHeader& h, uint64_t n,
                                 const DecoderCheckpoint& cp, const std::vector<uint8_t>& prefix,
                                 uint64_t q, uint64_t cap, uint64_t target, uint64_t initial,
                                 bool want_trailer, std::vector<uint8_t>& joined,
                                 std::vector<std::array<int32_t, 4>>* dc = nullptr, size_t dc_max = 0) {
  uint64_t have = std::min(cap, initial);
  for (;;) {
    Continuation out;
    auto bytes = src.view(q, have);
    if (!bytes) return out;
    const uint64_t zeros = first_foreign_bytes(*bytes, 0);
    // The decoder stops at the foreign bytes; past them only the two bytes
    // of an end marker right there are looked at.
    const uint64_t used = std::min<uint64_t>(bytes->size(), zeros + 2);
    joined.assign(prefix.begin(), prefix.end());
    joined.insert(joined.end(), bytes->begin(), bytes->begin() + static_cast<ptrdiff_t>(used));
    McuDecoder d(h, std::span<const uint8_t>(joined).first(static_cast<size_t>(prefix.size() + zeros)), 0, n);
    d.restore(cp, std::span<const uint8_t>(joined).first(static_cast<size_t>(prefix.size() + zeros)));
    bool failed = false;
    if (dc) dc->clear();
    // The predictors after the first dc_max MCUs are wanted; past them the
    // faster way through without predictors (the same MCUs, stopping at the
    // same place).
    while (dc && dc->size() < dc_max && d.counter() < target) {
      if (!d.decode_mcu()) {
        failed = true;
        break;
      }
      dc->push_back(d.checkpoint().predictors);
    }
    if (!failed) failed = !d.run_to(target);
    const bool cut = zeros < bytes->size();
    if (failed && d.hit_end() && !cut && have < cap) {
      have = std::min(cap, have * 4);
      continue;
    }
    out.index = d.byte_index();
    if (failed) return out;
    // The end marker after the last MCU may lie past the bytes read so far.
    if (want_trailer && out.index + 2 > joined.size() && have < cap) {
      have = std::min(cap, have * 4);
      continue;
    }
    out.ok = true;
    return out;
  }
}

uint64_t mcu_columns(const JpegHeader& h) {
  uint64_t hmax = 1;
  for (uint8_t k = 0; k < h.component_count; ++k) hmax = std::max<uint64_t>(hmax, h.components[k].h);
  if (h.scan_count == 1) {
    const JpegFrameComponent& c = h.components[h.scan[0].frame_index];
    return ((uint64_t{h.width} * c.h + hmax - 1) / hmax + 7) / 8;
  }
  return (uint64_t{h.width} + 8 * hmax - 1) / (8 * hmax);
}

uint64_t dc_step(const std::array<int32_t, 4>& a, const std::array<int32_t, 4>& b) {
  uint64_t s = 0;
  for (size_t k = 0; k < 4; ++k) s += static_cast<uint64_t>(std::abs(int64_t{a[k]} - b[k]));
  return s;
}

// The joint test of a reassembly that decoded to its end marker: the row of
// MCUs after the junction must continue the rows above it about as smoothly
// as the picture's rows did before (a wrong junction leaves every DC value
// after it off by the error of the predictors, or shifted along the row).
// cps: the checkpoints of the first piece (one per MCU, consecutive; each
// holds the predictors after the MCU before it); at: the junction's MCU;
// after: the predictors after each MCU from at on.  Judged on the rows the
// checkpoints cover, at most 64 of them.
bool junction_plausible(const std::deque<DecoderCheckpoint>& cps, uint64_t at,
                        const std::vector<std::array<int32_t, 4>>& after, uint64_t columns) {
  if (cps.empty() || columns == 0) return true;
  const uint64_t lo = cps.front().counter;  // predictors known after MCU lo - 1 on
  if (lo == 0 || at > cps.back().counter) return true;
  const uint64_t known = lo - 1;
  if (at < known + 2 * columns) return true;
  const auto first = [&](uint64_t j) -> const std::array<int32_t, 4>& { return cps[j + 1 - lo].predictors; };
  const auto dc = [&](uint64_t j) -> const std::array<int32_t, 4>& { return j < at ? first(j) : after[j - at]; };
  std::vector<uint64_t> rows;
  for (uint64_t end = at; end >= known + 2 * columns && rows.size() < 64; end -= columns) {
    uint64_t sum = 0;
    for (uint64_t j = end - columns; j < end; ++j) sum += dc_step(first(j), first(j - columns));
    rows.push_back(sum / columns);
  }
  if (rows.empty()) return true;
  std::nth_element(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(rows.size() / 2), rows.end());
  const uint64_t usual = rows[rows.size() / 2];
  const uint64_t n = std::min<uint64_t>(columns, after.size());
  if (n == 0) return true;
  uint64_t sum = 0;
  for (uint64_t j = at; j < at + n; ++j) sum += dc_step(dc(j), dc(j - columns));
  return sum / n <= 2 * usual + 8;
}

// The split points: every step back from the break over kReachBack, the most
// plausible first.  A split point is plausible when the MCUs decoded after it
// (up to the break) leave the range of DC values the picture had before it:
// the bytes after a true split belong to something else.  Ties go to the
// later split point.
std::vector<uint64_t> order_split_points(const ForwardDecode& fwd, uint64_t step) {
  const uint64_t u = fwd.break_index;
  std::vector<uint64_t> splits;
  if (u < step) return splits;
  const uint64_t c = u / step * step;
  for (uint64_t p = c; p >= step && c - p <= kReachBack - step; p -= step) splits.push_back(p);

  const auto& cps = fwd.checkpoints;
  // The range of the MCUs before each checkpoint, cumulatively.
  std::vector<DcRange> before(cps.size() + 1);
  before[0] = fwd.older;
  for (size_t i = 0; i < cps.size(); ++i) {
    before[i + 1] = before[i];
    before[i + 1].add(cps[i].predictors);
  }
  struct Scored {
    uint64_t p;
    uint64_t out_of_range;  // per 1,024 MCUs after p
  };
  std::vector<Scored> scored;
  scored.reserve(splits.size());
  for (uint64_t p : splits) {
    // The checkpoints at or before p are the MCUs the first piece would hold.
    const size_t k = static_cast<size_t>(
        std::partition_point(cps.begin(), cps.end(), [p](const DecoderCheckpoint& c) { return c.byte_index <= p; }) -
        cps.begin());
    // Judged only where the picture had enough MCUs before p to know its range.
    const uint64_t mcus_before = k < cps.size() ? cps[k].counter : (cps.empty() ? 0 : cps.back().counter + 1);
    const size_t last = std::min(cps.size(), k + kScoredMcus);
    uint64_t out = 0;
    for (size_t i = k; i < last; ++i) out += before[k].leaves(cps[i].predictors) ? 1 : 0;
    const uint64_t after = last - k;
    scored.push_back({p, after && mcus_before >= kRangeMcus ? out * 1'024 / after : 0});
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored& a, const Scored& b) { return a.out_of_range > b.out_of_range; });
  for (size_t i = 0; i < scored.size(); ++i) splits[i] = scored[i].p;
  return splits;
}

}  // namespace

namespace {

// The second piece of the photo whose first piece decodes as fwd, split
// at multiples of step from start.
std::optional<JpegFragments> search_second_piece(ExactSource& src, uint64_t start, const JpegHeader& h, uint64_t n,
                                                 const ForwardDecode& decoded, uint64_t step) {
  const ForwardDecode* fwd = &decoded;
  const uint64_t total = src.total();
  const std::vector<uint64_t> splits = order_split_points(*fwd, step);

  uint64_t probes = 0;
  uint64_t decoded_bytes = 0;
  const uint64_t columns = mcu_columns(h);
  std::vector<std::array<int32_t, 4>> after;
  std::vector<uint8_t> prefix;
  std::vector<uint8_t> joined;
  for (uint64_t p : splits) {
    const DecoderCheckpoint* cp = nullptr;
    for (auto it = fwd->checkpoints.rbegin(); it != fwd->checkpoints.rend(); ++it) {
      if (it->byte_index <= p) {
        cp = &*it;
        break;
      }
    }
    if (!cp) continue;
    // p <= the break, and the head holds the bytes up to it.
    prefix.assign(fwd->head.begin() + static_cast<ptrdiff_t>(cp->byte_index),
                  fwd->head.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(p, fwd->head.size())));
    const uint64_t probe_target = std::min(n, cp->counter + kProbeMcus);
    const uint64_t confirm_target = std::min(n, cp->counter + kConfirmMcus);
    // The bytes right after p (k = 0) are those the forward decode broke on:
    // from the same state they break at the same place, so probing starts
    // one step on.
    for (uint64_t k = 1; k * step < kSecondSearch; ++k) {
      const uint64_t q = start + p + k * step;
      if (q >= total) break;
      if (++probes > kProbeBudget || decoded_bytes > kFullDecodeBudget) return std::nullopt;
      const uint64_t probe_len = std::min(total - q, kProbeRead);
      if (!decode_continuation(src, h, n, *cp, prefix, q, probe_len, probe_target,
                               kProbeFirstRead, false, joined).ok) {
        continue;
      }
      if (confirm_target > probe_target &&
          !decode_continuation(src, h, n, *cp, prefix, q, std::min(total - q, kConfirmRead),
                               confirm_target, kProbeRead, false, joined).ok) {
        continue;
      }
      // Taken: the rest must decode to the last MCU and end with FF D9, and
      // continue the picture smoothly at the junction.
      const Continuation full = decode_continuation(src, h, n, *cp, prefix, q, std::min(total - q, kSecondMax),
                                                    n, kFullFirstRead, true, joined, &after, columns);
      decoded_bytes += full.index;
      if (!full.ok || full.index + 2 > joined.size() || joined[full.index] != 0xFF ||
          joined[full.index + 1] != 0xD9) {
        continue;
      }
      if (!junction_plausible(fwd->checkpoints, cp->counter, after, columns)) continue;
      return JpegFragments{p, q, full.index + 2 - prefix.size()};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<JpegFragments> reassemble_bifragment_jpeg_in(ExactSource& src, uint64_t start, uint64_t step) {
  step = fragment_step(step);
  const uint64_t total = src.total();
  if (total < start) return std::nullopt;
  const uint64_t cap = std::min(total - start, kFirstBufferMax);

  // The header from a small read first; most candidates end here.
  JpegHeader h;
  {
    const uint64_t small = std::min<uint64_t>(cap, 65'536);
    auto head = src.view(start, small);
    if (!head) return std::nullopt;
    HeaderVerdict v = parse_jpeg_header(*head, small == cap, h);
    // Longer looks only while the headers run on (at most the first piece's
    // cap): most bytes that begin like a JPEG are refused within a few KiB.
    for (uint64_t n = small; v == HeaderVerdict::NeedMore;) {
      n = std::min(cap, n * 4);
      auto more = src.view(start, n);
      if (!more) return std::nullopt;
      v = parse_jpeg_header(*more, n == cap, h);
    }
    if (v != HeaderVerdict::Ok) return std::nullopt;
  }
  const uint64_t n = mcu_count(h);

  // Without a known cluster size: the 4 KiB bounds file systems use, then
  // the sectors' (a card written without one, an image cut at sectors).
  const uint64_t widest = step == 0 ? 4'096 : step;
  auto fwd = decode_forward(src, start, cap, h, n, kReachBack + widest);
  if (!fwd || fwd->all_decoded) return std::nullopt;
  if (step != 0) return search_second_piece(src, start, h, n, *fwd, step);
  if (auto f = search_second_piece(src, start, h, n, *fwd, 4'096)) return f;
  return search_second_piece(src, start, h, n, *fwd, 512);
}

std::optional<JpegFragments> reassemble_bifragment_jpeg(const ByteReader& reader, uint64_t start, uint64_t total,
                                                        uint64_t step) {
  WindowedReader w(reader, total);
  return reassemble_bifragment_jpeg_in(w, start, step);
}

}  // namespace kd
