/*
 * Builds on a reader's read_at: loops that fill a whole buffer, a fallback that reads round bad
 * sectors, a reader over memory and a cursor that keeps a stream position. Failures travel back as
 * IoResult errors. The cursor's position changes only when a read or seek succeeds.
 */
#include "common/byte_reader.h"

#include <algorithm>
#include <cstring>

namespace kd {

IoResult<void> ByteReader::read_exact_at(uint64_t offset, std::span<uint8_t> buf) const {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = read_at(offset + done, buf.subspan(done));
    if (!n) return unexpected(std::move(n).error());
    // A short count just continues the loop; only a count of zero means the data ended. An empty
    // buf succeeds without reading.
    if (*n == 0) return unexpected(IoError::custom(IoKind::UnexpectedEof, "failed to fill whole buffer"));
    done += *n;
  }
  return {};
}

void append_unreadable(std::vector<UnreadableRun>& runs, uint64_t offset, uint64_t length) {
  // Only the last run is compared, so runs merge only when appended in ascending order: {1024,
  // 512} followed by offset 1536, length 512 becomes {1024, 1024}.
  if (!runs.empty() && runs.back().offset + runs.back().length == offset) {
    runs.back().length += length;
  } else {
    runs.push_back({offset, length});
  }
}

IoResult<size_t> ByteReader::read_salvaging_at(uint64_t offset, std::span<uint8_t> buf,
                                               std::vector<UnreadableRun>& unreadable) const {
  IoResult<size_t> whole = read_at(offset, buf);
  if (whole) return whole;
  size_t done = 0;
  while (done < buf.size()) {
    // Pieces on sector bounds, so that each bad sector is one piece.
    const uint64_t at = offset + done;
    // The first piece may be short: at offset 700 it is 512 - 188 = 324 bytes, up to 1024, and
    // later pieces start on sector bounds.
    const size_t len = static_cast<size_t>(std::min<uint64_t>(kSalvageSector - at % kSalvageSector, buf.size() - done));
    const std::span<uint8_t> piece = buf.subspan(done, len);
    IoResult<size_t> n = read_at(at, piece);
    if (!n) {
      std::memset(piece.data(), 0, len);
      append_unreadable(unreadable, at, len);
      // Failed bytes count as done, so what follows keeps its place in buf; only unreadable tells
      // the zeros from real data.
      done += len;
      continue;
    }
    done += std::min(*n, len);
    if (*n < len) break;  // the end of the data
  }
  return done;
}

IoResult<size_t> MemoryReader::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  // Checked first so that the subtraction below cannot wrap.
  if (offset >= data_.size()) return size_t{0};
  const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), data_.size() - offset));
  std::memcpy(buf.data(), data_.data() + offset, n);
  return n;
}

IoResult<uint64_t> compute_seek(SeekFrom pos, uint64_t current, uint64_t length) {
  uint64_t base = 0;
  switch (pos.whence) {
    case SeekWhence::Start: base = 0; break;
    case SeekWhence::End: base = length; break;
    case SeekWhence::Current: base = current; break;
  }
  // Positions of 2^63 and more read as negative, from the start too.
  const int64_t result = static_cast<int64_t>(base + static_cast<uint64_t>(pos.offset));
  // The unsigned sum lets a negative offset subtract: from a length of 100, -30 gives 70, while
  // -130 wraps to a value that reads as negative and is refused.
  if (result < 0) {
    return unexpected(IoError::custom(IoKind::InvalidInput, "negative seek position"));
  }
  return static_cast<uint64_t>(result);
}

IoResult<size_t> ByteCursor::read(std::span<uint8_t> buf) {
  // A position of 2^63 or more cannot be read from (as a seek to it fails).
  if (static_cast<int64_t>(pos_) < 0) {
    return unexpected(IoError::custom(IoKind::InvalidInput, "negative seek position"));
  }
  auto n = reader_.read_at(pos_, buf);
  if (n) pos_ += *n;
  return n;
}

// A failure does not restore the position: bytes read before the error or the end have already
// moved it.
IoResult<void> ByteCursor::read_exact(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = read(buf.subspan(done));
    if (!n) return unexpected(std::move(n).error());
    if (*n == 0) return unexpected(IoError::custom(IoKind::UnexpectedEof, "failed to fill whole buffer"));
    done += *n;
  }
  return {};
}

IoResult<uint64_t> ByteCursor::seek(SeekFrom pos) {
  auto r = compute_seek(pos, pos_, reader_.length());
  if (r) pos_ = *r;
  return r;
}

}  // namespace kd
