#include "carve/scan_buffer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

namespace kd {

bool MemoryGate::acquire(const CancelFlag& cancel) {
  std::unique_lock<std::mutex> lock(mu_);
  while (taken_) {
    if (is_cancelled(cancel)) return false;
    freed_.wait_for(lock, std::chrono::milliseconds(20));
  }
  taken_ = true;
  return true;
}

void MemoryGate::release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    taken_ = false;
  }
  freed_.notify_one();
}

ScanBuffer::~ScanBuffer() {
  if (large_) gate_->release();
}

bool ScanBuffer::take_large() {
  if (!gate_ || large_) return true;
  if (!gate_->acquire(cancel_)) {
    cancelled_ = true;
    return false;
  }
  large_ = true;
  return true;
}

void ScanBuffer::drop_large() {
  if (!large_ || large_uses_ > 0 || size_ > small_cap_ / 2) return;
  // Back to a small store, so that the memory is given back.
  std::unique_ptr<uint8_t[]> fresh(new uint8_t[small_cap_]);
  if (size_) std::memcpy(fresh.get(), storage_.get() + start_, size_);
  storage_ = std::move(fresh);
  capacity_ = small_cap_;
  start_ = 0;
  fallback_.release();
  large_ = false;
  gate_->release();
}

uint64_t ScanBuffer::next_look(uint64_t start, uint64_t n, uint64_t window) const {
  const uint64_t m = std::min(window, n * 2);
  if (!gate_ || large_ || start < base_) return m;
  // Up to what a small store holds before the gate is needed (a read may
  // bring up to kReadSize more than asked).
  const uint64_t used = start - base_ + kReadSize;
  const uint64_t fit = small_cap_ > used ? small_cap_ - used : 0;
  return n < fit && m > fit ? fit : m;
}

void ScanBuffer::settle() { drop_large(); }

ScanBuffer::LargeUse::LargeUse(ScanBuffer& b) : b_(b) {
  took_ = b_.take_large();
  if (took_) ++b_.large_uses_;
}

ScanBuffer::LargeUse::~LargeUse() {
  if (took_) --b_.large_uses_;
}

void ScanBuffer::advance_to(uint64_t pos) {
  cursor_ = pos;
  const uint64_t keep_from = pos >= 16 ? pos - 16 : 0;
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

bool ScanBuffer::reserve_tail(size_t n) {
  if (start_ + size_ + n <= capacity_) return true;
  const size_t need = size_ + n;
  if (gate_ && need <= capacity_) {
    std::memmove(storage_.get(), storage_.get() + start_, size_);
    start_ = 0;
    return true;
  }
  if (!gate_ && (need <= capacity_ / 2 || (need <= capacity_ && start_ >= size_))) {
    std::memmove(storage_.get(), storage_.get() + start_, size_);
    start_ = 0;
    return true;
  }
  size_t cap = std::max<size_t>({capacity_ * 2, need * 2, 16u << 20});
  if (gate_) {
    constexpr size_t kStep = 1u << 20;
    cap = std::max<size_t>({capacity_ + capacity_ / 2, need + need / 4, 8 * kStep});
    cap = (cap + kStep - 1) / kStep * kStep;
    if (need <= small_cap_) {
      cap = std::min(cap, std::max(small_cap_, need));
    } else if (!take_large()) {
      return false;
    }
  }
  std::unique_ptr<uint8_t[]> fresh(new uint8_t[cap]);
  if (size_) std::memcpy(fresh.get(), storage_.get() + start_, size_);
  storage_ = std::move(fresh);
  capacity_ = cap;
  start_ = 0;
  return true;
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
    if (!reserve_tail(want)) break;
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
