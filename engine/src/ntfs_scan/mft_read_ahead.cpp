/*
 * A background thread reads the MFT's records piece by piece into a ring of slots, while the
 * caller takes the pieces in order through next(). Piece p uses slot p % kSlots; the slot's filled
 * flag, guarded by the mutex, gives it to the thread when clear and to the caller when set.
 */
#include "ntfs_scan/mft_read_ahead.h"

#include <algorithm>
#include <new>

#include "ntfs_scan/scan_context.h"
#include "device/direct_reads.h"

namespace kd {
namespace {

// Pieces read and waiting, besides the one being parsed.
constexpr size_t kSlots = 4;
constexpr size_t kAlignment = kDirectAlignment;

uint8_t* aligned_bytes(size_t n) { return static_cast<uint8_t*>(::operator new(n, std::align_val_t{kAlignment})); }
void free_aligned(uint8_t* p) { ::operator delete(p, std::align_val_t{kAlignment}); }

template <class Buffer>
std::vector<Buffer> aligned_buffers(size_t count, size_t bytes) {
  std::vector<Buffer> out;
  for (size_t i = 0; i < count; ++i) out.emplace_back(aligned_bytes(bytes), free_aligned);
  return out;
}

}  // namespace

// A per_piece of 0 is raised to 1, or run() would never advance towards count_.
MftReadAhead::MftReadAhead(const ntfs::NtfsVolume& volume, const CachedDeviceReader& device, uint64_t count,
                           uint64_t per_piece)
    : volume_(volume),
      count_(count),
      per_piece_(std::max<uint64_t>(per_piece, 1)),
      piece_bytes_(static_cast<size_t>(per_piece_ * volume.file_record_size())),
      buffers_(aligned_buffers<Buffer>(kSlots, piece_bytes_)),
      reads_(device),
      slots_(kSlots) {
  thread_ = std::thread([this] { run(); });
}

MftReadAhead::~MftReadAhead() {
  {
    // Set under the mutex, so run() can't miss the wake-up between its check and its wait.
    MutexLock lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::optional<size_t> MftReadAhead::read_piece(ntfs::AttributeValue& mft, uint64_t offset, std::span<uint8_t> out) {
  return read_attribute_value_at(reads_, mft, offset, out);
}

void MftReadAhead::run() {
  reading_.assume();
  ntfs::AttributeValue mft = volume_.mft_value();
  const uint32_t record_size = volume_.file_record_size();
  for (uint64_t p = 0; p * per_piece_ < count_; ++p) {
    const size_t s = p % kSlots;
    {
      MutexLock lock(mutex_);
      while (!stop_ && slots_[s].filled) changed_.wait(mutex_);
      if (stop_) return;
    }
    Piece piece;
    piece.first = p * per_piece_;
    // With 10 records and 4 per piece, piece 2 starts at record 8 and holds 2.
    piece.count = std::min(per_piece_, count_ - piece.first);
    piece.bytes = std::span<uint8_t>(buffers_[s].get(), static_cast<size_t>(piece.count * record_size));
    // Read without the lock: next() leaves the buffer alone until the slot is marked filled.
    piece.placed = read_piece(mft, piece.first * record_size, piece.bytes);
    {
      MutexLock lock(mutex_);
      slots_[s].piece = piece;
      slots_[s].filled = true;
    }
    changed_.notify_all();
  }
}

// Waits for the piece to be read. Its bytes stay in the slot's buffer, so they hold only until the
// following call, which hands that slot back to the thread.
std::optional<MftReadAhead::Piece> MftReadAhead::next() {
  MutexLock lock(mutex_);
  if (holding_) {
    slots_[(next_piece_ - 1) % kSlots].filled = false;
    holding_ = false;
    changed_.notify_all();
  }
  if (next_piece_ * per_piece_ >= count_) return std::nullopt;
  const size_t s = next_piece_ % kSlots;
  while (!slots_[s].filled) changed_.wait(mutex_);
  ++next_piece_;
  holding_ = true;
  return slots_[s].piece;
}

}  // namespace kd
