/*
 * Copies carved data from the volume to an output file in bounded pieces, either as one contiguous
 * range or as the two fragments of a JPEG that are searched for again first. Both return the byte
 * count on success; a failure midway leaves the earlier pieces already written to the output.
 */
#include "recovery/carved_copy.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "carve/jpeg_frag.h"
#include "carve/windowed_reader.h"
#include "scan/volume_cluster.h"

namespace kd {

CopyResult copy_volume_range(const ByteReader& volume, uint64_t offset, uint64_t size, OutputFile& out,
                             std::vector<uint8_t>& scratch) {
  const auto io_failure = [](IoError e) { return unexpected(EngineError::io(std::move(e)).text()); };
  if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return io_failure(IoError::custom(IoKind::InvalidInput, "negative seek position"));
  }
  ByteCursor at(volume, offset);
  const size_t want = static_cast<size_t>(std::min<uint64_t>(size, kCopyPieceBytes));
  // Grows but never shrinks, so a later, smaller file reuses the buffer; the spans below are cut
  // to n because it may be larger than needed.
  if (scratch.size() < want) scratch.resize(want);
  uint8_t* const buf = scratch.data();
  uint64_t left = size;
  while (left > 0) {
    // A size of 2,500,000 gives two pieces of 1,048,576 and a last one of 402,848; a size of 0
    // skips the loop and succeeds with 0.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kCopyPieceBytes));
    const std::span<uint8_t> piece(buf, n);
    if (auto r = at.read_exact(piece); !r) return io_failure(std::move(r).error());
    if (auto w = out.write(piece); !w) return io_failure(std::move(w).error());
    left -= n;
  }
  return size;
}

CopyResult copy_bifragment_jpeg(const ByteReader& volume, uint64_t start, uint64_t volume_length, OutputFile& out) {
  const auto pieces = reassemble_bifragment_jpeg(volume, start, volume_length, volume_cluster_size(volume));
  if (!pieces) return unexpected(std::string("no bifragment JPEG at this offset"));
  WindowedReader window(volume, volume_length);
  // Both positions count from the start of the volume, and the order here is the order in the
  // output.
  const struct {
    uint64_t at, len;
  } parts[] = {{start, pieces->first_len}, {pieces->second_offset, pieces->second_len}};
  for (const auto& p : parts) {
    for (uint64_t done = 0; done < p.len;) {
      const uint64_t n = std::min<uint64_t>(p.len - done, kCopyPieceBytes);
      auto bytes = window.view(p.at + done, n);
      if (!bytes) return unexpected(std::string("fragment unreadable"));
      if (auto w = out.write(*bytes); !w) return unexpected(w.error().text());
      done += n;
    }
  }
  return pieces->first_len + pieces->second_len;
}

}  // namespace kd
