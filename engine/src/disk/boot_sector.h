// Recognising file-system boot sectors: NTFS, exFAT and FAT12/16/32, and
// (for the volume list only) the ext2/3/4 superblock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "disk/disk_info.h"

namespace kd {

enum class LostVolumeKind : uint8_t { Ntfs, ExFat, Fat12, Fat16, Fat32 };

// "Ntfs", "ExFat", "Fat12", "Fat16", "Fat32".
std::string_view lost_volume_kind_name(LostVolumeKind k);

struct BootSectorInfo {
  uint32_t bytes_per_sector = 0;
  LostVolumeKind kind = LostVolumeKind::Ntfs;
  uint64_t volume_size = 0;  // bytes, as the boot sector declares; never 0
};

// Classifies one 512-byte sector (a shorter span is never a boot sector).
// Pure: reads nothing else.
std::optional<BootSectorInfo> probe_boot_sector(std::span<const uint8_t> sector);

// The volume serial number a recognised boot sector carries: NTFS's 64-bit
// number, the 32-bit number of exFAT and of FAT with an extended boot record;
// 0 when there is none.
uint64_t boot_sector_serial(std::span<const uint8_t> sector, LostVolumeKind kind);

// What the volume list shows of a volume, read from its first bytes.
struct VolumeHeadFacts {
  FileSystemKind filesystem = FileSystemKind::Unknown;
  std::optional<std::string> serial_number;  // "1A2B-3C4D"
  std::optional<uint32_t> cluster_size;
  std::string label;  // empty when the head holds none
};

// head: the volume's first bytes (2,048 or more to see an ext superblock).
VolumeHeadFacts probe_volume_head(std::span<const uint8_t> head);

// FileSystemKind of a recognised boot sector (FAT12 is shown as Fat16).
FileSystemKind file_system_kind_of(LostVolumeKind k);

}  // namespace kd
