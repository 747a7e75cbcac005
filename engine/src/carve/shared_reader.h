// One reader shared by the carving workers: each worker reads through its own
// view, which keeps its own position and takes turns on the reader.  The
// reader's cache and read-rate meter stay in the path of every byte.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

#include "common/cancel_flag.h"
#include "common/read_seek.h"

namespace kd {

// Sees the bytes a read brought (their offset, the bytes), on the reading
// thread right after the read, outside the reader's lock.
using ReadObserver = std::function<void(uint64_t offset, std::span<const uint8_t> bytes)>;

class SharedReader {
 public:
  // observe, when given, outlives the reader.
  SharedReader(ReadSeek& reader, uint64_t length, const ReadObserver* observe = nullptr)
      : reader_(reader), length_(length), observe_(observe && *observe ? observe : nullptr) {}
  uint64_t length() const { return length_; }
  // Reads up to buf.size() bytes at offset.
  IoResult<size_t> read_at(uint64_t offset, std::span<uint8_t> buf);

 private:
  std::mutex mu_;
  ReadSeek& reader_;
  uint64_t length_;
  const ReadObserver* observe_;
};

// A worker's view.  Once stop is set, reads fail ("carving stopped"), so that
// a worker waiting for its turn does not read again after a cancel.
class SharedReaderView final : public ReadSeek {
 public:
  SharedReaderView(SharedReader& shared, const CancelFlag& stop) : shared_(shared), stop_(stop) {}
  IoResult<size_t> read(std::span<uint8_t> buf) override;
  IoResult<uint64_t> seek(SeekFrom pos) override;
  IoResult<uint64_t> stream_len() override { return shared_.length(); }

 private:
  SharedReader& shared_;
  const CancelFlag& stop_;
  uint64_t pos_ = 0;
};

}  // namespace kd
