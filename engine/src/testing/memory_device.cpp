/*
 * Serves reads from a byte vector. Plain and direct reads meet in copy(), which waits at the gate,
 * counts the read, applies the faults and then copies the bytes. A test thread and its readers
 * meet through mu_ and changed_: hold() closes the gate, a waiting reader announces itself, and
 * release() lets them all go on.
 */
#include "testing/memory_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kd::testing {

void MemoryDevice::pass_gate() {
  MutexLock lock(mu_);
  if (!held_) return;
  ++waiting_;
  // Wakes a test in wait_for_held_read(). Readers wait on the same condition variable for
  // release(), so each side checks its own state in a loop.
  changed_.notify_all();
  while (held_) changed_.wait(mu_);
  --waiting_;
}

IoResult<size_t> MemoryDevice::copy(uint64_t offset, std::span<uint8_t> buf) {
  pass_gate();
  ++reads;
  if (fail_all) return unexpected(IoError::from_errno(EIO));
  for (const Range& r : bad) {
    // Both ranges are half-open: with {65546, 1} bad, 10 bytes read at 65536 end at 65546 and
    // pass, while 11 bytes fail.
    if (offset < r.offset + r.length && r.offset < offset + buf.size()) return unexpected(IoError::from_errno(EIO));
  }
  if (offset >= data_.size()) return size_t{0};
  // A read that runs over the end is cut short: 512 bytes asked at 1000 of 1200 give 200.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), data_.size() - offset));
  std::memcpy(buf.data(), data_.data() + offset, n);
  return n;
}

IoResult<size_t> MemoryDevice::read_at(uint64_t offset, std::span<uint8_t> buf) {
  ++plain_reads;
  return copy(offset, buf);
}

IoResult<size_t> MemoryDevice::read_direct_at(uint64_t offset, std::span<uint8_t> buf) {
  if (direct == Direct::Unsupported) return unexpected(IoError::from_errno(EOPNOTSUPP));
  if (direct == Direct::Refused) return unexpected(IoError::from_errno(EINVAL));
  if (reinterpret_cast<uintptr_t>(buf.data()) % 4096 != 0 || offset % sector_ != 0 || buf.size() % sector_ != 0) {
    ADD_FAILURE() << "misaligned direct read at " << offset << " of " << buf.size();
    return unexpected(IoError::from_errno(EINVAL));
  }
  ++direct_reads;
  return copy(offset, buf);
}

void MemoryDevice::advise_willneed(uint64_t offset, uint64_t length) {
  MutexLock lock(mu_);
  advised_.push_back({offset, length});
}

std::vector<std::pair<uint64_t, uint64_t>> MemoryDevice::advised() const {
  MutexLock lock(mu_);
  return advised_;
}

void MemoryDevice::hold() {
  MutexLock lock(mu_);
  held_ = true;
}

void MemoryDevice::release() {
  {
    MutexLock lock(mu_);
    held_ = false;
  }
  changed_.notify_all();
}

void MemoryDevice::wait_for_held_read() {
  MutexLock lock(mu_);
  while (waiting_ == 0) changed_.wait(mu_);
}

std::unique_ptr<MemoryDevice> failing_device(std::vector<uint8_t> data, std::vector<MemoryDevice::Range> bad) {
  auto dev = std::make_unique<MemoryDevice>(std::move(data));
  dev->bad = std::move(bad);
  return dev;
}

}  // namespace kd::testing
