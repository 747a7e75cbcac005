// The tests' block device: bytes in memory, read at absolute offsets as a
// disk is, with what a test needs to see or to provoke.
//
//   auto dev = std::make_unique<testing::MemoryDevice>(bytes);
//   dev->bad = {{65'536 + 10, 1}};  // a read touching that byte fails (EIO)
//   MemoryDevice* d = dev.get();
//   CachedDeviceReader reader(std::move(dev), bytes.size(), 0);
//   ... EXPECT_EQ(d->reads, 1);
//
// The faults are set before the reads begin (or between reads of one
// thread); the counters may be read while other threads read.  hold() makes
// every read wait until release(), so that a test can act (cancel, say)
// while a read is under way instead of counting on a slow read rate.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "platform/block_device.h"

namespace kd::testing {

class MemoryDevice final : public platform::BlockDevice {
 public:
  struct Range {
    uint64_t offset = 0;
    uint64_t length = 0;
  };

  // Direct reads (past the page cache):
  enum class Direct {
    Unsupported,  // not offered, as by the base device (EOPNOTSUPP, not counted)
    Served,       // checked as the kernel would (aligned memory, whole sectors at a sector offset:
                  // a misaligned read fails the test), then read as plain reads are
    Refused,      // refused with EINVAL, as where a file system takes O_DIRECT at open but not in reads
  };

  explicit MemoryDevice(std::vector<uint8_t> data, Direct direct = Direct::Unsupported, uint32_t sector = 512)
      : direct(direct), data_(std::move(data)), sector_(sector) {}

  IoResult<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) override;
  IoResult<size_t> read_direct_at(uint64_t offset, std::span<uint8_t> buf) override;
  IoResult<uint64_t> size() override { return static_cast<uint64_t>(data_.size()); }
  uint32_t logical_sector_size() override { return sector_; }
  void advise_willneed(uint64_t offset, uint64_t length) override;

  // Faults.
  Direct direct;
  std::vector<Range> bad;  // a read that touches one fails with EIO
  bool fail_all = false;   // every read fails with EIO

  // Counters.
  std::atomic<int> reads{0};         // every read, plain or direct
  std::atomic<int> plain_reads{0};
  std::atomic<int> direct_reads{0};
  // The read-ahead hints given, in order.
  std::vector<std::pair<uint64_t, uint64_t>> advised() const;

  // From now on every read waits until release() (reads already past the
  // gate go on).
  void hold();
  void release();
  // Waits until a read waits at the gate.
  void wait_for_held_read();

 private:
  IoResult<size_t> copy(uint64_t offset, std::span<uint8_t> buf);
  void pass_gate();

  const std::vector<uint8_t> data_;
  const uint32_t sector_;
  mutable Mutex mu_;
  CondVar changed_;
  std::vector<std::pair<uint64_t, uint64_t>> advised_ KD_GUARDED_BY(mu_);
  bool held_ KD_GUARDED_BY(mu_) = false;
  int waiting_ KD_GUARDED_BY(mu_) = 0;
};

// A device over data whose reads fail (EIO) where they touch one of the bad
// ranges, as a disk with unreadable sectors.
std::unique_ptr<MemoryDevice> failing_device(std::vector<uint8_t> data, std::vector<MemoryDevice::Range> bad);

}  // namespace kd::testing
