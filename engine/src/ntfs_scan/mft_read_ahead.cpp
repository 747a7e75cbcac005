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

}  // namespace

MftReadAhead::MftReadAhead(const ntfs::NtfsVolume& volume, const CachedDeviceReader& device, uint64_t count,
                           uint64_t per_piece)
    : volume_(volume),
      reads_(device),
      count_(count),
      per_piece_(std::max<uint64_t>(per_piece, 1)),
      piece_bytes_(static_cast<size_t>(per_piece_ * volume.file_record_size())),
      slots_(kSlots) {
  for (Slot& s : slots_) s.buf = {aligned_bytes(piece_bytes_), free_aligned};
  thread_ = std::thread([this] { run(); });
}

MftReadAhead::~MftReadAhead() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::optional<size_t> MftReadAhead::read_piece(ntfs::AttributeValue& mft, uint64_t offset, std::span<uint8_t> out) {
  return read_attribute_value_at(reads_, mft, offset, out);
}

void MftReadAhead::run() {
  ntfs::AttributeValue mft = volume_.mft_value();
  const uint32_t record_size = volume_.file_record_size();
  for (uint64_t p = 0; p * per_piece_ < count_; ++p) {
    Slot& slot = slots_[p % kSlots];
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || !slot.filled; });
      if (stop_) return;
    }
    Piece piece;
    piece.first = p * per_piece_;
    piece.count = std::min(per_piece_, count_ - piece.first);
    piece.bytes = std::span<uint8_t>(slot.buf.get(), static_cast<size_t>(piece.count * record_size));
    piece.placed = read_piece(mft, piece.first * record_size, piece.bytes);
    {
      std::lock_guard lock(mutex_);
      slot.piece = piece;
      slot.filled = true;
    }
    changed_.notify_all();
  }
}

std::optional<MftReadAhead::Piece> MftReadAhead::next() {
  std::unique_lock lock(mutex_);
  if (holding_) {
    slots_[(next_piece_ - 1) % kSlots].filled = false;
    holding_ = false;
    changed_.notify_all();
  }
  if (next_piece_ * per_piece_ >= count_) return std::nullopt;
  Slot& slot = slots_[next_piece_ % kSlots];
  changed_.wait(lock, [&] { return slot.filled; });
  ++next_piece_;
  holding_ = true;
  return slot.piece;
}

}  // namespace kd
