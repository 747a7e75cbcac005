#include "fat/fat_directory.h"

#include <array>
#include <cstring>
#include <string_view>

#include "common/utf.h"
#include "fat/fat_slot.h"
#include "fat/fat_time.h"

namespace kd {
namespace {

constexpr size_t kEntry = fat_slot::kSize;
using fat_slot::kAttrDirectory;
using fat_slot::kAttrLongName;
using fat_slot::kAttrVolumeLabel;
using fat_slot::kDeleted;
using fat_slot::le16;
using fat_slot::le32;

// Bytes as UTF-8 (invalid sequences replaced), trailing white space removed.
std::string short_part(const uint8_t* b, size_t n) {
  std::string s = sanitize_utf8(std::string_view(reinterpret_cast<const char*>(b), n));
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.pop_back();
  return s;
}

// Byte 12 of a short entry: the base name or the extension stored in capitals
// is shown in small letters (as "syntonly.pdf" written without a long name).
constexpr uint8_t kLowerBase = 0x08;
constexpr uint8_t kLowerExtension = 0x10;

void lower_ascii(uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (b[i] >= 'A' && b[i] <= 'Z') b[i] = static_cast<uint8_t>(b[i] - 'A' + 'a');
}

std::string short_name(const uint8_t* e) {
  uint8_t base[8], extension[3];
  std::memcpy(base, e, 8);
  std::memcpy(extension, e + 8, 3);
  if (e[12] & kLowerBase) lower_ascii(base, 8);
  if (e[12] & kLowerExtension) lower_ascii(extension, 3);
  if (e[0] == kDeleted) base[0] = '_';
  std::string name = short_part(base, 8);
  const std::string ext = short_part(extension, 3);
  if (!ext.empty()) {
    name += '.';
    name += ext;
  }
  return name;
}

// The 13 name units of a long-name part, in order.
void long_part_units(const uint8_t* e, uint16_t* out) {
  static constexpr uint8_t kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  for (size_t i = 0; i < 13; ++i) out[i] = le16(e + kOffsets[i]);
}

// The long name spelled by the pending parts (met last = first in the name),
// or empty when the name ends before its first character.  A valid surrogate
// pair gives its character; an unpaired surrogate becomes "_".
std::string long_name(const std::vector<std::array<uint16_t, 13>>& parts) {
  std::vector<uint16_t> units;
  units.reserve(parts.size() * 13);
  bool ended = false;
  for (auto it = parts.rbegin(); it != parts.rend() && !ended; ++it) {
    for (uint16_t u : *it) {
      if (u == 0x0000 || u == 0xFFFF) {
        ended = true;
        break;
      }
      units.push_back(u);
    }
  }
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    const uint16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out += '_';
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace

std::vector<FatDirEntry> walk_fat_directory(std::span<const uint8_t> bytes) {
  std::vector<FatDirEntry> out;
  out.reserve(bytes.size() / 64);
  std::vector<std::array<uint16_t, 13>> pending;
  for (size_t pos = 0; pos + kEntry <= bytes.size(); pos += kEntry) {
    const uint8_t* e = bytes.data() + pos;
    if (fat_dir_end_marker(e)) break;
    const uint8_t attr = e[11];
    if (attr == kAttrLongName) {
      pending.emplace_back();
      long_part_units(e, pending.back().data());
      continue;
    }
    if ((attr & kAttrVolumeLabel) && !(attr & kAttrDirectory)) {
      pending.clear();
      continue;
    }
    FatDirEntry d;
    std::string name = pending.empty() ? std::string() : long_name(pending);
    d.first_letter_unknown = name.empty() && e[0] == kDeleted;
    d.name = name.empty() ? short_name(e) : std::move(name);
    d.modified = fat_stamp_to_unix(le16(e + 24), le16(e + 22));
    d.size = le32(e + 28);
    d.first_cluster = uint32_t{le16(e + 20)} << 16 | le16(e + 26);
    d.is_dir = (attr & kAttrDirectory) != 0;
    d.deleted = e[0] == kDeleted;
    d.offset = static_cast<uint32_t>(pos);
    out.push_back(std::move(d));
    pending.clear();
  }
  return out;
}

}  // namespace kd
