/*
 * Builds whole-buffer and read-to-end operations on the virtual read() and seek(), and implements
 * those two over a byte vector. The helpers work on the stream's one position and do not put it
 * back, not even after a failure. Errors from read() and seek() are passed on as they are.
 */
#include "common/read_seek.h"

#include <algorithm>
#include <cstring>

namespace kd {

// The sum is unsigned, so a negative offset wraps back: current 10 with offset -4 gives 6. A
// result past length is accepted.
IoResult<uint64_t> compute_seek(SeekFrom pos, uint64_t current, uint64_t length) {
  uint64_t base = 0;
  switch (pos.whence) {
    case SeekWhence::Start: base = 0; break;
    case SeekWhence::End: base = length; break;
    case SeekWhence::Current: base = current; break;
  }
  // Positions of 2^63 and more read as negative, from the start too.
  const int64_t result = static_cast<int64_t>(base + static_cast<uint64_t>(pos.offset));
  if (result < 0) {
    return unexpected(IoError::custom(IoKind::InvalidInput, "negative seek position"));
  }
  return static_cast<uint64_t>(result);
}

IoResult<void> ReadSeek::rewind() {
  auto r = seek(SeekFrom::start(0));
  if (!r) return unexpected(std::move(r).error());
  return {};
}

// read() may give fewer bytes than asked for, so it is called until buf is full; an empty buf
// succeeds without a read.
IoResult<void> ReadSeek::read_exact(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = read(buf.subspan(done));
    if (!n) return unexpected(std::move(n).error());
    if (*n == 0) {
      return unexpected(IoError::custom(IoKind::UnexpectedEof, "failed to fill whole buffer"));
    }
    done += *n;
  }
  return {};
}

// Appends to out; what was read before an error stays there.
IoResult<size_t> ReadSeek::read_to_end(std::vector<uint8_t>& out) {
  size_t total = 0;
  uint8_t chunk[65536];
  for (;;) {
    auto n = read(std::span<uint8_t>(chunk, sizeof chunk));
    if (!n) return unexpected(std::move(n).error());
    if (*n == 0) return total;
    out.insert(out.end(), chunk, chunk + *n);
    total += *n;
  }
}

IoResult<void> ReadSeek::read_exact_at(uint64_t offset, std::span<uint8_t> buf) {
  auto s = seek(SeekFrom::start(offset));
  if (!s) return unexpected(std::move(s).error());
  return read_exact(buf);
}

IoResult<size_t> MemoryReadSeek::read(std::span<uint8_t> buf) {
  // seek() can leave pos_ past the end, where the subtraction below would wrap.
  if (pos_ >= data_.size()) return size_t{0};
  const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), data_.size() - pos_));
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

IoResult<uint64_t> MemoryReadSeek::seek(SeekFrom pos) {
  auto r = compute_seek(pos, pos_, data_.size());
  if (r) pos_ = *r;
  return r;
}

}  // namespace kd
