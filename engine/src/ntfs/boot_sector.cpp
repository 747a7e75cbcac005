/*
 * Decodes the volume geometry from a boot sector, either strictly for opening a volume or loosely
 * for recognising one. parse_ntfs_boot_sector works in dependency order: the sector size gives the
 * cluster size, and the two bound the volume size, the MFT position and the record sizes.
 * classify_ntfs_boot_sector stands apart and returns no reason for a refusal; ntfs_backup_offset
 * builds on it. ntfs_mft_at uses the strict parse and then confirms the result by reading from the
 * disk.
 */
#include "ntfs/boot_sector.h"

#include <cstring>
#include <string>

#include "ntfs/layout.h"

namespace kd::ntfs {
namespace {

// Clearing the lowest set bit leaves 0 only for a power of two; 0 itself has to be excluded first.
bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// A "clusters per record" byte: positive is a cluster count, negative n
// means 2^-n bytes.  Gives 0 when the size is unusable.
uint64_t record_size_from(int8_t v, uint64_t cluster_size) {
  if (v > 0) return static_cast<uint64_t>(v) * cluster_size;
  const int shift = -static_cast<int>(v);
  // The byte 0xF6 is -10 and gives 1024 bytes. The upper limit keeps the shift defined for values
  // down to -128.
  if (shift == 0 || shift > 31) return 0;
  return uint64_t{1} << shift;
}

}  // namespace

NtfsResult<NtfsBootSector> parse_ntfs_boot_sector(std::span<const uint8_t> s) {
  if (s.size() < 512) return ntfs_fail("boot sector is shorter than 512 bytes");
  if (std::memcmp(s.data() + 3, "NTFS    ", 8) != 0) {
    return ntfs_fail("boot sector has no NTFS signature");
  }
  NtfsBootSector b;
  b.bytes_per_sector = le16(s, 0x0B);
  if (!is_power_of_two(b.bytes_per_sector) || b.bytes_per_sector < 256 || b.bytes_per_sector > 4096) {
    return ntfs_fail("invalid bytes per sector " + std::to_string(b.bytes_per_sector));
  }
  const uint8_t spc = le8(s, 0x0D);
  uint64_t sectors_per_cluster;
  if (spc <= 0x80) {
    sectors_per_cluster = spc;
  } else {
    // Large clusters: 2^(256 - value) sectors.
    const unsigned shift = 256u - spc;
    // The byte 0xF4 (244) gives shift 12, or 4096 sectors, which is 2 MiB with 512-byte sectors.
    // The byte 0x81 would need shift 127, so it becomes 0 and is refused below, as is a stored 0.
    sectors_per_cluster = shift < 32 ? (uint64_t{1} << shift) : 0;
  }
  if (!is_power_of_two(sectors_per_cluster)) {
    return ntfs_fail("invalid sectors per cluster " + std::to_string(spc));
  }
  const uint64_t cluster = sectors_per_cluster * b.bytes_per_sector;
  if (cluster > 2 * 1024 * 1024) return ntfs_fail("cluster size " + std::to_string(cluster) + " is too large");
  b.cluster_size = static_cast<uint32_t>(cluster);
  b.total_sectors = le64(s, 0x28);
  if (b.total_sectors == 0) return ntfs_fail("volume has 0 sectors");
  // Dividing first tests the product without computing it, so the multiplication below cannot
  // wrap.
  if (b.total_sectors > UINT64_MAX / b.bytes_per_sector) return ntfs_fail("volume size overflows");
  b.volume_size = b.total_sectors * b.bytes_per_sector;
  b.mft_lcn = le64(s, 0x30);
  b.mft_mirror_lcn = le64(s, 0x38);
  // Rounds down to whole clusters. The divisor is not 0, since both of its factors were checked as
  // powers of two.
  const uint64_t clusters = b.volume_size / b.cluster_size;
  if (b.mft_lcn >= clusters) return ntfs_fail("MFT cluster " + std::to_string(b.mft_lcn) + " lies outside the volume");
  const uint64_t rec = record_size_from(static_cast<int8_t>(le8(s, 0x40)), b.cluster_size);
  if (!is_power_of_two(rec) || rec < 512 || rec > 65536) {
    return ntfs_fail("invalid file record size " + std::to_string(rec));
  }
  b.file_record_size = static_cast<uint32_t>(rec);
  const uint64_t idx = record_size_from(static_cast<int8_t>(le8(s, 0x44)), b.cluster_size);
  // A bad index record size does not refuse the volume, unlike a bad file record size; 4096 is
  // used in its place.
  b.index_record_size = (is_power_of_two(idx) && idx >= 512 && idx <= 65536) ? static_cast<uint32_t>(idx) : 4096;
  b.serial_number = le64(s, 0x48);
  return b;
}

std::optional<BootSectorInfo> classify_ntfs_boot_sector(std::span<const uint8_t> s) {
  if (s.size() < 512 || s[510] != 0x55 || s[511] != 0xAA) return std::nullopt;
  if (std::memcmp(s.data() + 3, "NTFS    ", 8) != 0) return std::nullopt;
  const uint16_t b = le16(s, 0x0B);
  const uint8_t c = le8(s, 0x0D);
  if (!(b == 512 || b == 1024 || b == 2048 || b == 4096) || !is_power_of_two(c)) return std::nullopt;
  uint64_t size = 0;
  if (__builtin_mul_overflow(le64(s, 0x28), uint64_t{b}, &size) || size == 0) return std::nullopt;
  BootSectorInfo info;
  info.kind = FileSystemKind::Ntfs;
  info.bytes_per_sector = b;
  info.volume_size = size;
  info.serial = le64(s, 0x48);
  // Cannot overflow: the largest accepted values, 4096 and 128, give 524,288.
  info.cluster_size = uint32_t{b} * c;
  return info;
}

std::optional<uint64_t> ntfs_backup_offset(std::span<const uint8_t> sector) {
  const auto info = classify_ntfs_boot_sector(sector);
  if (!info) return std::nullopt;
  return info->volume_size;
}

bool ntfs_mft_at(const ByteReader& reader, uint64_t start, std::span<const uint8_t> sector) {
  const auto boot = parse_ntfs_boot_sector(sector);
  if (!boot) return false;
  uint64_t at = 0;
  // For cluster 786,432 of 4096 bytes the MFT lies 3,221,225,472 bytes after start. A sector found
  // by chance can hold huge numbers, so a position that wraps counts as no.
  if (__builtin_mul_overflow(boot->mft_lcn, uint64_t{boot->cluster_size}, &at) ||
      __builtin_add_overflow(at, start, &at)) {
    return false;
  }
  uint8_t magic[4] = {};
  if (!reader.read_exact_at(at, std::span<uint8_t>(magic, 4))) return false;
  return std::memcmp(magic, "FILE", 4) == 0;
}

}  // namespace kd::ntfs
