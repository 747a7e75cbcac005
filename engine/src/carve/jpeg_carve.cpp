#include "carve/jpeg_carve.h"

#include <algorithm>
#include <optional>

#include "carve/jpeg.h"
#include "carve/jpeg_frag.h"

namespace kd {

Carve carve_jpeg(ScanBuffer& buf, const CarveFormat& jpeg, uint64_t start, uint64_t total, uint64_t fragment_step) {
  Carve out;
  // Neither the marker walk nor the header parse accepts bytes that do not
  // begin FF D8 FF, so nothing more is read for them.
  const auto head = buf.take(start, 3);
  if (head.size() < 3 || head[2] != 0xFF) return out;
  const std::optional<uint64_t> len = window_scan(buf, jpeg, start, std::min(jpeg.window, total - start));
  if (buf.stopped()) return out;
  const bool accepted = len && *len > 0 && *len <= total - start;
  bool decodes_whole = false;
  bool only_scan = false;
  if (accepted) {
    auto bytes = buf.view(start, *len);
    JpegScanCheck check;
    if (bytes) check = inspect_jpeg_scan(*bytes);
    if (check.completeness != JpegCompleteness::Incomplete) {
      // Decoded to its end marker, or a frame the decoder cannot judge.
      out.kind = Carve::OnePiece;
      out.length = out.size = *len;
      out.score = check.completeness == JpegCompleteness::Complete ? kCarvedCompleteScore : kCarvedScore;
      return out;
    }
    decodes_whole = check.first_scan_whole;
    only_scan = check.only_scan;
  }
  // A first scan that decodes whole is not broken, unless it is the only
  // scan and no end marker follows it: the bytes after a split (text, another
  // photo's data) can decode through to the last MCU.  The two-piece search
  // decodes an unbroken scan through and finds nothing.
  if (!decodes_whole || only_scan) {
    if (auto f = reassemble_bifragment_jpeg_in(buf, start, fragment_step)) {
      out.kind = Carve::TwoPieces;
      out.length = f->first_len;
      out.size = f->first_len + f->second_len;
      out.score = kCarvedFragmentedScore;
      out.second_offset = f->second_offset;
      return out;
    }
  }
  if (decodes_whole && !buf.stopped()) {
    out.kind = Carve::OnePiece;
    out.length = out.size = *len;
    out.score = kCarvedUnverifiedJpegScore;
  }
  return out;
}

}  // namespace kd
