// Reading a recovery's next files ahead while the current one is written:
// before each file, the device is asked to start reading what the files
// after it will read, a bounded way ahead, so that a cold device works
// while the run creates, writes and checks files instead of waiting for
// each read in turn.  Two horizons: the guesses that need no read of the
// volume (a FAT file's clusters, an NTFS file's MFT record) go far ahead;
// those taken from the files' metadata (an NTFS file's data runs, read from
// the record the far hint brought in) a few files ahead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "found/file_system.h"
#include "recovery/recover_request.h"

namespace kd {

class ReadAheadPlan {
 public:
  // How far ahead the far hints go: at most this many bytes of files (by
  // their requested sizes) and this many files after the current one; the
  // near ones go data_files files ahead (0: none).
  struct Window {
    uint64_t bytes = 0;
    size_t files = 0;
    size_t data_files = 0;
  };
  // The window for a read-rate limit in bytes per second: a tenth of a
  // second of reading, between 256 KiB and 8 MiB, and 64 files.
  static Window window_for_limit(uint64_t bytes_per_second, size_t data_files);

  using ReadAhead = FileSystem::ReadAhead;
  // ranges_of appends the volume ranges of a request of one kind; hint asks
  // the device to read one merged range ahead.
  using RangesOf = std::function<void(const RecoverRequest&, ReadAhead, std::vector<VolumeRange>&)>;
  using Hint = std::function<void(const VolumeRange&)>;
  // The request's file at an index from the current one on (null for one
  // that could not be read: it gets no hint); count: the files in it.
  using FileAt = std::function<const RecoverRequest*(size_t)>;
  ReadAheadPlan(FileAt file_at, size_t count, Window window, RangesOf ranges_of, Hint hint)
      : file_at_(std::move(file_at)), count_(count), window_(window), ranges_of_(std::move(ranges_of)),
        hint_(std::move(hint)) {}
  ReadAheadPlan(const std::vector<RecoverRequest>& files, Window window, RangesOf ranges_of, Hint hint)
      : ReadAheadPlan([&files](size_t i) { return &files[i]; }, files.size(), window, std::move(ranges_of),
                      std::move(hint)) {}

  // Before file i is copied (called for every file, in order).  Far: once
  // half the window ahead of it has been taken, hints the files after it
  // (and i itself when it was not hinted) up to the window, each file's
  // range cut to the window's bytes and nearby ranges merged into one hint.
  // Near: likewise once half of it has been taken, the data of the files up
  // to data_files after i.
  void before(size_t i);

 private:
  void add(const RecoverRequest& r, ReadAhead what);
  void flush_pending();

  FileAt file_at_;
  size_t count_;
  Window window_;
  RangesOf ranges_of_;
  Hint hint_;
  size_t next_ = 0;       // the first file without far hints
  size_t next_data_ = 0;  // the first file without near hints
  // The requested sizes of the files hinted and not yet reached, by index,
  // and their sum.
  std::deque<std::pair<size_t, uint64_t>> hinted_;
  uint64_t hinted_bytes_ = 0;
  std::vector<VolumeRange> scratch_;
  VolumeRange pending_{};
};

}  // namespace kd
