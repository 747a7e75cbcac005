#include "carve/carve_reads.h"

#include <algorithm>
#include <iterator>

namespace kd {

void UnreadableBytes::add(std::span<const UnreadableRun> runs) {
  MutexLock lock(mu_);
  for (const UnreadableRun& r : runs) {
    if (r.length == 0) continue;
    uint64_t lo = r.offset, hi = r.offset + r.length;
    // Join every run it overlaps or touches.
    auto it = ends_.upper_bound(lo);
    if (it != ends_.begin() && std::prev(it)->second >= lo) --it;
    while (it != ends_.end() && it->first <= hi) {
      lo = std::min(lo, it->first);
      hi = std::max(hi, it->second);
      total_ -= it->second - it->first;
      it = ends_.erase(it);
    }
    ends_.emplace(lo, hi);
    total_ += hi - lo;
  }
}

uint64_t UnreadableBytes::total() const {
  MutexLock lock(mu_);
  return total_;
}

IoResult<size_t> CarveReads::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  if (is_cancelled(stop_)) return unexpected(IoError::custom(IoKind::Other, "carving stopped"));
  IoResult<size_t> n = size_t{0};
  if (unreadable_) {
    std::vector<UnreadableRun> runs;
    n = reader_.read_salvaging_at(offset, buf, runs);
    if (!runs.empty()) unreadable_->add(runs);
  } else {
    n = reader_.read_at(offset, buf);
  }
  if (observe_ && n && *n > 0) (*observe_)(offset, std::span<const uint8_t>(buf.data(), std::min(*n, buf.size())));
  return n;
}

}  // namespace kd
