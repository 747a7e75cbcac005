// The MFT read ahead of the pass that parses it: a thread of its own reads
// the records in pieces of whole records, in order, a few pieces ahead, so
// that parsing one piece and reading the next overlap.  The pieces are read
// past the page cache where the device allows it (O_DIRECT; the MFT is read
// once, caching it would only push everything else out), else with plain
// reads past the reader's block cache.  Every read is charged to the rate
// meter.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "device/device_reader.h"
#include "device/direct_reads.h"
#include "ntfs/attribute_value.h"
#include "ntfs/volume.h"

namespace kd {

class MftReadAhead {
 public:
  // Pieces of `per_piece` records (at least one) of records [0, count).
  MftReadAhead(const ntfs::NtfsVolume& volume, const CachedDeviceReader& device, uint64_t count, uint64_t per_piece);
  ~MftReadAhead();
  MftReadAhead(const MftReadAhead&) = delete;
  MftReadAhead& operator=(const MftReadAhead&) = delete;

  struct Piece {
    uint64_t first = 0;            // record number of the piece's first record
    uint64_t count = 0;            // records in the piece
    std::span<uint8_t> bytes;      // count records' room
    std::optional<size_t> placed;  // bytes placed (fewer at the MFT's end), none when a read failed
  };
  // The next piece in record order, waiting for it to be read; none past the
  // last.  The piece's bytes stay valid (and may be changed) until the next
  // call.
  std::optional<Piece> next();

 private:
  using Buffer = std::unique_ptr<uint8_t, void (*)(uint8_t*)>;
  // A buffer's bytes are the reading thread's while its slot is not
  // filled, the consumer's while it is.
  struct Slot {
    Piece piece;
    bool filled = false;
  };
  void run();
  std::optional<size_t> read_piece(ntfs::AttributeValue& mft, uint64_t offset, std::span<uint8_t> out)
      KD_REQUIRES(reading_);

  const ntfs::NtfsVolume& volume_;
  const uint64_t count_;
  const uint64_t per_piece_;
  const size_t piece_bytes_;
  const std::vector<Buffer> buffers_;  // one a slot
  ThreadRole reading_;
  const DirectReads reads_ KD_GUARDED_BY(reading_);
  Mutex mutex_;
  CondVar changed_;
  std::vector<Slot> slots_ KD_GUARDED_BY(mutex_);
  uint64_t next_piece_ KD_GUARDED_BY(mutex_) = 0;  // the consumer's next piece
  bool holding_ KD_GUARDED_BY(mutex_) = false;     // the consumer holds the slot of next_piece_ - 1
  bool stop_ KD_GUARDED_BY(mutex_) = false;
  // Started by the constructor, joined by the destructor.
  ThreadRole owner_;
  std::thread thread_ KD_GUARDED_BY(owner_);
};

}  // namespace kd
