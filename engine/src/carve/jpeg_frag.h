// Two-fragment JPEG reassembly: a photo whose first clusters lie at the carve
// start and whose rest lies further on, with other data in between.
//
// The search is deterministic for given volume bytes, start and total, so the
// recovery and the preview find the same pieces the scan found.
#pragma once

#include <cstdint>
#include <optional>

#include "carve/windowed_reader.h"
#include "disk/read_seek.h"

namespace kd {

struct JpegFragments {
  uint64_t first_len = 0;      // a multiple of 4,096, at least 4,096, from the carve start
  uint64_t second_offset = 0;  // where the second piece begins on the volume
  uint64_t second_len = 0;     // up to and including the end marker FF D9

  bool operator==(const JpegFragments&) const = default;
};

// Searches src (bounded by src.total()) for the second piece of the JPEG at start.
std::optional<JpegFragments> reassemble_bifragment_jpeg_in(ExactSource& src, uint64_t start);
// The same over a new WindowedReader on reader bounded by total.
std::optional<JpegFragments> reassemble_bifragment_jpeg(ReadSeek& reader, uint64_t start,
                                                        uint64_t total);

}  // namespace kd
