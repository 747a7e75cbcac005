// What the volume list shows of a volume, read from its first bytes through
// the table of file systems (volume_open/file_system_table.h, which also
// classifies boot sectors for the lost-volume search and the partition
// listing).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "disk/disk_info.h"

namespace kd {

struct VolumeHeadFacts {
  FileSystemKind filesystem = FileSystemKind::Unknown;  // FAT12 is shown as Fat16
  std::optional<std::string> serial_number;  // "1A2B-3C4D"
  std::optional<uint32_t> cluster_size;
  std::string label;  // empty when the head holds none
};

// head: the volume's first bytes (2,048 or more to see an ext superblock).
VolumeHeadFacts probe_volume_head(std::span<const uint8_t> head);
// The same facts from what a boot sector (or its backup copy) declares.
VolumeHeadFacts volume_head_facts(const BootSectorInfo& info);

}  // namespace kd
