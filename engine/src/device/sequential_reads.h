// A long sequential pass's reads, ahead of the pass: a thread of its own
// reads the pass's ranges of the source in order, in large pieces, into a
// few aligned buffers of its own through DirectReads (past the page cache
// where the device allows it, charged to the read-rate meter), so that
// reading the next piece and looking at this one overlap and the device is
// never idle while the pass works.
//
//   SequentialReads ahead(reads, {{offset, length}, ...});
//   while (auto piece = ahead.next()) { ... piece->bytes ... }
//
// A piece whose read failed comes with its error and no bytes; the pass may
// read it again in smaller reads of its own (a sector or a cluster at a
// time).  Destroying the reader stops the thread after the read in hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "common/engine_error.h"
#include "common/mutex.h"
#include "device/direct_reads.h"

namespace kd {

// A run of bytes of a source, by source position.
struct ReadRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// The ranges of a pass one after the other, none after the last; called on
// the reading thread, so that a pass whose ranges are many need not list
// them all first.
using ReadRangeSource = std::function<std::optional<ReadRange>()>;

struct SequentialReadOptions {
  size_t piece_bytes = 8u << 20;  // at most this many bytes a piece
  size_t slots = 3;               // pieces read and waiting, the one the pass holds included
  uint64_t unit = 1;              // a piece is a whole number of units from its range's start (a cluster, say)
};

class SequentialReads {
 public:
  using Options = SequentialReadOptions;

  // Reads the ranges in the order given (an empty range is passed over),
  // each cut into pieces of at most piece_bytes (at least one unit).  A
  // piece is read as whole sectors from the one that holds its first byte,
  // so that it goes past the page cache.  reads outlives this.
  SequentialReads(const DirectReads& reads, std::vector<ReadRange> ranges, Options options = {});
  SequentialReads(const DirectReads& reads, ReadRangeSource ranges, Options options = {});
  // The same over any reader (one in memory, say), read as the pieces lie.
  SequentialReads(const ByteReader& reader, ReadRangeSource ranges, Options options = {});
  ~SequentialReads();
  SequentialReads(const SequentialReads&) = delete;
  SequentialReads& operator=(const SequentialReads&) = delete;

  struct Piece {
    uint64_t offset = 0;       // source position of the piece
    uint64_t length = 0;       // its length in its range
    // The bytes read: fewer than length only at the end of the device's
    // data; empty when the read failed.
    std::span<const uint8_t> bytes;
    std::optional<IoError> error;  // the read failed
  };
  // The next piece in order, waiting until it is read; none after the last.
  // Its bytes stay valid until the next call.
  std::optional<Piece> next();

  // False when the buffers could not be had (no piece is read then: next()
  // gives none at once).
  bool ok() const { return ok_; }

 private:
  // A slot's buffer is the reading thread's while the slot is not filled,
  // the consumer's while it is.
  struct Slot {
    Piece piece;
    bool filled = false;
  };
  SequentialReads(const ByteReader& reader, uint32_t sector, bool aligned, ReadRangeSource ranges, Options options);
  void run();
  // The next piece, in order: source position and length.
  bool next_piece(uint64_t& offset, uint64_t& length) KD_REQUIRES(producing_);
  Piece read_piece(uint64_t offset, uint64_t length, const AlignedBuffer& buf) const;

  const ByteReader& reader_;
  const uint32_t sector_;  // reads are whole ones of these...
  const bool aligned_;     // ...from a sector boundary of the device, when set
  const size_t piece_bytes_;
  const std::vector<AlignedBuffer> buffers_;  // one a slot
  const bool ok_;
  // The reading thread's: the ranges and its place in its range.
  ThreadRole producing_;
  ReadRangeSource ranges_ KD_GUARDED_BY(producing_);
  ReadRange range_ KD_GUARDED_BY(producing_);
  uint64_t within_ KD_GUARDED_BY(producing_) = 0;

  Mutex mutex_;
  CondVar changed_;
  std::vector<Slot> slots_ KD_GUARDED_BY(mutex_);
  size_t produced_ KD_GUARDED_BY(mutex_) = 0;  // pieces read
  bool finished_ KD_GUARDED_BY(mutex_);        // the producer read the last piece
  bool stop_ KD_GUARDED_BY(mutex_) = false;
  size_t consumed_ KD_GUARDED_BY(mutex_) = 0;   // the consumer's next piece
  bool holding_ KD_GUARDED_BY(mutex_) = false;  // the consumer holds the slot of consumed_ - 1
  // Started by the constructor, joined by the destructor.
  ThreadRole owner_;
  std::thread thread_ KD_GUARDED_BY(owner_);
};

}  // namespace kd
