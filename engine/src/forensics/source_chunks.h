// Reading the source of an acquisition chunk by chunk, with every
// unreadable sector accounted for.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/expected.h"
#include "disk/device_reader.h"
#include "forensics/records.h"
#include "platform/block_device.h"

namespace kd::forensics {

// What a watched device saw go wrong for good: the device is gone.
struct DeviceWatch {
  bool vanished = false;
  uint64_t offset = 0;
  IoError error;
};

// A BlockDevice that notes when its device disappears (no such device or
// address, no medium) so a copy can stop instead of zero-filling the rest.
class WatchedDevice final : public platform::BlockDevice {
 public:
  WatchedDevice(std::unique_ptr<platform::BlockDevice> inner, std::shared_ptr<DeviceWatch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}
  IoResult<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) override;
  IoResult<size_t> read_direct_at(uint64_t offset, std::span<uint8_t> buf) override;
  IoResult<uint64_t> size() override { return inner_->size(); }
  uint32_t logical_sector_size() override { return inner_->logical_sector_size(); }

 private:
  IoResult<size_t> watch(uint64_t offset, IoResult<size_t> r);
  std::unique_ptr<platform::BlockDevice> inner_;
  std::shared_ptr<DeviceWatch> watch_;
};

bool is_vanished_device_error(const IoError& e);

// Reads chunks of a source from its CachedDeviceReader's device, each in one
// read, through the read-rate meter.  Where that read fails or comes back
// short, the rest of the chunk is read again one sector (the device's
// logical sector size) at a time, each sector once,
// with direct I/O so that the kernel fails only the sectors that really do
// not read (a cached read fails the whole page-cache folio around a bad
// sector); only sectors that still fail are zero-filled and listed.  Where
// the device refuses direct I/O, the sectors are read through the cache.
class SourceChunkReader {
 public:
  // The reader's device must be a WatchedDevice reporting to watch.
  SourceChunkReader(CachedDeviceReader& reader, std::shared_ptr<DeviceWatch> watch);

  // Fills buf with the source bytes from source offset pos.  Unreadable
  // sectors are zeros in buf and are added to ranges (offsets from the
  // source's start; neighbours with the same error joined within this call).
  // Fails only when the device has gone.
  Expected<void, std::string> read_chunk(uint64_t pos, std::span<uint8_t> buf,
                                         std::vector<UnreadableRange>& ranges);

  uint32_t sector_size() const { return sector_; }
  // Why the retry went through the page cache: the device's refusal of
  // direct I/O (empty while no retry was refused).
  const std::string& direct_refusal() const { return direct_refusal_; }

 private:
  void retry_by_sector(uint64_t abs_start, std::span<uint8_t> dst, std::vector<UnreadableRange>& ranges);
  std::string gone_text() const;

  CachedDeviceReader& reader_;
  std::shared_ptr<DeviceWatch> watch_;
  IoResult<size_t> read_sector(uint64_t abs, std::span<uint8_t> piece);

  uint32_t sector_ = 512;
  std::unique_ptr<uint8_t, void (*)(void*)> bounce_{nullptr, nullptr};  // one aligned sector
  bool direct_ok_ = true;
  std::string direct_refusal_;
};

}  // namespace kd::forensics
