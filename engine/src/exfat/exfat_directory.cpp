/*
 * Turns the raw bytes of one directory into entries in two steps: the input is first cut at the
 * end marker, then walked in 32-byte slots, and a file slot with a plausible count goes to
 * decode_set together with the slots that follow it. Type bytes are compared with the in-use bit
 * masked off, so deleted sets decode just like live ones and only the deleted flag tells them
 * apart.
 */
#include "exfat/exfat_directory.h"

#include "common/utf.h"
#include "fat/fat_time.h"

namespace kd {
namespace {

constexpr size_t kEntry = 32;
constexpr uint8_t kTypeFile = 0x05;
constexpr uint8_t kTypeStream = 0x40;
constexpr uint8_t kTypeName = 0x41;
constexpr uint8_t kInUse = 0x80;
constexpr uint8_t kNoFatChain = 0x02;
// One stream entry plus the 17 name entries that the longest name, 255 units at 15 per entry,
// takes up.
constexpr unsigned kMaxSecondary = 18;

uint16_t le16(const uint8_t* b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }
uint32_t le32(const uint8_t* b) {
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}
uint64_t le64(const uint8_t* b) { return uint64_t{le32(b)} | uint64_t{le32(b + 4)} << 32; }

// Decodes one set of n + 1 entries; none when it is malformed.
std::optional<ExfatDirEntry> decode_set(const uint8_t* set, unsigned secondary) {
  const uint8_t* file = set;
  const uint8_t* stream = set + kEntry;
  if ((stream[0] & 0x7F) != kTypeStream) return std::nullopt;
  const unsigned name_length = stream[3];
  if (name_length == 0) return std::nullopt;

  std::vector<uint16_t> units;
  units.reserve(name_length);
  // Slots 0 and 1 are the file and stream entries, so the name starts at slot 2. A length of 20
  // takes 15 units from slot 2 and 5 from slot 3; too few name slots leave the name short and the
  // set is refused below.
  for (unsigned k = 2; k <= secondary && units.size() < name_length; ++k) {
    const uint8_t* e = set + k * kEntry;
    if ((e[0] & 0x7F) != kTypeName) break;
    for (size_t i = 0; i < 15 && units.size() < name_length; ++i) units.push_back(le16(e + 2 + 2 * i));
  }
  if (units.size() < name_length) return std::nullopt;

  ExfatDirEntry d;
  d.name = utf16_to_utf8(units);
  if (d.name == "." || d.name == "..") return std::nullopt;
  const uint32_t stamp = le32(file + 12);
  if (stamp != 0) d.modified = fat_stamp_to_unix(static_cast<uint16_t>(stamp >> 16), static_cast<uint16_t>(stamp));
  d.is_dir = (file[4] & 0x10) != 0;
  d.deleted = (file[0] & kInUse) == 0;
  d.no_fat_chain = (stream[1] & kNoFatChain) != 0;
  d.first_cluster = le32(stream + 20);
  d.data_length = le64(stream + 24);
  return d;
}

}  // namespace

std::vector<ExfatDirEntry> decode_exfat_directory(std::span<const uint8_t> bytes) {
  std::vector<ExfatDirEntry> out;
  // Nothing from the end-of-directory entry on belongs to the directory,
  // not even the rest of a set that runs over it.
  size_t end = 0;
  while (bytes.size() - end >= kEntry && !exfat_dir_end_marker(bytes.data() + end)) end += kEntry;
  bytes = bytes.first(end);
  size_t pos = 0;
  while (bytes.size() - pos >= kEntry) {
    const uint8_t* e = bytes.data() + pos;
    if ((e[0] & 0x7F) != kTypeFile) {
      pos += kEntry;
      continue;
    }
    const unsigned n = e[1];
    // An impossible count skips this one slot only, so that a damaged count cannot swallow the
    // sets behind it.
    if (n == 0 || n > kMaxSecondary) {
      pos += kEntry;
      continue;
    }
    const size_t set_bytes = kEntry * (n + 1);
    if (set_bytes > bytes.size() - pos) break;
    if (auto d = decode_set(e, n)) out.push_back(std::move(*d));
    pos += set_bytes;
  }
  return out;
}

}  // namespace kd
