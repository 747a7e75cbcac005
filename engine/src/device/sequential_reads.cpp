/*
 * Runs one producer thread and one consumer over a ring of buffers. The thread in run() cuts the
 * ranges with next_piece(), fills a buffer with read_piece() outside the lock and marks its slot
 * filled; next() hands the slots out in the same order and frees the one it gave before. produced_
 * and consumed_ only grow, and their remainder by the slot count picks the slot. mutex_ guards
 * slots and counters, and changed_ wakes whichever side is waiting.
 */
#include "device/sequential_reads.h"

#include <algorithm>

namespace kd {
namespace {

ReadRangeSource from_list(std::vector<ReadRange> ranges) {
  return [ranges = std::move(ranges), i = size_t{0}]() mutable -> std::optional<ReadRange> {
    if (i == ranges.size()) return std::nullopt;
    return ranges[i++];
  };
}

// Rounds the piece size down to whole units, but to no less than one: 8 MiB with a 3 MiB unit
// gives 6 MiB, with a 16 MiB unit 16 MiB.
size_t piece_bytes_for(const SequentialReadOptions& options) {
  const uint64_t unit = std::max<uint64_t>(options.unit, 1);
  const uint64_t want = std::clamp<uint64_t>(options.piece_bytes, 1, uint64_t{1} << 30);
  return static_cast<size_t>(std::max<uint64_t>(want / unit, 1) * unit);
}

// Room for a piece that starts inside a sector and ends inside another, a
// slot each; none where that is more than can be had.
std::vector<AlignedBuffer> slot_buffers(const SequentialReadOptions& options, size_t piece_bytes, uint32_t sector) {
  std::vector<AlignedBuffer> out(std::max<size_t>(options.slots, 2));
  const uint64_t unit = std::max<uint64_t>(options.unit, 1);
  // The lead before a piece and the rounding after it each add less than a sector, so two more
  // sectors are enough.
  const uint64_t room = uint64_t{piece_bytes} + 2 * uint64_t{sector};
  for (AlignedBuffer& b : out) {
    if (unit > (uint64_t{1} << 30) || room > SIZE_MAX) break;
    b = AlignedBuffer(static_cast<size_t>(room));
  }
  return out;
}

}  // namespace

SequentialReads::SequentialReads(const DirectReads& reads, std::vector<ReadRange> ranges, Options options)
    : SequentialReads(reads, from_list(std::move(ranges)), options) {}

SequentialReads::SequentialReads(const DirectReads& reads, ReadRangeSource ranges, Options options)
    : SequentialReads(reads, reads.sector(), reads.base_offset() % reads.sector() == 0, std::move(ranges), options) {}

SequentialReads::SequentialReads(const ByteReader& reader, ReadRangeSource ranges, Options options)
    : SequentialReads(reader, 1, false, std::move(ranges), options) {}

SequentialReads::SequentialReads(const ByteReader& reader, uint32_t sector, bool aligned, ReadRangeSource ranges,
                                 Options options)
    : reader_(reader),
      sector_(std::max<uint32_t>(sector, 1)),
      aligned_(aligned),
      piece_bytes_(piece_bytes_for(options)),
      buffers_(slot_buffers(options, piece_bytes_, sector_)),
      ok_(std::all_of(buffers_.begin(), buffers_.end(), [](const AlignedBuffer& b) { return !b.empty(); })),
      ranges_(std::move(ranges)),
      slots_(buffers_.size()),
      finished_(!ok_) {
  // finished_ is already true here, so next() returns none instead of waiting for a thread that
  // was not started.
  if (!ok_) return;
  thread_ = std::thread([this] { run(); });
}

SequentialReads::~SequentialReads() {
  {
    // Setting stop_ under the lock keeps run() from missing it between its test and its wait.
    MutexLock lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool SequentialReads::next_piece(uint64_t& offset, uint64_t& length) {
  // range_ starts out empty, so the first call fetches a range here too, and empty ranges are
  // skipped by the same loop.
  while (within_ >= range_.length) {
    auto r = ranges_();
    if (!r) return false;
    range_ = *r;
    within_ = 0;
  }
  offset = range_.offset + within_;
  length = std::min<uint64_t>(range_.length - within_, piece_bytes_);
  within_ += length;
  return true;
}

SequentialReads::Piece SequentialReads::read_piece(uint64_t offset, uint64_t length, const AlignedBuffer& buf) const {
  Piece piece;
  piece.offset = offset;
  piece.length = length;
  // Whole sectors from the one that holds the piece's first byte.
  const uint64_t lead = aligned_ ? offset % sector_ : 0;
  // With 512-byte sectors, offset 1000 and length 1000 give a lead of 488 and a span of 1536, read
  // from offset 512.
  const uint64_t span = (lead + length + sector_ - 1) / sector_ * sector_;
  auto got = reader_.read_at(offset - lead, std::span<uint8_t>(buf.data(), static_cast<size_t>(span)));
  if (!got) {
    piece.error = std::move(got).error();
    return piece;
  }
  // A short read may end inside the lead, which leaves no bytes of the piece itself.
  const uint64_t n = *got > lead ? std::min<uint64_t>(*got - lead, length) : 0;
  piece.bytes = std::span<const uint8_t>(buf.data() + lead, static_cast<size_t>(n));
  return piece;
}

void SequentialReads::run() {
  producing_.assume();
  for (size_t p = 0;; ++p) {
    uint64_t offset = 0, length = 0;
    const bool more = next_piece(offset, length);
    const size_t s = p % buffers_.size();
    {
      MutexLock lock(mutex_);
      if (!more) {
        finished_ = true;
        break;
      }
      while (!stop_ && slots_[s].filled) changed_.wait(mutex_);
      if (stop_) return;
    }
    // The lock is not held during the read; the slot is unfilled, so next() will not hand out its
    // buffer meanwhile.
    Piece piece = read_piece(offset, length, buffers_[s]);
    {
      MutexLock lock(mutex_);
      slots_[s].piece = std::move(piece);
      slots_[s].filled = true;
      ++produced_;
    }
    changed_.notify_all();
  }
  changed_.notify_all();
}

std::optional<SequentialReads::Piece> SequentialReads::next() {
  MutexLock lock(mutex_);
  if (holding_) {
    slots_[(consumed_ - 1) % slots_.size()].filled = false;
    holding_ = false;
    changed_.notify_all();
  }
  while (produced_ <= consumed_ && !finished_) changed_.wait(mutex_);
  // finished_ may be set while read pieces still wait; these are given out before the end is
  // reported.
  if (produced_ == consumed_) return std::nullopt;
  const size_t s = consumed_ % slots_.size();
  ++consumed_;
  holding_ = true;
  return slots_[s].piece;
}

}  // namespace kd
