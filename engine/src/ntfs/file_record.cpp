/*
 * Checks a raw MFT record, restores the bytes its update sequence displaced, and extracts the
 * header fields. parse_file_record passes its buffer through apply_update_sequence before reading
 * those fields, then moves it into the result. The fix-up must run just once per buffer, because
 * it overwrites the check bytes it compares.
 */
#include "ntfs/file_record.h"

#include <cstring>
#include <string>

#include "ntfs/layout.h"

namespace kd::ntfs {

UpdateSequenceResult apply_update_sequence(std::span<uint8_t> block) {
  UpdateSequenceResult r;
  if (block.size() < 8 || block.size() % kUpdateSequenceStride != 0) return r;
  // A 1024-byte block has 2 strides, so the count must be 3: the sequence number and one saved
  // value per stride. At offset 48 that array ends at 54, well before byte 510.
  const size_t usa_offset = le16(block, 4);
  const size_t usa_count = le16(block, 6);
  const size_t strides = block.size() / kUpdateSequenceStride;
  // The array must lie before the check bytes of the first stride.
  if (usa_count != strides + 1 || usa_offset < 8 || usa_offset % 2 != 0 ||
      usa_offset + 2 * usa_count > kUpdateSequenceStride - 2) {
    return r;
  }
  const uint16_t usn = le16(block, usa_offset);
  for (size_t i = 0; i < strides; ++i) {
    const size_t end = (i + 1) * kUpdateSequenceStride - 2;
    // Compared before the restore below destroys the evidence. Stride 0 is checked at byte 510 and
    // stride 1 at 1022.
    if (le16(block, end) != usn) r.mismatch = true;
    block[end] = block[usa_offset + 2 * (i + 1)];
    block[end + 1] = block[usa_offset + 2 * (i + 1) + 1];
  }
  r.applied = true;
  return r;
}

size_t FileRecord::attributes_end() const {
  if (bytes_in_use >= first_attribute_offset && bytes_in_use <= bytes.size()) return bytes_in_use;
  return bytes.size();
}

NtfsResult<FileRecord> parse_file_record(uint64_t number, std::vector<uint8_t> bytes) {
  const std::string where = "record " + std::to_string(number);
  if (bytes.size() < 48) return ntfs_fail(where + " is shorter than its header");
  if (std::memcmp(bytes.data(), "FILE", 4) != 0) {
    if (std::memcmp(bytes.data(), "BAAD", 4) == 0) return ntfs_fail(where + " is marked bad (BAAD)");
    return ntfs_fail(where + " has no FILE signature");
  }
  const auto fix = apply_update_sequence(bytes);
  if (!fix.applied) return ntfs_fail(where + " has an invalid update sequence array");
  FileRecord r;
  r.number = number;
  r.fixup_mismatch = fix.mismatch;
  r.sequence = le16(bytes, 0x10);
  r.link_count = le16(bytes, 0x12);
  r.first_attribute_offset = le16(bytes, 0x14);
  r.flags = le16(bytes, 0x16);
  r.bytes_in_use = le32(bytes, 0x18);
  r.base_reference = le64(bytes, 0x20);
  const size_t usa_end = le16(bytes, 4) + 2 * size_t{le16(bytes, 6)};
  // At least 8 bytes must remain from the first attribute on. The subtraction cannot wrap, because
  // the fix-up accepts only whole 512-byte strides.
  if (r.first_attribute_offset < usa_end || r.first_attribute_offset > bytes.size() - 8) {
    return ntfs_fail(where + " has its first attribute outside the record");
  }
  if (r.bytes_in_use > bytes.size()) r.bytes_in_use = static_cast<uint32_t>(bytes.size());
  // Moved last, since the reads above still use the buffer.
  r.bytes = std::move(bytes);
  return r;
}

}  // namespace kd::ntfs
