// Reading a failing source the way rescue tools do, over a window of the
// copy's buffers:
//
//  1. copy: every chunk is read in one large read; where one fails, the
//     copy skips ahead (the skip doubling while reads keep failing) and
//     reads in small clusters for a while after;
//  2. retry: the skipped ranges are read, in larger reads still;
//  3. trim: each run of failed reads is read sector by sector from both of
//     its edges inward, up to the first sector that fails on each side;
//  4. scrape: what lies between is read sector by sector; inside a long run
//     of failing sectors the scrape skips ahead too, and the sectors it
//     skips are read from their far edge back, up to the first that fails.
//
// No sector is read more than twice: once in a large read (pass 1 or 2) and,
// when that read failed, at most once on its own.  Sectors that still fail
// are zeros in the buffers and are listed.  A sector passed over by the
// scrape inside a run of failures lay in a failed read and between sectors
// that failed on their own: it is listed with them, not read again (the
// count is given by not_retried_bytes()).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/expected.h"
#include "forensics/records.h"
#include "forensics/source_reads.h"

namespace kd::forensics {

struct RescueTuning {
  uint64_t big_read = 256 << 10;        // a read while all is well
  uint64_t retry_read = 1 << 20;        // a read of a skipped range
  uint64_t cluster = 64 << 10;          // a read near failures
  uint64_t careful_span = 32ull << 20;  // how far past a failure the small reads go on
  uint64_t first_skip = 64 << 10;       // the skip after a failed read, doubled after each next one
  uint64_t max_skip = 16ull << 20;
  uint32_t scrape_run = 8;              // failing sectors in a row before the scrape skips
};

// Which pass the rescue is in (for progress).
enum class RescuePass { Copy = 0, Retry = 1, Trim = 2, Scrape = 3 };
const char* rescue_pass_name(RescuePass p);

class SourceRescue {
 public:
  // The buffer for source position pos up to the end of the chunk that
  // holds it, and the room behind it (for a last partial sector).
  struct Memory {
    std::span<uint8_t> bytes;
    size_t room = 0;
  };
  using WindowMemory = std::function<Memory(uint64_t pos)>;
  using Cancelled = std::function<bool()>;
  using Tick = std::function<void()>;

  explicit SourceRescue(SourceReads& reads, RescueTuning tuning = {});

  // Pass 1 over one chunk of the window, [pos, pos + mem.bytes.size()).
  // Fails only when the device has gone.
  Result<void> copy(uint64_t pos, Memory mem);
  // Whether the window holds ranges still to retry.
  bool pending() const { return !pending_.empty(); }
  // Passes 2 to 4 over everything pending; the window is then complete
  // (every byte read or zeroed).  Fails when the device has gone or
  // cancelled() answers true (asked before every read); tick() is called
  // after every read.
  Result<void> retry(const WindowMemory& memory, const Cancelled& cancelled, const Tick& tick);
  // The unreadable ranges of the window, in order (neighbours with the same
  // error joined); the window starts afresh after.
  std::vector<UnreadableRange> take_ranges();

  RescuePass pass() const { return pass_.load(std::memory_order_relaxed); }
  // Bytes of the window that are yet to be read again.
  uint64_t retry_bytes() const { return retry_bytes_.load(std::memory_order_relaxed); }
  // Listed as unreadable without a read of their own (see above).
  uint64_t not_retried_bytes() const { return not_retried_; }
  // Reads made so far that failed (for tests and benchmarks).
  uint64_t failed_reads() const { return failed_reads_; }

 private:
  struct Region {
    uint64_t start = 0, end = 0;
    bool tried = false;  // read once, in a read that failed
    std::string error;   // that read's failure
  };
  struct Bad {
    uint64_t start = 0, length = 0;
    std::string error;
  };

  // A large read of [pos, end) into mem; the part that does not read is pending.
  Result<bool> read_span(uint64_t pos, uint64_t end, Memory mem);
  void add_pending(uint64_t start, uint64_t end, bool tried, std::string error, std::span<uint8_t> zero);
  // One sector on its own: true when it read, else it is listed bad.
  bool sector_reads(uint64_t pos, const WindowMemory& memory, std::string* error);
  void mark_bad(uint64_t pos, uint64_t len, std::string error, const WindowMemory& memory);
  uint64_t sector_len(uint64_t pos) const;
  Result<void> trim_and_scrape(const Region& r, const WindowMemory& memory, const Cancelled& cancelled,
                                              const Tick& tick);
  void update_retry_bytes();
  // Between two reads of the later passes: the device, the progress, the flag.
  Result<void> between_reads(const Cancelled& cancelled, const Tick& tick);

  SourceReads& reads_;
  RescueTuning t_;
  std::vector<Region> pending_;
  std::vector<Bad> bad_;
  uint64_t skip_ = 0;           // the current skip; 0 while reads succeed
  uint64_t skip_to_ = 0;        // positions below this are skipped by pass 1
  uint64_t careful_until_ = 0;  // positions below this are read in clusters
  uint64_t not_retried_ = 0;
  uint64_t failed_reads_ = 0;
  std::atomic<RescuePass> pass_{RescuePass::Copy};
  std::atomic<uint64_t> retry_bytes_{0};
};

}  // namespace kd::forensics
