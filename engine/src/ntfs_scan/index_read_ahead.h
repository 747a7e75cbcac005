// The directories' index blocks read ahead of the directory-index pass.
// While the MFT pass still runs, each directory record it meets hands over
// the volume ranges its "$I30" index allocation maps, and a few threads read
// them (past the page cache where the device allows it, charged to the rate
// meter) in the order the index pass will want them, never holding more
// than a bounded number of bytes.  The index pass reads through stream():
// a read that lies inside a range read ahead is served from memory; any
// other read, or one inside a range whose read failed or was not started
// yet, goes to the device as before, so the pass's results never depend on
// what was read ahead.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "common/byte_reader.h"
#include "common/mutex.h"
#include "device/device_reader.h"
#include "ntfs/volume.h"
#include "ntfs_scan/mft_record.h"

namespace kd {

// Index blocks are 4 KiB on every volume Windows formats; anything above
// this is damage, not a block to read.
inline constexpr uint64_t kMaxIndexBlockBytes = 1u << 20;
// The index pass reads a directory's blocks this many bytes at a time.
inline constexpr size_t kIndexPieceBytes = 1u << 20;

class IndexReadAhead {
 public:
  struct Range {
    uint64_t offset = 0;  // stream position
    uint64_t length = 0;
  };
  static constexpr size_t kThreads = 4;
  // Ranges are read into buffers of kIndexPieceBytes, at most this many.
  static constexpr size_t kMaxBuffers = 32;
  // At most this many ranges are taken (the pass reads the rest itself):
  // they are all handed over before the pass starts.
  static constexpr size_t kMaxRanges = 1u << 18;

  IndexReadAhead(const CachedDeviceReader& device, size_t threads = kThreads, size_t max_buffers = kMaxBuffers);
  ~IndexReadAhead();
  IndexReadAhead(const IndexReadAhead&) = delete;
  IndexReadAhead& operator=(const IndexReadAhead&) = delete;

  // The ranges of directory record `directory` (directories in ascending
  // order, each at most once); none once kMaxRanges were taken.
  void add(uint64_t directory, std::span<const Range> ranges);
  // The index pass has passed every directory below `directory`: their
  // ranges are dropped.
  void release_below(uint64_t directory);

  // Fills `out` from stream position `offset` when that lies inside one
  // range that was read whole; false otherwise (the caller reads it).
  bool copy(uint64_t offset, std::span<uint8_t> out);

  // A stream that serves reads from the ranges read ahead, else from
  // `fallback`.
  class Stream final : public ByteReader {
   public:
    Stream(IndexReadAhead& ahead, const ByteReader& fallback) : ahead_(ahead), fallback_(fallback) {}
    IoResult<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override;
    uint64_t length() const override { return fallback_.length(); }

   private:
    IndexReadAhead& ahead_;
    const ByteReader& fallback_;
  };

  // Reads served from memory and bytes read ahead (for tests and benchmarks).
  uint64_t served() const;
  uint64_t bytes_read() const;
  // Waits until no range is being read and none that could be is waiting.
  void wait_until_idle() const;

 private:
  enum class State : uint8_t { Pending, Reading, Done, Failed, Dropped };
  struct Item {
    uint64_t directory = 0;
    Range range;
    State state = State::Pending;
    bool drop_after_read = false;
    uint8_t* bytes = nullptr;  // one of buffers_, while Reading or Done
  };
  void run();
  void drop(Item& item) KD_REQUIRES(mutex_);
  void forget(const Item& item) KD_REQUIRES(mutex_);  // takes it out of by_offset_
  // An item waits to be read and a buffer can be had for it.
  bool can_start() KD_REQUIRES(mutex_);
  bool idle() const KD_REQUIRES(mutex_);

  const CachedDeviceReader& device_;
  const size_t max_buffers_;
  mutable Mutex mutex_;
  mutable CondVar changed_;
  // An item's bytes are the reading thread's while it is Reading.
  std::vector<std::unique_ptr<uint8_t, void (*)(uint8_t*)>> buffers_ KD_GUARDED_BY(mutex_);  // all made so far
  std::vector<uint8_t*> free_ KD_GUARDED_BY(mutex_);                                         // those not in use
  std::deque<Item> items_ KD_GUARDED_BY(mutex_);  // in the order added; never removed (their bytes are)
  // range offset to item, for the ranges that may still be served
  std::map<uint64_t, size_t> by_offset_ KD_GUARDED_BY(mutex_);
  size_t next_ KD_GUARDED_BY(mutex_) = 0;      // the next item to start reading
  size_t released_ KD_GUARDED_BY(mutex_) = 0;  // items before this one are dropped
  uint64_t served_ KD_GUARDED_BY(mutex_) = 0;
  uint64_t bytes_read_ KD_GUARDED_BY(mutex_) = 0;
  bool stop_ KD_GUARDED_BY(mutex_) = false;
  // Started by the constructor, joined by the destructor.
  ThreadRole owner_;
  std::vector<std::thread> threads_ KD_GUARDED_BY(owner_);
};

// The volume ranges the directory-index pass reads for the "$I30" index
// allocation of a directory record (its blocks, in pieces of whole blocks of
// at most kIndexPieceBytes, each cut at the ends of its data runs), as far as
// the record itself tells them; nothing for a record with an attribute list.
std::vector<IndexReadAhead::Range> index_allocation_ranges(const ntfs::NtfsVolume& volume, const MftRecord& record);

}  // namespace kd
