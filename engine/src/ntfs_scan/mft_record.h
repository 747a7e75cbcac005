// One MFT record as the MFT pass looks at it: its update-sequence fix-ups
// applied once, in place, its header and own attributes read once for every
// step that wants them, and its bytes as on disk still to be had for the
// few records that need the full parse (a FileRecord, an attribute list).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ntfs/record_view.h"

namespace kd {

class MftRecord {
 public:
  // Takes the bytes of a record as read (they stay the caller's) and
  // applies the fix-ups in them.  The header is none when parse_file_record
  // would refuse the record; the attributes are read only when it is there.
  void take(std::span<uint8_t> raw);

  std::span<const uint8_t> bytes() const { return bytes_; }
  const std::optional<ntfs::RecordHeaderView>& header() const { return header_; }
  const ntfs::OwnAttributes& attributes() const { return own_; }
  // The record as it was read: the fix-ups undone, in a new buffer.
  std::vector<uint8_t> on_disk() const;
  // The same appended to `out`.
  void append_on_disk(std::vector<uint8_t>& out) const;

 private:
  std::span<uint8_t> bytes_;
  std::optional<ntfs::RecordHeaderView> header_;
  ntfs::OwnAttributes own_;
  std::vector<uint8_t> replaced_;  // the last two bytes of every stride, as read
};

}  // namespace kd
