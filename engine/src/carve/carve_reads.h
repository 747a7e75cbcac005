// What a carving worker reads through: the volume's reader itself (safe for
// every worker at once, its cache and read-rate meter in the path of every
// byte), stopped by the pass's stop flag and shown to the pass's observer.
// Given the volume's direct reads, a read into memory on a 4 KiB bound from
// a sector bound of the device (the carving buffer's long reads ahead) goes
// straight from the device past the page cache and the block cache, charged
// to the read-rate meter there; the rest of it shorter than a sector, every
// other read, and a direct read that failed (bad sectors, read round as
// below) go through the volume's reader.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "common/byte_reader.h"
#include "common/cancel_flag.h"
#include "common/mutex.h"
#include "device/direct_reads.h"

namespace kd {

// The unreadable bytes the workers of a pass read round, each counted once
// however many times it was read.  Safe for every worker at once.
class UnreadableBytes {
 public:
  void add(std::span<const UnreadableRun> runs) KD_EXCLUDES(mu_);
  uint64_t total() const KD_EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::map<uint64_t, uint64_t> ends_ KD_GUARDED_BY(mu_);  // start -> end, disjoint, not touching
  uint64_t total_ KD_GUARDED_BY(mu_) = 0;
};

// Sees the bytes a read brought (their offset, the bytes), on the reading
// thread right after the read.
using ReadObserver = std::function<void(uint64_t offset, std::span<const uint8_t> bytes)>;

class CarveReads final : public ByteReader {
 public:
  // Once stop is set, reads fail ("carving stopped"), so that a worker does
  // not read again after a cancel.  observe, when given, outlives the reads.
  // With unreadable given, reads go round unreadable sectors (see
  // ByteReader::read_salvaging_at) and count them there; the observer sees
  // them as zeros.
  CarveReads(const ByteReader& reader, uint64_t length, const CancelFlag& stop, const ReadObserver* observe = nullptr,
             UnreadableBytes* unreadable = nullptr, const DirectReads* direct = nullptr)
      : reader_(reader),
        length_(length),
        stop_(stop),
        observe_(observe && *observe ? observe : nullptr),
        unreadable_(unreadable),
        direct_(direct) {}
  IoResult<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override;
  uint64_t length() const override { return length_; }

 private:
  // The whole sectors of a read straight from the device, when it can go
  // so; none when it cannot or failed (the volume's reader reads it then).
  std::optional<size_t> read_direct(uint64_t offset, std::span<uint8_t> buf) const;

  const ByteReader& reader_;
  uint64_t length_;
  const CancelFlag& stop_;
  const ReadObserver* observe_;
  UnreadableBytes* const unreadable_;
  const DirectReads* const direct_;  // over the same source as reader_, or none
};

}  // namespace kd
