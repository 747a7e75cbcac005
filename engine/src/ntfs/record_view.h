// A file record's own attributes read in place from its bytes (fix-ups
// applied), with exactly the checks of parse_file_record and
// parse_attribute, and without copying anything: the MFT pass looks at every
// record of the volume this way and builds FileRecord and Attribute values
// only for the few that need the full walk (those with an attribute list).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kd::ntfs {

// The header of a record whose fix-ups were applied.
struct RecordHeaderView {
  size_t first_attribute = 0;
  size_t attributes_end = 0;  // bytes in use, or the record's size when that field is damaged
  uint16_t flags = 0;
  uint16_t sequence = 0;
  uint64_t base_reference = 0;
  bool in_use() const { return (flags & 0x0001) != 0; }
  bool is_directory() const { return (flags & 0x0002) != 0; }
};

// The header as parse_file_record accepts it, or none where it refuses the
// record.  `fixups_applied` is apply_update_sequence's `applied` for these
// bytes.
std::optional<RecordHeaderView> check_record_header(std::span<const uint8_t> record, bool fixups_applied);

// One attribute as parse_attribute reads it, pointing into the record.
struct AttributeRef {
  std::span<const uint8_t> bytes;  // the whole attribute (its length)
  uint32_t type = 0;
  bool non_resident = false;
  uint8_t name_length = 0;         // UTF-16 units
  uint16_t name_offset = 0;

  bool unnamed() const { return name_length == 0; }
  bool has_name(std::u16string_view name) const;
  // The value's length: data size when non-resident, value length when resident.
  uint64_t value_size() const;
  uint64_t lowest_vcn() const;  // non-resident only
  // The resident value (Attribute::resident_value), none when it lies
  // outside the attribute or the attribute is non-resident.
  std::optional<std::span<const uint8_t>> resident_value() const;
  // The run-list bytes of a non-resident attribute (Attribute::run_list).
  std::span<const uint8_t> run_list() const;
};

// The attribute at `offset` of a record whose attribute area ends at `end`,
// or none where parse_attribute fails.
std::optional<AttributeRef> attribute_at(std::span<const uint8_t> record, size_t end, size_t offset);

// A record's own attributes in record order (RecordAttributes), no list
// followed: up to the end marker or the first that cannot be read.
struct OwnAttributes {
  std::vector<AttributeRef> list;  // reused from record to record
  bool error = false;              // the walk ended at an attribute that cannot be read
  bool has_attribute_list = false;

  void read(std::span<const uint8_t> record, const RecordHeaderView& header);
  // The first attribute of `type` with an empty name, or nullptr.
  const AttributeRef* find_unnamed(uint32_t type) const;
  // The first attribute of `type`, whatever its name, or nullptr.
  const AttributeRef* find_any_name(uint32_t type) const;
  // The value of the $FILE_NAME preferred_file_name gives for a record
  // without an attribute list (the Win32-and-DOS name, else the first of
  // any namespace), or none where it gives none or an error.  The value
  // holds at least 66 bytes and the whole name.
  std::optional<std::span<const uint8_t>> preferred_file_name() const;
  // The creation and modification times of the $STANDARD_INFORMATION
  // read_standard_information accepts, or none where it fails.
  struct Times {
    uint64_t created = 0, modified = 0;
  };
  std::optional<Times> standard_information() const;
};

}  // namespace kd::ntfs
