// The NTFS boot sector and the geometry it gives.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/byte_reader.h"
#include "common/file_system_kind.h"
#include "ntfs/ntfs_error.h"

namespace kd::ntfs {

struct NtfsBootSector {
  uint32_t bytes_per_sector = 0;
  uint32_t cluster_size = 0;        // bytes per cluster
  uint64_t total_sectors = 0;
  uint64_t volume_size = 0;         // total_sectors * bytes_per_sector
  uint64_t mft_lcn = 0;
  uint64_t mft_mirror_lcn = 0;
  uint32_t file_record_size = 0;    // bytes per MFT record
  uint32_t index_record_size = 0;   // bytes per index block
  uint64_t serial_number = 0;
};

// Checks a 512-byte (or longer) boot sector and gives its geometry.  Refuses
// anything that is not NTFS or whose sizes cannot be right: sector size a
// power of two from 256 to 4096, cluster up to 2 MiB, file record 512 bytes
// to 64 KiB, no zero sizes, the MFT inside the volume.
NtfsResult<NtfsBootSector> parse_ntfs_boot_sector(std::span<const uint8_t> sector);

// The looser test by which a disk's sectors are searched for lost volumes
// and partitions are named: signature 55 AA, the name "NTFS    ", 512 to
// 4,096 bytes per sector, a power-of-two sector count per cluster and a
// size that fits 64 bits and is not 0.  Gives the kind, sector size, size,
// serial number and cluster size; nothing for anything else.
std::optional<BootSectorInfo> classify_ntfs_boot_sector(std::span<const uint8_t> sector);

// Where the copy of the boot sector of the volume this sector describes
// lies, in bytes from the volume's start: the sector after the volume's
// last (total sectors times the sector size), the partition's last sector
// as formatters leave it.  Nothing for a sector classify_ntfs_boot_sector
// refuses.
std::optional<uint64_t> ntfs_backup_offset(std::span<const uint8_t> sector);

// Whether the MFT of a volume that starts at `start` of reader lies where
// `sector` puts it: record 0 at the MFT's cluster begins with "FILE".  A
// failed read is no.
bool ntfs_mft_at(const ByteReader& reader, uint64_t start, std::span<const uint8_t> sector);

}  // namespace kd::ntfs
