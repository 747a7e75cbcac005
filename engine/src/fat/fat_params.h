// FAT12/16/32 boot sectors, cluster placement and allocation-table entries.
// Used by the scan, and by recovery and preview to read a FAT file back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/engine_error.h"
#include "common/file_system_kind.h"
#include "common/byte_reader.h"

namespace kd {

enum class FatType : uint8_t { Fat12 = 0, Fat16 = 1, Fat32 = 2 };

// A recognised FAT boot sector together with the reader it was read from.
struct FatParams {
  const ByteReader* reader = nullptr;  // borrowed; outlives these parameters
  uint32_t fat_size = 0;       // sectors per FAT
  uint32_t root_cluster = 0;   // FAT32 root directory; 0 on FAT12/16
  uint32_t total_sectors = 0;
  uint16_t bytes_per_sector = 0;  // never 0
  uint16_t reserved_sectors = 0;
  uint16_t root_entries = 0;  // fixed root directory entries (FAT12/16)
  uint8_t sectors_per_cluster = 0;  // never 0
  uint8_t num_fats = 0;             // never 0
  FatType fat_type = FatType::Fat12;

  uint32_t root_dir_sectors() const;
  uint64_t fat_offset() const;       // byte offset of the first FAT
  uint64_t root_dir_offset() const;  // byte offset of the fixed root directory
  uint64_t root_dir_bytes() const { return uint64_t{root_entries} * 32; }
  uint64_t data_offset() const;      // byte offset of cluster 2
  uint64_t cluster_size() const { return uint64_t{bytes_per_sector} * sectors_per_cluster; }
  uint64_t volume_bytes() const { return uint64_t{total_sectors} * bytes_per_sector; }
  // Clusters of the data area (0 when the layout leaves no room for any).
  uint32_t cluster_count() const;
  // The highest valid cluster number, cluster_count() + 1.
  uint32_t max_cluster() const { return cluster_count() + 1; }
  // The first value that ends a chain: 0xFF7, 0xFFF7 or 0x0FFFFFF7 (the
  // bad-cluster mark; every end mark lies above it).
  uint32_t end_marker() const;
  // True for a cluster number that lies in the data area and so may be read
  // as part of a chain.
  bool is_data_cluster(uint32_t c) const { return c >= 2 && c < end_marker() && c <= max_cluster(); }
};

// Reads the volume's first 512-byte sector and recognises FAT12, FAT16 or FAT32.
// Errors: Io, UnsupportedFilesystem "boot sector type field is neither FAT12,
// FAT16 nor FAT32", CorruptStructure "boot sector has a zero field that must be nonzero".
Result<FatParams> parse_fat_boot_sector(const ByteReader& reader);
// The same from the sector's bytes, read from reader before.
Result<FatParams> parse_fat_boot_sector(const ByteReader& reader, std::span<const uint8_t, 512> sector);

// The looser test by which a disk's sectors are searched for lost volumes
// and partitions are named: signature 55 AA, neither the NTFS nor the exFAT
// name, 512 to 4,096 bytes per sector, a power-of-two sector count per
// cluster, reserved sectors, one or two FATs, the type label "FAT32   " at
// 82 or "FAT12   "/"FAT16   " at 54 (which names the kind) and a size that
// is not 0.  Gives the kind, sector size, size, serial number (of an
// extended boot record), cluster size and label; nothing for anything else.
std::optional<BootSectorInfo> classify_fat_boot_sector(std::span<const uint8_t> sector);

// Where a FAT32 boot sector says its backup copy lies, in bytes from the
// volume's start: BkBootSec (16-bit at 50, 6 as formatters write it) times
// the sector size.  Nothing for a sector classify_fat_boot_sector refuses,
// for FAT12/16 (which keep no copy) and for a BkBootSec of 0 or 0xFFFF.
std::optional<uint64_t> fat32_backup_offset(std::span<const uint8_t> sector);

// Whether the first FAT of a volume that starts at `start` of reader lies
// where `sector` (the volume's boot sector or its copy) puts it: its first
// entry holds the sector's media byte and the end-of-chain bits.  Reads
// four bytes; a failed read is no.
bool fat_tables_at(const ByteReader& reader, uint64_t start, std::span<const uint8_t> sector);

// The byte offset of a cluster (at least 2) on the volume.
uint64_t fat_cluster_offset(const FatParams& p, uint32_t cluster);

// The raw first-FAT entry of a cluster (FAT32 with its top four bits cleared).
IoResult<uint32_t> fat_entry(const FatParams& p, uint32_t cluster);

}  // namespace kd
