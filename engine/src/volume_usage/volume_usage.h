// Free space and label of a volume that is not mounted, read from its own
// file system through the device reader: the file system of the volume's
// kind is opened through the table of file systems and asked for them
// (FileSystem::usage: FAT from FSInfo or its first FAT, exFAT from its
// allocation bitmap, NTFS from $Bitmap; the label from the FAT root
// directory's label entry, the exFAT volume-label entry, NTFS $Volume's
// name; the boot sector's label is the volume list's own).
//
// Reads are bounded (kMaxUsageRead per structure); a structure that is
// larger, damaged or unreadable leaves its field unknown, never a guess.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/byte_reader.h"
#include "disk/disk_info.h"
#include "found/file_system.h"

namespace kd {

// volume: the volume's bytes from its first byte on; nothing is known when
// the volume is not of that kind.
VolumeUsage read_volume_usage(const ByteReader& volume, FileSystemKind kind);

// Gives every volume of the disks that is not mounted (no mount point) and
// holds a file system the engine reads its free bytes and label as read from the file
// system; a field that cannot be read stays as the enumeration left it.
void fill_unmounted_volume_usage(std::vector<DiskInfo>& disks);
void fill_unmounted_volume_usage(DiskInfo& disk);

}  // namespace kd
