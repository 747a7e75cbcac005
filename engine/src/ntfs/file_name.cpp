/*
 * Decodes file name and standard information values and picks them out of an AttributeWalk. The
 * searches take attributes in walk order and look at walk.error only once nothing suitable was
 * found, so a file with a damaged tail still gives what came before it. parse_file_name works on
 * bare bytes and needs no walk.
 */
#include "ntfs/file_name.h"

#include "common/utf.h"
#include "ntfs/layout.h"

namespace kd::ntfs {

std::string FileNameAttr::name_utf8() const { return utf16_to_utf8(name); }

NtfsResult<FileNameAttr> parse_file_name(std::span<const uint8_t> v) {
  if (v.size() < 66) return ntfs_fail("file name attribute is shorter than 66 bytes");
  FileNameAttr f;
  f.parent_reference = le64(v, 0);
  f.created = le64(v, 8);
  f.modified = le64(v, 16);
  f.mft_changed = le64(v, 24);
  f.accessed = le64(v, 32);
  f.allocated_size = le64(v, 40);
  f.data_size = le64(v, 48);
  f.file_attributes = le32(v, 56);
  f.reparse_tag = le32(v, 60);
  f.name_length = v[64];
  f.name_space = v[65];
  // The length counts 16-bit units, so 255 of them need 66 + 510 = 576 bytes. Checked before the
  // copy, which has no bounds test of its own.
  if (66 + 2 * size_t{f.name_length} > v.size()) return ntfs_fail("file name runs past its attribute");
  f.name.resize(f.name_length);
  for (size_t i = 0; i < f.name_length; ++i) f.name[i] = le16(v, 66 + 2 * i);
  return f;
}

NtfsResult<std::optional<FileNameAttr>> find_file_name(const AttributeWalk& walk,
                                                       std::optional<uint8_t> name_space) {
  for (const auto& a : walk.attributes) {
    if (a.type != kAttrFileName) continue;
    // A bad file name ends the search even if its namespace is not the wanted one, as the
    // namespace is known only after parsing.
    if (a.non_resident) return ntfs_fail("file name attribute of record " + std::to_string(a.record_number) +
                                         " is not resident");
    KD_TRY_ASSIGN(auto value, a.resident_value());
    KD_TRY_ASSIGN(FileNameAttr f, parse_file_name(value));
    if (!name_space || f.name_space == *name_space) return std::optional<FileNameAttr>(std::move(f));
  }
  if (walk.error) return unexpected(*walk.error);
  return std::optional<FileNameAttr>();
}

NtfsResult<std::optional<FileNameAttr>> preferred_file_name(const AttributeWalk& walk) {
  KD_TRY_ASSIGN(auto f, find_file_name(walk, kNamespaceWin32AndDos));
  if (f) return f;
  // Reached only when the first search ended without error and without a match; an error there is
  // returned at once.
  return find_file_name(walk, std::nullopt);
}

NtfsResult<StandardInformation> read_standard_information(const AttributeWalk& walk) {
  const Attribute* a = walk.find_any_name(kAttrStandardInformation);
  if (!a) {
    if (walk.error) return unexpected(*walk.error);
    return ntfs_fail("record has no standard information");
  }
  if (a->non_resident) return ntfs_fail("standard information is not resident");
  KD_TRY_ASSIGN(auto v, a->resident_value());
  // The fields read below end at byte 36, but a value shorter than 48 is refused as incomplete.
  if (v.size() < 48) return ntfs_fail("standard information is shorter than 48 bytes");
  StandardInformation s;
  s.created = le64(v, 0);
  s.modified = le64(v, 8);
  s.mft_changed = le64(v, 16);
  s.accessed = le64(v, 24);
  s.file_attributes = le32(v, 32);
  return s;
}

}  // namespace kd::ntfs
