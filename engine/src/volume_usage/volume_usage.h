// Free space and label of a volume that is not mounted, read from its own
// file system through the device reader: FAT from FSInfo when it is valid,
// else by counting the free entries of the first FAT; exFAT from its
// allocation bitmap; NTFS from $Bitmap.  The label from the FAT root
// directory's label entry (else the boot sector's), the exFAT volume-label
// entry, NTFS $Volume's name.
//
// Reads are bounded (kMaxUsageRead per structure); a structure that is
// larger, damaged or unreadable leaves its field unknown, never a guess.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "disk/disk_info.h"
#include "common/read_seek.h"

namespace kd {

inline constexpr uint64_t kMaxUsageRead = 32ull << 20;

struct VolumeUsage {
  std::optional<uint64_t> free_bytes;
  std::optional<std::string> label;  // present when the file system holds one (may be empty)
};

// volume: the volume's bytes from its first byte on.
VolumeUsage read_volume_usage(ReadSeek& volume, FileSystemKind kind);

// Gives every volume of the disks that is not mounted (no mount point) and
// holds NTFS, FAT or exFAT its free bytes and label as read from the file
// system; a field that cannot be read stays as the enumeration left it.
void fill_unmounted_volume_usage(std::vector<DiskInfo>& disks);
void fill_unmounted_volume_usage(DiskInfo& disk);

}  // namespace kd
