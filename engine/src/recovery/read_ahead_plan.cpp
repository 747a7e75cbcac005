#include "recovery/read_ahead_plan.h"

#include <algorithm>

namespace kd {
namespace {

// Ranges closer than this are read ahead as one: the gap costs less than a
// second request.
constexpr uint64_t kMergeGap = 64 * 1024;

// Sizes come from the page: a sum of them stops at the largest value.
uint64_t add_sizes(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

ReadAheadPlan::Window ReadAheadPlan::window_for_limit(uint64_t bytes_per_second, size_t data_files) {
  constexpr uint64_t kMin = 256 * 1024, kMax = 8 * 1024 * 1024;
  return {std::clamp<uint64_t>(bytes_per_second / 10, kMin, kMax), 64, std::min<size_t>(data_files, 64)};
}

void ReadAheadPlan::flush_pending() {
  if (pending_.length == 0) return;
  hint_(pending_);
  pending_ = {};
}

void ReadAheadPlan::add(const RecoverRequest& r, ReadAhead what) {
  scratch_.clear();
  ranges_of_(r, what, scratch_);
  for (VolumeRange v : scratch_) {
    // A large file's start: the OS's own read-ahead follows its reads.
    v.length = std::min(v.length, window_.bytes);
    if (v.length == 0) continue;
    if (v.offset > UINT64_MAX - v.length) continue;  // wraps: no such range
    const uint64_t end = pending_.offset + pending_.length;
    if (pending_.length > 0 && v.offset >= pending_.offset &&
        (v.offset <= end || v.offset - end <= kMergeGap)) {
      pending_.length = std::max(end, v.offset + v.length) - pending_.offset;
    } else {
      flush_pending();
      pending_ = v;
    }
  }
}

void ReadAheadPlan::before(size_t i) {
  if (i >= count_) return;
  while (!hinted_.empty() && hinted_.front().first < i) {
    hinted_bytes_ -= std::min(hinted_bytes_, hinted_.front().second);
    hinted_.pop_front();
  }
  next_ = std::max(next_, i);  // files passed unhinted
  const auto ahead_files = [&] { return next_ - i; };
  // Refilled once half the window has been taken (by the measure that
  // filled it), so that one hint covers many small files.
  const bool refill = next_ == i || (hinted_bytes_ < window_.bytes / 2 && ahead_files() < window_.files / 2);
  if (refill) {
    while (next_ < count_ && (next_ == i || (hinted_bytes_ < window_.bytes && ahead_files() < window_.files))) {
      if (const RecoverRequest* r = file_at_(next_)) {
        add(*r, ReadAhead::Locations);
        hinted_.emplace_back(next_, r->size);
        hinted_bytes_ = add_sizes(hinted_bytes_, r->size);
      }
      ++next_;
    }
    flush_pending();
  }
  if (window_.data_files == 0) return;
  next_data_ = std::max(next_data_, i);
  if (next_data_ > i && next_data_ - i > window_.data_files / 2) return;
  const size_t data_end = std::min(count_, i + 1 + window_.data_files);
  for (; next_data_ < data_end; ++next_data_) {
    if (const RecoverRequest* r = file_at_(next_data_)) add(*r, ReadAhead::Data);
  }
  flush_pending();
}

}  // namespace kd
