// The byte sink of one preview: it grows as bytes arrive and never holds
// more than its limit; a write that does not fit fills it to the limit and
// fails, so any read loop copying into it stops there.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/engine_error.h"

namespace kd {

class PreviewBuffer {
 public:
  explicit PreviewBuffer(uint64_t limit) : limit_(limit) {}

  // Appends what fits; fails with WriteZero "preview size limit reached"
  // when bytes are left over.  An empty write always succeeds.
  IoResult<void> write(std::span<const uint8_t> bytes);

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t> take() { return std::move(bytes_); }
  uint64_t limit() const { return limit_; }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t limit_;
};

}  // namespace kd
