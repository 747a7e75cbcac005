// The kinds of file system the engine knows by name: those it reads (NTFS,
// FAT12/16/32, exFAT) and those the volume list only names (ext2/3/4, APFS).
// The table of file systems (volume_open/file_system_table.h) says what the
// engine can do with each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kd {

enum class FileSystemKind : uint8_t { Ntfs, Fat12, Fat16, Fat32, ExFat, Ext4, Apfs, Unknown };

// The variant's name: "Ntfs", "Fat12", "Fat16", "Fat32", "ExFat", "Ext4",
// "Apfs", "Unknown" (the kind of a lost volume, the file system of a
// partition-table entry and of a volume).
std::string_view file_system_kind_name(FileSystemKind k);

inline bool is_fat(FileSystemKind k) {
  return k == FileSystemKind::Fat12 || k == FileSystemKind::Fat16 || k == FileSystemKind::Fat32;
}

// What a recognised boot sector (or superblock) declares of its volume.
struct BootSectorInfo {
  FileSystemKind kind = FileSystemKind::Unknown;
  uint32_t bytes_per_sector = 0;
  uint64_t volume_size = 0;  // bytes; never 0 for a boot sector (a superblock may not say)
  // NTFS's 64-bit number, the 32-bit number of exFAT and of FAT with an
  // extended boot record; 0 when there is none.
  uint64_t serial = 0;
  std::optional<uint32_t> cluster_size;
  std::string label;  // the label kept in the boot sector; empty when none
};

}  // namespace kd
