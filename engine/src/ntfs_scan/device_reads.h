// Reads of a scan's read-ahead threads: straight from the device under a
// CachedDeviceReader (whose block cache and counters belong to the scan's
// own thread), past the page cache (O_DIRECT) where the device, the buffer
// and the offsets allow it, else plain reads.  Every byte read is charged to
// the rate meter.  One per thread.
#pragma once

#include <cstdint>
#include <span>

#include "common/read_seek.h"
#include "device/device_reader.h"
#include "platform/block_device.h"

namespace kd {

class DeviceReads final : public ReadSeek {
 public:
  // `direct_refused` is the caller's note that the device refuses direct
  // reads (then every read is a plain one).
  DeviceReads(CachedDeviceReader& reader, bool& direct_refused)
      : device_(reader.device()), base_(reader.base_offset()), length_(reader.length()),
        direct_refused_(direct_refused) {}

  IoResult<size_t> read(std::span<uint8_t> buf) override;
  IoResult<uint64_t> seek(SeekFrom pos) override {
    auto r = compute_seek(pos, pos_, length_);
    if (r) pos_ = *r;
    return r;
  }
  IoResult<uint64_t> stream_len() override { return length_; }

  // Direct reads want buffers, offsets and lengths aligned to this.
  static constexpr size_t kAlignment = 4096;

 private:
  size_t advance(size_t n);
  platform::BlockDevice& device_;
  uint64_t base_, length_;
  uint64_t pos_ = 0;
  bool& direct_refused_;
};

}  // namespace kd
