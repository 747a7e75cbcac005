#include "carve/carve_reads.h"

#include <algorithm>

namespace kd {

IoResult<size_t> CarveReads::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  if (is_cancelled(stop_)) return unexpected(IoError::custom(IoKind::Other, "carving stopped"));
  IoResult<size_t> n = reader_.read_at(offset, buf);
  if (observe_ && n && *n > 0) (*observe_)(offset, std::span<const uint8_t>(buf.data(), std::min(*n, buf.size())));
  return n;
}

}  // namespace kd
