#include "carve/pdf_end_index.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "carve/cpu_features.h"
#include "carve/formats.h"

namespace kd {

namespace {

// Both markers begin with "%%" or "%P": the first such pair at or after i
// and before end (end + 4 <= size), or end.  Sixteen (or thirty-two)
// positions at a time, then one at a time: a lone '%' is common in other data.
size_t next_marker_pair(const uint8_t* d, size_t i, size_t end, size_t size) {
  const __m128i pct = _mm_set1_epi8('%');
  const __m128i pee = _mm_set1_epi8('P');
  for (; i < end && i + 17 <= size; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + 1));
    const __m128i second = _mm_or_si128(_mm_cmpeq_epi8(b, pct), _mm_cmpeq_epi8(b, pee));
    const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, pct), second)));
    if (m != 0) return std::min(end, i + static_cast<size_t>(__builtin_ctz(m)));
  }
  for (; i < end; ++i) {
    if (d[i] == '%' && (d[i + 1] == '%' || d[i + 1] == 'P')) return i;
  }
  return end;
}

__attribute__((target("avx2"))) size_t next_marker_pair_avx2(const uint8_t* d, size_t i, size_t end, size_t size) {
  const __m256i pct = _mm256_set1_epi8('%');
  const __m256i pee = _mm256_set1_epi8('P');
  for (; i < end && i + 33 <= size; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i + 1));
    const __m256i second = _mm256_or_si256(_mm256_cmpeq_epi8(b, pct), _mm256_cmpeq_epi8(b, pee));
    const unsigned m =
        static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, pct), second)));
    if (m != 0) return std::min(end, i + static_cast<size_t>(__builtin_ctz(m)));
  }
  return next_marker_pair(d, i, end, size);
}

}  // namespace

void find_pdf_markers(std::span<const uint8_t> bytes, uint64_t base, uint64_t from, uint64_t to,
                      std::vector<PdfMarker>& out) {
  const size_t size = bytes.size();
  if (size < 5 || to <= from || to <= base || from >= base + size) return;
  const uint8_t* d = bytes.data();
  size_t i = from > base ? static_cast<size_t>(from - base) : 0;
  const size_t end = static_cast<size_t>(std::min<uint64_t>(to - base, size - 4));
  const auto next_pair = cpu_has_avx2() ? next_marker_pair_avx2 : next_marker_pair;
  while (i < end) {
    const size_t p = next_pair(d, i, end, size);
    if (p >= end) break;
    i = p + 1;
    PdfMarker m;
    m.at = base + p;
    if (std::memcmp(d + p, "%%EOF", 5) == 0) {
      m.eof = true;
      if (p + 5 + kPdfEofTailBytes <= size) {
        const PdfEofTail t = pdf_eof_tail(bytes.subspan(p, 5 + kPdfEofTailBytes), 5, true);
        m.tail_known = true;
        m.update_follows = t.update_follows;
        m.tail_end = static_cast<uint8_t>(t.end - 5);
      }
      out.push_back(m);
      i = p + 5;
    } else if (std::memcmp(d + p, "%PDF-", 5) == 0) {
      out.push_back(m);
      i = p + 5;
    }
  }
}

// The walk of the PDF end finder: the first "%%EOF" that no incremental
// update follows ends the file, a "%PDF-" header ends it at the last
// "%%EOF" before, and the window's end at the last one too.
void PdfEndProbe::feed(const PdfMarker& m, ExactSource& src) {
  if (decided() || m.at < next()) return;
  const uint64_t wend = window_end();
  if (m.at + 5 > wend) return;  // not looked at; the window's end decides
  next_ = m.at + 5;
  if (!m.eof) {
    decide_at_end();
    return;
  }
  const uint64_t e = m.at + 5;
  PdfEofTail t;
  if (m.tail_known && e + kPdfEofTailBytes <= wend) {
    t.end = e + m.tail_end;
    t.update_follows = m.update_follows;
  } else {
    // Cut by the window's end, as the finder sees it over the window.
    const uint64_t to = std::min(wend, e + kPdfEofTailBytes);
    const auto v = src.view(m.at, to - m.at);
    if (!v) {
      d_ = {ZipEndVerdict::Unreadable, 0};
      return;
    }
    t = pdf_eof_tail(*v, 5, true);
    t.end += m.at;
  }
  if (!t.update_follows) {
    const uint64_t len = t.end - start_;
    d_ = len >= 11 ? ZipEndDecision{ZipEndVerdict::Found, len} : ZipEndDecision{ZipEndVerdict::Reject, 0};
    return;
  }
  last_end_ = t.end - start_;
  next_ = t.end;
}

void PdfEndProbe::covered(uint64_t covered) {
  if (decided()) return;
  // A marker is looked at only with its five bytes inside the window.
  if (covered + 5 > window_end()) {
    decide_at_end();
    return;
  }
  next_ = std::max(next_, covered);
}

void PdfEndProbe::decide_at_end() {
  d_ = last_end_ >= 11 ? ZipEndDecision{ZipEndVerdict::Found, last_end_} : ZipEndDecision{ZipEndVerdict::Reject, 0};
}

}  // namespace kd
