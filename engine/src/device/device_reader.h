// The cached, rate-limited read-only byte stream over a raw disk or volume.
// Every byte the engine reads from source media goes through one of these.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/engine_error.h"
#include "common/read_seek.h"
#include "platform/block_device.h"

namespace kd {

// The process-wide read-rate limit in bytes per second.
inline constexpr uint64_t kDefaultScanSpeedLimit = 83'886'080;  // 80 MiB/s
uint64_t scan_speed_limit();
void set_scan_speed_limit(uint64_t bytes_per_second);
// No limit at all: reads are not metered.
inline constexpr uint64_t kNoScanSpeedLimit = UINT64_MAX;
// The top preset of the page's MiB/s values, which means no limit.
inline constexpr uint64_t kUnlimitedScanSpeedMb = 2048;
// The limit for a page-supplied MiB/s value: at least 1 MiB/s, times 1 MiB;
// kUnlimitedScanSpeedMb and above give kNoScanSpeedLimit.
uint64_t scan_speed_limit_from_mb(uint64_t mb_per_sec);

// Charges bytes fetched from a device to the process-wide meter.  Every 4 MiB
// the caller may have to wait so that all readers together keep to the limit;
// the wait happens outside the meter's lock (the caller reserves its slot).
void charge_read_rate_meter(uint64_t bytes);

class CachedDeviceReader final : public ReadSeek {
 public:
  static constexpr size_t kBlockSize = 65'536;
  static constexpr size_t kMaxBlocks = 32;
  // With large reads direct (recovery), a read of at least this many bytes
  // goes straight from the device into the caller's buffer in one read, at
  // any offset, past the cache: file data copied once would only push the
  // metadata out of it.  They are charged to the rate meter all the same.
  static constexpr size_t kDirectReadMin = 4 * kBlockSize;

  CachedDeviceReader(std::unique_ptr<platform::BlockDevice> device, uint64_t length,
                     uint64_t base_offset);
  CachedDeviceReader(CachedDeviceReader&&) noexcept = default;
  CachedDeviceReader& operator=(CachedDeviceReader&&) noexcept = default;
  // Hands its block buffers to the next reader of the process.
  ~CachedDeviceReader() override;

  // Copies up to dst.size() bytes from absolute device offset abs_offset.
  // Gives fewer than asked only at the end of the device's data.
  Result<size_t> read_cached_at(uint64_t abs_offset, std::span<uint8_t> dst);

  // ReadSeek: positions are relative to base_offset.
  IoResult<size_t> read(std::span<uint8_t> buf) override;
  IoResult<uint64_t> seek(SeekFrom pos) override;
  IoResult<uint64_t> stream_len() override;

  // Reads up to count bytes at a stream offset (fewer only at the data's end).
  IoResult<std::vector<uint8_t>> read_at(uint64_t stream_offset, size_t count);

  // Reads dst.size() bytes at a stream offset straight from the device, past
  // the block cache (for large sequential reads, and for retrying a failed
  // block piece by piece); charged to the rate meter like any other read.
  // Gives fewer bytes only at the device's end.
  Result<size_t> read_uncached_at(uint64_t stream_offset, std::span<uint8_t> dst);

  // Asks the OS to start reading length bytes at a stream offset into its
  // cache, without waiting (a recovery's next files while it writes the
  // current one).  Nothing is charged to the rate meter: the reads that take
  // the bytes are, and the caller keeps its hints a bounded way ahead of them.
  // The range is widened to whole cache blocks, which the reads that take
  // the bytes fetch.
  void read_ahead(uint64_t stream_offset, uint64_t length);

  uint64_t length() const { return length_; }
  uint64_t base_offset() const { return base_offset_; }
  platform::BlockDevice& device() { return *device_; }

  // Salvage mode (recovery): a block whose read fails is read again sector
  // by sector past the page cache; sectors that still fail are zero-filled
  // and counted instead of failing the read.  Off by default: the scans see
  // every read error.
  void set_salvage_unreadable(bool on) { salvage_ = on; }
  void set_large_reads_direct(bool on) { large_direct_ = on; }
  // The bytes handed out from unreadable sectors since the last call (each
  // time they are read), then the count starts again from 0.
  uint64_t take_unreadable_bytes() { return std::exchange(unreadable_bytes_, 0); }

  // Counters of device reads made by this reader (for tests and benchmarks).
  uint64_t device_reads() const { return device_reads_; }
  uint64_t device_bytes() const { return device_bytes_; }

 private:
  struct BadRange {
    uint32_t at = 0, len = 0;  // within the block
  };
  struct Block {
    std::unique_ptr<uint8_t[]> data;
    uint64_t start = 0;
    size_t valid_len = 0;
    std::vector<BadRange> bad;  // zero-filled unreadable sectors (salvage mode)
  };
  Result<Block*> fetch_block(uint64_t start);
  // The salvage retry of a failed block into spare_: gives its valid length.
  size_t read_block_by_sectors(uint64_t start, std::vector<BadRange>& bad);
  // A large read straight into dst; gives the count, or nothing when a read
  // failed (the caller then goes block by block).
  std::optional<size_t> read_direct(uint64_t abs_offset, std::span<uint8_t> dst);

  std::unique_ptr<platform::BlockDevice> device_;
  std::vector<Block> blocks_;  // most recently used first
  std::unique_ptr<uint8_t[]> spare_;  // the buffer the next miss reads into
  uint64_t position_ = 0;
  uint64_t length_ = 0;
  uint64_t base_offset_ = 0;
  uint64_t device_reads_ = 0;
  uint64_t device_bytes_ = 0;
  bool salvage_ = false;
  bool large_direct_ = false;
  bool direct_refused_ = false;  // the device refuses direct reads: retry buffered
  uint64_t unreadable_bytes_ = 0;
};

// Opens path read-only as a CachedDeviceReader of the given stream length
// whose stream position 0 is the absolute device offset base_offset.
Result<CachedDeviceReader> open_device_reader(const std::string& path, uint64_t length,
                                              uint64_t base_offset);

}  // namespace kd
