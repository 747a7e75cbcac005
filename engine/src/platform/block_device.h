// The narrow platform interface to raw media: a device (or an image file)
// opened read-only, read at absolute offsets.  One implementation per OS.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "disk/engine_error.h"

namespace kd::platform {

class BlockDevice {
 public:
  virtual ~BlockDevice() = default;
  // Reads up to buf.size() bytes at the absolute offset.  Gives the count
  // read, which is below buf.size() only at the device's end; an error in the
  // middle of the range is an error, never a short count.
  virtual IoResult<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) = 0;
  // The device's size in bytes as the OS reports it (0 when unknown).
  virtual IoResult<uint64_t> size() = 0;
  // The device's logical sector size (512 for image files).
  virtual uint32_t logical_sector_size() = 0;
  // Reads like read_at, past the OS's page cache where the device allows it,
  // so that an unreadable sector fails only its own read and not the whole
  // cached page around it.  The sector retry of a failed block reads with
  // this, one logical sector at a time.  Devices without such a path read as
  // read_at does.
  virtual IoResult<size_t> read_uncached_at(uint64_t offset, std::span<uint8_t> buf) { return read_at(offset, buf); }
};

// Opens a device node or an image file for reading only.  Fails with Platform
// "open({path}) failed: {os text}".
Result<std::unique_ptr<BlockDevice>> open_block_device(const std::string& path);

}  // namespace kd::platform
