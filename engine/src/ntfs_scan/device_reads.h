// Reads of a scan's read-ahead threads: straight from the device under a
// CachedDeviceReader (past its block cache: data read once would only push
// the scan's metadata out of it), past the page cache (O_DIRECT) where the
// device, the buffer and the offsets allow it, else plain reads.  Every byte
// read is charged to the rate meter.  One per thread.
#pragma once

#include <cstdint>
#include <span>

#include "common/byte_reader.h"
#include "device/device_reader.h"
#include "platform/block_device.h"

namespace kd {

class DeviceReads final : public ByteReader {
 public:
  // `direct_refused` is the caller's note that the device refuses direct
  // reads (then every read is a plain one).
  DeviceReads(const CachedDeviceReader& reader, bool& direct_refused)
      : device_(reader.device()), base_(reader.base_offset()), length_(reader.length()),
        direct_refused_(direct_refused) {}

  IoResult<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override;
  uint64_t length() const override { return length_; }

  // Direct reads want buffers, offsets and lengths aligned to this.
  static constexpr size_t kAlignment = 4096;

 private:
  platform::BlockDevice& device_;
  uint64_t base_, length_;
  bool& direct_refused_;
};

}  // namespace kd
