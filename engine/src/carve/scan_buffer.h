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
#include "common/cancel_flag.h"
#include "disk/read_seek.h"

namespace kd {

class ScanBuffer final : public ExactSource {
 public:
  static constexpr uint64_t kReadSize = 1'048'576;
  // How far past the scan position a view is served from the buffer; views
  // further on (a box walk over a large video) go through a small window.
  static constexpr uint64_t kHoldAhead = 100ull << 20;
  // Bytes kept before the scan position: header offsets, and the frame
  // header a carver looks at before a database page.
  static constexpr uint64_t kKeepBehind = 64;

  ScanBuffer(ReadSeek& reader, uint64_t total, const CancelFlag& cancel)
      : reader_(reader), total_(total), cancel_(cancel), fallback_(reader, total) {}

  uint64_t total() const override { return total_; }
  std::optional<std::span<const uint8_t>> view(uint64_t offset, uint64_t length) override;

  // Up to n bytes from start, reading ahead as needed; fewer only at the end
  // of the data, after a read error or a cancellation.
  std::span<const uint8_t> take(uint64_t start, uint64_t n);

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
  ReadSeek& reader_;
  uint64_t total_;
  const CancelFlag& cancel_;
  WindowedReader fallback_;
  // Makes room for n more bytes after the held ones.
  void reserve_tail(size_t n);

  // The held bytes are storage_[start_, start_ + size_), the source's bytes
  // from base_ on.  Storage is not zero-filled and is moved down only when
  // the tail runs out of room.
  std::unique_ptr<uint8_t[]> storage_;
  size_t capacity_ = 0;
  size_t start_ = 0;
  size_t size_ = 0;
  uint64_t base_ = 0;
  uint64_t cursor_ = 0;
  bool data_end_ = false;
  bool cancelled_ = false;
  std::optional<IoError> error_;
};

}  // namespace kd
