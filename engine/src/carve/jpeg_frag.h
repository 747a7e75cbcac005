// Two-fragment JPEG reassembly: a photo whose first clusters lie at the carve
// start and whose rest lies further on, with other data in between.
//
// The decoding of the first piece breaks somewhat after the true split (the
// bytes that follow it often decode for a while): split points are tried at
// every step back from the break over 256 KiB, the most plausible first, and
// after each the next 4 MiB are probed at every step for bytes that continue
// the decoding.  The step is the volume's cluster size where that is below
// 4,096 (fragment_step), else 4,096; where no cluster size is known (0) the
// 4 KiB bounds are searched first, then the 512-byte ones.
//
// The search is deterministic for given volume bytes, start, total and step,
// so the recovery and the preview, given the scan's step, find the same
// pieces the scan found.
#pragma once

#include <cstdint>
#include <optional>

#include "carve/windowed_reader.h"
#include "common/byte_reader.h"

namespace kd {

struct JpegFragments {
  uint64_t first_len = 0;      // a multiple of the step, at least one step, from the carve start
  uint64_t second_offset = 0;  // where the second piece begins on the volume
  uint64_t second_len = 0;     // up to and including the end marker FF D9

  bool operator==(const JpegFragments&) const = default;
};

// Searches src (bounded by src.total()) for the second piece of the JPEG at start.
// step is the volume's cluster size (0 when not known).
std::optional<JpegFragments> reassemble_bifragment_jpeg_in(ExactSource& src, uint64_t start,
                                                           uint64_t step = 0);
// The same over a new WindowedReader on reader bounded by total.
std::optional<JpegFragments> reassemble_bifragment_jpeg(const ByteReader& reader, uint64_t start,
                                                        uint64_t total, uint64_t step = 0);

}  // namespace kd
