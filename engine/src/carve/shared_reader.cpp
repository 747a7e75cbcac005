/*
 * Serialises each seek and read on one underlying reader under a mutex, while every view keeps its
 * own position and moves it only by what a successful read returned.
 */
#include "carve/shared_reader.h"

#include <algorithm>

namespace kd {

IoResult<size_t> SharedReader::read_at(uint64_t offset, std::span<uint8_t> buf) {
  IoResult<size_t> n = [&]() -> IoResult<size_t> {
    std::lock_guard<std::mutex> lock(mu_);
    KD_TRY(reader_.seek(SeekFrom::start(offset)));
    return reader_.read(buf);
  }();
  // Failed and empty reads are not reported, and a slow observer delays only its own thread.
  if (observe_ && n && *n > 0) (*observe_)(offset, std::span<const uint8_t>(buf.data(), std::min(*n, buf.size())));
  return n;
}

IoResult<size_t> SharedReaderView::read(std::span<uint8_t> buf) {
  if (is_cancelled(stop_)) return unexpected(IoError::custom(IoKind::Other, "carving stopped"));
  auto n = shared_.read_at(pos_, buf);
  if (n) pos_ += *n;
  return n;
}

IoResult<uint64_t> SharedReaderView::seek(SeekFrom pos) {
  auto r = compute_seek(pos, pos_, shared_.length());
  if (r) pos_ = *r;
  return r;
}

}  // namespace kd
