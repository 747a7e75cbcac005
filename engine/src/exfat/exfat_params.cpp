/*
 * Decodes boot sector fields and does the arithmetic that places clusters, table entries and the
 * backup boot region. Acceptance has two levels: parse_exfat_boot_sector enforces the ranges that
 * later shifts rely on, while classify_exfat_boot_sector is looser, and exfat_backup_offset
 * narrows its answer to usable sector sizes. The last two functions test a candidate against what
 * the device really holds. Fields are assembled byte by byte as little-endian, so alignment and
 * host byte order do not matter.
 */
#include "exfat/exfat_params.h"

#include <array>
#include <cstring>
#include <vector>

namespace kd {
namespace {

uint32_t le32(const uint8_t* b) {
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}
uint64_t le64(const uint8_t* b) { return uint64_t{le32(b)} | uint64_t{le32(b + 4)} << 32; }

}  // namespace

uint64_t ExfatParams::volume_bytes() const {
  // At shift 9, a sector count above 2^55 - 1 would lose its high bits, so it gives the maximum
  // instead.
  if (volume_length > (UINT64_MAX >> bytes_per_sector_shift)) return UINT64_MAX;
  return volume_length << bytes_per_sector_shift;
}

Result<ExfatParams> parse_exfat_boot_sector(const ByteReader& reader) {
  std::array<uint8_t, 512> s{};
  if (auto r = reader.read_exact_at(0, s); !r) return unexpected(EngineError::io(std::move(r).error()));
  return parse_exfat_boot_sector(reader, s);
}

Result<ExfatParams> parse_exfat_boot_sector(const ByteReader& reader, std::span<const uint8_t, 512> s) {
  // The name is tested first so that another file system is reported as unsupported, not as
  // corrupt.
  if (std::memcmp(&s[3], "EXFAT   ", 8) != 0) {
    return unexpected(
        EngineError::unsupported_filesystem("boot sector FileSystemName field is not EXFAT"));
  }
  ExfatParams p;
  p.reader = &reader;
  p.volume_length = le64(&s[72]);
  p.fat_offset = le32(&s[80]);
  p.fat_length = le32(&s[84]);
  p.cluster_heap_offset = le32(&s[88]);
  p.cluster_count = le32(&s[92]);
  p.root_cluster = le32(&s[96]);
  p.bytes_per_sector_shift = s[108];
  p.sectors_per_cluster_shift = s[109];
  // The largest accepted sum, 25, means 32 MiB clusters. The root cluster is checked only from
  // below, so its users must still test it against the heap.
  if (p.bytes_per_sector_shift < 9 || p.bytes_per_sector_shift > 12 ||
      unsigned{p.bytes_per_sector_shift} + p.sectors_per_cluster_shift >= 26 || p.fat_length == 0 ||
      p.cluster_count == 0 || p.root_cluster < 2) {
    return unexpected(
        EngineError::corrupt("exFAT boot sector has out-of-spec shift, cluster, or FAT fields"));
  }
  return p;
}

std::optional<BootSectorInfo> classify_exfat_boot_sector(std::span<const uint8_t> sector) {
  if (sector.size() < 512) return std::nullopt;
  const uint8_t* s = sector.data();
  if (s[510] != 0x55 || s[511] != 0xAA) return std::nullopt;
  if (std::memcmp(&s[3], "EXFAT   ", 8) != 0) return std::nullopt;
  const uint8_t h = s[108];
  // Shifting a 64-bit value by 64 or more is undefined, so this must come before the size is
  // computed.
  if (h >= 64) return std::nullopt;
  BootSectorInfo info;
  info.kind = FileSystemKind::ExFat;
  info.volume_size = le64(&s[72]) << h;
  if (info.volume_size == 0) return std::nullopt;
  info.bytes_per_sector = 1u << (h % 32);
  info.serial = le32(&s[100]);
  // The cluster size is left unset when it would not fit in 32 bits.
  if (const unsigned shift = unsigned{h} + unsigned{s[109]}; shift < 32) info.cluster_size = 1u << shift;
  return info;
}

uint64_t exfat_cluster_offset(const ExfatParams& p, uint32_t c) {
  return p.heap_offset() + ((uint64_t{c} - 2) << p.cluster_shift());
}

IoResult<uint32_t> exfat_fat_entry(const ExfatParams& p, uint32_t c) {
  uint8_t b[4];
  // The table is indexed by the cluster number itself, without taking off 2: the entry of cluster
  // 5 is at byte 20.
  KD_TRY(p.reader->read_exact_at(p.fat_position() + uint64_t{c} * 4, std::span<uint8_t>(b, 4)));
  return le32(b);
}

std::optional<uint64_t> exfat_backup_offset(std::span<const uint8_t> sector) {
  if (!classify_exfat_boot_sector(sector)) return std::nullopt;
  const unsigned shift = sector[108];
  if (shift < 9 || shift > 12) return std::nullopt;
  return kExfatBootRegionSectors << shift;
}

bool exfat_boot_region_intact(const ByteReader& reader, uint64_t region, unsigned shift) {
  if (shift < 9 || shift > 12) return false;
  const size_t sector = size_t{1} << shift;
  std::vector<uint8_t> bytes(sector * kExfatBootRegionSectors);
  if (!reader.read_exact_at(region, bytes)) return false;
  uint32_t sum = 0;
  for (size_t i = 0; i < sector * (kExfatBootRegionSectors - 1); ++i) {
    // These bytes may change while the volume is in use, so the stored checksum does not cover
    // them.
    if (i == 106 || i == 107 || i == 112) continue;
    // Rotates the sum right by one bit, then adds the byte: a sum of 3 becomes 0x80000001 before
    // the addition.
    sum = ((sum & 1) ? 0x80000000u : 0u) + (sum >> 1) + bytes[i];
  }
  for (size_t at = sector * (kExfatBootRegionSectors - 1); at < bytes.size(); at += 4) {
    if (le32(&bytes[at]) != sum) return false;
  }
  return true;
}

bool exfat_tables_at(const ByteReader& reader, uint64_t start, std::span<const uint8_t> sector) {
  if (sector.size() < 512 || sector[108] > 12) return false;
  // Widened before the shift, since a 32-bit sector number shifted by 12 needs up to 44 bits.
  const uint64_t fat = start + (uint64_t{le32(&sector[80])} << sector[108]);
  uint8_t e[8] = {};
  if (!reader.read_exact_at(fat, std::span<uint8_t>(e, 8))) return false;
  return le32(e) == 0xFFFFFFF8u && le32(e + 4) == 0xFFFFFFFFu;
}

}  // namespace kd
