#include "forensics/slot_memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <utility>

namespace kd::forensics {

IoResult<SlotMemory> SlotMemory::make(size_t count, size_t slot_bytes) {
  if (count == 0 || slot_bytes == 0 || slot_bytes % 4096 != 0 || count > SIZE_MAX / slot_bytes) {
    return unexpected(IoError::from_errno(EINVAL));
  }
  const size_t n = count * slot_bytes;
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return unexpected(IoError::from_errno(errno));
  // Only a hint: without huge pages the slots work the same.
  (void)::madvise(p, n, MADV_HUGEPAGE);
  SlotMemory m;
  m.base_ = static_cast<uint8_t*>(p);
  m.mapped_ = n;
  m.slot_bytes_ = slot_bytes;
  return m;
}

SlotMemory::~SlotMemory() {
  if (base_) ::munmap(base_, mapped_);
}

SlotMemory::SlotMemory(SlotMemory&& o) noexcept
    : base_(std::exchange(o.base_, nullptr)),
      mapped_(std::exchange(o.mapped_, 0)),
      slot_bytes_(std::exchange(o.slot_bytes_, 0)) {}

SlotMemory& SlotMemory::operator=(SlotMemory&& o) noexcept {
  if (this != &o) {
    if (base_) ::munmap(base_, mapped_);
    base_ = std::exchange(o.base_, nullptr);
    mapped_ = std::exchange(o.mapped_, 0);
    slot_bytes_ = std::exchange(o.slot_bytes_, 0);
  }
  return *this;
}

}  // namespace kd::forensics
