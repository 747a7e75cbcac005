/*
 * Turns a FAT boot sector into the geometry from which offsets are computed, and reads table
 * entries with it. parse_fat_boot_sector fills a FatParams whose methods add up the volume's areas
 * in disk order: reserved sectors, FATs, fixed root directory, data. classify_fat_boot_sector
 * instead applies stricter tests to a lone sector and returns a summary, on which
 * fat32_backup_offset builds. fat_tables_at checks a supposed volume start against the table
 * itself.
 */
#include "fat/fat_params.h"

#include <array>
#include <cstring>
#include <string>

#include "common/utf.h"

namespace kd {
namespace {

// Assembled from bytes, so host byte order and alignment do not matter; the fields at 11, 17 and
// 19 sit at odd offsets.
uint16_t le16(const uint8_t* b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }
uint32_t le32(const uint8_t* b) {
  // Each byte is widened before the shift, since a high byte shifted by 24 as an int could reach
  // the sign bit.
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

bool label_is(const uint8_t* b, const char (&label)[9]) { return std::memcmp(b, label, 8) == 0; }

// A blank-padded label field; "NO NAME" (the formatter's default) is no label.
std::string padded_label(const uint8_t* b, size_t len) {
  std::string t(reinterpret_cast<const char*>(b), len);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\0')) t.pop_back();
  // Compared after the trim, because the field on disk is padded to its full length.
  if (t == "NO NAME") return {};
  return sanitize_utf8(t);
}

}  // namespace

uint32_t FatParams::root_dir_sectors() const {
  // Rounds up to whole sectors: 224 entries of 32 bytes are 7168 bytes, 14 sectors of 512. No
  // entries give 0, so the data area then starts right after the FATs.
  return static_cast<uint32_t>((uint64_t{root_entries} * 32 + bytes_per_sector - 1) / bytes_per_sector);
}

uint64_t FatParams::fat_offset() const { return uint64_t{reserved_sectors} * bytes_per_sector; }

uint64_t FatParams::root_dir_offset() const {
  return (uint64_t{reserved_sectors} + uint64_t{num_fats} * fat_size) * bytes_per_sector;
}

uint64_t FatParams::data_offset() const {
  // With 1 reserved sector, 2 FATs of 9 and 14 root sectors of 512 bytes, data starts at sector
  // 33, byte 16896.
  return (uint64_t{reserved_sectors} + uint64_t{num_fats} * fat_size + root_dir_sectors()) *
         bytes_per_sector;
}

uint32_t FatParams::cluster_count() const {
  const uint64_t meta = uint64_t{reserved_sectors} + uint64_t{num_fats} * fat_size + root_dir_sectors();
  if (total_sectors <= meta) return 0;
  const uint64_t n = (total_sectors - meta) / sectors_per_cluster;
  // Cluster numbers are 28 bits wide on FAT32 and narrower elsewhere.
  return static_cast<uint32_t>(std::min<uint64_t>(n, 0x0FFFFFF5));
}

// These are the bad-cluster marks, one below the end-of-chain values, so a >= comparison takes in
// both.
uint32_t FatParams::end_marker() const {
  switch (fat_type) {
    case FatType::Fat12: return 0xFF7;
    case FatType::Fat16: return 0xFFF7;
    case FatType::Fat32: return 0x0FFFFFF7;
  }
  return 0xFF7;
}

Result<FatParams> parse_fat_boot_sector(const ByteReader& reader) {
  std::array<uint8_t, 512> s{};
  if (auto r = reader.read_exact_at(0, s); !r) return unexpected(EngineError::io(std::move(r).error()));
  return parse_fat_boot_sector(reader, s);
}

// The reader is kept by pointer and must outlive the result. The sector may come from elsewhere,
// such as the backup copy, but the offsets still count from the reader's start.
Result<FatParams> parse_fat_boot_sector(const ByteReader& reader, std::span<const uint8_t, 512> s) {
  FatParams p;
  p.reader = &reader;
  bool fat32 = false;
  if (label_is(&s[82], "FAT32   ")) {
    fat32 = true;
  } else if (!label_is(&s[54], "FAT12   ") && !label_is(&s[54], "FAT16   ")) {
    return unexpected(EngineError::unsupported_filesystem(
        "boot sector type field is neither FAT12, FAT16 nor FAT32"));
  }
  p.bytes_per_sector = le16(&s[11]);
  p.sectors_per_cluster = s[13];
  p.reserved_sectors = le16(&s[14]);
  p.num_fats = s[16];
  p.root_entries = le16(&s[17]);
  // The first two are divisors in the size and cluster computations, so this test must precede
  // root_dir_sectors() below.
  if (p.bytes_per_sector == 0 || p.sectors_per_cluster == 0 || p.num_fats == 0) {
    return unexpected(EngineError::corrupt("boot sector has a zero field that must be nonzero"));
  }
  // A zero 16-bit count means that the 32-bit field holds it, as it must from 65536 sectors up.
  p.total_sectors = le16(&s[19]) != 0 ? le16(&s[19]) : le32(&s[32]);
  p.fat_size = le16(&s[22]) != 0 ? le16(&s[22]) : le32(&s[36]);
  p.root_cluster = fat32 ? le32(&s[44]) : 0;
  if (fat32) {
    p.fat_type = FatType::Fat32;
  } else {
    // The label says FAT12 or FAT16; the cluster count decides which.
    const uint64_t meta =
        uint64_t{p.reserved_sectors} + uint64_t{p.num_fats} * p.fat_size + p.root_dir_sectors();
    const uint64_t data = p.total_sectors > meta ? p.total_sectors - meta : 0;
    // The type sets the entry width, so a wrong choice would misread the whole table. 2847
    // clusters give FAT12, 4085 give FAT16.
    p.fat_type = data / p.sectors_per_cluster < 4085 ? FatType::Fat12 : FatType::Fat16;
  }
  return p;
}

// cluster must be at least 2, or the subtraction wraps. Cluster 5 with 4096-byte clusters lies
// 12288 bytes into the data area.
uint64_t fat_cluster_offset(const FatParams& p, uint32_t cluster) {
  return p.data_offset() + (uint64_t{cluster} - 2) * p.cluster_size();
}

IoResult<uint32_t> fat_entry(const FatParams& p, uint32_t cluster) {
  uint8_t b[4] = {};
  const uint64_t fat = p.fat_offset();
  switch (p.fat_type) {
    case FatType::Fat32: {
      KD_TRY(p.reader->read_exact_at(fat + uint64_t{cluster} * 4, std::span<uint8_t>(b, 4)));
      // The top four bits of a FAT32 entry are reserved and not part of the cluster number.
      return le32(b) & 0x0FFFFFFF;
    }
    case FatType::Fat16: {
      KD_TRY(p.reader->read_exact_at(fat + uint64_t{cluster} * 2, std::span<uint8_t>(b, 2)));
      return le16(b);
    }
    case FatType::Fat12: {
      // Entries are 12 bits, so two share three bytes. Cluster 4 takes the low 12 bits of the pair
      // at byte 6, cluster 5 the high 12 bits of the pair at byte 7.
      KD_TRY(p.reader->read_exact_at(fat + cluster + cluster / 2, std::span<uint8_t>(b, 2)));
      const uint16_t v = le16(b);
      return (cluster & 1) ? uint32_t{v} >> 4 : uint32_t{v} & 0x0FFF;
    }
  }
  return 0u;
}

std::optional<BootSectorInfo> classify_fat_boot_sector(std::span<const uint8_t> sector) {
  if (sector.size() < 512) return std::nullopt;
  const uint8_t* s = sector.data();
  if (s[510] != 0x55 || s[511] != 0xAA) return std::nullopt;
  if (label_is(&s[3], "EXFAT   ") || label_is(&s[3], "NTFS    ")) return std::nullopt;
  const uint16_t b = le16(&s[11]);
  const uint8_t c = s[13];
  // c & (c - 1) is zero for powers of two: 8 & 7 is 0, but 6 & 5 is 4. Zero would pass too, hence
  // its own test.
  if (!(b == 512 || b == 1024 || b == 2048 || b == 4096) || c == 0 || (c & (c - 1)) != 0) return std::nullopt;
  if (le16(&s[14]) == 0) return std::nullopt;
  if (s[16] != 1 && s[16] != 2) return std::nullopt;
  uint64_t total = le16(&s[19]);
  if (total == 0) total = le32(&s[32]);
  BootSectorInfo info;
  // The kind follows the label alone, so for FAT12 and FAT16 it can differ from the type
  // parse_fat_boot_sector derives from the cluster count.
  if (label_is(&s[82], "FAT32   ")) {
    info.kind = FileSystemKind::Fat32;
  } else if (label_is(&s[54], "FAT12   ")) {
    info.kind = FileSystemKind::Fat12;
  } else if (label_is(&s[54], "FAT16   ")) {
    info.kind = FileSystemKind::Fat16;
  } else {
    return std::nullopt;
  }
  info.volume_size = total * b;
  if (info.volume_size == 0) return std::nullopt;
  info.bytes_per_sector = b;
  info.cluster_size = uint32_t{b} * c;
  // The extended boot record: at 38 on FAT12/16, at 66 on FAT32.
  const size_t ebr = info.kind == FileSystemKind::Fat32 ? 66 : 38;
  // Only this signature says that a serial and label follow; without it both keep their defaults.
  if (s[ebr] == 0x29) {
    info.serial = le32(&s[ebr + 1]);
    info.label = padded_label(&s[ebr + 5], 11);
  }
  return info;
}

std::optional<uint64_t> fat32_backup_offset(std::span<const uint8_t> sector) {
  const auto info = classify_fat_boot_sector(sector);
  if (!info || info->kind != FileSystemKind::Fat32) return std::nullopt;
  const uint16_t backup = le16(&sector[50]);
  if (backup == 0 || backup == 0xFFFF) return std::nullopt;
  // Relative to the volume's start: sector 6 with 512-byte sectors gives 3072.
  return uint64_t{backup} * info->bytes_per_sector;
}

bool fat_tables_at(const ByteReader& reader, uint64_t start, std::span<const uint8_t> sector) {
  if (sector.size() < 512) return false;
  // Uses the sector's own reserved count and sector size: 32 reserved sectors of 512 bytes put the
  // table 16384 bytes past start. A failed read counts as no table there.
  const uint64_t fat = start + uint64_t{le16(&sector[14])} * le16(&sector[11]);
  uint8_t e[4] = {};
  if (!reader.read_exact_at(fat, std::span<uint8_t>(e, 4))) return false;
  // Entry 0 is the media byte with every higher bit set (FAT12 packs it in
  // 12 bits, so only the first three bytes are checked for all).
  return e[0] == sector[21] && e[1] == 0xFF && (e[2] & 0x0F) == 0x0F;
}

}  // namespace kd
