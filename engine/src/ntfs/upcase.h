// The volume's $UpCase table: how NTFS compares names without regard to
// letter case (one upper-case UTF-16 unit for every unit).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/byte_reader.h"
#include "ntfs/ntfs_error.h"
#include "ntfs/volume.h"

namespace kd::ntfs {

inline constexpr uint64_t kRecordUpcase = 10;
inline constexpr size_t kUpcaseEntries = 65'536;

class UpcaseTable {
 public:
  // a-z to A-Z and every other unit to itself: the fallback for a volume
  // whose own table cannot be read.
  static UpcaseTable ascii();
  // The table from $UpCase's bytes (little-endian units); units past the
  // bytes given map to themselves.
  static UpcaseTable from_bytes(std::span<const uint8_t> bytes);

  uint16_t upper(uint16_t unit) const { return map_[unit]; }
  // True when the two names are equal after mapping both unit by unit; the
  // UTF-8 name is taken as UTF-16 first (an invalid byte as U+FFFD).
  bool names_equal(std::span<const uint16_t> utf16_name, std::string_view utf8_name) const;

 private:
  UpcaseTable();
  std::vector<uint16_t> map_;
};

// Reads the unnamed $DATA of record 10 (at most 128 KiB).
NtfsResult<UpcaseTable> read_upcase_table(const NtfsVolume& volume, const ByteReader& stream);

// A UTF-8 text as UTF-16 units; an invalid sequence gives U+FFFD.
std::vector<uint16_t> utf8_to_utf16_units(std::string_view s);

}  // namespace kd::ntfs
