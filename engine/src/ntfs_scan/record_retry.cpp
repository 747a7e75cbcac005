/*
 * Rebuilds one MFT record from unit-sized reads when a larger read has failed. The record is
 * assembled in rec through the sector_ buffer, with unreadable parts zeroed and noted. It is then
 * accepted if its header and the bytes in use all came through, so the caller must discard rec
 * when the result is false.
 */
#include "ntfs_scan/record_retry.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ntfs/layout.h"
#include "ntfs_scan/scan_context.h"

namespace kd {

MftRecordRetry::MftRecordRetry(const ByteReader& reads, uint32_t unit)
    : reads_(reads), unit_(std::max<uint32_t>(unit, 512)), sector_(unit_) {}

bool MftRecordRetry::read(ntfs::AttributeValue& mft, uint64_t offset, std::span<uint8_t> rec) {
  if (sector_.empty() || rec.empty()) return false;
  // The bytes of rec that could not be read, as [from, to) runs.
  std::vector<std::pair<size_t, size_t>> bad;
  const uint64_t end = offset + rec.size();
  // Starts at the unit boundary at or below offset, so a unit may hold more than the record: with
  // 4096-byte units, a 1024-byte record at 5120 is copied from byte 1024 of the unit at 4096.
  for (uint64_t at = offset / unit_ * unit_; at < end; at += unit_) {
    const uint64_t from = std::max(at, offset), to = std::min(at + unit_, end);
    const auto got = read_attribute_value_at(reads_, mft, at, sector_.span().first(unit_));
    // A short read is enough if it reaches the record's last byte in this unit.
    if (got && *got >= to - at) {
      std::memcpy(rec.data() + (from - offset), sector_.data() + (from - at), static_cast<size_t>(to - from));
    } else {
      std::memset(rec.data() + (from - offset), 0, static_cast<size_t>(to - from));
      bad.emplace_back(static_cast<size_t>(from - offset), static_cast<size_t>(to - offset));
    }
  }
  if (bad.empty()) return true;
  // The header must be there, and every lost byte past the bytes in use.
  if (bad.front().first < 48 || std::memcmp(rec.data(), "FILE", 4) != 0) return false;
  const size_t in_use = ntfs::le32(rec, 24);
  if (in_use > rec.size() || bad.front().first < in_use) return false;
  const size_t usa = ntfs::le16(rec, 4);
  if (usa + 2 > rec.size()) return false;
  for (size_t stride_end = ntfs::kUpdateSequenceStride; stride_end <= rec.size();
       stride_end += ntfs::kUpdateSequenceStride) {
    const bool lost = std::any_of(bad.begin(), bad.end(), [&](const auto& r) {
      return r.first < stride_end && stride_end - 2 < r.second;
    });
    // The fix-up check compares each stride's last two bytes with the update sequence number; left
    // at zero they would make an intact record look torn.
    if (lost) std::memcpy(rec.data() + stride_end - 2, rec.data() + usa, 2);
  }
  return true;
}

}  // namespace kd
