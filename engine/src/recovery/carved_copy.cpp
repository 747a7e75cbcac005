#include "recovery/carved_copy.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace kd {

CopyResult copy_volume_range(ReadSeek& volume, uint64_t offset, uint64_t size, OutputFile& out) {
  const auto io_failure = [](IoError e) { return unexpected(EngineError::io(std::move(e)).text()); };
  if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return io_failure(IoError::custom(IoKind::InvalidInput, "negative seek position"));
  }
  if (auto s = volume.seek(SeekFrom::start(offset)); !s) return io_failure(std::move(s).error());
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(size, kCopyPieceBytes)));
  uint64_t left = size;
  while (left > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kCopyPieceBytes));
    const std::span<uint8_t> piece(buf.data(), n);
    if (auto r = volume.read_exact(piece); !r) return io_failure(std::move(r).error());
    if (auto w = out.write(piece); !w) return io_failure(std::move(w).error());
    left -= n;
  }
  return size;
}

}  // namespace kd

namespace kd {
// Provisional until the carving area lands: replaced by the real search.
CopyResult copy_bifragment_jpeg(ReadSeek&, uint64_t, uint64_t, OutputFile&) {
  return unexpected(std::string("no bifragment JPEG at this offset"));
}
}  // namespace kd
