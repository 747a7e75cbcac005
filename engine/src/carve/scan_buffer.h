// The carving loop's read-ahead over the range being carved.  Bytes are read
// once, in order, and kept while some candidate may still look at them; the
// end finders and JPEG checks of a candidate read through the same buffer,
// so a file's bytes are not read again from the device to examine it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "carve/windowed_reader.h"
#include "carve/end_record_board.h"
#include "common/cancel_flag.h"
#include "common/byte_reader.h"
#include "common/mutex.h"

namespace kd {

// Permission, among the buffers of a pass's workers, to hold more than a
// worker's share of memory: one buffer at a time may hold a medium store
// (twice the share: a photo of several MiB), and one a large one (a
// carver's longest look).  A worker that needs more waits for it, so the
// pass's memory stays bounded (with at most kMaxWorkers workers, whatever
// the number of cores).  A buffer may wait for the large permission while it
// holds a medium one, never the other way round, and gives back what it
// holds before any other wait, so no two buffers can wait for each other.
class MemoryGate {
 public:
  enum class Size { Medium, Large };
  static constexpr unsigned kMediumHolders = 1;
  static constexpr unsigned kLargeHolders = 1;
  // Workers of a pass at most, each with its share.
  static constexpr unsigned kMaxWorkers = 8;

  // Waits until the permission (or, for a medium one, a large one) is free
  // and takes it; what it took, or nothing when cancel was set first.
  std::optional<Size> acquire(Size size, const CancelFlag& cancel) KD_EXCLUDES(mu_);
  void release(Size size) KD_EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar freed_;
  unsigned medium_taken_ KD_GUARDED_BY(mu_) = 0;
  unsigned large_taken_ KD_GUARDED_BY(mu_) = 0;
};

// Bytes mapped for the buffer alone, so that a store given up goes back to
// the system at once (not into the allocator's free lists).
class PageStore {
 public:
  PageStore() = default;
  explicit PageStore(size_t n);
  ~PageStore();
  PageStore(PageStore&& o) noexcept : p_(o.p_), n_(o.n_) { o.p_ = nullptr, o.n_ = 0; }
  PageStore& operator=(PageStore&& o) noexcept;
  uint8_t* get() const { return p_; }
  size_t size() const { return n_; }
  // Grows or shrinks the mapping in place where the system can (the bytes
  // before n stay); a store grown this way never holds its old and new
  // bytes at once.
  void resize(size_t n);

 private:
  uint8_t* p_ = nullptr;
  size_t n_ = 0;
};

struct CarveFormat;

// How much of a candidate's window the loop looks at first.
inline constexpr uint64_t kFirstLook = 65'536;

class ScanBuffer final : public ExactSource {
 public:
  static constexpr uint64_t kReadSize = 1'048'576;
  static constexpr uint64_t kMinRead = 65'536;
  // How far past the scan position a view is served from the buffer; views
  // further on (a box walk over a large video) go through a small window.
  static constexpr uint64_t kHoldAhead = 100ull << 20;
  // A view that begins further than this past the held bytes (a header a
  // walk jumps to over a long chunk or tag) is read through the small
  // window rather than by reading everything up to it.
  static constexpr uint64_t kNearAhead = 4ull << 20;
  // A fallback window larger than this is given back between candidates.
  static constexpr size_t kMinWindowKept = 1u << 20;
  // Bytes kept before the scan position: header offsets, and the frame
  // header a carver looks at before a database page.
  static constexpr uint64_t kKeepBehind = 64;

  ScanBuffer(const ByteReader& reader, uint64_t total, const CancelFlag& cancel);
  ~ScanBuffer() override;
  ScanBuffer(const ScanBuffer&) = delete;
  ScanBuffer& operator=(const ScanBuffer&) = delete;

  // Holds at most small_capacity bytes unless it has one of the gate's
  // permissions (a medium store holds up to twice that), which it takes when
  // it needs more and gives back once the bytes it still holds fit again.  Without a gate the buffer grows as it must.
  void set_memory_gate(MemoryGate* gate, size_t small_capacity) {
    gate_ = gate;
    small_cap_ = small_capacity;
  }

  // From now on, after each read the buffer reads the next piece of the
  // source ahead, on a thread of its own, into the room its store already
  // has (no more memory): the worker carves what it holds while the device
  // reads.  The read-ahead is taken only when the bytes asked for next begin
  // where it began; one that failed or came short is read again the usual
  // way.  For the workers of a parallel pass.
  void read_ahead();

  // From now on the end records of run r's first bytes go to board as
  // they are read (until end_record_zone).
  void set_record_zone(EndRecordBoard* board, size_t r);
  void end_record_zone();

  // Where the end records of the held bytes stop being whole: the held end
  // less kEndRecordReach, or the held end where the data ends there.
  uint64_t records_limit() const;
  // The ZIP end records (PDF markers) with offsets in [from, to) of the held
  // bytes, each found once however many candidates ask; to at most
  // records_limit().  False where the bytes are not held or there are too
  // many to keep: then they must be read some other way.
  bool zip_end_records(uint64_t from, uint64_t to, std::vector<ZipEndRecord>& out);
  bool pdf_markers(uint64_t from, uint64_t to, std::vector<PdfMarker>& out);

