// Large reads of a source straight from its device into the reader's own
// aligned buffers, past the page cache (O_DIRECT).  The long sequential
// passes (the FAT cluster search, the MFT, the acquisition's source reads,
// the deep scan) read each byte once: through the page cache they would
// copy every byte twice and push the user's own files out of memory, and
// through the 64 KiB block cache a third time.  That cache stays for the
// small, scattered reads of metadata.
//
// Where the device refuses direct I/O (a file system without it, a tmpfs
// image), or the source does not start on a sector boundary, the same reads
// go through the page cache into the same buffers.  Every byte read is
// charged to the process-wide read-rate meter, as every read of source
// media is.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "common/byte_reader.h"
#include "common/engine_error.h"
#include "platform/block_device.h"

namespace kd {

class CachedDeviceReader;

// Buffers, offsets and lengths of direct reads are aligned to this.
inline constexpr size_t kDirectAlignment = 4096;

// Memory for direct reads: its start aligned to kDirectAlignment, its size
// rounded up to a multiple of it.  Its bytes are not cleared.  Empty when
// the memory could not be had.
class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  explicit AlignedBuffer(size_t bytes);

  uint8_t* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  std::span<uint8_t> span() const { return {bytes_.get(), size_}; }
  bool empty() const { return size_ == 0; }

 private:
  struct Free {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t, Free> bytes_;
  size_t size_ = 0;
};

// The reads of one source (a volume: its device, where on the device it
// starts and how long it is), by source position.  Safe to call from
// several threads at once.  The device outlives it.
class DirectReads final : public ByteReader {
 public:
  DirectReads(platform::BlockDevice& device, uint64_t base_offset, uint64_t length);
  // The source of a cached device reader: its device, base offset and length.
  explicit DirectReads(const CachedDeviceReader& reader);

  // The unit of direct reads: the device's logical sector size (a power of
  // two from 512 to 64 KiB; anything else counts as 512).
  uint32_t sector() const { return sector_; }
  uint64_t base_offset() const { return base_; }

  // ByteReader.  A read whose buffer starts on kDirectAlignment and whose
  // position (on the device) and length are whole sectors goes past the page
  // cache; any other through it.  Fewer bytes than asked only at the end of
  // the device's data.  Reads are not limited by length().
  IoResult<size_t> read_at(uint64_t pos, std::span<uint8_t> buf) const override;
  uint64_t length() const override { return length_; }

  // The same for a buffer whose end is not a whole sector from pos (the
  // source's last bytes): room is how many bytes are writable from
  // buf.data() on; when the rest of the last sector fits in them, the read
  // covers it there, so that it still goes past the page cache.  Gives at
  // most buf.size().
  IoResult<size_t> read(uint64_t pos, std::span<uint8_t> buf, size_t room) const;

  // True while reads go past the page cache; once the device refused direct
  // I/O, every later read is a plain one.
  bool direct() const { return direct_.load(std::memory_order_relaxed); }
  // Why reads go through the page cache: the device's refusal of direct
  // I/O, or a source that does not start on a sector boundary; empty while
  // reads are direct.
  std::string direct_refusal() const;

  // Bytes read past the page cache, and through it (for tests and benchmarks).
  uint64_t direct_bytes() const { return direct_bytes_.load(std::memory_order_relaxed); }
  uint64_t plain_bytes() const { return plain_bytes_.load(std::memory_order_relaxed); }

 private:
  // Charged and counted.
  IoResult<size_t> read_plain(uint64_t abs, std::span<uint8_t> buf) const;
  bool direct_fits(uint64_t abs, std::span<const uint8_t> buf) const;
  void refuse(std::string why) const;

  platform::BlockDevice& device_;
  uint64_t base_ = 0;
  uint64_t length_ = 0;
  uint32_t sector_ = 512;
  mutable std::atomic<bool> direct_{true};
  mutable std::mutex refusal_mu_;
  mutable std::string refusal_;  // under refusal_mu_
  mutable std::atomic<uint64_t> direct_bytes_{0};
  mutable std::atomic<uint64_t> plain_bytes_{0};
};

}  // namespace kd
