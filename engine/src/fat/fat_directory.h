// Decoding of the raw bytes of one FAT directory: short entries, long-name
// parts and the deleted marker.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kd {

struct FatDirEntry {
  std::optional<int64_t> modified;  // last write, Unix seconds (UTC); none when zero or invalid
  std::string name;                 // long name when one precedes the entry, else the short name
  uint32_t size = 0;
  uint32_t first_cluster = 0;
  bool is_dir = false;
  bool deleted = false;  // the first name byte was 0xE5
  // The name is the short name of a deleted entry: its first letter was
  // overwritten by the deletion mark and is shown as "_".
  bool first_letter_unknown = false;
  uint32_t offset = 0;   // byte offset of the short entry in the bytes walked
};

// The entries of one directory in on-disk order, "." and ".." included.
// Stops at the first entry whose first byte is 0; a trailing piece shorter
// than 32 bytes is ignored.
std::vector<FatDirEntry> walk_fat_directory(std::span<const uint8_t> bytes);

// True when the 32-byte slot at the start of bytes ends the directory.
inline bool fat_dir_end_marker(const uint8_t* slot) { return slot[0] == 0; }

}  // namespace kd
