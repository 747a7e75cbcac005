// The entries of an $ATTRIBUTE_LIST value: where each attribute of a file
// that spans several records lies.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/byte_reader.h"
#include "ntfs/attribute.h"
#include "ntfs/ntfs_error.h"

namespace kd::ntfs {

struct AttributeListEntry {
  uint32_t type = 0;
  std::vector<uint16_t> name;
  uint64_t starting_vcn = 0;
  uint64_t record_reference = 0;  // the record that holds the attribute
  uint16_t attribute_id = 0;
  uint64_t record_number() const { return record_reference & 0x0000FFFFFFFFFFFFull; }
};

// The largest attribute list value read (real lists stay far below).
inline constexpr uint64_t kMaxAttributeListBytes = 16ull * 1024 * 1024;

struct ParsedAttributeList {
  std::vector<AttributeListEntry> entries;
  std::optional<NtfsError> error;  // an entry cut or malformed: the entries before it are kept
};

ParsedAttributeList parse_attribute_list(std::span<const uint8_t> value);

// The value bytes of an $ATTRIBUTE_LIST attribute (resident, or read through
// its own runs), at most kMaxAttributeListBytes.
NtfsResult<std::vector<uint8_t>> read_attribute_list_value(const Attribute& list, const ByteReader& stream,
                                                           uint64_t cluster_size, uint64_t volume_size);

}  // namespace kd::ntfs
