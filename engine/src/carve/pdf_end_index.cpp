#include "carve/pdf_end_index.h"

#include <cstring>

#include "carve/formats.h"

namespace kd {

void find_pdf_markers(std::span<const uint8_t> bytes, uint64_t base, uint64_t from, uint64_t to,
                      std::vector<PdfMarker>& out) {
  const size_t size = bytes.size();
  if (size < 5 || to <= from || to <= base || from >= base + size) return;
  const uint8_t* d = bytes.data();
  size_t i = from > base ? static_cast<size_t>(from - base) : 0;
  const size_t end = static_cast<size_t>(std::min<uint64_t>(to - base, size - 4));
  while (i < end) {
    const void* hit = std::memchr(d + i, '%', end - i);
    if (!hit) break;
    const size_t p = static_cast<size_t>(static_cast<const uint8_t*>(hit) - d);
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
