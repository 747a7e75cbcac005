// The narrow platform interface to raw media: a device (or an image file)
// opened read-only, read at absolute offsets.  One implementation per OS.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/engine_error.h"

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
  // Asks the OS to start reading the range into its cache now, without
  // waiting for it (a hint: nothing fails, nothing is read into the caller).
  virtual void advise_willneed(uint64_t offset, uint64_t length) {
    (void)offset;
    (void)length;
  }
  // The same read past the page cache (O_DIRECT), so that a failure is the
  // device's answer for exactly these sectors and not for a whole cached
  // page around them.  offset and buf.size() must be multiples of the
  // logical sector size and buf.data() aligned to 4096.  Fails with
  // EOPNOTSUPP or EINVAL when the device or its file system refuses direct
  // I/O (see direct_io_refused).
  virtual IoResult<size_t> read_direct_at(uint64_t offset, std::span<uint8_t> buf) {
    (void)offset;
    (void)buf;
    return unexpected(IoError::from_errno(EOPNOTSUPP));
  }
};

// True for the errors by which a device refuses direct I/O itself (as
// opposed to failing the sectors asked for).
inline bool direct_io_refused(const IoError& e) {
  return e.kind == IoKind::Os && (e.os_code == EINVAL || e.os_code == EOPNOTSUPP);
}

// Opens a device node or an image file for reading only.  Fails with Platform
// "open({path}) failed: {os text}".
Result<std::unique_ptr<BlockDevice>> open_block_device(const std::string& path);

}  // namespace kd::platform
