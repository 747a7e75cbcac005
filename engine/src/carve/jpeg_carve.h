// The JPEG carve: which candidates are taken, how each is scored, and when
// the two-piece search runs.  The checks themselves are the decoder's
// (carve/jpeg.h) and the two-piece search's (carve/jpeg_frag.h) beside it.
#pragma once

#include <cstdint>

#include "carve/carve_record.h"
#include "carve/formats.h"
#include "carve/scan_buffer.h"

namespace kd {

// A photo in two pieces that the search put together.
inline constexpr uint8_t kCarvedFragmentedScore = 40;
// A JPEG whose first scan decodes whole but is not followed by its end marker
// (more scans, or bytes before FF D9), and which no second piece completes.
inline constexpr uint8_t kCarvedUnverifiedJpegScore = 35;

// The carve of the JPEG candidate at start of a range of total bytes (start
// below total), read through buf.  The marker walk gives a length; the
// candidate is one piece when its first scan decodes to the end marker, or
// when the decoder cannot judge it (a progressive photo); else the
// two-piece search looks for its second piece (steps of fragment_step), and
// failing that a first scan that decoded whole is kept as one piece
// unverified.
Carve carve_jpeg(ScanBuffer& buf, const CarveFormat& jpeg, uint64_t start, uint64_t total, uint64_t fragment_step);

}  // namespace kd
