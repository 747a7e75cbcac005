/*
 * Builds tables that fold letter case and compares names through them. A table starts as the
 * identity over 65,536 units, so a lookup by any 16-bit unit stays in range and a short source
 * leaves the tail unchanged. read_upcase_table gathers the bytes and hands them to from_bytes;
 * names_equal converts its UTF-8 side before folding both.
 */
#include "ntfs/upcase.h"

#include <algorithm>

#include "common/utf.h"
#include "ntfs/attribute_walk.h"
#include "ntfs/layout.h"

namespace kd::ntfs {

UpcaseTable::UpcaseTable() : map_(kUpcaseEntries) {
  for (size_t i = 0; i < kUpcaseEntries; ++i) map_[i] = static_cast<uint16_t>(i);
}

UpcaseTable UpcaseTable::ascii() {
  UpcaseTable t;
  for (uint16_t c = 'a'; c <= 'z'; ++c) t.map_[c] = static_cast<uint16_t>(c - 'a' + 'A');
  return t;
}

UpcaseTable UpcaseTable::from_bytes(std::span<const uint8_t> bytes) {
  UpcaseTable t;
  // An odd last byte is dropped: 5 bytes set units 0 and 1 only.
  const size_t n = std::min(kUpcaseEntries, bytes.size() / 2);
  for (size_t i = 0; i < n; ++i) t.map_[i] = le16(bytes, 2 * i);
  return t;
}

bool UpcaseTable::names_equal(std::span<const uint16_t> a, std::string_view utf8_b) const {
  const std::vector<uint16_t> b = utf8_to_utf16_units(utf8_b);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

NtfsResult<UpcaseTable> read_upcase_table(const NtfsVolume& volume, const ByteReader& stream) {
  KD_TRY_ASSIGN(auto record, volume.read_record(stream, kRecordUpcase));
  const AttributeWalk walk = walk_attributes(volume, stream, record);
  const Attribute* data = walk.find(kAttrData);
  if (!data) return ntfs_fail(walk.error ? walk.error->text() : "$UpCase has no unnamed $DATA");
  KD_TRY_ASSIGN(auto value, open_attribute_value(volume, walk, *data));
  std::vector<uint8_t> bytes(static_cast<size_t>(std::min<uint64_t>(value.length(), kUpcaseEntries * 2)));
  size_t got = 0;
  // A read may give less than asked, so it repeats; after an early end the resize keeps unread
  // zeros from mapping units to 0.
  while (got < bytes.size()) {
    KD_TRY_ASSIGN(size_t n, value.read(stream, std::span<uint8_t>(bytes).subspan(got)));
    if (n == 0) break;
    got += n;
  }
  bytes.resize(got);
  return UpcaseTable::from_bytes(bytes);
}

std::vector<uint16_t> utf8_to_utf16_units(std::string_view s) {
  std::vector<uint16_t> out;
  out.reserve(s.size());
  for (size_t i = 0, len = 1; i < s.size(); i += len) {
    char32_t cp = decode_utf8_at(s, i, &len);
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: its upper bits 0x3D give 0xD83D, its low ten bits 0x200 give
      // 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<uint16_t>(cp));
    }
  }
  return out;
}

}  // namespace kd::ntfs
