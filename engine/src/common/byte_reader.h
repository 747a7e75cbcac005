// The one interface through which the engine reads source media and the
// files it parses: bytes read by offset, from any number of threads at once
// (LevelDB's RandomAccessFile, SQLite's xRead).  The cached device reader
// (device/device_reader.h) is the one over a disk or volume; the NTFS volume
// reader, the FAT and exFAT scanners and the carvers read through it.  A
// parser that wants a stream takes a ByteCursor over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/engine_error.h"

namespace kd {

// A run of bytes that could not be read, even a sector at a time.
struct UnreadableRun {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const UnreadableRun&) const = default;
};

class ByteReader {
 public:
  virtual ~ByteReader() = default;

  // Reads up to buf.size() bytes at offset and gives the count, which is
  // below buf.size() only at the end of the data (0 past it).  An error in
  // the middle of the range is an error, never a short count.  Safe to call
  // from several threads at once.
  virtual IoResult<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const = 0;
  // The length in bytes as the reader's owner gave it (a volume's size).
  virtual uint64_t length() const = 0;

  // Reads as read_at does, but reads round unreadable sectors instead of
  // failing: a failed read is tried again sector by sector, and the sectors
  // that still fail are zero-filled and appended to unreadable (a run that
  // continues the last one extends it).  The deep scan reads this way so
  // that one bad sector does not end it.  This form retries 512-byte pieces
  // through read_at; the device reader retries its failed block past its
  // cache.
  static constexpr size_t kSalvageSector = 512;
  virtual IoResult<size_t> read_salvaging_at(uint64_t offset, std::span<uint8_t> buf,
                                             std::vector<UnreadableRun>& unreadable) const;

  // Fills buf from offset or fails: UnexpectedEof ("failed to fill whole
  // buffer") when the data end first.
  IoResult<void> read_exact_at(uint64_t offset, std::span<uint8_t> buf) const;
};

// Appends [offset, offset + length) to runs, extending the last run when it
// ends at offset.
void append_unreadable(std::vector<UnreadableRun>& runs, uint64_t offset, uint64_t length);

// A ByteReader over bytes in memory, for tests and small in-memory sources.
class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::vector<uint8_t> data) : data_(std::move(data)) {}
  IoResult<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override;
  uint64_t length() const override { return static_cast<uint64_t>(data_.size()); }
  const std::vector<uint8_t>& data() const { return data_; }

 private:
  std::vector<uint8_t> data_;
};

enum class SeekWhence : uint8_t { Start, End, Current };

struct SeekFrom {
  SeekWhence whence = SeekWhence::Start;
  int64_t offset = 0;  // for Start, read as unsigned
  static SeekFrom start(uint64_t n) { return {SeekWhence::Start, static_cast<int64_t>(n)}; }
  static SeekFrom end(int64_t d) { return {SeekWhence::End, d}; }
  static SeekFrom current(int64_t d) { return {SeekWhence::Current, d}; }
};

// Shared seek arithmetic: gives the new position or "negative seek position".
IoResult<uint64_t> compute_seek(SeekFrom pos, uint64_t current, uint64_t length);

// A position over a ByteReader, for parsers that read a stream: each read
// continues where the last one ended.  Owned by one thread; the reader
// outlives it.
class ByteCursor {
 public:
  explicit ByteCursor(const ByteReader& reader, uint64_t position = 0) : reader_(reader), pos_(position) {}

  // Reads up to buf.size() bytes at the position and moves past them; 0 at the end.
  IoResult<size_t> read(std::span<uint8_t> buf);
  // Fills buf completely or fails with UnexpectedEof ("failed to fill whole buffer").
  IoResult<void> read_exact(std::span<uint8_t> buf);
  // Moves the position (from the end: from the reader's length); a position
  // at or past the end is allowed, a negative one fails with "negative seek
  // position" and leaves the position as it was.
  IoResult<uint64_t> seek(SeekFrom pos);
  uint64_t position() const { return pos_; }

 private:
  const ByteReader& reader_;
  uint64_t pos_ = 0;
};

}  // namespace kd
