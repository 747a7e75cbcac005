/*
 * Fetches the bytes of an attribute list value and splits such bytes into entries. Resident bytes
 * are copied from the attribute, others are read from the stream through the list's own data runs.
 * The two steps treat faults differently: a failed fetch gives only an error, while a malformed
 * entry ends the parse but keeps the entries before it.
 */
#include "ntfs/attribute_list.h"

#include <string>

#include "ntfs/attribute_value.h"
#include "ntfs/layout.h"

namespace kd::ntfs {

ParsedAttributeList parse_attribute_list(std::span<const uint8_t> v) {
  ParsedAttributeList out;
  size_t p = 0;
  while (p < v.size()) {
    // This only records the error, with p still at the entry's start; each caller must break
    // afterwards.
    const auto cut = [&](const char* why) {
      out.error = NtfsError{"attribute list entry at byte " + std::to_string(p) + " " + why};
    };
    // The fixed part ends at byte 26, after the 2-byte id at 24.
    if (v.size() - p < 26) {
      cut("is truncated");
      break;
    }
    const size_t len = le16(v, p + 4);
    // A minimum of 26 also makes p advance on each turn.
    if (len < 26 || len > v.size() - p) {
      cut(len < 26 ? "has an invalid length" : "is truncated");
      break;
    }
    AttributeListEntry e;
    e.type = le32(v, p);
    const size_t name_len = v[p + 6];
    const size_t name_off = v[p + 7];
    e.starting_vcn = le64(v, p + 8);
    e.record_reference = le64(v, p + 16);
    e.attribute_id = le16(v, p + 24);
    if (name_len > 0) {
      // The name offset counts from the entry's start: 4 units at 26 need a length of at least 34.
      if (name_off + 2 * name_len > len) {
        cut("has its name outside the entry");
        break;
      }
      for (size_t i = 0; i < name_len; ++i) e.name.push_back(le16(v, p + name_off + 2 * i));
    }
    out.entries.push_back(std::move(e));
    p += len;
  }
  return out;
}

NtfsResult<std::vector<uint8_t>> read_attribute_list_value(const Attribute& list, const ByteReader& stream,
                                                           uint64_t cluster_size, uint64_t volume_size) {
  if (!list.non_resident) {
    KD_TRY_ASSIGN(auto value, list.resident_value());
    return std::vector<uint8_t>(value.begin(), value.end());
  }
  // Tested before data_size is used to size the buffer below.
  if (list.data_size > kMaxAttributeListBytes) {
    return ntfs_fail("attribute list of record " + std::to_string(list.record_number) + " is too long (" +
                     std::to_string(list.data_size) + " bytes)");
  }
  // The last argument caps cluster numbers so that their byte offsets fit in 64 bits; cluster_size
  // must not be 0.
  KD_TRY_ASSIGN(auto runs, decode_data_runs(list.run_list(), 0, UINT64_MAX / cluster_size));
  auto value = AttributeValue::non_resident(AttributeValue::Kind::NonResident, std::move(runs), list.data_size,
                                            list.initialized_size, list.allocated_size, cluster_size,
                                            volume_size, true);
  std::vector<uint8_t> bytes(static_cast<size_t>(list.data_size));
  size_t done = 0;
  while (done < bytes.size()) {
    KD_TRY_ASSIGN(size_t n, value.read(stream, std::span<uint8_t>(bytes).subspan(done)));
    if (n == 0) break;
    done += n;
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace kd::ntfs
