/*
 * Turns the bytes of a file record into Attribute values, one after another. parse_attribute
 * checks the common header, the name and the resident or non-resident header, then copies the
 * attribute's bytes. RecordAttributes calls it at its current position and steps on by the length
 * just checked. resident_value and run_list later cut spans from the copied bytes, so those spans
 * last only as long as the Attribute.
 */
#include "ntfs/attribute.h"

#include "common/utf.h"
#include "ntfs/layout.h"

namespace kd::ntfs {

std::string Attribute::name_utf8() const { return utf16_to_utf8(name); }

// Units are compared one by one without case folding; an empty n matches the unnamed attribute.
bool Attribute::has_name(std::u16string_view n) const {
  if (n.size() != name.size()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    if (name[i] != static_cast<uint16_t>(n[i])) return false;
  }
  return true;
}

NtfsResult<std::span<const uint8_t>> Attribute::resident_value() const {
  if (non_resident) return ntfs_fail("attribute is not resident");
  // parse_attribute does not check the value's place, so a bad one shows up here. Widening first
  // matters where size_t has 64 bits: in 32 bits, 0xFFFFFFF0 + 0x18 would wrap to 8 and pass.
  if (size_t{value_offset} + value_length > bytes.size()) {
    return ntfs_fail("resident value of attribute " + std::to_string(type) + " in record " +
                     std::to_string(record_number) + " lies outside the attribute");
  }
  return std::span<const uint8_t>(bytes).subspan(value_offset, value_length);
}

std::span<const uint8_t> Attribute::run_list() const {
  if (!non_resident || runs_offset >= bytes.size()) return {};
  return std::span<const uint8_t>(bytes).subspan(runs_offset);
}

NtfsResult<Attribute> parse_attribute(const FileRecord& record, size_t offset) {
  const size_t end = record.attributes_end();
  const auto where = [&] {
    return "attribute at offset " + std::to_string(offset) + " of record " + std::to_string(record.number);
  };
  // The 16 common header bytes must fit before any is read; passing also keeps end - offset below
  // from wrapping.
  if (offset + 16 > end) return ntfs_fail(where() + " is cut by the end of the record");
  const std::span<const uint8_t> rec(record.bytes);
  Attribute a;
  a.type = le32(rec, offset);
  const uint32_t length = le32(rec, offset + 4);
  // The upper bound keeps the subspan inside the record, and the lower one makes every step of a
  // walk move forward.
  if (length < 16 || length > end - offset) {
    return ntfs_fail(where() + " has an invalid length " + std::to_string(length));
  }
  const std::span<const uint8_t> b = rec.subspan(offset, length);
  a.non_resident = b[8] != 0;
  const size_t name_len = b[9];
  const size_t name_off = le16(b, 10);
  a.flags = le16(b, 12);
  a.id = le16(b, 14);
  a.record_number = record.number;
  a.offset_in_record = static_cast<uint32_t>(offset);
  if (record.volume_offset) a.volume_offset = *record.volume_offset + offset;
  if (name_len > 0) {
    // name_len counts 16-bit units, so 4 units at offset 24 end at byte 32.
    if (name_off + 2 * name_len > length) return ntfs_fail(where() + " has its name outside the attribute");
    a.name.resize(name_len);
    for (size_t i = 0; i < name_len; ++i) a.name[i] = le16(b, name_off + 2 * i);
  }
  if (!a.non_resident) {
    if (length < 24) return ntfs_fail(where() + " is too short for a resident header");
    a.value_length = le32(b, 16);
    a.value_offset = le16(b, 20);
  } else {
    // The last field read below, at byte 56, is 8 bytes wide and so ends at 64.
    if (length < 64) return ntfs_fail(where() + " is too short for a non-resident header");
    a.lowest_vcn = le64(b, 16);
    a.highest_vcn = le64(b, 24);
    a.runs_offset = le16(b, 32);
    a.compression_unit_exponent = b[34];
    a.allocated_size = le64(b, 40);
    a.data_size = le64(b, 48);
    a.initialized_size = le64(b, 56);
    if (a.runs_offset > length) return ntfs_fail(where() + " has its data runs outside the attribute");
  }
  a.bytes.assign(b.begin(), b.end());
  return a;
}

// Only a reference to the record is kept, so the record must outlive the walk.
RecordAttributes::RecordAttributes(const FileRecord& record)
    : record_(record), pos_(record.first_attribute_offset) {}

std::optional<NtfsResult<Attribute>> RecordAttributes::next() {
  if (done_) return std::nullopt;
  const size_t end = record_.attributes_end();
  // The marker needs just 4 bytes, not a full header; fewer than that left is also a normal end.
  if (pos_ + 4 > end || le32(record_.bytes, pos_) == kAttrEnd) {
    done_ = true;
    return std::nullopt;
  }
  auto a = parse_attribute(record_, pos_);
  if (!a) {
    // Without a valid length there is no next position, so the error is given once and later calls
    // return std::nullopt.
    done_ = true;
    return a;
  }
  pos_ += le32(record_.bytes, pos_ + 4);
  return a;
}

}  // namespace kd::ntfs
