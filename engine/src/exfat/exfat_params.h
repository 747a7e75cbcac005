// exFAT boot sectors and cluster placement.  Used by the scan, and by
// recovery and preview to read an exFAT file back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/engine_error.h"
#include "common/file_system_kind.h"
#include "common/byte_reader.h"

namespace kd {

// A recognised exFAT boot sector together with the reader it was read from.
struct ExfatParams {
  const ByteReader* reader = nullptr;      // borrowed; outlives these parameters
  uint64_t volume_length = 0;      // sectors
  uint32_t fat_offset = 0;         // sectors
  uint32_t fat_length = 0;         // sectors, never 0
  uint32_t cluster_heap_offset = 0;  // sectors
  uint32_t cluster_count = 0;      // never 0
  uint32_t root_cluster = 0;       // at least 2
  uint8_t bytes_per_sector_shift = 0;     // 9 to 12
  uint8_t sectors_per_cluster_shift = 0;  // the two shifts add up to less than 26

  unsigned cluster_shift() const { return unsigned{bytes_per_sector_shift} + sectors_per_cluster_shift; }
  uint64_t cluster_size() const { return uint64_t{1} << cluster_shift(); }
  uint64_t heap_offset() const { return uint64_t{cluster_heap_offset} << bytes_per_sector_shift; }
  uint64_t fat_position() const { return uint64_t{fat_offset} << bytes_per_sector_shift; }
  uint64_t volume_bytes() const;  // VolumeLength in bytes (saturating)
  // The highest cluster number of the heap, cluster_count + 1.
  uint64_t max_cluster() const { return uint64_t{cluster_count} + 1; }
  // True for a cluster number inside the cluster heap.
  bool is_heap_cluster(uint64_t c) const { return c >= 2 && c <= max_cluster(); }
  // The byte just past the last cluster of the heap.
  uint64_t heap_end() const { return heap_offset() + (uint64_t{cluster_count} << cluster_shift()); }
};

// Reads the volume's first 512-byte sector and recognises exFAT.  Errors: Io,
// UnsupportedFilesystem "boot sector FileSystemName field is not EXFAT",
// CorruptStructure "exFAT boot sector has out-of-spec shift, cluster, or FAT fields".
Result<ExfatParams> parse_exfat_boot_sector(const ByteReader& reader);
// The same from the sector's bytes, read from reader before.
Result<ExfatParams> parse_exfat_boot_sector(const ByteReader& reader, std::span<const uint8_t, 512> sector);

// The looser test by which a disk's sectors are searched for lost volumes
// and partitions are named: signature 55 AA, the name "EXFAT   ", a
// bytes-per-sector shift below 64 and a size (VolumeLength shifted by it)
// that is not 0.  Gives the kind, sector size, size, serial number and
// cluster size; nothing for anything else.
std::optional<BootSectorInfo> classify_exfat_boot_sector(std::span<const uint8_t> sector);

// The boot region (boot sector, eight extended boot sectors, OEM
// parameters, a reserved sector and the checksum sector) is 12 sectors;
// its copy follows it.
inline constexpr uint64_t kExfatBootRegionSectors = 12;

// Where the copy of the boot region of the volume this boot sector (or its
// copy) describes lies, in bytes from the volume's start: sector 12.
// Nothing for a sector classify_exfat_boot_sector refuses or whose sector
// size is not 512 to 4,096 bytes.
std::optional<uint64_t> exfat_backup_offset(std::span<const uint8_t> sector);

// Whether the boot region at `region` of reader (sectors of 2^shift bytes)
// is whole: every 32-bit word of its checksum sector (its 12th) is the
// checksum of its first 11 sectors (VolumeFlags and PercentInUse left
// out).  A failed read is no.
bool exfat_boot_region_intact(const ByteReader& reader, uint64_t region, unsigned shift);

// Whether the FAT of a volume that starts at `start` of reader lies where
// `sector` (its boot sector or the copy) puts it: its first two entries are
// the media mark 0xFFFFFFF8 and 0xFFFFFFFF.  A failed read is no.
bool exfat_tables_at(const ByteReader& reader, uint64_t start, std::span<const uint8_t> sector);

// The byte offset of cluster c (at least 2) on the volume.
uint64_t exfat_cluster_offset(const ExfatParams& p, uint32_t c);

// The 32-bit allocation-table entry of cluster c.
IoResult<uint32_t> exfat_fat_entry(const ExfatParams& p, uint32_t c);

// True for an entry value that continues a chain (2 to 0xFFFFFFF6); 0, 1,
// the bad-cluster mark 0xFFFFFFF7 and the end marks end it.
inline bool exfat_continues_chain(uint32_t v) { return v >= 2 && v <= 0xFFFFFFF6; }

}  // namespace kd
