// One MFT file record, read and with its update-sequence fix-ups applied.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ntfs/ntfs_error.h"

namespace kd::ntfs {

struct UpdateSequenceResult {
  bool applied = false;   // the sequence array was usable and the fix-ups are in place
  bool mismatch = false;  // at least one stride did not end with the sequence number
};

// Applies the update sequence of a multi-sector structure ("FILE" record or
// "INDX" block) in place: the last two bytes of every 512-byte stride are
// replaced by the saved values.  A stride whose last bytes differ from the
// sequence number is still restored and reported as a mismatch, never
// refused.  An unusable array (out of bounds, wrong count) applies nothing.
UpdateSequenceResult apply_update_sequence(std::span<uint8_t> block);

struct FileRecord {
  uint64_t number = 0;
  std::vector<uint8_t> bytes;     // the whole record, fix-ups applied
  uint16_t sequence = 0;
  uint16_t link_count = 0;
  uint16_t flags = 0;             // bit 0 in use, bit 1 directory
  uint16_t first_attribute_offset = 0;
  uint32_t bytes_in_use = 0;      // as stored, limited to the record size
  uint64_t base_reference = 0;    // 0 for a base record
  bool fixup_mismatch = false;    // flagged: some stride was torn or damaged
  std::optional<uint64_t> volume_offset;  // byte position on the volume, when contiguous

  bool in_use() const { return (flags & 0x0001) != 0; }
  bool is_directory() const { return (flags & 0x0002) != 0; }
  uint64_t base_record_number() const { return base_reference & 0x0000FFFFFFFFFFFFull; }
  // The end of the attribute area: bytes in use, or the record size when that
  // field is damaged.
  size_t attributes_end() const;
};

// Checks a record's header and applies its fix-ups.  Fails for a record
// without the "FILE" signature ("BAAD" included), a header or update sequence
// outside the record, or a first attribute outside the record.
NtfsResult<FileRecord> parse_file_record(uint64_t number, std::vector<uint8_t> bytes);

}  // namespace kd::ntfs
