/*
 * Copies the leading part of a write that fits, then reports whether bytes were left over.
 */
#include "preview/preview_buffer.h"

#include <algorithm>

namespace kd {

IoResult<void> PreviewBuffer::write(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  // With limit 10 and 6 bytes held, room is 4.
  const uint64_t room = limit_ - std::min<uint64_t>(limit_, bytes_.size());
  const size_t n = static_cast<size_t>(std::min<uint64_t>(room, bytes.size()));
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
  if (n < bytes.size()) return unexpected(IoError::custom(IoKind::WriteZero, "preview size limit reached"));
  return {};
}

}  // namespace kd
