// The reads of an acquisition's source: straight from the device into the
// job's own aligned buffers with direct I/O (past the page cache, which
// would fail a whole cached folio around one bad sector and push the user's
// own files out of memory), through the cache where the device refuses
// direct I/O, each read charged to the read-rate meter.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/engine_error.h"
#include "device/direct_reads.h"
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

// The display text of a failed source read, as the device reader words it.
std::string read_failure_text(const IoError& e);
inline constexpr const char* kEndOfDevice = "end of device";

// Reads of one source, by source position (the device offset less the
// source's base): the shared direct reads (device/direct_reads.h) over the
// watched device.  Not for concurrent use.
class SourceReads {
 public:
  SourceReads(std::unique_ptr<platform::BlockDevice> device, std::shared_ptr<DeviceWatch> watch,
              uint64_t base_offset, uint64_t length);

  // The unit of direct reads: the device's logical sector size (a power of
  // two from 512 to 64 KiB; anything else reads as 512).
  uint32_t sector() const { return reads_.sector(); }
  uint64_t length() const { return reads_.length(); }

  // Reads buf.size() bytes at source position pos into buf, which must be
  // aligned to 4096 with pos and buf.size() multiples of sector() (the end
  // of the source excepted: a read there may ask for less, and the device's
  // bytes past the source are read into the buffer's spare room up to the
  // next sector boundary).  Gives the count of the source's bytes read,
  // below buf.size() only where the device's data ends.
  IoResult<size_t> read(uint64_t pos, std::span<uint8_t> buf, size_t room) { return reads_.read(pos, buf, room); }
  // One sector's bytes at pos (a multiple of sector()), at most the source's
  // end, through a buffer of its own; copied to dst.
  IoResult<size_t> read_sector(uint64_t pos, std::span<uint8_t> dst);

  // The device is gone: nothing more can be read.
  bool vanished() const { return watch_->vanished; }
  // Why, with the code of the failed read.
  EngineError gone() const;
  // Why reads go through the page cache: the device's refusal of direct I/O,
  // or a source that does not start on a sector boundary; empty while every
  // read is direct.
  std::string direct_refusal() const { return reads_.direct_refusal(); }

 private:
  std::unique_ptr<platform::BlockDevice> device_;
  std::shared_ptr<DeviceWatch> watch_;
  DirectReads reads_;
  AlignedBuffer bounce_;  // one sector
};

}  // namespace kd::forensics
