// The markers that end a PDF ("%%EOF", and the next file's "%PDF-" header)
// found in a volume's bytes as they are read, and the PDF carver's end
// decided from those markers alone: a PDF candidate whose end lies far
// ahead is decided as the scan reads on, without holding its window.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "carve/windowed_reader.h"
#include "carve/zip_end_index.h"

namespace kd {

// One "%%EOF" or "%PDF-" marker.
struct PdfMarker {
  uint64_t at = 0;
  bool eof = false;  // "%%EOF"; else "%PDF-"
  // For "%%EOF": the tail after it, decided from the bytes after the marker
  // (tail_known: all the bytes it may depend on were there).
  bool tail_known = false;
  bool update_follows = false;
  uint8_t tail_end = 0;  // the end of line: bytes past the marker's five
};

// Appends, in order, the markers that start in [from, to) and whose five
// bytes are in bytes (the volume's bytes from offset base on).
void find_pdf_markers(std::span<const uint8_t> bytes, uint64_t base, uint64_t from, uint64_t to,
                      std::vector<PdfMarker>& out);

// The PDF end finder's walk over the window [start, start + window), one
// marker at a time.  Feed every marker with an offset in [next(), covered)
// and then covered; the answer is Undecided until the markers decide or
// cover the window.  src answers the bytes after a "%%EOF" whose tail is not
// known or is cut by the window's end.
class PdfEndProbe {
 public:
  PdfEndProbe(uint64_t start, uint64_t window) : start_(start), window_(window) {}
  uint64_t start() const { return start_; }
  uint64_t window_end() const { return start_ + window_; }
  uint64_t next() const { return std::max(next_, start_ + 5); }
  const ZipEndDecision& decision() const { return d_; }
  bool decided() const { return d_.verdict != ZipEndVerdict::Undecided; }

  void feed(const PdfMarker& m, ExactSource& src);
  void covered(uint64_t covered);
  // The answer found some other way (from the window's bytes).
  void set_decision(const ZipEndDecision& d) { d_ = d; }

 private:
  void decide_at_end();
  uint64_t start_;
  uint64_t window_;
  uint64_t next_ = 0;
  uint64_t last_end_ = 0;  // past the last "%%EOF" an update follows, from start
  ZipEndDecision d_;
};

}  // namespace kd
