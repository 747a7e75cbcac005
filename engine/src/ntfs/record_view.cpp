/*
 * Reads a record's header and attributes as spans over the caller's bytes, which must outlive
 * every result. check_record_header goes first, and its bounds drive OwnAttributes::read, which
 * steps through the record with attribute_at and fills the list the lookups search. attribute_at
 * checks the header lengths that the AttributeRef accessors then read without checks of their own;
 * only the value and run-list ranges are tested on access.
 */
#include "ntfs/record_view.h"

#include <cstring>

#include "ntfs/layout.h"

namespace kd::ntfs {

std::optional<RecordHeaderView> check_record_header(std::span<const uint8_t> r, bool fixups_applied) {
  if (r.size() < 48 || std::memcmp(r.data(), "FILE", 4) != 0 || !fixups_applied) return std::nullopt;
  RecordHeaderView h;
  h.first_attribute = le16(r, 0x14);
  h.flags = le16(r, 0x16);
  h.sequence = le16(r, 0x10);
  h.base_reference = le64(r, 0x20);
  const size_t usa_end = le16(r, 4) + 2 * size_t{le16(r, 6)};
  // At least 8 bytes must remain, enough for an attribute's type and length. The size check above
  // keeps the subtraction from wrapping.
  if (h.first_attribute < usa_end || h.first_attribute > r.size() - 8) return std::nullopt;
  size_t in_use = le32(r, 0x18);
  if (in_use > r.size()) in_use = r.size();
  // The end never exceeds the record: with 1024 bytes, a field of 5000 is cut to 1024, and one
  // below the first attribute also gives 1024.
  h.attributes_end = in_use >= h.first_attribute ? in_use : r.size();
  return h;
}

bool AttributeRef::has_name(std::u16string_view name) const {
  if (name.size() != name_length) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (le16(bytes, name_offset + 2 * i) != static_cast<uint16_t>(name[i])) return false;
  }
  return true;
}

uint64_t AttributeRef::value_size() const { return non_resident ? le64(bytes, 48) : le32(bytes, 16); }

uint64_t AttributeRef::lowest_vcn() const { return non_resident ? le64(bytes, 16) : 0; }

std::optional<std::span<const uint8_t>> AttributeRef::resident_value() const {
  if (non_resident) return std::nullopt;
  const size_t length = le32(bytes, 16);
  const size_t offset = le16(bytes, 20);
  if (offset + length > bytes.size()) return std::nullopt;
  return bytes.subspan(offset, length);
}

std::span<const uint8_t> AttributeRef::run_list() const {
  if (!non_resident) return {};
  const size_t runs_offset = le16(bytes, 32);
  if (runs_offset >= bytes.size()) return {};
  return bytes.subspan(runs_offset);
}

std::optional<AttributeRef> attribute_at(std::span<const uint8_t> record, size_t end, size_t offset) {
  if (offset + 16 > end) return std::nullopt;
  const uint32_t length = le32(record, offset + 4);
  // The minimum of 16 also guarantees that the walk in read() moves forward.
  if (length < 16 || length > end - offset) return std::nullopt;
  AttributeRef a;
  a.bytes = record.subspan(offset, length);
  a.type = le32(record, offset);
  a.non_resident = a.bytes[8] != 0;
  a.name_length = a.bytes[9];
  a.name_offset = le16(a.bytes, 10);
  if (a.name_length > 0 && size_t{a.name_offset} + 2 * size_t{a.name_length} > length) return std::nullopt;
  if (!a.non_resident) {
    if (length < 24) return std::nullopt;
  } else {
    // 64 bytes cover the run-list offset at 32 and the data size at 48.
    if (length < 64 || le16(a.bytes, 32) > length) return std::nullopt;
  }
  return a;
}

void OwnAttributes::read(std::span<const uint8_t> record, const RecordHeaderView& header) {
  list.clear();
  error = false;
  has_attribute_list = false;
  const size_t end = header.attributes_end;
  for (size_t pos = header.first_attribute;;) {
    // Running out of bytes without an end marker is a normal end, not an error.
    if (pos + 4 > end || le32(record, pos) == kAttrEnd) return;
    auto a = attribute_at(record, end, pos);
    if (!a) {
      error = true;
      return;
    }
    if (a->type == kAttrAttributeList) has_attribute_list = true;
    list.push_back(*a);
    pos += a->bytes.size();
  }
}

const AttributeRef* OwnAttributes::find_unnamed(uint32_t type) const {
  for (const AttributeRef& a : list) {
    if (a.type == type && a.unnamed()) return &a;
  }
  return nullptr;
}

const AttributeRef* OwnAttributes::find_any_name(uint32_t type) const {
  for (const AttributeRef& a : list) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

std::optional<std::span<const uint8_t>> OwnAttributes::preferred_file_name() const {
  // find_file_name for the Win32-and-DOS namespace, then for any: every
  // file name before a match must be readable, and without a match the
  // walk's error is the answer.
  std::optional<std::span<const uint8_t>> first;
  for (const AttributeRef& a : list) {
    if (a.type != kAttrFileName) continue;
    auto v = a.resident_value();
    // Byte 64 counts the name's UTF-16 units and the name starts at 66, so 12 units need 90 bytes.
    // One unreadable name refuses the whole lookup.
    if (!v || v->size() < 66 || 66 + 2 * size_t{(*v)[64]} > v->size()) return std::nullopt;
    if ((*v)[65] == kNamespaceWin32AndDos) return v;
    if (!first) first = v;
  }
  if (error) return std::nullopt;
  return first;
}

std::optional<OwnAttributes::Times> OwnAttributes::standard_information() const {
  // Only the first such attribute counts; if it is unreadable, later ones are not tried.
  const AttributeRef* a = find_any_name(kAttrStandardInformation);
  if (!a) return std::nullopt;
  auto v = a->resident_value();
  if (!v || v->size() < 48) return std::nullopt;
  return Times{le64(*v, 0), le64(*v, 8)};
}

}  // namespace kd::ntfs
