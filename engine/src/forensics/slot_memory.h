// The buffers a pipeline's threads hand each other: a fixed number of slots
// of one size in one mapping, aligned for direct I/O, asked to be backed by
// huge pages (a fresh small page costs a fault on first touch, and tens of
// MiB of them cost a good part of a second in a virtual machine).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"

namespace kd::forensics {

class SlotMemory {
 public:
  // count slots of slot_bytes each (a multiple of 4096).
  static IoResult<SlotMemory> make(size_t count, size_t slot_bytes);
  SlotMemory() = default;
  ~SlotMemory();
  SlotMemory(SlotMemory&& o) noexcept;
  SlotMemory& operator=(SlotMemory&& o) noexcept;
  SlotMemory(const SlotMemory&) = delete;
  SlotMemory& operator=(const SlotMemory&) = delete;

  uint8_t* slot(size_t i) const { return base_ + i * slot_bytes_; }
  size_t slot_bytes() const { return slot_bytes_; }

 private:
  uint8_t* base_ = nullptr;
  size_t mapped_ = 0;
  size_t slot_bytes_ = 0;
};

}  // namespace kd::forensics
