/*
 * Answers exact byte ranges from one window in memory: a range inside it needs no read, and
 * another refills the window starting at the requested offset. The returned span points into the
 * window, so a refill or release invalidates it.
 */
#include "carve/windowed_reader.h"

#include <algorithm>
#include <limits>

namespace kd {

std::optional<std::vector<uint8_t>> ExactSource::read_exact_at(uint64_t offset, uint64_t length) {
  auto v = view(offset, length);
  if (!v) return std::nullopt;
  return std::vector<uint8_t>(v->begin(), v->end());
}

std::optional<std::span<const uint8_t>> WindowedReader::view(uint64_t offset, uint64_t length) {
  // Compared by subtraction because offset + length could wrap and pass the check against the
  // total.
  if (offset > std::numeric_limits<uint64_t>::max() - length) return std::nullopt;
  const uint64_t end = offset + length;
  if (end > total_length_) return std::nullopt;
  if (offset >= window_start_ && end <= window_start_ + window_.size()) {
    return std::span<const uint8_t>(window_).subspan(static_cast<size_t>(offset - window_start_),
                                                     static_cast<size_t>(length));
  }
  // A window larger than memory can address is refused rather than attempted.
  const uint64_t want = std::min<uint64_t>(total_length_ - offset,
                                           std::max<uint64_t>(length, kMinWindow));
  if (want > std::numeric_limits<size_t>::max() / 2) return std::nullopt;
  // An offset no reader can be positioned at leaves the window as it was.
  if (static_cast<int64_t>(offset) < 0) return std::nullopt;
  window_.clear();
  window_start_ = 0;
  window_.resize(static_cast<size_t>(want));
  size_t got = 0;
  while (got < window_.size()) {
    auto n = reader_.read_at(offset + got, std::span<uint8_t>(window_).subspan(got));
    if (!n) {
      window_.clear();
      return std::nullopt;
    }
    // Data may end early: what arrived stays as the window, and the view fails only if that is
    // shorter than length.
    if (*n == 0) break;
    got += *n;
  }
  window_.resize(got);
  window_start_ = offset;
  if (got < length) return std::nullopt;
  return std::span<const uint8_t>(window_).subspan(0, static_cast<size_t>(length));
}

}  // namespace kd