  uint64_t total() const override { return total_; }
  std::optional<std::span<const uint8_t>> view(uint64_t offset, uint64_t length) override;

  // Up to n bytes from start, reading ahead as needed; fewer only at the end
  // of the data, after a read error or a cancellation.
  std::span<const uint8_t> take(uint64_t start, uint64_t n);

  // The next, larger look at a window of which n bytes from start did not decide.
  uint64_t next_look(uint64_t start, uint64_t n, uint64_t window) const;
  // Called between candidates: gives back memory that is no longer needed.
  void settle();
  // Gives back every byte held and the gate's permission (before a wait for
  // others); the bytes are read again if asked for.
  void release();

  // The scan position: bytes before it (less a few for header offsets) may go.
  void advance_to(uint64_t pos);
  // Reads so that the buffer holds the bytes up to end (at most total).
  void extend_to(uint64_t end);

  uint64_t held_begin() const { return base_; }
  uint64_t held_end() const { return base_ + size_; }
  const uint8_t* at(uint64_t offset) const { return storage_.get() + start_ + (offset - base_); }
  bool data_ended() const { return data_end_; }
  bool cancelled() const { return cancelled_; }
  const std::optional<IoError>& error() const { return error_; }
  bool stopped() const { return cancelled_ || error_.has_value(); }

 private:
  const ByteReader& reader_;
  uint64_t total_;
  const CancelFlag& cancel_;
  WindowedReader fallback_;
  // The read ahead in flight, if any: waited for, and its bytes taken when
  // keep is true and they follow the held ones.  Every change of the store
  // or of the held bytes' place settles it first.
  void settle_ahead(bool keep);
  void start_ahead();
  struct Ahead;
  std::unique_ptr<Ahead> ahead_;
  // Makes room for n more bytes after the held ones; false when it waited
  // for the gate and was cancelled.
  bool reserve_tail(size_t n);
  // Takes the gate's permission for a store of need bytes; false when it
  // was cancelled while waiting.
  bool take_room(size_t need);
  // Gives back the gate's permission it holds, if any.
  void give_back_room();
  size_t medium_cap() const { return 2 * small_cap_; }
  // What a store shrinks back to once it holds little (never past the share).
  size_t base_store() const;
  // The held bytes lie in the store at their source offset's place within
  // 4 KiB (the store starts on a page), so that a read from a 4 KiB bound
  // of the source lands on a 4 KiB bound of memory and goes straight from
  // the device into the store (see CarveReads); a store holds kPlace bytes
  // more than its capacity for that, and the buffer starts afresh on a
  // 4 KiB bound at or before the position asked for.
  static constexpr size_t kPlace = 4096;
  size_t place() const { return static_cast<size_t>(base_ % kPlace); }
  // Moves the held bytes into a new store of cap bytes.
  void move_to_store(size_t cap);
  // Moves the held bytes to the front of the store, at their place.
  void move_to_front();
  void index_zone();
  // Indexes the held bytes up to to; false as zip_end_records.
  bool index_records(uint64_t from, uint64_t to);
  static constexpr size_t kMaxIndexRecords = 1u << 16;
  EndRecords records_;  // in order, from the firsts on
  size_t zip_first_ = 0;
  size_t pdf_first_ = 0;
  uint64_t indexed_to_ = 0;
  uint64_t index_full_until_ = 0;  // too many records before here
  uint64_t index_epoch_ = 0;       // the epoch_ the index was made in
  uint64_t epoch_ = 1;             // changes whenever the held bytes start afresh
  struct Zone {
    EndRecordBoard* board = nullptr;
    size_t run = 0;
    uint64_t end = 0;
    uint64_t indexed_to = 0;  // every record before it was published
    EndRecords found;
  } zone_;
  MemoryGate* gate_ = nullptr;
  size_t small_cap_ = 0;
  enum class Room { Small, Medium, Large } room_ = Room::Small;  // the gate's permission held
  int idle_settles_ = 0;

  // The held bytes are storage_[start_, start_ + size_), the source's bytes
  // from base_ on, start_ at base_'s place (start_ % kPlace == place()).
  // Storage is not zero-filled and is moved down only when the tail runs out
  // of room.
  PageStore storage_;
  size_t capacity_ = 0;
  size_t start_ = 0;
  size_t size_ = 0;
  uint64_t base_ = 0;
  uint64_t cursor_ = 0;
  bool data_end_ = false;
  bool cancelled_ = false;
  std::optional<IoError> error_;
};

// The format's end finder over the window [start, start + window) of the
// bytes buf holds: it looks at a small part of the window first and at more
// only while the finder cannot decide.  None when it refuses, or when the
// buffer stopped (a read error, a cancel).
std::optional<uint64_t> window_scan(ScanBuffer& buf, const CarveFormat& f, uint64_t start, uint64_t window);

}  // namespace kd
