// The cached, rate-limited read-only ByteReader over a raw disk or volume.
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
#include "common/byte_reader.h"
#include "common/mutex.h"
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
// Ends every wait of charge_read_rate_meter at once and starts the meter
// afresh: a cancelled scan's readers stop waiting for the slots they
// reserved, and the next job does not inherit them.  A change of the limit
// does the same, so a raised limit takes effect at once.
void interrupt_read_rate_waits();

class CachedDeviceReader final : public ByteReader {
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
  // Gives fewer than asked only at the end of the device's data.  Safe to
  // call from several threads at once: the block cache is shared by them
  // under a lock held only to look a block up, insert it or copy from it,
  // never across a device read.
  Result<size_t> read_cached_at(uint64_t abs_offset, std::span<uint8_t> dst) const;

  // ByteReader: offsets relative to base_offset, through the block cache.
  // Reads are not limited by length().
  IoResult<size_t> read_at(uint64_t stream_offset, std::span<uint8_t> buf) const override;
  uint64_t length() const override { return length_; }
  // A failed block is read again sector by sector past the page cache, as in
  // salvage mode, for this read only; the sectors that still fail are
  // zero-filled and appended to unreadable (stream offsets), every time
  // they are handed out.  Reads that do not salvage still fail on them.
  IoResult<size_t> read_salvaging_at(uint64_t stream_offset, std::span<uint8_t> buf,
                                     std::vector<UnreadableRun>& unreadable) const override;

  // Reads up to count bytes at a stream offset (fewer only at the data's
  // end); a stream offset of 2^63 or more fails with "negative seek position".
  IoResult<std::vector<uint8_t>> read_bytes_at(uint64_t stream_offset, size_t count) const;

  // Reads dst.size() bytes at a stream offset straight from the device, past
  // the block cache (for large sequential reads, and for retrying a failed
  // block piece by piece); charged to the rate meter like any other read.
  // Gives fewer bytes only at the device's end.
  Result<size_t> read_uncached_at(uint64_t stream_offset, std::span<uint8_t> dst) const;

  // Asks the OS to start reading length bytes at a stream offset into its
  // cache, without waiting (a recovery's next files while it writes the
  // current one).  Nothing is charged to the rate meter: the reads that take
  // the bytes are, and the caller keeps its hints a bounded way ahead of them.
  // The range is widened to whole cache blocks, which the reads that take
  // the bytes fetch.
  void read_ahead(uint64_t stream_offset, uint64_t length) const;

  uint64_t base_offset() const { return base_offset_; }
  platform::BlockDevice& device() const { return *device_; }

  // Salvage mode (recovery): a block whose read fails is read again sector
  // by sector past the page cache; sectors that still fail are zero-filled
  // and counted instead of failing the read (unless the device has gone:
  // ENODEV, ENXIO, ENOMEDIUM).  Off by default: the scans see
  // every read error.  Set before the reader is shared.
  void set_salvage_unreadable(bool on) { salvage_ = on; }
  void set_large_reads_direct(bool on) { large_direct_ = on; }
  // Off: this reader's reads are not charged to the read-rate meter, and so
  // never wait for it (a preview: one file's bytes, asked for by a click,
  // which the limit on the scans' reading is not meant to hold up).  On by
  // default.  Set before the reader is shared.
  void set_metered(bool on) { metered_ = on; }
  // The bytes handed out from unreadable sectors since the last call (each
  // time they are read), then the count starts again from 0.
  uint64_t take_unreadable_bytes() { return state_->unreadable_bytes.exchange(0); }

  // Counters of device reads made by this reader (for tests and benchmarks).
  uint64_t device_reads() const { return state_->device_reads.load(std::memory_order_relaxed); }
  uint64_t device_bytes() const { return state_->device_bytes.load(std::memory_order_relaxed); }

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
  // What the reading threads share: the blocks (under mu), the counters.
  struct State {
    Mutex mu;
    std::vector<Block> blocks KD_GUARDED_BY(mu);  // most recently used first
    std::vector<std::unique_ptr<uint8_t[]>> spare KD_GUARDED_BY(mu);  // buffers for the next misses
    std::atomic<uint64_t> device_reads{0};
    std::atomic<uint64_t> device_bytes{0};
    std::atomic<uint64_t> unreadable_bytes{0};
    std::atomic<bool> direct_refused{false};  // the device refuses direct reads: retry buffered
  };
  // read_cached_at; salvaged, when given, makes the read salvage (see
  // read_salvaging_at) and takes the unreadable runs handed out.
  Result<size_t> read_blocks(uint64_t abs_offset, std::span<uint8_t> dst, std::vector<UnreadableRun>* salvaged) const;
  // The cached block that starts at start, moved to the front; nullptr on a
  // miss.  The caller holds the lock.
  Block* find_to_front(uint64_t start) const KD_REQUIRES(state_->mu);
  // Copies from the cached block that starts at start into dst from within;
  // gives the count copied and the block's valid length, or nothing on a
  // miss (also when a read that does not salvage would take zero-filled
  // sectors from it: it is read again and fails).
  std::optional<std::pair<size_t, size_t>> copy_cached(uint64_t start, size_t within, std::span<uint8_t> dst,
                                                       std::vector<UnreadableRun>* salvaged) const;
  // Reads the block at start from the device into the cache and copies from it as copy_cached does.
  Result<std::pair<size_t, size_t>> fetch_block(uint64_t start, size_t within, std::span<uint8_t> dst,
                                                std::vector<UnreadableRun>* salvaged) const;
  // Copies from block b (under the lock), counting its unreadable bytes.
  std::pair<size_t, size_t> copy_from(const Block& b, size_t within, std::span<uint8_t> dst,
                                      std::vector<UnreadableRun>* salvaged) const;
  // The salvage retry of a failed block into buf, its valid length into
  // valid; the error when the device itself has gone (see device_gone).
  std::optional<IoError> read_block_by_sectors(uint64_t start, uint8_t* buf, std::vector<BadRange>& bad,
                                               size_t& valid) const;
  // A device unplugged or its medium taken out: every read fails, and no
  // sector retry can read round it (it would only grind through the rest of
  // the disk), so the read fails as without salvage.
  static bool device_gone(const IoError& e);
  // A large read straight into dst; gives the count, or nothing when a read
  // failed (the caller then goes block by block).
  std::optional<size_t> read_direct(uint64_t abs_offset, std::span<uint8_t> dst) const;
  void count_device_read(size_t bytes) const;

  // Set before the reader is shared between threads, read only after.
  std::unique_ptr<platform::BlockDevice> device_;  // reads at a position, from any thread
  std::unique_ptr<State> state_;
  uint64_t length_ = 0;
  uint64_t base_offset_ = 0;
  bool salvage_ = false;
  bool large_direct_ = false;
  bool metered_ = true;
};

// Opens path read-only as a CachedDeviceReader of the given stream length
// whose offset 0 is the absolute device offset base_offset.
Result<CachedDeviceReader> open_device_reader(const std::string& path, uint64_t length,
                                              uint64_t base_offset);

}  // namespace kd
