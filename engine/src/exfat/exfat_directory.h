// Decoding of the directory entry sets of one exFAT directory (File, Stream
// Extension and File Name entries).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kd {

struct ExfatDirEntry {
  std::optional<int64_t> modified;  // LastModifiedTimestamp, Unix seconds (UTC)
  std::string name;
  uint64_t data_length = 0;
  uint32_t first_cluster = 0;
  bool is_dir = false;
  bool deleted = false;       // the File entry's in-use bit is clear
  bool no_fat_chain = false;  // the data is one contiguous run; the FAT is not kept for it
};

// The entry sets of one directory's bytes in order ("." and ".." dropped).
// Stops at the first end-of-directory entry (a set that holds one is cut
// there) or at a set that runs past the data.
std::vector<ExfatDirEntry> decode_exfat_directory(std::span<const uint8_t> bytes);

// The type byte of an end-of-directory entry (in-use bit ignored).
inline bool exfat_dir_end_marker(const uint8_t* slot) { return (slot[0] & 0x7F) == 0; }

}  // namespace kd
