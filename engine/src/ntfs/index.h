// Directory indexes: the "$I30" $INDEX_ROOT / $INDEX_ALLOCATION attributes
// and the headers of their values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ntfs/attribute_walk.h"
#include "ntfs/ntfs_error.h"

namespace kd::ntfs {

inline constexpr std::u16string_view kIndexNameI30 = u"$I30";

// The attribute of `type` named "$I30" in the walk, or nullptr.
const Attribute* find_i30_attribute(const AttributeWalk& walk, uint32_t type);

// The $INDEX_ROOT value's fields (offsets from the value's start).
struct IndexRootHeader {
  uint32_t indexed_type = 0;      // 0x30 for file-name indexes
  uint32_t collation = 0;
  uint32_t block_size = 0;        // offset 8: bytes per index block
  uint8_t clusters_per_block = 0;
  uint32_t entries_offset = 0;    // offset 16, relative to the node header at 16
  uint32_t index_length = 0;      // offset 20
  uint32_t allocated_length = 0;  // offset 24
  uint8_t flags = 0;              // offset 28: bit 0 large index ($INDEX_ALLOCATION in use)
  bool large_index() const { return (flags & 1) != 0; }
};

// Parses an $INDEX_ROOT value of at least 32 bytes.
NtfsResult<IndexRootHeader> parse_index_root(std::span<const uint8_t> value);

// Fields of an "INDX" block header (offsets from the block's start).
struct IndexBlockHeader {
  uint64_t vcn = 0;               // offset 16
  uint32_t entries_offset = 0;    // offset 24, relative to byte 24
  uint32_t index_length = 0;      // offset 28
  uint32_t allocated_length = 0;  // offset 32
  uint8_t flags = 0;              // offset 36: bit 0 has children
};

// Checks the "INDX" signature and the header length.
NtfsResult<IndexBlockHeader> parse_index_block_header(std::span<const uint8_t> block);

}  // namespace kd::ntfs
