#include "carve/scan_buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kd {

void ScanBuffer::advance_to(uint64_t pos) {
  cursor_ = pos;
  const uint64_t keep_from = pos >= kKeepBehind ? pos - kKeepBehind : 0;
  if (keep_from >= held_end()) {
    start_ = 0;
    size_ = 0;
    base_ = keep_from;
    return;
  }
  if (keep_from > base_) {
    const size_t drop = static_cast<size_t>(keep_from - base_);
    start_ += drop;
    size_ -= drop;
    base_ = keep_from;
  }
}

void ScanBuffer::reserve_tail(size_t n) {
  if (start_ + size_ + n <= capacity_) return;
  if (size_ + n <= capacity_ / 2 || (size_ + n <= capacity_ && start_ >= size_)) {
    std::memmove(storage_.get(), storage_.get() + start_, size_);
    start_ = 0;
    return;
  }
  const size_t cap = std::max<size_t>({capacity_ * 2, (size_ + n) * 2, 16u << 20});
  std::unique_ptr<uint8_t[]> fresh(new uint8_t[cap]);
  if (size_) std::memcpy(fresh.get(), storage_.get() + start_, size_);
  storage_ = std::move(fresh);
  capacity_ = cap;
  start_ = 0;
}

void ScanBuffer::extend_to(uint64_t end) {
  end = std::min(end, total_);
  while (held_end() < end && !data_end_ && !stopped()) {
    if (is_cancelled(cancel_)) {
      cancelled_ = true;
      break;
    }
    const uint64_t from = held_end();
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadSize, total_ - from));
    auto sought = reader_.seek(SeekFrom::start(from));
    if (!sought) {
      error_ = sought.error();
      break;
    }
    reserve_tail(want);
    uint8_t* dst = storage_.get() + start_ + size_;
    size_t got = 0;
    while (got < want) {
      auto n = reader_.read(std::span<uint8_t>(dst + got, want - got));
      if (!n) {
        error_ = n.error();
        break;
      }
      if (*n == 0) {
        data_end_ = true;
        break;
      }
      got += *n;
    }
    size_ += got;
  }
}

std::span<const uint8_t> ScanBuffer::take(uint64_t start, uint64_t n) {
  if (start < base_) return {};
  const uint64_t end = start > std::numeric_limits<uint64_t>::max() - n ? total_ : start + n;
  extend_to(end);
  if (start >= held_end()) return {};
  const uint64_t have = std::min(end, held_end()) - start;
  return {at(start), static_cast<size_t>(have)};
}

std::optional<std::span<const uint8_t>> ScanBuffer::view(uint64_t offset, uint64_t length) {
  if (offset > std::numeric_limits<uint64_t>::max() - length) return std::nullopt;
  const uint64_t end = offset + length;
  if (end > total_) return std::nullopt;
  if (offset >= base_ && end <= cursor_ + kHoldAhead) {
    extend_to(end);
    if (end > held_end()) return std::nullopt;
    return std::span<const uint8_t>(at(offset), static_cast<size_t>(length));
  }
  return fallback_.view(offset, length);
}

}  // namespace kd
