#include "carve/jpeg_frag.h"

#include <algorithm>
#include <deque>
#include <vector>

#include "carve/jpeg.h"

namespace kd {

namespace {

constexpr uint64_t kFirstBufferMax = 16'777'216;
constexpr uint64_t kCheckpointSpan = 16'384;
constexpr uint64_t kCluster = 4'096;
constexpr uint64_t kProbes = 1'024;
constexpr uint64_t kProbeRead = 16'384;
constexpr uint64_t kSecondMax = 67'108'864;
constexpr uint64_t kProbeMcus = 4;
constexpr uint64_t kInitialRead = 1'048'576;

// Result of the forward decode of the first piece.
struct ForwardDecode {
  bool all_decoded = false;
  uint64_t break_index = 0;
  std::deque<DecoderCheckpoint> checkpoints;
  std::vector<uint8_t> head;  // the bytes decoded so far, up to the break
};

// Decodes from the header's data start, keeping the checkpoints of the last
// 16 KiB.  Reads grow from 1 MiB to at most `cap` bytes, and only when the
// decoder stopped at the end of what it had; the outcome equals a decode over
// the first `cap` bytes at once.
std::optional<ForwardDecode> decode_forward(ExactSource& src, uint64_t start, uint64_t cap,
                                            const JpegHeader& h, uint64_t n) {
  uint64_t have = std::min(cap, std::max<uint64_t>(kInitialRead, h.data_start));
  for (;;) {
    auto bytes = src.view(start, have);
    if (!bytes) return std::nullopt;
    ForwardDecode out;
    McuDecoder d(h, *bytes, h.data_start, n);
    bool failed = false;
    while (d.counter() < n) {
      out.checkpoints.push_back(d.checkpoint());
      const uint64_t now = out.checkpoints.back().byte_index;
      while (out.checkpoints.front().byte_index + kCheckpointSpan < now) out.checkpoints.pop_front();
      if (!d.decode_mcu()) {
        failed = true;
        break;
      }
    }
    if (failed && d.hit_end() && have < cap) {
      have = std::min(cap, have * 4);
      continue;
    }
    if (!failed) {
      out.all_decoded = true;
      return out;
    }
    out.break_index = d.byte_index();
    out.head.assign(bytes->begin(),
                    bytes->begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(out.break_index,
                                                                               bytes->size())));
    return out;
  }
}

// Decodes prefix + source bytes from q on, from checkpoint cp, until the MCU
// counter reaches target; reads grow up to `cap` bytes at q.  On success
// gives the decoder's byte index in the joined bytes, and the joined bytes.
bool decode_continuation(ExactSource& src, const JpegHeader& h, uint64_t n,
                         const DecoderCheckpoint& cp, const std::vector<uint8_t>& prefix,
                         uint64_t q, uint64_t cap, uint64_t target, uint64_t initial,
                         bool want_trailer, std::vector<uint8_t>& joined, uint64_t& index_out) {
  uint64_t have = std::min(cap, initial);
  for (;;) {
    auto bytes = src.view(q, have);
    if (!bytes) return false;
    joined.assign(prefix.begin(), prefix.end());
    joined.insert(joined.end(), bytes->begin(), bytes->end());
    McuDecoder d(h, joined, 0, n);
    d.restore(cp, joined);
    bool failed = false;
    while (d.counter() < target) {
      if (!d.decode_mcu()) {
        failed = true;
        break;
      }
    }
    if (failed && d.hit_end() && have < cap) {
      have = std::min(cap, have * 4);
      continue;
    }
    if (failed) return false;
    index_out = d.byte_index();
    // The end marker after the last MCU may lie past the bytes read so far.
    if (want_trailer && index_out + 2 > joined.size() && have < cap) {
      have = std::min(cap, have * 4);
      continue;
    }
    return true;
  }
}

}  // namespace

std::optional<JpegFragments> reassemble_bifragment_jpeg_in(ExactSource& src, uint64_t start) {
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

  auto fwd = decode_forward(src, start, cap, h, n);
  if (!fwd || fwd->all_decoded) return std::nullopt;
  const uint64_t u = fwd->break_index;

  std::vector<uint64_t> splits;
  if (u < kCluster) return std::nullopt;
  const uint64_t c = u / kCluster * kCluster;
  for (uint64_t k = 0; k < 3 && c >= kCluster * (k + 1); ++k) splits.push_back(c - k * kCluster);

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
    // p <= u, and the head holds the bytes up to u.
    prefix.assign(fwd->head.begin() + static_cast<ptrdiff_t>(cp->byte_index),
                  fwd->head.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(p, fwd->head.size())));
    const uint64_t probe_target = std::min(n, cp->counter + kProbeMcus);
    for (uint64_t k = 0; k < kProbes; ++k) {
      const uint64_t q = start + p + k * kCluster;
      if (q >= total) break;
      uint64_t index = 0;
      const uint64_t probe_len = std::min(total - q, kProbeRead);
      if (!decode_continuation(src, h, n, *cp, prefix, q, probe_len, probe_target, probe_len,
                               false, joined, index)) {
        continue;
      }
      // Taken: the rest must decode to the last MCU and end with FF D9.
      const uint64_t full = std::min(total - q, kSecondMax);
      if (!decode_continuation(src, h, n, *cp, prefix, q, full, n, kInitialRead, true, joined,
                               index)) {
        return std::nullopt;
      }
      if (index + 2 > joined.size() || joined[index] != 0xFF || joined[index + 1] != 0xD9) {
        return std::nullopt;
      }
      return JpegFragments{p, q, index + 2 - prefix.size()};
    }
  }
  return std::nullopt;
}

std::optional<JpegFragments> reassemble_bifragment_jpeg(ReadSeek& reader, uint64_t start,
                                                        uint64_t total) {
  WindowedReader w(reader, total);
  return reassemble_bifragment_jpeg_in(w, start);
}

}  // namespace kd
