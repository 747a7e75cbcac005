/*
 * Finds the index attributes of a walk and reads the fixed headers of an index root and an index
 * block. Values are returned as stored: offsets and lengths are not compared with the size of the
 * bytes given, so a caller must bound them before following entries.
 */
#include "ntfs/index.h"

#include <cstring>

#include "ntfs/layout.h"

namespace kd::ntfs {

const Attribute* find_i30_attribute(const AttributeWalk& walk, uint32_t type) {
  return walk.find(type, kIndexNameI30);
}

NtfsResult<IndexRootHeader> parse_index_root(std::span<const uint8_t> v) {
  if (v.size() < 32) return ntfs_fail("index root is shorter than 32 bytes");
  IndexRootHeader h;
  h.indexed_type = le32(v, 0);
  h.collation = le32(v, 4);
  h.block_size = le32(v, 8);
  h.clusters_per_block = v[12];
  h.entries_offset = le32(v, 16);
  h.index_length = le32(v, 20);
  h.allocated_length = le32(v, 24);
  h.flags = v[28];
  return h;
}

NtfsResult<IndexBlockHeader> parse_index_block_header(std::span<const uint8_t> b) {
  if (b.size() < 40) return ntfs_fail("index block is shorter than its header");
  if (std::memcmp(b.data(), "INDX", 4) != 0) return ntfs_fail("index block has no INDX signature");
  IndexBlockHeader h;
  h.vcn = le64(b, 16);
  // The same four fields that an index root holds from byte 16.
  h.entries_offset = le32(b, 24);
  h.index_length = le32(b, 28);
  h.allocated_length = le32(b, 32);
  h.flags = b[36];
  return h;
}

}  // namespace kd::ntfs
