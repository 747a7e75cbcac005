/*
 * Reads for a carving worker try the device's direct path first, fill whatever it left from the
 * volume's reader, and then show the bytes to the observer. Unreadable runs met on the way are
 * joined into one interval map that the workers share under its mutex.
 */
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
    // upper_bound gives the first run starting after lo, so only the one before it can reach lo,
    // and one step back is enough because kept runs never touch. With 0 to 512 held, adding 512 to
    // 1024 takes the old 512 off the total and stores 0 to 1024.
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

std::optional<size_t> CarveReads::read_direct(uint64_t offset, std::span<uint8_t> buf) const {
  if (!direct_ || !direct_->direct()) return std::nullopt;
  const uint32_t sector = direct_->sector();
  if (reinterpret_cast<uintptr_t>(buf.data()) % kDirectAlignment != 0 || offset > UINT64_MAX - direct_->base_offset() ||
      (direct_->base_offset() + offset) % sector != 0) {
    return std::nullopt;
  }
  // With 512-byte sectors, a 1300-byte buffer asks the device for 1024 bytes, and read_at() gets
  // the other 276 through the reader.
  const size_t whole = buf.size() / sector * sector;
  if (whole == 0) return std::nullopt;
  auto got = direct_->read_at(offset, buf.first(whole));
  if (!got) return std::nullopt;
  return std::min(*got, whole);
}

IoResult<size_t> CarveReads::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  if (is_cancelled(stop_)) return unexpected(IoError::custom(IoKind::Other, "carving stopped"));
  size_t done = 0;
  bool ended = false;
  if (const auto direct = read_direct(offset, buf)) {
    done = *direct;
    ended = done < buf.size() / direct_->sector() * direct_->sector();  // the device's end
  }
  IoResult<size_t> n = size_t{0};
  if (!ended && done < buf.size()) {
    const std::span<uint8_t> rest = buf.subspan(done);
    if (unreadable_) {
      std::vector<UnreadableRun> runs;
      n = reader_.read_salvaging_at(offset + done, rest, runs);
      if (!runs.empty()) unreadable_->add(runs);
    } else {
      n = reader_.read_at(offset + done, rest);
    }
    if (n) n = done + std::min(*n, rest.size());
  } else {
    n = done;
  }
  if (observe_ && n && *n > 0) (*observe_)(offset, std::span<const uint8_t>(buf.data(), std::min(*n, buf.size())));
  return n;
}

}  // namespace kd
