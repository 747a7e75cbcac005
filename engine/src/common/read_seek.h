// The byte-stream interface through which every reader of source media reads:
// the NTFS volume reader, the FAT and exFAT scanners, the carvers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/engine_error.h"

namespace kd {

enum class SeekWhence : uint8_t { Start, End, Current };

struct SeekFrom {
  SeekWhence whence = SeekWhence::Start;
  int64_t offset = 0;  // for Start, read as unsigned
  static SeekFrom start(uint64_t n) { return {SeekWhence::Start, static_cast<int64_t>(n)}; }
  static SeekFrom end(int64_t d) { return {SeekWhence::End, d}; }
  static SeekFrom current(int64_t d) { return {SeekWhence::Current, d}; }
};

class ReadSeek {
 public:
  virtual ~ReadSeek() = default;

  // Reads up to buf.size() bytes at the current position; 0 means end of data.
  virtual IoResult<size_t> read(std::span<uint8_t> buf) = 0;
  // Moves the position; gives the new position.
  virtual IoResult<uint64_t> seek(SeekFrom pos) = 0;
  // The stream's length in bytes.
  virtual IoResult<uint64_t> stream_len() = 0;

  // Built on the three above.
  IoResult<uint64_t> stream_position() { return seek(SeekFrom::current(0)); }
  IoResult<void> rewind();
  // Fills buf completely or fails with UnexpectedEof ("failed to fill whole buffer").
  IoResult<void> read_exact(std::span<uint8_t> buf);
  // Reads until read() gives 0.
  IoResult<size_t> read_to_end(std::vector<uint8_t>& out);
  // Seeks to offset and fills buf exactly.
  IoResult<void> read_exact_at(uint64_t offset, std::span<uint8_t> buf);
};

// A ReadSeek over bytes in memory, for tests and small in-memory sources.
class MemoryReadSeek final : public ReadSeek {
 public:
  explicit MemoryReadSeek(std::vector<uint8_t> data) : data_(std::move(data)) {}
  IoResult<size_t> read(std::span<uint8_t> buf) override;
  IoResult<uint64_t> seek(SeekFrom pos) override;
  IoResult<uint64_t> stream_len() override { return static_cast<uint64_t>(data_.size()); }
  const std::vector<uint8_t>& data() const { return data_; }

 private:
  std::vector<uint8_t> data_;
  uint64_t pos_ = 0;
};

// Shared seek arithmetic: gives the new position or "negative seek position".
IoResult<uint64_t> compute_seek(SeekFrom pos, uint64_t current, uint64_t length);

}  // namespace kd
