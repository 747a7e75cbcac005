// The table of file systems: one row for each file system the engine
// knows, giving everything about it that does not depend on an opened
// volume.  Every place that recognises a file system goes through it: the
// opener (open_file_system.h) with each row's probe and open, the lost-volume
// search and the partition listing (probe_boot_sector), the volume list
// (recognise_volume_head), the free space and label of a volume that is not
// mounted (volume_usage/) and the carve's cluster size (scan/volume_cluster.h).
// What depends on the opened volume is asked of the FileSystem the row's
// open gives: the scan passes and their deep-scan companion, the carve
// layout, the free space and label, reading a found file back.
//
// Adding a file system: its area folder with its FileSystem, one row here,
// its FileSource values (found/scan_entry.h) and their page labels.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/engine_error.h"
#include "common/file_system_kind.h"
#include "common/byte_reader.h"
#include "found/file_system.h"
#include "found/scan_entry.h"

namespace kd {

struct FileSystemType {
  // The name in texts shown to the user: "NTFS", "FAT", "exFAT", "ext4".
  std::string_view name;
  // The kinds of volume it is (FAT: FAT12, FAT16 and FAT32).
  std::span<const FileSystemKind> kinds;
  // The sources of the entries its scan sends (and its open reads back).
  std::span<const FileSource> sources;
  // A 512-byte sector as its boot sector, by the looser test of the
  // lost-volume search: what the sector declares, or nothing.  Pure.  Null
  // for a file system without a boot sector.
  std::optional<BootSectorInfo> (*boot_sector)(std::span<const uint8_t> sector) = nullptr;
  // What a volume's first bytes (2,048 or more) say of it when it has no
  // boot sector (a superblock further on); null otherwise.
  std::optional<BootSectorInfo> (*head)(std::span<const uint8_t> head) = nullptr;
  // The probe: the boot sector by which the volume is this file system, or
  // why it is not.  It reads the volume's first sector and, when that is
  // not a valid boot sector of this file system, its backup copy (FAT32's
  // at sector 6, exFAT's boot region at sector 12, NTFS's in the volume's
  // last sector), giving the offset the copy was found at.  Null for a file
  // system the engine only names.
  Result<BootSector> (*probe)(const ByteReader& volume) = nullptr;
  // Opens the file system from the boot sector its probe gave; it borrows
  // the reader.
  Result<std::unique_ptr<FileSystem>> (*open)(const ByteReader& volume, const BootSector& boot) = nullptr;
  // For the lost-volume search: a sector of a disk that boot_sector
  // recognised at `offset`, read as this file system's backup copy of a
  // volume whose first sector is gone: that volume's start on the disk,
  // when the volume's own structures confirm it; nothing otherwise (and
  // always for a file system that keeps no copy).
  std::optional<uint64_t> (*backup_volume_start)(const ByteReader& disk, uint64_t offset,
                                                 std::span<const uint8_t> sector) = nullptr;

  bool covers(FileSystemKind k) const;
};

// Every row, in the order the opener probes them: NTFS, FAT, exFAT, then
// those the engine only names (ext4).
std::span<const FileSystemType> file_system_table();

// The row of a kind, or nullptr.
const FileSystemType* file_system_type(FileSystemKind kind);

// Classifies one 512-byte sector by the rows' boot-sector tests (a shorter
// span is never a boot sector).  Pure.
std::optional<BootSectorInfo> probe_boot_sector(std::span<const uint8_t> sector);

// What a volume's first bytes (2,048 or more to see an ext superblock) say
// of its file system: a boot sector, else a row's head test; nothing when
// none recognises them.
std::optional<BootSectorInfo> recognise_volume_head(std::span<const uint8_t> head);

// A volume whose first sector no row's probe accepts, recognised by the
// backup copy of its boot sector: what the copy declares and where it lies
// in the volume (never 0).  Nothing when some first sector serves, or when
// no copy does.  Reads through the probes.
struct BackupBootSector {
  BootSectorInfo info;
  uint64_t offset = 0;
};
std::optional<BackupBootSector> recognise_volume_backup(const ByteReader& volume);

}  // namespace kd
