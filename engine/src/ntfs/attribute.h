// One attribute of a file record: its header fields and its bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ntfs/file_record.h"
#include "ntfs/ntfs_error.h"

namespace kd::ntfs {

struct Attribute {
  uint32_t type = 0;
  std::vector<uint16_t> name;  // UTF-16 units, empty for the unnamed attribute
  bool non_resident = false;   // header byte 8
  uint16_t flags = 0;          // header byte 12: compressed, encrypted, sparse
  uint16_t id = 0;
  std::vector<uint8_t> bytes;  // the whole attribute (header and resident value / run list)

  // Resident values.
  uint32_t value_length = 0;   // header byte 16
  uint16_t value_offset = 0;   // header byte 20

  // Non-resident values.
  uint64_t lowest_vcn = 0;
  uint64_t highest_vcn = 0;
  uint16_t runs_offset = 0;
  uint8_t compression_unit_exponent = 0;  // header byte 34
  uint64_t allocated_size = 0;
  uint64_t data_size = 0;                 // header byte 48
  uint64_t initialized_size = 0;

  // Where the attribute was found.
  uint64_t record_number = 0;             // the record holding this attribute
  uint32_t offset_in_record = 0;
  std::optional<uint64_t> volume_offset;  // of the header, when the record is contiguous on disk
  bool via_attribute_list = false;        // reached through the base record's $ATTRIBUTE_LIST

  bool compressed() const { return (flags & 0x0001) != 0; }
  bool encrypted() const { return (flags & 0x4000) != 0; }
  bool sparse() const { return (flags & 0x8000) != 0; }
  // The value's length: data size when non-resident, value length when resident.
  uint64_t value_size() const { return non_resident ? data_size : value_length; }
  std::string name_utf8() const;
  bool has_name(std::u16string_view n) const;
  // The resident value bytes; an error when they do not lie inside the attribute.
  NtfsResult<std::span<const uint8_t>> resident_value() const;
  // The run-list bytes of a non-resident attribute (empty when out of bounds).
  std::span<const uint8_t> run_list() const;
};

// Parses the attribute header at `offset` of a record, checking every field
// against the attribute's length and the attribute area's end.
NtfsResult<Attribute> parse_attribute(const FileRecord& record, size_t offset);

// The attributes of one record in record order, without following an
// attribute list.  next() gives the attribute, std::nullopt at the end
// marker or the end of the attribute area, or an error for an attribute that
// cannot be parsed (after which the walk is over).
class RecordAttributes {
 public:
  explicit RecordAttributes(const FileRecord& record);
  std::optional<NtfsResult<Attribute>> next();

 private:
  const FileRecord& record_;
  size_t pos_;
  bool done_ = false;
};

}  // namespace kd::ntfs
